#include "server/Global.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>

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

void WriteStatus(JsonWriter& w, const TServerRunningStatus& s) {
    w.BeginObject();
    w.Key("StartTime"), w.DateTime(s.StartTime);
    w.Key("RequestCount"), w.Number(s.RequestCount);
    w.Key("DataInBytes"), w.Number(s.DataInBytes);
    w.Key("DataInTotal"), w.Number(s.DataInTotal);
    w.Key("DataOutBytes"), w.Number(s.DataOutBytes);
    w.Key("DataOutTotal"), w.Number(s.DataOutTotal);
    w.Key("Activity"), w.DateTime(s.Activity);
    w.Key("ClientCount"), w.Number(s.ClientCount);
    w.Key("ConnectionPeak"), w.Number(s.ConnectionPeak);
    w.Key("ConnectionPeakTime"), w.DateTime(s.ConnectionPeakTime);
    w.Key("MemoryUsed"), w.Number(s.MemoryUsed);
    w.Key("CpuUsage"), w.Number(s.CpuUsage);
    w.Key("ThreadCount"), w.Number(s.ThreadCount);
    w.EndObject();
}

TServerRunningStatus ReadStatus(const json::object& o) {
    TServerRunningStatus s;
    ReadDate(o, "StartTime", s.StartTime);
    Read(o, "RequestCount", s.RequestCount);
    Read(o, "DataInBytes", s.DataInBytes);
    Read(o, "DataInTotal", s.DataInTotal);
    Read(o, "DataOutBytes", s.DataOutBytes);
    Read(o, "DataOutTotal", s.DataOutTotal);
    ReadDate(o, "Activity", s.Activity);
    Read(o, "ClientCount", s.ClientCount);
    Read(o, "ConnectionPeak", s.ConnectionPeak);
    ReadDate(o, "ConnectionPeakTime", s.ConnectionPeakTime);
    Read(o, "MemoryUsed", s.MemoryUsed);
    Read(o, "CpuUsage", s.CpuUsage);
    Read(o, "ThreadCount", s.ThreadCount);
    return s;
}

}  // namespace

TDateTime NowDateTime() {
    return Now();
}

// ---- records --------------------------------------------------------------------------------

std::string RunningStatusToJSON(const TServerRunningStatus& AStatus, bool AIndented) {
    JsonWriter w(AIndented);
    WriteStatus(w, AStatus);
    return w.Take();
}

TServerRunningStatus RunningStatusFromJSON(std::string_view AJsonString) {
    return ReadStatus(ParseObject(AJsonString, "TServerRunningStatus"));
}

bool TConnectionDef::DriverIsMSSQL2000() const {
    return UpperCase(DriverID).find("MSSQL2000") != std::string::npos;
}

std::string TConnectionDef::ToJSON(bool AIndented) const {
    JsonWriter w(AIndented);
    w.BeginObject();
    w.Key("Name"), w.String(Name);
    w.Key("DriverID"), w.String(DriverID);
    w.Key("DBVersion"), w.Number(DBVersion);
    w.Key("EnableDelete"), w.Bool(EnableDelete);
    w.Key("EnableUpdate"), w.Bool(EnableUpdate);
    w.Key("EnableInsert"), w.Bool(EnableInsert);
    w.Key("EnableDDL"), w.Bool(EnableDDL);
    w.Key("Disconnected"), w.Bool(Disconnected);
    w.Key("Available"), w.Bool(Available);
    w.Key("ConnectionCount"), w.Number(ConnectionCount);
    w.Key("Database"), w.String(Database);
    w.Key("Pooled"), w.Bool(Pooled);
    w.Key("PoolMaximumItems"), w.Number(PoolMaximumItems);
    w.Key("Description"), w.String(Description);
    w.Key("ModifiedDate"), w.DateTime(ModifiedDate);
    w.EndObject();
    return w.Take();
}

TConnectionDef TConnectionDef::FromJSON(std::string_view AJsonString) {
    json::object o = ParseObject(AJsonString, "TConnectionDef");
    TConnectionDef d;
    Read(o, "Name", d.Name);
    Read(o, "DriverID", d.DriverID);
    Read(o, "DBVersion", d.DBVersion);
    Read(o, "EnableDelete", d.EnableDelete);
    Read(o, "EnableUpdate", d.EnableUpdate);
    Read(o, "EnableInsert", d.EnableInsert);
    Read(o, "EnableDDL", d.EnableDDL);
    Read(o, "Disconnected", d.Disconnected);
    Read(o, "Available", d.Available);
    Read(o, "ConnectionCount", d.ConnectionCount);
    Read(o, "Database", d.Database);
    Read(o, "Pooled", d.Pooled);
    Read(o, "PoolMaximumItems", d.PoolMaximumItems);
    Read(o, "Description", d.Description);
    ReadDate(o, "ModifiedDate", d.ModifiedDate);
    return d;
}

