#include "server/Global.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <tuple>
#include <type_traits>

#include "system/DateTime.h"
#include "system/Utils.h"

namespace tessel {

namespace json = boost::json;

// ---- date-times -----------------------------------------------------------------------------

namespace {

std::string DateTimeToISO8601UTC(TDateTime v) {
    if (!std::isfinite(v) || std::fabs(v) > 2958466.0) v = 0;  // outside years 1..9999
    return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"", LocalToUTC(v));
}

// "Z", an offset, or no zone (taken as UTC); the result is local wall time.
TDateTime ISO8601UTCToDateTime(std::string_view text) {
    bool hasOffset = false;
    if (auto t = text.find('T'); t != std::string_view::npos)
        hasOffset = text.find_first_of("+-", t) != std::string_view::npos;
    std::optional<TDateTime> v = ISO8601ToDateTime(text);
    if (!v) throw EJsonError("无效的日期时间: \"" + std::string(text.substr(0, 64)) + "\"");
    return hasOffset ? *v : UTCToLocal(*v);
}

// ---- JSON writing ---------------------------------------------------------------------------
// Numbers through std::to_chars (shortest round-trip text, never "2.5E0").

class JsonWriter {
  public:
    explicit JsonWriter(bool indented) : FIndented(indented) {}

    void BeginObject() {
        FOut += '{';
        ++FDepth;
        FFirst = true;
    }
    void EndObject() {
        --FDepth;
        if (!FFirst) NewLine();
        FOut += '}';
        FFirst = false;
    }
    void Key(std::string_view name) {
        if (!FFirst) FOut += ',';
        NewLine();
        FFirst = false;
        String(name);
        FOut += FIndented ? ": " : ":";
        FFirst = true;  // the value follows without a separator
        FAfterKey = true;
    }
    void String(std::string_view s) {
        ValueStart();
        FOut += '"';
        for (unsigned char c : s) {
            switch (c) {
                case '"':
                    FOut += "\\\"";
                    break;
                case '\\':
                    FOut += "\\\\";
                    break;
                case '\n':
                    FOut += "\\n";
                    break;
                case '\r':
                    FOut += "\\r";
                    break;
                case '\t':
                    FOut += "\\t";
                    break;
                case '\b':
                    FOut += "\\b";
                    break;
                case '\f':
                    FOut += "\\f";
                    break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        FOut += buf;
                    } else {
                        FOut += static_cast<char>(c);
                    }
            }
        }
        FOut += '"';
        ValueEnd();
    }
    template <typename T>
    void Number(T v) {
        ValueStart();
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(v)) {
                FOut += "null";
                ValueEnd();
                return;
            }
        }
        char buf[64];
        auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
        FOut.append(buf, ec == std::errc() ? p : buf);
        ValueEnd();
    }
    void Bool(bool b) {
        ValueStart();
        FOut += b ? "true" : "false";
        ValueEnd();
    }
    void Null() {
        ValueStart();
        FOut += "null";
        ValueEnd();
    }
    void DateTime(TDateTime v) { String(DateTimeToISO8601UTC(v)); }

    std::string Take() { return std::move(FOut); }

  private:
    void NewLine() {
        if (!FIndented) return;
        FOut += '\n';
        FOut.append(static_cast<std::size_t>(FDepth) * 2, ' ');
    }
    void ValueStart() {}
    void ValueEnd() {
        FFirst = false;
        FAfterKey = false;
    }

    std::string FOut;
    bool FIndented;
    int FDepth = 0;
    bool FFirst = true;
    bool FAfterKey = false;
};

// ---- JSON reading ---------------------------------------------------------------------------

json::object ParseObject(std::string_view text, const char* what) {
    boost::system::error_code ec;
    json::parse_options opt;
    opt.max_depth = 16;
    json::value v = json::parse(text, ec, {}, opt);
    if (ec) throw EJsonError(std::string(what) + " 的 JSON 文本无效: " + ec.message());
    if (!v.is_object()) throw EJsonError(std::string(what) + " 的 JSON 文本不是对象");
    return std::move(v.as_object());
}

