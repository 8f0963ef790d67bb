#include "system/Snowflake.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tessel {

namespace {

std::mutex& ProcessLock() {
    static std::mutex lock;
    return lock;
}

std::int64_t Monotonic100ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}

}  // namespace

TSnowflakeIdWorker::TSnowflakeIdWorker() {
    // The wall time (local, read as if it were UTC) and the monotonic clock are taken as one pair:
    // a thread paused between the two reads would set every id's time back by the pause. The pair
    // read in the shortest window of a few tries is kept.
    std::int64_t window = -1;
    for (int i = 0; i < 8 && (window < 0 || window > 1000); ++i) {  // 1000 x 100 ns: 0.1 ms
        const std::int64_t before = Monotonic100ns();
        const std::int64_t wall = DateTimeToUnixMs(Now());
        const std::int64_t after = Monotonic100ns();
        if (window < 0 || after - before < window) {
            window = after - before;
            FUnixTimestamp = wall;
            FStartTimeStamp = before + (after - before) / 2;
        }
    }
    FIsHighResolution = std::chrono::steady_clock::is_steady;
}

TSnowflakeIdWorker::TSnowflakeIdWorker(TTimeSource timeSource) : TSnowflakeIdWorker() {
    FTimeSource = std::move(timeSource);
}

TSnowflakeIdWorker& TSnowflakeIdWorker::GetInstance() {
    std::lock_guard lock(ProcessLock());
    static TSnowflakeIdWorker* instance = new TSnowflakeIdWorker();  // lives to the end of the process
    return *instance;
}

std::int64_t TSnowflakeIdWorker::TimeValue() const {
    if (FTimeSource) return FTimeSource();
    return (Monotonic100ns() - FStartTimeStamp) / 10000 + FUnixTimestamp;
}

std::int64_t TSnowflakeIdWorker::NextId() {
    std::lock_guard lock(ProcessLock());
    if (FWorkerLease) {
        std::string why;
        const int leased = FWorkerLease(why);
        if (leased < 0 || leased > 31) throw ESnowflakeError(why.empty() ? "no Snowflake worker id is leased" : why);
        FWorkerID = static_cast<TWorkerID>(leased);
    }
    std::int64_t ts = TimeValue();
    if (ts < FLastTimeStamp) {
        std::int64_t diff = FLastTimeStamp - ts;
        if (diff <= 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(diff / 2));
            ts = TimeValue();
            diff = FLastTimeStamp - ts;
        }
        if (ts < FLastTimeStamp)
            throw ESnowflakeError(
                fmt::format("Clock moved backwards. Refusing to generate id for {} milliseconds", diff));
    }
    if (ts == FLastTimeStamp) {
        FSequence = (FSequence + 1) & 4095;
        if (FSequence == 0) {
            // 4096 ids in this millisecond: wait for the next one (at most about 1 ms).
            while (ts <= FLastTimeStamp) {
                std::this_thread::yield();
                ts = TimeValue();
            }
        }
    } else {
        FSequence = 0;
    }
    // 41 bits of time: before the epoch, or about 69.7 years after it, the id would turn negative
    // and collide with the data-centre and worker bits.
    if (ts < FEpoch || ts - FEpoch >= (std::int64_t{1} << 41))
        throw ESnowflakeError(fmt::format("Snowflake time value {} ms does not fit the 41 bits after the epoch {} ms",
                                          ts, FEpoch));
    FLastTimeStamp = ts;
    return ((ts - FEpoch) << 22) | (static_cast<std::int64_t>(FDatacenterId) << 17) |
           (static_cast<std::int64_t>(FWorkerID) << 12) | FSequence;
}

TSnowflakeIdWorker::TWorkerID TSnowflakeIdWorker::WorkerID() const {
    std::lock_guard lock(ProcessLock());
    return FWorkerID;
}

void TSnowflakeIdWorker::SetWorkerID(TWorkerID id) {
    if (id > 31) throw ERangeError(fmt::format("Snowflake worker id {} is outside 0..31", id));
    std::lock_guard lock(ProcessLock());
    FWorkerID = id;
}

void TSnowflakeIdWorker::SetWorkerLease(TWorkerLease lease) {
    std::lock_guard lock(ProcessLock());
    FWorkerLease = std::move(lease);
}

TSnowflakeIdWorker::TDatacenterId TSnowflakeIdWorker::DatacenterId() const {
    std::lock_guard lock(ProcessLock());
    return FDatacenterId;
}

void TSnowflakeIdWorker::SetDatacenterId(TDatacenterId id) {
    if (id > 31) throw ERangeError(fmt::format("Snowflake data centre id {} is outside 0..31", id));
    std::lock_guard lock(ProcessLock());
    FDatacenterId = id;
}

std::int64_t TSnowflakeIdWorker::EpochMs() const {
    std::lock_guard lock(ProcessLock());
    return FEpoch;
}

TDateTime TSnowflakeIdWorker::Epoch() const { return UnixMsToDateTime(EpochMs()); }

void TSnowflakeIdWorker::SetEpoch(TDateTime utc) {
    TDateTime now = NowUTC();
    if (utc > now) throw ESnowflakeError("Epoch can not be greater than current");
    double years = (now - utc) / 365.25;
    if (std::floor(years) >= 70) return;
    std::int64_t ms = DateTimeToUnix(utc) * 1000;
    std::lock_guard lock(ProcessLock());
    FEpoch = ms;
}

void TSnowflakeIdWorker::SetEpochUnix(std::int64_t seconds) { SetEpoch(UnixToDateTime(seconds)); }

}  // namespace tessel
