// Process-wide server state (TGlobal) and the records and enumerations the server core shares.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "system/DateTime.h"  // TDateTime: day counts since 1899-12-30, local wall time

namespace tessel {

namespace http {
class Connection;
}

// A set of enumeration values as a bit mask (bit n = value n), written to JSON as that integer.
template <typename E>
class TEnumSet {
  public:
    constexpr TEnumSet() = default;
    constexpr TEnumSet(std::initializer_list<E> values) {
        for (E v : values) Include(v);
    }
    static constexpr TEnumSet FromMask(uint32_t mask) {
        TEnumSet s;
        s.FMask = mask;
        return s;
    }
    constexpr uint32_t Mask() const { return FMask; }
    constexpr bool Contains(E v) const { return (FMask >> static_cast<unsigned>(v)) & 1u; }
    constexpr bool Empty() const { return FMask == 0; }
    constexpr TEnumSet& Include(E v) {
        FMask |= 1u << static_cast<unsigned>(v);
        return *this;
    }
    constexpr TEnumSet& Exclude(E v) {
        FMask &= ~(1u << static_cast<unsigned>(v));
        return *this;
    }
    constexpr TEnumSet operator|(TEnumSet o) const { return FromMask(FMask | o.FMask); }
    constexpr TEnumSet operator&(TEnumSet o) const { return FromMask(FMask & o.FMask); }
    constexpr TEnumSet& operator|=(TEnumSet o) {
        FMask |= o.FMask;
        return *this;
    }
    constexpr bool operator==(const TEnumSet&) const = default;

  private:
    uint32_t FMask = 0;
};

enum TDBAccessMode : int32_t { amSQLCommandText, amSQLCommandId, amNoDefined };
enum TRESTRequestMethod : int32_t { rmPOST, rmPUT, rmGET, rmDELETE, rmPATCH };
enum TAccessPermission : int32_t { arSelect, arInsert, arUpdate, arDelete, arDDL };
using TAccessPermissions = TEnumSet<TAccessPermission>;
enum TSmsApiProvider : int32_t { apAliDayu, apAliYun };
enum TLoginState : int32_t {
    lsNull,
    lsSucceed,
    lsUserNotExist,
    lsInvalidPassword,
    lsUnavailable,
    lsDeviceLocked,
    lsDuplicateLogin
};
enum TDriverType : int32_t { dtMSSQL, dtMySQL, dtOracle, dtPostgreSQL, dtFirebird, dtSQLite, dtMSAccess };
enum TClientType : int32_t { ctNormalClient, ctWebSocketClient };
using TClientTypes = TEnumSet<TClientType>;
// The operating-system platform of a client (ordinal written to JSON).
enum TPlatform : int32_t { pfWindows, pfMacOS, pfiOS, pfAndroid, pfWinRT, pfLinux };

inline constexpr std::array<std::string_view, 5> RequestMethodNames = {"POST", "PUT", "GET", "DELETE",
                                                                       "PATCH"};
inline constexpr std::array<std::string_view, 7> LoginStates = {
    "未登录", "登录成功", "用户不存在", "密码错误", "帐号已停用", "当前设备禁止登录", "重复登录"};

struct TDriverName {
    std::string_view Prefix;  // driver identifier prefix ("PG")
    std::string_view Name;    // display name ("PostgreSQL")
};
inline constexpr std::array<TDriverName, 7> DriverNames = {{{"MSSQL", "Microsoft SQL Server"},
                                                            {"MySQL", "MySQL Server"},
                                                            {"Ora", "Oracle Server"},
                                                            {"PG", "PostgreSQL"},
                                                            {"FB", "Firebird"},
                                                            {"SQLite", "SQLite"},
                                                            {"MSAcc", "Microsoft Access"}}};

// Live counters. The layout is fixed (88 bytes, fields naturally aligned): the status publisher
// copies it as one block into the log writer's shared slot. Counters may be updated with
// std::atomic_ref on the individual fields.
struct TServerRunningStatus {
    TDateTime StartTime = 0;
    int64_t RequestCount = 0;
    int64_t DataInBytes = 0;
    int64_t DataInTotal = 0;
    int64_t DataOutBytes = 0;
    int64_t DataOutTotal = 0;
    TDateTime Activity = 0;
    int32_t ClientCount = 0;
    int32_t ConnectionPeak = 0;
    TDateTime ConnectionPeakTime = 0;
    int64_t MemoryUsed = 0;
    float CpuUsage = 0;
    uint32_t ThreadCount = 0;
};
static_assert(sizeof(TServerRunningStatus) == 88);
static_assert(std::is_trivially_copyable_v<TServerRunningStatus>);
static_assert(offsetof(TServerRunningStatus, ClientCount) == 56);
static_assert(offsetof(TServerRunningStatus, ConnectionPeakTime) == 64);
static_assert(offsetof(TServerRunningStatus, CpuUsage) == 80);

// JSON forms. Every ToJSON writes one member per field in declaration order, named as the field;
// date-times as ISO 8601 UTC text ("2020-05-01T05:45:10.000Z"), enumerations as ordinals, sets as
// bit masks. FromJSON reads the same form (missing members keep their defaults) and throws
// EJsonError for text that is not such an object.
class EJsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

std::string RunningStatusToJSON(const TServerRunningStatus& AStatus, bool AIndented = false);
TServerRunningStatus RunningStatusFromJSON(std::string_view AJsonString);

struct TConnectionDef {
    std::string Name;
    std::string DriverID;
    uint64_t DBVersion = 0;
    bool EnableDelete = true;
    bool EnableUpdate = true;
    bool EnableInsert = true;
    bool EnableDDL = true;
    bool Disconnected = false;
    bool Available = true;
    int32_t ConnectionCount = 0;
    std::string Database;
    bool Pooled = false;
    int32_t PoolMaximumItems = 200;
    std::string Description;
    TDateTime ModifiedDate = 0;