[[noreturn]] void BadMember(std::string_view name, const char* expected) {
    throw EJsonError("JSON 成员 \"" + std::string(name) + "\" 应为" + expected);
}

void Read(const json::object& o, std::string_view name, std::string& out) {
    auto* v = o.if_contains(name);
    if (!v || v->is_null()) return;
    if (!v->is_string()) BadMember(name, "字符串");
    out = std::string(v->as_string());
}

void Read(const json::object& o, std::string_view name, bool& out) {
    auto* v = o.if_contains(name);
    if (!v || v->is_null()) return;
    if (!v->is_bool()) BadMember(name, "布尔值");
    out = v->as_bool();
}

template <typename T>
void ReadNumber(const json::object& o, std::string_view name, T& out) {
    auto* v = o.if_contains(name);
    if (!v || v->is_null()) return;
    if constexpr (std::is_floating_point_v<T>) {
        if (!v->is_number()) BadMember(name, "数字");
        out = static_cast<T>(v->to_number<double>());
    } else {
        std::error_code ec;
        T n = v->to_number<T>(ec);
        if (ec) BadMember(name, "范围内的整数");
        out = n;
    }
}

void Read(const json::object& o, std::string_view name, int32_t& out) {
    ReadNumber(o, name, out);
}
void Read(const json::object& o, std::string_view name, uint32_t& out) {
    ReadNumber(o, name, out);
}
void Read(const json::object& o, std::string_view name, int64_t& out) {
    ReadNumber(o, name, out);
}
void Read(const json::object& o, std::string_view name, uint64_t& out) {
    ReadNumber(o, name, out);
}
void Read(const json::object& o, std::string_view name, float& out) {
    ReadNumber(o, name, out);
}

void ReadDate(const json::object& o, std::string_view name, TDateTime& out) {
    auto* v = o.if_contains(name);
    if (!v || v->is_null()) return;
    if (v->is_string())
        out = ISO8601UTCToDateTime(std::string_view(v->as_string()));
    else if (v->is_number())
        out = v->to_number<double>();
    else
        BadMember(name, "日期时间文本");
}

// ---- field tables -----------------------------------------------------------------------------
// Each record lists its fields once, as (JSON name, member); ToJSON and FromJSON both walk that
// list, so the two directions cannot drift apart. The descriptor's type says how the member is
// written and read.

template <typename R, typename M>
struct Plain {  // text, Boolean or number
    std::string_view name;
    M R::*member;
};
template <typename R>
struct Date {  // ISO 8601 UTC text (a number is also read)
    std::string_view name;
    TDateTime R::*member;
};
template <typename R>
struct Platform {  // ordinal of TPlatform, range-checked when read
    std::string_view name;
    TPlatform R::*member;
};
template <typename R>
struct Status {  // the nested running status
    std::string_view name;
    TServerRunningStatus R::*member;
};
struct AlwaysNull {  // written as null, never read (a pointer that means nothing elsewhere)
    std::string_view name;
};

template <typename R, typename M>
constexpr Plain<R, M> F(std::string_view name, M R::*member) {
    return {name, member};
}
template <typename R>
constexpr Date<R> D(std::string_view name, TDateTime R::*member) {
    return {name, member};
}

void WriteStatus(JsonWriter& w, const TServerRunningStatus& s);
TServerRunningStatus ReadStatus(const json::object& o);

template <typename R, typename M>
void WriteField(JsonWriter& w, const R& r, const Plain<R, M>& f) {
    w.Key(f.name);
    const M& v = r.*f.member;
    if constexpr (std::is_same_v<M, std::string>)
        w.String(v);
    else if constexpr (std::is_same_v<M, bool>)
        w.Bool(v);
    else
        w.Number(v);
}
template <typename R>
void WriteField(JsonWriter& w, const R& r, const Date<R>& f) {
    w.Key(f.name), w.DateTime(r.*f.member);
}
template <typename R>
void WriteField(JsonWriter& w, const R& r, const Platform<R>& f) {
    w.Key(f.name), w.Number(static_cast<int32_t>(r.*f.member));
}
template <typename R>
void WriteField(JsonWriter& w, const R& r, const Status<R>& f) {
    w.Key(f.name), WriteStatus(w, r.*f.member);
}
template <typename R>
void WriteField(JsonWriter& w, const R&, const AlwaysNull& f) {
    w.Key(f.name), w.Null();
}

