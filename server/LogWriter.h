// TLogWriter: the server's one log, written to the dated file log, the shared ring and standard output.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tessel {

namespace http {
class FileLog;
}
class TQQWry;
struct TServerRunningStatus;

enum TLogType : std::uint8_t {
  ltInfo,
  ltWarning,
  ltError,
  ltConnect,
  ltDisConnect,
  ltSQL,
  ltUtils,
  ltSQLMonitor,
  ltWebRequest,
};

inline constexpr std::array<std::string_view, 9> LogTypeNames = {
    "提示信息", "警告信息", "错误信息", "连接信息", "断开信息", "SQL信息", "其他信息", "SQLMonitor", "Web请求",
};

inline constexpr std::uint32_t kLogSaveTypesAll = 383;      // every type except ltSQLMonitor
inline constexpr std::uint32_t kLogSaveTypesDefault = 127;  // the first seven types
inline constexpr std::size_t kSharedLogDataSize = 10240;
inline constexpr int kSharedLogItemCount = 128;  // slot 0: running status; 1 to 127: the ring
inline constexpr int kRunningStatusSize = 88;

// One shared record, read by the desktop window. The layout is fixed (packed, 10253 bytes): read
// its fields by value, never through a reference or pointer to a field (they are misaligned).
#pragma pack(push, 1)
struct TSharedLogItem {
  std::uint8_t LogType;  // TLogType ordinal
  double DateTime;       // day-count date-time (days since 1899-12-30), local time
  std::uint32_t Length;  // valid bytes of Data; 0 = empty slot
  char Data[kSharedLogDataSize];  // UTF-8 text, not zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(TSharedLogItem) == 10253);

using TSharedLogItems = std::array<TSharedLogItem, kSharedLogItemCount>;
static_assert(sizeof(TSharedLogItems) == 1312384);

// What a connection line needs from a client connection. The HTTP integration adapts its
// connection to this; every member returns "" when the value is not known.
class ILogConnection {
 public:
  virtual ~ILogConnection() = default;
  virtual std::string PeerAddr() const = 0;         // "10.0.0.5"
  virtual std::string PeerPort() const = 0;         // "50112"
  virtual std::string Method() const = 0;           // "GET"
  virtual std::string Url() const = 0;              // the raw request target, still percent-encoded
  virtual std::string UserAgent() const = 0;        // the User-Agent header
  virtual std::string SessionUserName() const = 0;  // "UserName" of the connection's session
};

// Thread-safe: Write and Log may be called from every thread at once. The ring update, the
// file-log append and the standard-output line of one call happen under FLock, so the three
// destinations see lines in the same order and lines never interleave. The enabled set is read
// without the lock. Nothing is allocated for the ring after construction.
class TLogWriter {
 public:
  // AFileLog: where file lines go (default: the pack's process-wide file log, which writes only once
  // the program has switched it on). AQQWryFileName: the IP-location file (default: Data/qqwry.dat
  // beside the program).
  explicit TLogWriter(std::uint32_t ALogSaveTypes, http::FileLog* AFileLog = nullptr,
                      std::string AQQWryFileName = {});
  ~TLogWriter();
  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  bool Needed(TLogType ALogType) const {
    return ALogType < 32 && (FLogSaveTypes.load(std::memory_order_relaxed) >> ALogType & 1u) != 0;
  }
  std::uint32_t LogSaveTypes() const { return FLogSaveTypes.load(std::memory_order_relaxed); }
  void SetLogSaveTypes(std::uint32_t ALogSaveTypes) { FLogSaveTypes.store(ALogSaveTypes, std::memory_order_relaxed); }

  // When the type is enabled: appends Value to the file log under AName + today's "yyyymmdd",
  // fills the next ring slot (Value cut to at most 10240 bytes at a character boundary) and
  // prints "yyyy-mm-dd hh:nn:ss.zzz;" + Value on standard output.
  void Write(TLogType ALogType, std::string_view Value, std::string_view AName = {});

  // The connection line, then Write. With a session user name: "<user> <location> <addr>:<port> <Value>"
  // (location from the IP-location file when it exists and knows the address, else empty). Without:
  // "<addr>:<port> <method> <URL> <User-Agent> <Value>", where the URL is URL-decoded and the values
  // of secret query parameters are "***" (see MaskedUrl); URL and User-Agent together carry at most
  // kLogClientTextMax bytes (ClipLogText). A null Sender writes Value alone.
  void Log(const ILogConnection* Sender, TLogType ALogType, std::string_view Value, std::string_view AName = {});

  // Reader side (the desktop window). Items() is the raw ring; read it through TakeLines/TakeStatus,
  // which hold FLock, so a slot is never read while it is being written.
  TSharedLogItems* Items() { return FItems.get(); }
  int LogIndex() const;  // next slot to write: 1 to 127, 0 before the first line
  // Calls AReader(slot, item) for every non-empty slot from 1 to 127 in order and marks it empty.
  // AReader must not log (FLock is held).
  void TakeLines(const std::function<void(int ASlot, const TSharedLogItem& AItem)>& AReader);

  // Slot 0, the running status: PublishStatus writes the 88-byte block with the current time when
  // the slot is empty (true) and leaves a block not yet taken alone (false); TakeStatus copies the
  // block out and empties the slot (false when there is none).
  bool PublishStatus(const TServerRunningStatus& AStatus);
  bool TakeStatus(TServerRunningStatus& AStatus);

  const std::string& QQWryFileName() const { return qqwryFileName; }

  // The request target as written in connection lines: percent-decoded ('+' as space in the query),
  // with the value of every query parameter whose decoded name IsSecretName (system/LogMask.h)
  // replaced by "***"; pairs are split at '&' and ';'. Escapes that are not valid are kept as
  // written; decoded control characters (a line break would forge a log line) are written back as
  // %XX.
  static std::string MaskedUrl(std::string_view ARawUrl);

 private:
  void UpdateClock();  // refreshes the cached time texts; FLock held
  std::string Location(const std::string& AAddress);

  mutable std::mutex FLock;
  int FLogIndex = 0;
  std::atomic<std::uint32_t> FLogSaveTypes;
  std::unique_ptr<TSharedLogItems> FItems;
  std::string qqwryFileName;
  http::FileLog* FFileLog;

  std::mutex FQQWryLock;
  std::unique_ptr<TQQWry> FQQWry;

  // Time of the current line, cached per second (FLock held).
  std::time_t FClockSecond = -1;
  double FClockDayBase = 0;  // date-time of FClockSecond
  double FClockNow = 0;      // date-time of the current line, with its milliseconds
  char FClockText[20] = {};  // "yyyy-mm-dd hh:nn:ss"
  char FClockDate[9] = {};   // "yyyymmdd"
  std::string FLine;         // reused output buffer
  std::string FFileName;     // reused file-log name buffer
};

// The process-wide log writer, created on first use (enabled set 383). It lives to the end of the
// process so that code running during static destruction can still log.
TLogWriter& GetLogWriter();

}  // namespace tessel
