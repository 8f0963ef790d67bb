// Snowflake identifiers: unique, increasing 64-bit ids from time, data centre, worker and sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "system/Classes.h"
#include "system/DateTime.h"

namespace tessel {

class ESnowflakeError : public ESystemError {
public:
    using ESystemError::ESystemError;
};

// Id layout: bit 63 is 0; bits 22..62 the time value minus the epoch (ms); 17..21 the data
// centre; 12..16 the worker; 0..11 the sequence within the millisecond (up to 4096 ids per ms).
// The time value is the local wall clock at creation (counted as if it were UTC) advanced by the
// monotonic clock, so ids never run backwards when the wall clock is set back.
// Thread-safe: NextId and the creation of the shared worker take one process-wide lock, and the
// wait for the next millisecond (sequence exhausted) happens while holding it.
class TSnowflakeIdWorker {
public:
    using TWorkerID = std::uint32_t;      // 0..31
    using TDatacenterId = std::uint32_t;  // 0..31
    using TTimeSource = std::function<std::int64_t()>;  // time value in ms

    static constexpr std::int64_t DefaultEpochMs = 1576108800000;  // 2019-12-12 00:00:00 UTC

    // Worker 1, data centre 1, the default epoch, the real clocks.
    TSnowflakeIdWorker();
    // The same with another time source (tests drive the clock with it).
    explicit TSnowflakeIdWorker(TTimeSource timeSource);

    // The process's worker, created on first use.
    static TSnowflakeIdWorker& GetInstance();

    // The next id. ESnowflakeError "Clock moved backwards. Refusing to generate id for %d
    // milliseconds" when the time source went back and did not catch up within 5 ms; ESnowflakeError
    // also when the time value lies before the epoch or 2^41 ms or more after it (no positive id).
    std::int64_t NextId();

    TWorkerID WorkerID() const;
    void SetWorkerID(TWorkerID id);  // ERangeError outside 0..31
    // A worker id on lease (the instances of a cluster): asked under the worker's lock before every
    // id, it answers the worker id to use now (0..31), or -1 and why not: NextId then throws
    // ESnowflakeError with that text, so no id goes out under a worker id that may be another's.
    // Empty (the default): the worker id set is used.
    using TWorkerLease = std::function<int(std::string& why)>;
    void SetWorkerLease(TWorkerLease lease);
    TDatacenterId DatacenterId() const;
    void SetDatacenterId(TDatacenterId id);  // ERangeError outside 0..31

    // The epoch as a UTC date-time.
    TDateTime Epoch() const;
    // A UTC date-time after now fails with "Epoch can not be greater than current"; one 70 or more
    // years (of 365.25 days) back is ignored; otherwise it becomes the epoch (whole seconds).
    void SetEpoch(TDateTime utc);
    // The same from Unix seconds, as the settings hold it.
    void SetEpochUnix(std::int64_t seconds);
    std::int64_t EpochMs() const;

    // The time value now, in ms (what NextId puts into an id, before the epoch is taken off).
    std::int64_t TimeValue() const;

    // Parts of an id.
    static std::int64_t IdTimeOffset(std::int64_t id) { return id >> 22; }
    static std::uint32_t IdDatacenter(std::int64_t id) { return static_cast<std::uint32_t>((id >> 17) & 31); }
    static std::uint32_t IdWorker(std::int64_t id) { return static_cast<std::uint32_t>((id >> 12) & 31); }
    static std::uint32_t IdSequence(std::int64_t id) { return static_cast<std::uint32_t>(id & 4095); }

private:
    TWorkerID FWorkerID = 1;
    TDatacenterId FDatacenterId = 1;
    std::int64_t FEpoch = DefaultEpochMs;
    std::int64_t FSequence = 0;
    std::int64_t FLastTimeStamp = -1;
    std::int64_t FStartTimeStamp = 0;  // monotonic clock at creation, 100 ns units
    std::int64_t FUnixTimestamp = 0;   // local wall clock at creation, ms, counted as UTC
    bool FIsHighResolution = true;
    TTimeSource FTimeSource;
    TWorkerLease FWorkerLease;
};

}  // namespace tessel