template <typename R, typename M>
void ReadField(const json::object& o, R& r, const Plain<R, M>& f) {
    Read(o, f.name, r.*f.member);
}
template <typename R>
void ReadField(const json::object& o, R& r, const Date<R>& f) {
    ReadDate(o, f.name, r.*f.member);
}
template <typename R>
void ReadField(const json::object& o, R& r, const Platform<R>& f) {
    int32_t platform = r.*f.member;
    Read(o, f.name, platform);
    if (platform < pfWindows || platform > pfLinux) BadMember(f.name, "平台序号 (0..5)");
    r.*f.member = static_cast<TPlatform>(platform);
}
template <typename R>
void ReadField(const json::object& o, R& r, const Status<R>& f) {
    if (auto* v = o.if_contains(f.name); v && !v->is_null()) {
        if (!v->is_object()) BadMember(f.name, "对象");
        r.*f.member = ReadStatus(v->as_object());
    }
}
template <typename R>
void ReadField(const json::object&, R&, const AlwaysNull&) {}

template <typename R, typename... Fs>
void WriteRecord(JsonWriter& w, const R& r, const std::tuple<Fs...>& fields) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, r, f), ...); }, fields);
    w.EndObject();
}
template <typename R, typename... Fs>
void ReadRecord(const json::object& o, R& r, const std::tuple<Fs...>& fields) {
    std::apply([&](const auto&... f) { (ReadField(o, r, f), ...); }, fields);
}
template <typename R, typename... Fs>
std::string RecordToJSON(const R& r, const std::tuple<Fs...>& fields, bool indented) {
    JsonWriter w(indented);
    WriteRecord(w, r, fields);
    return w.Take();
}
template <typename R, typename... Fs>
R RecordFromJSON(std::string_view text, const char* what, const std::tuple<Fs...>& fields) {
    R r;
    ReadRecord(ParseObject(text, what), r, fields);
    return r;
}

using S = TServerRunningStatus;
const auto kStatusFields = std::make_tuple(
    D("StartTime", &S::StartTime), F("RequestCount", &S::RequestCount), F("DataInBytes", &S::DataInBytes),
    F("DataInTotal", &S::DataInTotal), F("DataOutBytes", &S::DataOutBytes), F("DataOutTotal", &S::DataOutTotal),
    D("Activity", &S::Activity), F("ClientCount", &S::ClientCount), F("ConnectionPeak", &S::ConnectionPeak),
    D("ConnectionPeakTime", &S::ConnectionPeakTime), F("MemoryUsed", &S::MemoryUsed), F("CpuUsage", &S::CpuUsage),
    F("ThreadCount", &S::ThreadCount));

using CD = TConnectionDef;
const auto kConnectionDefFields = std::make_tuple(
    F("Name", &CD::Name), F("DriverID", &CD::DriverID), F("DBVersion", &CD::DBVersion),
    F("EnableDelete", &CD::EnableDelete), F("EnableUpdate", &CD::EnableUpdate), F("EnableInsert", &CD::EnableInsert),
    F("EnableDDL", &CD::EnableDDL), F("Disconnected", &CD::Disconnected), F("Available", &CD::Available),
    F("ConnectionCount", &CD::ConnectionCount), F("Database", &CD::Database), F("Pooled", &CD::Pooled),
    F("PoolMaximumItems", &CD::PoolMaximumItems), F("Description", &CD::Description),
    D("ModifiedDate", &CD::ModifiedDate));