TClient::TClient() {
    FConnectedTime = NowDateTime();
    FActivityTime = FConnectedTime;
    FSessionExpireTime = FConnectedTime;
}

std::string TClient::ToJSON(bool AIndented) const {
    JsonWriter w(AIndented);
    w.BeginObject();
    w.Key("FUserName"), w.String(FUserName);
    w.Key("FUserID"), w.String(FUserID);
    w.Key("FIPAddress"), w.String(FIPAddress);
    w.Key("FPort"), w.String(FPort);
    w.Key("FConnectionDefName"), w.String(FConnectionDefName);
    w.Key("FConnectedTime"), w.DateTime(FConnectedTime);
    w.Key("FActivityTime"), w.DateTime(FActivityTime);
    w.Key("FIsConnected"), w.Bool(FIsConnected);
    w.Key("FRequestCount"), w.Number(FRequestCount);
    w.Key("FSessionExpireTime"), w.DateTime(FSessionExpireTime);
    w.Key("FFunctionName"), w.String(FFunctionName);
    w.Key("FPlatform"), w.Number(static_cast<int32_t>(FPlatform));
    w.Key("FUserAgent"), w.String(FUserAgent);
    w.Key("FIsWebSocket"), w.Bool(FIsWebSocket);
    w.Key("FConnection"), w.Null();
    w.Key("FDeviceID"), w.String(FDeviceID);
    w.Key("FSessionID"), w.String(FSessionID);
    w.EndObject();
    return w.Take();
}

TClient TClient::FromJSON(std::string_view AJsonString) {
    json::object o = ParseObject(AJsonString, "TClient");
    TClient c;
    Read(o, "FUserName", c.FUserName);
    Read(o, "FUserID", c.FUserID);
    Read(o, "FIPAddress", c.FIPAddress);
    Read(o, "FPort", c.FPort);
    Read(o, "FConnectionDefName", c.FConnectionDefName);
    ReadDate(o, "FConnectedTime", c.FConnectedTime);
    ReadDate(o, "FActivityTime", c.FActivityTime);
    Read(o, "FIsConnected", c.FIsConnected);
    Read(o, "FRequestCount", c.FRequestCount);
    ReadDate(o, "FSessionExpireTime", c.FSessionExpireTime);
    Read(o, "FFunctionName", c.FFunctionName);
    int32_t platform = c.FPlatform;
    Read(o, "FPlatform", platform);
    if (platform < pfWindows || platform > pfLinux) BadMember("FPlatform", "平台序号 (0..5)");
    c.FPlatform = static_cast<TPlatform>(platform);
    Read(o, "FUserAgent", c.FUserAgent);
    Read(o, "FIsWebSocket", c.FIsWebSocket);
    Read(o, "FDeviceID", c.FDeviceID);
    Read(o, "FSessionID", c.FSessionID);
    return c;
}

std::string TServerInfo::ToJSON(bool AIndented) const {
    JsonWriter w(AIndented);
    w.BeginObject();
    w.Key("FVersion"), w.String(FVersion);
    w.Key("FOS"), w.String(FOS);
    w.Key("FCPU"), w.String(FCPU);
    w.Key("FCpuUsage"), w.Number(FCpuUsage);
    w.Key("FMemoryAvail"), w.Number(FMemoryAvail);
    w.Key("FMemoryTotal"), w.Number(FMemoryTotal);
    w.Key("FDateTime"), w.DateTime(FDateTime);
    w.Key("FRunningStatus"), WriteStatus(w, FRunningStatus);
    w.EndObject();
    return w.Take();
}

TServerInfo TServerInfo::FromJSON(std::string_view AJsonString) {
    json::object o = ParseObject(AJsonString, "TServerInfo");
    TServerInfo i;
    Read(o, "FVersion", i.FVersion);
    Read(o, "FOS", i.FOS);
    Read(o, "FCPU", i.FCPU);
    Read(o, "FCpuUsage", i.FCpuUsage);
    Read(o, "FMemoryAvail", i.FMemoryAvail);
    Read(o, "FMemoryTotal", i.FMemoryTotal);
    ReadDate(o, "FDateTime", i.FDateTime);
    if (auto* v = o.if_contains("FRunningStatus"); v && !v->is_null()) {
        if (!v->is_object()) BadMember("FRunningStatus", "对象");
        i.FRunningStatus = ReadStatus(v->as_object());
    }
    return i;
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