    // True when the upper-cased DriverID contains "MSSQL2000".
    bool DriverIsMSSQL2000() const;
    std::string ToJSON(bool AIndented = false) const;
    static TConnectionDef FromJSON(std::string_view AJsonString);
};

// Upper-cased definition name -> parsed definition.
using TConnectionDefs = std::map<std::string, TConnectionDef>;

// One registered client. Guarded by the client registry's lock.
class TClient {
  public:
    // Sets the three date-times to the current time.
    TClient();

    std::string FUserName;
    std::string FUserID;
    std::string FIPAddress;
    std::string FPort;
    std::string FConnectionDefName;
    TDateTime FConnectedTime = 0;
    TDateTime FActivityTime = 0;
    bool FIsConnected = true;
    int64_t FRequestCount = 0;
    TDateTime FSessionExpireTime = 0;
    std::string FFunctionName;
    TPlatform FPlatform = pfWindows;
    std::string FUserAgent;
    bool FIsWebSocket = false;
    http::Connection* FConnection = nullptr;  // not owned; written to JSON as null
    std::string FDeviceID;
    std::string FSessionID;

    std::string ToJSON(bool AIndented = false) const;
    static TClient FromJSON(std::string_view AJsonString);
};

// The answer of GetServerInfo.
class TServerInfo {
  public:
    std::string FVersion;
    std::string FOS;
    std::string FCPU;
    float FCpuUsage = 0;
    int64_t FMemoryAvail = 0;
    int64_t FMemoryTotal = 0;
    TDateTime FDateTime = 0;
    TServerRunningStatus FRunningStatus;

    std::string ToJSON(bool AIndented = false) const;
    static TServerInfo FromJSON(std::string_view AJsonString);
};

// One row of the Users table.
struct TUser {
    std::string UserID;
    std::string UserName;
    std::string Password;
    std::string AppSecret;
    std::string Description;
    bool EnableDelete = false;
    bool EnableInsert = false;
    bool EnableUpdate = false;
    bool EnableDDL = false;
    TDateTime CreatedTime = 0;
    TDateTime LastUpdated = 0;
    int32_t DBAccessMode = 0;
    bool CheckSign = false;
    bool EnableRepeatedLogin = false;
    int32_t MaxRowLimit = 0;
    int64_t MaxSizeLimit = 0;
    std::string MobileNumber;
    bool EnableDeviceLocker = false;
    std::string DeviceIDs;
    bool Unavailable = false;
    std::string Salt;
    std::string Token;
};

// One row of the SQLCommands table.
struct TSQLCommand {
    std::string Id;
    std::string ConnectionDefName;
    std::string Value;  // the SQL text
};

std::string ClientTypesToJSON(TClientTypes ATypes);
// Accepts the integer mask; throws EJsonError otherwise.
TClientTypes ClientTypesFromJSON(std::string_view AJsonString);

// Process-wide values; never instantiated. Written by StartListen before the listeners run and
// read by request threads without locks. ConnectionDefs is changed only under the data server's
// lock. CheckSession and DBAccessMode are also applied from the desktop's settings page while the
// listeners run, hence atomic.
struct TGlobal {
    TGlobal() = delete;

    static inline std::atomic<bool> CheckSession{false};
    static inline std::atomic<TDBAccessMode> DBAccessMode{amSQLCommandText};
    static inline int32_t SessionTimeout = 0;
    static inline int32_t UpLoadFileMaxSize = 0;
    static inline std::int64_t UploadMinFreeBytes = 0;  // what an upload leaves free on its disk
    static inline int32_t CompressionLevel = 0;
    static inline std::string ConnectionDefName;
    static inline bool UseSingleDirectory = false;
    static inline int32_t RecvBytesPerSec = 0;
    static inline int32_t SendBytesPerSec = 0;
    static inline TConnectionDefs ConnectionDefs;
    static inline bool CountNetworkTraffic = false;
    static inline TServerRunningStatus RunningStatus;
    static inline std::string DocumentRootFolder;    // with a trailing "/"
    static inline std::string UploadFileRootFolder;  // with a trailing "/"
};

// The current local wall time as a day count, to the millisecond.
TDateTime NowDateTime();

}  // namespace tessel