using C = TClient;
const auto kClientFields = std::make_tuple(
    F("FUserName", &C::FUserName), F("FUserID", &C::FUserID), F("FIPAddress", &C::FIPAddress),
    F("FPort", &C::FPort), F("FConnectionDefName", &C::FConnectionDefName), D("FConnectedTime", &C::FConnectedTime),
    D("FActivityTime", &C::FActivityTime), F("FIsConnected", &C::FIsConnected),
    F("FRequestCount", &C::FRequestCount), D("FSessionExpireTime", &C::FSessionExpireTime),
    F("FFunctionName", &C::FFunctionName), Platform<C>{"FPlatform", &C::FPlatform}, F("FUserAgent", &C::FUserAgent),
    F("FIsWebSocket", &C::FIsWebSocket), AlwaysNull{"FConnection"}, F("FDeviceID", &C::FDeviceID),
    F("FSessionID", &C::FSessionID));

using SI = TServerInfo;
const auto kServerInfoFields = std::make_tuple(
    F("FVersion", &SI::FVersion), F("FOS", &SI::FOS), F("FCPU", &SI::FCPU), F("FCpuUsage", &SI::FCpuUsage),
    F("FMemoryAvail", &SI::FMemoryAvail), F("FMemoryTotal", &SI::FMemoryTotal), D("FDateTime", &SI::FDateTime),
    Status<SI>{"FRunningStatus", &SI::FRunningStatus});

void WriteStatus(JsonWriter& w, const TServerRunningStatus& s) {
    WriteRecord(w, s, kStatusFields);
}

TServerRunningStatus ReadStatus(const json::object& o) {
    TServerRunningStatus s;
    ReadRecord(o, s, kStatusFields);
    return s;
}

}  // namespace

TDateTime NowDateTime() {
    return Now();
}

// ---- records --------------------------------------------------------------------------------

std::string RunningStatusToJSON(const TServerRunningStatus& AStatus, bool AIndented) {
    return RecordToJSON(AStatus, kStatusFields, AIndented);
}

TServerRunningStatus RunningStatusFromJSON(std::string_view AJsonString) {
    return RecordFromJSON<TServerRunningStatus>(AJsonString, "TServerRunningStatus", kStatusFields);
}

bool TConnectionDef::DriverIsMSSQL2000() const {
    return UpperCase(DriverID).find("MSSQL2000") != std::string::npos;
}

std::string TConnectionDef::ToJSON(bool AIndented) const {
    return RecordToJSON(*this, kConnectionDefFields, AIndented);
}

TConnectionDef TConnectionDef::FromJSON(std::string_view AJsonString) {
    return RecordFromJSON<TConnectionDef>(AJsonString, "TConnectionDef", kConnectionDefFields);
}

TClient::TClient() {
    FConnectedTime = NowDateTime();
    FActivityTime = FConnectedTime;
    FSessionExpireTime = FConnectedTime;
}

std::string TClient::ToJSON(bool AIndented) const {
    return RecordToJSON(*this, kClientFields, AIndented);
}

TClient TClient::FromJSON(std::string_view AJsonString) {
    return RecordFromJSON<TClient>(AJsonString, "TClient", kClientFields);
}

std::string TServerInfo::ToJSON(bool AIndented) const {
    return RecordToJSON(*this, kServerInfoFields, AIndented);
}

TServerInfo TServerInfo::FromJSON(std::string_view AJsonString) {
    return RecordFromJSON<TServerInfo>(AJsonString, "TServerInfo", kServerInfoFields);
}

std::string ClientTypesToJSON(TClientTypes ATypes) {
    return std::to_string(ATypes.Mask());
}

TClientTypes ClientTypesFromJSON(std::string_view AJsonString) {
    boost::system::error_code ec;
    json::value v = json::parse(AJsonString, ec);
    if (ec || !v.is_number())
        throw EJsonError("TClientTypes 的 JSON 文本应为整数: " + std::string(AJsonString.substr(0, 64)));
    std::error_code nec;
    auto mask = v.to_number<uint32_t>(nec);
    if (nec || mask > 3)
        throw EJsonError("TClientTypes 的值超出范围: " + std::string(AJsonString.substr(0, 64)));
    return TClientTypes::FromMask(mask);
}

}  // namespace tessel
