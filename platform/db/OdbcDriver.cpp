#include "platform/db/OdbcDriver.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/db/SqlParams.h"
#include "platform/db/SqlTokenizer.h"
#include "platform/db/Tpf0.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC is expected to use 2-byte SQLWCHAR");

constexpr std::string_view kOdbcId = "ODBC";
constexpr std::string_view kMssqlId = "MSSQL";

// SQL Server types that are not in the ODBC headers.
constexpr SQLSMALLINT kSsTime2 = -154;

// Output buffers of procedure parameters (bytes).
constexpr SQLLEN kOutputBuffer = 64 * 1024;
// Chunk size for long text and binary values read with SQLGetData (bytes).
constexpr SQLLEN kChunk = 16 * 1024;

// ---------------------------------------------------------------------------------------------
// UTF-8 <-> UTF-16. Invalid input bytes become U+FFFD rather than failing the statement.
std::u16string Wide(std::string_view s) {
    return Utf8ToUtf16(s);
}

std::string Narrow(const char16_t* p, std::size_t n) {
    return Utf16ToUtf8(std::u16string_view(p, n));
}

std::string Narrow(const std::u16string& s) {
    return Narrow(s.data(), s.size());
}

SQLWCHAR* W(std::u16string& s) {
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

// ---------------------------------------------------------------------------------------------
// The process-wide ODBC environment (ODBC 3 behaviour), created on first use.
SQLHENV Environment() {
    static const SQLHENV env = [] {
        SQLHENV h = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
            throw DriverNotAvailableError("ODBC: the unixODBC driver manager could not create an environment",
                                          std::string(kOdbcId));
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return env;
}

// Held around every SQLDriverConnect: a driver may change the process's locale while it connects
// (psqlODBC calls setlocale to learn the client encoding), and setlocale frees the name that a
// concurrent call in another thread is still reading. Connects are rare (links are pooled); one in
// progress delays the others by at most its LoginTimeout.
std::mutex& ConnectLock() {
    static std::mutex lock;
    return lock;
}

struct Diagnostics {
    std::string message;  // the records' messages joined by "; "
    std::string state;    // SQLSTATE of the first record
    int native = 0;
};

Diagnostics ReadDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostics d;
    if (handle == SQL_NULL_HANDLE) return d;
    for (SQLSMALLINT rec = 1; rec <= 20; ++rec) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        std::u16string msg(1024, u'\0');
        SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, W(msg),
                                      static_cast<SQLSMALLINT>(msg.size()), &len);
        if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
            msg.assign(static_cast<std::size_t>(len) + 1, u'\0');
            rc = SQLGetDiagRecW(type, handle, rec, state, &native, W(msg),
                                static_cast<SQLSMALLINT>(msg.size()), &len);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        msg.resize(
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size()));
        std::string text = Narrow(msg);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (rec == 1) {
            d.state = Narrow(reinterpret_cast<const char16_t*>(state), 5);
            d.native = static_cast<int>(native);
        }
        if (!text.empty()) {
            if (!d.message.empty()) d.message += "; ";
            d.message += text;
        }
    }
    return d;
}

// Replaces every occurrence of `secret` in `text`.
// Replaces every occurrence of each secret in `text`.
std::string Masked(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5))
            text.replace(at, secret.size(), "*****");
    }
    return text;
}

// The secrets of a definition: Password, and PWD/PASSWORD entries of ODBCAdvanced (braced or not).
std::vector<std::string> SecretsOf(const ConnectionParams& p) {
    std::vector<std::string> out;
    if (auto pw = p.Find("Password"); pw && !pw->empty()) out.push_back(*pw);
    const std::string adv = p.Get("ODBCAdvanced");
    std::size_t i = 0;
    while (i < adv.size()) {
        const std::size_t eq = adv.find('=', i);
        if (eq == std::string::npos) break;
        std::string key = adv.substr(i, eq - i);
        while (!key.empty() && key.front() == ' ') key.erase(key.begin());
        std::string value;
        i = eq + 1;
        if (i < adv.size() && adv[i] == '{') {
            for (++i; i < adv.size(); ++i) {
                if (adv[i] == '}') {
                    if (i + 1 < adv.size() && adv[i + 1] == '}') {
                        value += '}';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += adv[i];
            }
            i = std::min(adv.find(';', i), adv.size());
        } else {
            const std::size_t semi = std::min(adv.find(';', i), adv.size());
            value = adv.substr(i, semi - i);
            i = semi;
        }
        if (i < adv.size()) ++i;
        if ((ConnectionParams::IsSecretKey(key) || SameText(key, "PWD")) && !value.empty())
            out.push_back(std::move(value));
    }
    // Longer secrets first, so that one inside another is masked whole.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

void Append(std::string& cs, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!cs.empty() && cs.back() != ';') cs += ';';
    cs += key;
    cs += '=';
    cs += OdbcQuoteValue(value);
}

void AppendAdvanced(std::string& cs, const ConnectionParams& p) {
    std::string adv = p.Get("ODBCAdvanced");
    if (adv.find('\0') != std::string::npos)
        throw DatabaseError("ODBC: connection parameter ODBCAdvanced holds a NUL byte", std::string(kOdbcId));
    while (!adv.empty() && (adv.front() == ';' || adv.front() == ' ')) adv.erase(adv.begin());
    if (adv.empty()) return;
    if (!cs.empty() && cs.back() != ';') cs += ';';
    cs += adv;
}

// ---------------------------------------------------------------------------------------------
// What the connection learned about the database behind the driver.
enum class Dbms : std::uint8_t { Other, PostgreSQL, SQLite, MySQL, SqlServer, Oracle, Firebird };

Dbms DbmsOf(const std::string& name) {
    const std::string n = LowerCase(name);
    if (n.find("postgres") != std::string::npos) return Dbms::PostgreSQL;
    if (n.find("sqlite") != std::string::npos) return Dbms::SQLite;
    if (n.find("mysql") != std::string::npos || n.find("mariadb") != std::string::npos) return Dbms::MySQL;
    if (n.find("sql server") != std::string::npos) return Dbms::SqlServer;
    if (n.find("oracle") != std::string::npos) return Dbms::Oracle;
    if (n.find("firebird") != std::string::npos || n.find("interbase") != std::string::npos)
        return Dbms::Firebird;
    return Dbms::Other;
}

struct StmtDeleter {
    void operator()(void* h) const noexcept {
        if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
};
using StmtPtr = std::unique_ptr<void, StmtDeleter>;

// One bound parameter value: its C and SQL types and the buffer the driver reads or writes.
struct Bound {
    SQLSMALLINT io = SQL_PARAM_INPUT;
    SQLSMALLINT cType = SQL_C_WCHAR;
    SQLSMALLINT sqlType = SQL_WVARCHAR;
    SQLULEN columnSize = 1;
    SQLSMALLINT digits = 0;
    std::vector<std::uint64_t> storage;  // 8-byte aligned for the structures and numbers
    SQLLEN capacity = 0;                 // bytes of storage offered to the driver
    SQLLEN indicator = SQL_NULL_DATA;
    FieldType type = FieldType::ftUnknown;

    void* Data() { return storage.data(); }
    void Reserve(std::size_t bytes) {
        storage.assign((std::max<std::size_t>(bytes, 8) + 7) / 8, 0);
        capacity = static_cast<SQLLEN>(storage.size() * 8);
    }
};

enum class Read : std::uint8_t { Int, Double, Bool, BoolText, Numeric, Text, Bytes, Date, Time, DateTime };

struct Column {
    FieldDef def;
    Read read = Read::Text;
};

FieldType FieldTypeOfSql(SQLSMALLINT type, SQLULEN size, SQLSMALLINT digits, bool isUnsigned, FieldDef& def) {
    const bool bounded = size > 0 && size <= 8000;
    switch (type) {
        case SQL_BIT:
            return FieldType::ftBoolean;
        case SQL_TINYINT:
            return isUnsigned ? FieldType::ftByte : FieldType::ftShortint;
        case SQL_SMALLINT:
            return isUnsigned ? FieldType::ftWord : FieldType::ftSmallint;
        case SQL_INTEGER:
            return isUnsigned ? FieldType::ftLongWord : FieldType::ftInteger;
        case SQL_BIGINT:
            return FieldType::ftLargeint;
        case SQL_REAL:
            return FieldType::ftSingle;
        case SQL_FLOAT:
        case SQL_DOUBLE:
            return FieldType::ftFloat;
        case SQL_NUMERIC:
        case SQL_DECIMAL:
            def.precision = static_cast<std::int32_t>(size);
            def.scale = digits;
            return FieldType::ftFMTBcd;
        case SQL_TYPE_DATE:
        case SQL_DATE:
            return FieldType::ftDate;
        case SQL_TYPE_TIME:
        case SQL_TIME:
        case kSsTime2:
            return FieldType::ftTime;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TIMESTAMP:
            return FieldType::ftDateTime;
        case SQL_CHAR:
        case SQL_WCHAR:
            def.size = bounded ? static_cast<std::int32_t>(size) : 0;
            return bounded ? FieldType::ftFixedWideChar : FieldType::ftWideMemo;
        case SQL_VARCHAR:
        case SQL_WVARCHAR:
            def.size = bounded ? static_cast<std::int32_t>(size) : 0;
            return bounded ? FieldType::ftWideString : FieldType::ftWideMemo;
        case SQL_BINARY:
            def.size = bounded ? static_cast<std::int32_t>(size) : 0;
            return bounded ? FieldType::ftBytes : FieldType::ftBlob;
        case SQL_VARBINARY:
            def.size = bounded ? static_cast<std::int32_t>(size) : 0;
            return bounded ? FieldType::ftVarBytes : FieldType::ftBlob;
        case SQL_LONGVARBINARY:
            return FieldType::ftBlob;
        case SQL_GUID:
            def.size = 38;
            return FieldType::ftGuid;
        default:
            return FieldType::ftWideMemo;  // long text, XML, intervals, offsets and unknown types as text
    }
}

Read ReadOf(FieldType t) {
    switch (StorageKindOf(t)) {
        case StorageKind::Int:
            return Read::Int;
        case StorageKind::Double:
            return Read::Double;
        case StorageKind::Bool:
            return Read::Bool;
        case StorageKind::Bytes:
            return Read::Bytes;
        case StorageKind::DateTime:
            return t == FieldType::ftDate ? Read::Date : t == FieldType::ftTime ? Read::Time : Read::DateTime;
        default:
            return t == FieldType::ftFMTBcd || t == FieldType::ftBCD ? Read::Numeric : Read::Text;
    }
}

double FromTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
    DateTimeParts parts;
    parts.year = ts.year;
    parts.month = ts.month;
    parts.day = ts.day;
    parts.hour = ts.hour;
    parts.minute = ts.minute;
    parts.second = ts.second;
    const SQLUINTEGER ms = (ts.fraction + 500000) / 1000000;
    if (ms >= 1000) {
        parts.millisecond = 999;
        return EncodeDateTime(parts) + 0.001 / 86400.0;
    }
    parts.millisecond = static_cast<int>(ms);
    return EncodeDateTime(parts);
}

SQL_TIMESTAMP_STRUCT ToTimestamp(double days) {
    const DateTimeParts p = DecodeDateTime(days);
    SQL_TIMESTAMP_STRUCT ts{};
    ts.year = static_cast<SQLSMALLINT>(p.year);
    ts.month = static_cast<SQLUSMALLINT>(p.month);
    ts.day = static_cast<SQLUSMALLINT>(p.day);
    ts.hour = static_cast<SQLUSMALLINT>(p.hour);
    ts.minute = static_cast<SQLUSMALLINT>(p.minute);
    ts.second = static_cast<SQLUSMALLINT>(p.second);
    ts.fraction = static_cast<SQLUINTEGER>(p.millisecond) * 1000000u;
    return ts;
}

// The SQL type that describes a NULL or an output of a declared field type.
void TypesFor(FieldType t, Bound& b) {
    switch (StorageKindOf(t)) {
        case StorageKind::Int:
            b.cType = SQL_C_SBIGINT;
            b.sqlType = t == FieldType::ftSmallint || t == FieldType::ftShortint || t == FieldType::ftByte
                            ? SQL_SMALLINT
                        : t == FieldType::ftLargeint || t == FieldType::ftLongWord ? SQL_BIGINT
                                                                                   : SQL_INTEGER;
            b.columnSize = 0;
            return;
        case StorageKind::Double:
            b.cType = SQL_C_DOUBLE;
            b.sqlType = SQL_DOUBLE;
            b.columnSize = 15;
            return;
        case StorageKind::Bool:
            b.cType = SQL_C_BIT;
            b.sqlType = SQL_BIT;
            b.columnSize = 1;
            return;
        case StorageKind::Currency:
            b.cType = SQL_C_WCHAR;
            b.sqlType = SQL_DECIMAL;
            b.columnSize = 19;
            b.digits = 4;
            return;
        case StorageKind::DateTime:
            if (t == FieldType::ftDate) {
                b.cType = SQL_C_TYPE_DATE;
                b.sqlType = SQL_TYPE_DATE;
                b.columnSize = 10;
            } else if (t == FieldType::ftTime) {
                b.cType = SQL_C_TYPE_TIME;
                b.sqlType = SQL_TYPE_TIME;
                b.columnSize = 8;
            } else {
                b.cType = SQL_C_TYPE_TIMESTAMP;
                b.sqlType = SQL_TYPE_TIMESTAMP;
                b.columnSize = 23;
                b.digits = 3;
            }
            return;
        case StorageKind::Bytes:
            b.cType = SQL_C_BINARY;
            b.sqlType = SQL_VARBINARY;
            b.columnSize = 8000;
            return;
        default:
            b.cType = SQL_C_WCHAR;
            if (t == FieldType::ftFMTBcd || t == FieldType::ftBCD) {
                b.sqlType = SQL_DECIMAL;
                b.columnSize = 38;
                b.digits = 10;
            } else {
                b.sqlType = SQL_WVARCHAR;
                b.columnSize = 4000;
            }
            return;
    }
}

// Fills `b` with an input value (converted to the parameter's declared type first).
void SetInput(Bound& b, const Param& p, Variant v, std::string_view driverId) {
    b.type = p.dataType;
    v = detail::ConvertedForParam(p, std::move(v), driverId);
    b.digits = 0;
    switch (v.kind()) {
        case Variant::Kind::Null:
            TypesFor(p.dataType, b);
            if (b.columnSize == 0 && b.cType == SQL_C_WCHAR) b.columnSize = 1;
            b.Reserve(sizeof(SQL_TIMESTAMP_STRUCT));  // room for any fixed type, though none is read
            b.indicator = SQL_NULL_DATA;
            return;
        case Variant::Kind::Bool: {
            b.cType = SQL_C_BIT;
            b.sqlType = SQL_BIT;
            b.columnSize = 1;
            b.Reserve(8);
            *static_cast<unsigned char*>(b.Data()) = v.AsBool() ? 1 : 0;
            b.indicator = 1;
            return;
        }
        case Variant::Kind::Int: {
            b.cType = SQL_C_SBIGINT;
            const std::int64_t n = v.AsInt64();
            // Narrow SQL types where the value fits: some drivers send SQL_BIGINT as int8, which
            // then does not match int4 arguments of a routine.
            b.sqlType = n >= INT32_MIN && n <= INT32_MAX ? SQL_INTEGER : SQL_BIGINT;
            if (p.dataType == FieldType::ftLargeint) b.sqlType = SQL_BIGINT;
            b.columnSize = 0;
            b.Reserve(8);
            std::memcpy(b.Data(), &n, sizeof n);
            b.indicator = sizeof n;
            return;
        }
        case Variant::Kind::Double: {
            b.cType = SQL_C_DOUBLE;
            b.sqlType = SQL_DOUBLE;
            b.columnSize = 15;
            const double d = v.AsDouble();
            b.Reserve(8);
            std::memcpy(b.Data(), &d, sizeof d);
            b.indicator = sizeof d;
            return;
        }
        case Variant::Kind::DateTime: {
            TypesFor(p.dataType == FieldType::ftDate || p.dataType == FieldType::ftTime
                         ? p.dataType
                         : FieldType::ftDateTime,
                     b);
            const SQL_TIMESTAMP_STRUCT ts = ToTimestamp(v.AsDateTime());
            b.Reserve(sizeof ts);
            if (b.cType == SQL_C_TYPE_DATE) {
                SQL_DATE_STRUCT d{ts.year, ts.month, ts.day};
                std::memcpy(b.Data(), &d, sizeof d);
                b.indicator = sizeof d;
            } else if (b.cType == SQL_C_TYPE_TIME) {
                // SQL_TIME_STRUCT has no fraction of a second: the time goes as text "hh:mm:ss.fff".
                char text[40];  // room for any field values, though a valid time takes 12
                const unsigned ms = ts.fraction / 1000000;
                std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03u", static_cast<unsigned>(ts.hour),
                              static_cast<unsigned>(ts.minute), static_cast<unsigned>(ts.second), ms);
                const std::u16string w = Wide(text);
                b.cType = SQL_C_WCHAR;
                b.columnSize = 12;
                b.digits = 3;
                b.Reserve((w.size() + 1) * 2);
                std::memcpy(b.Data(), w.data(), w.size() * 2);
                b.indicator = static_cast<SQLLEN>(w.size() * 2);
            } else {
                std::memcpy(b.Data(), &ts, sizeof ts);
                b.indicator = sizeof ts;
            }
            return;
        }
        case Variant::Kind::Bytes: {
            const std::string& bytes = v.RawString();
            b.cType = SQL_C_BINARY;
            b.sqlType = bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
            b.columnSize = std::max<SQLULEN>(bytes.size(), 1);
            b.Reserve(bytes.size());
            std::memcpy(b.Data(), bytes.data(), bytes.size());
            b.indicator = static_cast<SQLLEN>(bytes.size());
            return;
        }
        case Variant::Kind::Currency:
        case Variant::Kind::Text: {
            std::u16string w = Wide(v.AsString());
            b.cType = SQL_C_WCHAR;
            if (v.kind() == Variant::Kind::Currency) {
                b.sqlType = SQL_DECIMAL;
                b.columnSize = 19;
                b.digits = 4;
            } else if (p.dataType == FieldType::ftFMTBcd || p.dataType == FieldType::ftBCD) {
                b.sqlType = SQL_DECIMAL;
                b.columnSize = std::max<SQLULEN>(w.size(), 1);
                const std::size_t dot = v.RawString().find('.');
                b.digits =
                    dot == std::string::npos ? 0 : static_cast<SQLSMALLINT>(v.RawString().size() - dot - 1);
            } else {
                b.sqlType = w.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
                b.columnSize = std::max<SQLULEN>(w.size(), 1);
            }
            b.Reserve((w.size() + 1) * 2);
            std::memcpy(b.Data(), w.data(), w.size() * 2);
            b.indicator = static_cast<SQLLEN>(w.size() * 2);
            return;
        }
    }
}

// "hh:mm:ss[.fraction]" with an optional zone or date part around it ("1900-01-01 12:30:00.5",
// "12:30:00.250+02"), as a time of day 1899-12-30 (milliseconds kept); nullopt for other text.
std::optional<double> ParseTimeText(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 1) return std::nullopt;
    std::size_t i = colon;
    while (i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))) --i;
    auto number = [&](std::size_t& at, std::size_t digits) -> std::optional<unsigned> {
        unsigned n = 0;
        std::size_t k = 0;
        for (; k < digits && at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++k, ++at)
            n = n * 10 + static_cast<unsigned>(text[at] - '0');
        if (k == 0) return std::nullopt;
        return n;
    };
    const auto h = number(i, 2);
    if (!h || i >= text.size() || text[i++] != ':') return std::nullopt;
    const auto m = number(i, 2);
    if (!m || i >= text.size() || text[i++] != ':') return std::nullopt;
    const auto sec = number(i, 2);
    if (!sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
    unsigned ms = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        unsigned scale = 100;
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10)
            ms += static_cast<unsigned>(text[i] - '0') * scale;
    }
    return EncodeDateTime({1899, 12, 30, static_cast<int>(*h), static_cast<int>(*m), static_cast<int>(*sec),
                           static_cast<int>(ms)});
}

// Reads an output buffer back into a value of the declared type.
Variant OutputValue(Bound& b) {
    if (b.indicator == SQL_NULL_DATA) return Variant::Null();
    // A value longer than the buffer is refused rather than cut; one of unknown length ends at the
    // terminator the driver wrote.
    SQLLEN len = b.indicator;
    if (len > b.capacity - (b.cType == SQL_C_WCHAR ? 2 : 0) &&
        (b.cType == SQL_C_WCHAR || b.cType == SQL_C_BINARY))
        throw ConversionError("the value has " + std::to_string(len) + " bytes, more than the " +
                              std::to_string(b.capacity) + "-byte output buffer");
    if (len < 0 || len > b.capacity) {
        len = b.capacity;
        if (b.cType == SQL_C_WCHAR) {  // up to the terminator the driver wrote
            const auto* w = static_cast<const char16_t*>(b.Data());
            SQLLEN n = 0;
            while (n < b.capacity / 2 - 1 && w[n] != u'\0') ++n;
            len = n * 2;
        }
    }
    switch (b.cType) {
        case SQL_C_SBIGINT: {
            std::int64_t n = 0;
            std::memcpy(&n, b.Data(), sizeof n);
            return Variant(static_cast<long long>(n)).ConvertedFor(b.type);
        }
        case SQL_C_DOUBLE: {
            double d = 0;
            std::memcpy(&d, b.Data(), sizeof d);
            return Variant(d).ConvertedFor(b.type);
        }
        case SQL_C_BIT:
            return Variant(*static_cast<unsigned char*>(b.Data()) != 0);
        case SQL_C_TYPE_DATE: {
            SQL_DATE_STRUCT d{};
            std::memcpy(&d, b.Data(), sizeof d);
            SQL_TIMESTAMP_STRUCT ts{};
            ts.year = d.year;
            ts.month = d.month;
            ts.day = d.day;
            return Variant::DateTime(FromTimestamp(ts));
        }
        case SQL_C_TYPE_TIME: {
            SQL_TIME_STRUCT t{};
            std::memcpy(&t, b.Data(), sizeof t);
            return Variant::DateTime(EncodeDateTime({1899, 12, 30, t.hour, t.minute, t.second, 0}));
        }
        case SQL_C_TYPE_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT ts{};
            std::memcpy(&ts, b.Data(), sizeof ts);
            return Variant::DateTime(FromTimestamp(ts));
        }
        case SQL_C_BINARY:
            return Variant::Bytes(b.Data(), static_cast<std::size_t>(len));
        default: {
            std::string text =
                Narrow(static_cast<const char16_t*>(b.Data()), static_cast<std::size_t>(len / 2));
            if (b.type == FieldType::ftUnknown) return Variant(std::move(text));
            return Variant(std::move(text)).ConvertedFor(b.type);
        }
    }
}

// The statement handle a request is running now, for a cancel from another thread.
class Running {
  public:
    void Cancel() {
        std::lock_guard guard(lock_);
        if (handle_) SQLCancel(handle_);
    }
    // Marks `h` as running while it lives (declared after the handle, so it ends first).
    class Scope {
      public:
        Scope(Running& r, SQLHSTMT h) : r_(r) { r_.Set(h); }
        ~Scope() { r_.Set(nullptr); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        Running& r_;
    };

  private:
    void Set(SQLHSTMT h) {
        std::lock_guard guard(lock_);
        handle_ = h;
    }
    std::mutex lock_;
    SQLHSTMT handle_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
class OdbcConnection final : public DriverConnection {
  public:
    OdbcConnection(std::string_view driverId, const std::string& connectionString, const ConnectionParams& p)
        : id_(driverId), secrets_(SecretsOf(p)) {
        const SQLHENV env = Environment();
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc_))) {
            dbc_ = SQL_NULL_HDBC;
            throw DatabaseError(id_ + ": cannot allocate an ODBC connection handle", id_);
        }
        const auto timeout = std::max<std::int64_t>(p.GetInt("LoginTimeout", 15), 1);
        SQLSetConnectAttrW(dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeout)), 0);
        std::u16string cs = Wide(connectionString);
        std::u16string out(1024, u'\0');
        SQLSMALLINT outLen = 0;
        SQLRETURN rc;
        {
            const std::lock_guard connecting(ConnectLock());
            rc = SQLDriverConnectW(dbc_, nullptr, W(cs), static_cast<SQLSMALLINT>(cs.size()), W(out),
                                   static_cast<SQLSMALLINT>(out.size()), &outLen, SQL_DRIVER_NOPROMPT);
        }
        // The connection string holds the password: wipe our copy at once.
        std::fill(cs.begin(), cs.end(), u'\0');
        std::fill(out.begin(), out.end(), u'\0');
        if (!SQL_SUCCEEDED(rc)) {
            const Diagnostics d = ReadDiagnostics(SQL_HANDLE_DBC, dbc_);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
            dbc_ = SQL_NULL_HDBC;
            std::string where;
            if (auto dsn = p.Find("DataSource"); dsn && !dsn->empty()) where += " data source '" + *dsn + "'";
            if (auto db = p.Find("Database"); db && !db->empty()) where += " database '" + *db + "'";
            if (auto server = p.Find("Server"); server && !server->empty()) {
                where += " on " + *server;
                if (auto port = p.Find("Port"); port && !port->empty()) where += ":" + *port;
            }
            if (auto user = p.Find("User_Name"); user && !user->empty()) where += " as '" + *user + "'";
            const std::string reason =
                Masked(d.message.empty() ? "the driver gave no reason" : d.message, secrets_);
            // The driver manager could not find or load the ODBC driver library.
            if (d.state == "IM002" || d.state == "IM003" ||
                reason.find("Can't open lib") != std::string::npos)
                throw DriverNotAvailableError("database driver '" + id_ + "' is not available: " + reason,
                                              id_, d.native, d.state);
            std::string callerReason = detail::ConnectReason(reason);
            throw ConnectFailedError(
                id_ + ": cannot connect: " + callerReason,
                Masked(id_ + ": cannot connect to" + (where.empty() ? " the database" : where) + ": ",
                       secrets_) +
                    reason,
                callerReason, id_, d.native, d.state);
        }
        connected_ = true;
        dbmsName_ = InfoText(SQL_DBMS_NAME);
        dbmsVersion_ = InfoText(SQL_DBMS_VER);
        dbms_ = DbmsOf(dbmsName_);
        const std::string quote = InfoText(SQL_IDENTIFIER_QUOTE_CHAR);
        quote_ = quote == " " ? std::string() : quote;
        switch (dbms_) {
            case Dbms::PostgreSQL:
                dialect_.dollarQuotes = true;
                break;
            case Dbms::MySQL:
                dialect_.dollarQuotes = false;
                dialect_.backslashEscapes = true;
                dialect_.hashComments = true;
                break;
            case Dbms::SqlServer:
                dialect_.dollarQuotes = false;
                dialect_.bracketIdentifiers = true;
                break;
            default:
                dialect_.dollarQuotes = false;
                break;
        }
        if (DefinitionRights::Of(p).ReadOnly()) {
            try {
                MakeReadOnly();
            } catch (...) {
                SQLDisconnect(dbc_);
                SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
                dbc_ = SQL_NULL_HDBC;
                connected_ = false;
                throw;
            }
        }
    }

    ~OdbcConnection() override {
        if (dbc_ == SQL_NULL_HDBC) return;
        if (connected_) {
            if (inTransaction_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
            SQLDisconnect(dbc_);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }

    std::string_view DriverId() const noexcept override { return id_; }
    std::string DbmsName() const override { return dbmsName_; }

    ExecResult Execute(const ExecRequest& req) override {
        // Past the time limit the running statement is cancelled (SQLCancel from the watchdog's
        // thread); whatever the driver then reports is that cancellation (HY008).
        Running running;
        const detail::Watchdog watchdog(req.timeoutMs, [&running] { running.Cancel(); });
        try {
            return ExecuteStatements(req, running);
        } catch (const ConnectionLostError&) {
            throw;
        } catch (const DatabaseError& e) {
            if (!watchdog.Fired() || e.SqlState() == "HY008") throw;
            throw DatabaseError(e.what(), e.DriverId(), e.NativeCode(), "HY008");
        }
    }

    ExecResult ExecuteStatements(const ExecRequest& req, Running& running) {
        auto statements = SplitSqlStatements(req.sql, dialect_);
        // SQL Server runs a T-SQL batch whole (a procedure body is the rest of its batch, ";" and
        // all) and gives its results one after another.
        if (dbms_ == Dbms::SqlServer && statements.size() > 1)
            statements = {std::string_view(req.sql).substr(
                static_cast<std::size_t>(statements.front().data() - req.sql.data()),
                static_cast<std::size_t>(statements.back().data() + statements.back().size() -
                                         statements.front().data()))};
        ExecResult result;
        if (!keyCache_.empty() && ((req.access ? *req.access : ClassifySql(req.sql)) & saDDL)) keyCache_.clear();
        for (const std::string_view stmt : statements) {
            const SqlParamList params = SqlParamsOfStatement(req.sql, req.marks, stmt, dialect_);
            std::string text = RewriteSqlParams(stmt, params, PlaceholderStyle::Question);
            bool windowed = false;
            if (statements.size() == 1 && (req.skip > 0 || req.max >= 0) && !AllRowsWord().empty()) {
                if (auto w = detail::WithRowWindow(text, req.skip, req.max, AllRowsWord())) {
                    text = std::move(*w);
                    windowed = true;
                }
            }
            const bool insert = IsInsert(stmt);
            // SQL Server: SCOPE_IDENTITY() is only known inside the batch of the insert.
            const bool identityInBatch = insert && dbms_ == Dbms::SqlServer && req.rowCount <= 1;
            if (identityInBatch) text += "; SELECT CAST(SCOPE_IDENTITY() AS bigint) AS tessel_identity";
            const std::int64_t affectedBefore = result.rowsAffected;
            const std::size_t setsBefore = result.sets.size();
            StmtPtr st = NewStatement();
            const Running::Scope cancellable(running, st.get());
            std::u16string wide = Wide(text);
            const std::size_t rows = std::max<std::size_t>(req.rowCount, 1);
            auto finish = [&] {
                if (insert && result.rowsAffected > affectedBefore) ReadLastInsertId(result, identityInBatch, setsBefore);
            };
            if (params.marks.empty() && rows == 1) {
                const SQLRETURN rc = SQLExecDirectW(st.get(), W(wide), static_cast<SQLINTEGER>(wide.size()));
                if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, st.get());
                Collect(st.get(), req, windowed, result, rc != SQL_NO_DATA);
                finish();
                continue;
            }
            // One row runs directly: psqlODBC leaks memory when a prepared statement fails on the server.
            const bool prepared = rows > 1 && dbms_ != Dbms::PostgreSQL;
            if (prepared)
                Check(SQLPrepareW(st.get(), W(wide), static_cast<SQLINTEGER>(wide.size())), SQL_HANDLE_STMT,
                      st.get());
            std::vector<Bound> bound(params.marks.size());
            // Only a procedure call fills output buffers; any other statement gives its values back
            // as a result row (RETURNING), which a bound output buffer would hide behind the input.
            const bool call = IsProcedureCall(stmt);
            if (prepared && !call && !params.marks.empty() && ParamArrays() &&
                RunParamArray(st.get(), params, req, result)) {
                SQLFreeStmt(st.get(), SQL_CLOSE);
                finish();
                continue;
            }
            for (std::size_t row = req.firstRow; row < req.firstRow + rows; ++row) {
                bool outputs = false;
                for (std::size_t m = 0; m < params.marks.size(); ++m) {
                    Bound& b = bound[m];
                    const Param* p = detail::FindParam(req, params.names[params.marks[m].index]);
                    const Param none(params.names[params.marks[m].index]);
                    const Variant value = p ? detail::ParamValueAt(*p, row, id_) : Variant::Null();
                    // Output buffers of a single execution; an array execution binds inputs only.
                    if (p && rows == 1 && call && p->paramType != ParamType::ptInput &&
                        p->paramType != ParamType::ptUnknown) {
                        SetParam(b, *p, value);
                        outputs = true;
                    } else {
                        SetInput(b, p ? *p : none, value, id_);
                    }
                    BindOne(st.get(), static_cast<SQLUSMALLINT>(m + 1), b);
                }
                const SQLRETURN rc =
                    prepared ? SQLExecute(st.get())
                             : SQLExecDirectW(st.get(), W(wide), static_cast<SQLINTEGER>(wide.size()));
                if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, st.get());
                Collect(st.get(), req, windowed, result, rc != SQL_NO_DATA);
                // Output values are complete once every result has been read.
                for (std::size_t m = 0; outputs && m < params.marks.size(); ++m) {
                    if (bound[m].io == SQL_PARAM_INPUT) continue;
                    const std::string& name = params.names[params.marks[m].index];
                    try {
                        result.outputs.emplace_back(name, OutputValue(bound[m]));
                    } catch (const std::exception& e) {
                        throw DatabaseError(id_ + ": output parameter '" + name + "' cannot be read: " + e.what(),
                                            id_);
                    }
                }
                SQLFreeStmt(st.get(), SQL_CLOSE);
            }
            finish();
        }
        return result;
    }

    // Whether the driver runs a statement over an array of parameter rows in one execution: it
    // takes a SQL_ATTR_PARAMSET_SIZE above one without changing it. (The SQLite ODBC driver does, and
    // reports no SQL_PARAM_ARRAY_ROW_COUNTS; its count is the rows' total.)
    bool ParamArrays() {
        if (paramArrays_) return *paramArrays_;
        paramArrays_ = false;
        StmtPtr st = NewStatement();
        const SQLRETURN rc =
            SQLSetStmtAttrW(st.get(), SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(SQLULEN{2}), 0);
        SQLULEN size = 0;
        paramArrays_ = rc == SQL_SUCCESS &&
                       SQL_SUCCEEDED(SQLGetStmtAttrW(st.get(), SQL_ATTR_PARAMSET_SIZE, &size, 0, nullptr)) &&
                       size == 2;
        return *paramArrays_;
    }

    // The parameter rows of a prepared statement without result columns as one execution over
    // parameter arrays, bound column by column. False (nothing run) when a parameter's values do not
    // all bind as one C and SQL type (a number in one row, a text in another): those go row by row.
    // The rows affected are the driver's counts; a failing row fails the execution with the
    // driver's message, as it does row by row.
    bool RunParamArray(SQLHSTMT st, const SqlParamList& params, const ExecRequest& req, ExecResult& result) {
        SQLSMALLINT columns = 0;
        Check(SQLNumResultCols(st, &columns), SQL_HANDLE_STMT, st);
        if (columns != 0) return false;
        const std::size_t rows = req.rowCount;
        struct Column {
            SQLSMALLINT cType = SQL_C_WCHAR, sqlType = SQL_WVARCHAR, digits = 0;
            SQLULEN columnSize = 1;
            std::vector<std::uint64_t> data;  // rows x width bytes (8-byte aligned elements)
            std::size_t width = 8;
            std::vector<SQLLEN> indicators;
        };
        std::vector<Column> cols(params.marks.size());
        std::vector<Bound> cells(rows);
        for (std::size_t m = 0; m < params.marks.size(); ++m) {
            Column& col = cols[m];
            const std::string& name = params.names[params.marks[m].index];
            const Param* p = detail::FindParam(req, name);
            const Param none(name);
            for (std::size_t r = 0; r < rows; ++r) {
                const Variant value = p ? detail::ParamValueAt(*p, req.firstRow + r, id_) : Variant::Null();
                SetInput(cells[r], p ? *p : none, value, id_);
            }
            // The type of the rows with a value (a NULL goes as any type); all NULL: the declared one.
            const Bound* model = nullptr;
            for (const Bound& b : cells) {
                if (b.indicator == SQL_NULL_DATA) continue;
                if (!model) {
                    model = &b;
                    col.columnSize = b.columnSize;
                    col.digits = b.digits;
                } else if (b.cType != model->cType || b.sqlType != model->sqlType) {
                    return false;
                }
                col.columnSize = std::max(col.columnSize, b.columnSize);
                col.digits = std::max(col.digits, b.digits);
                col.width = std::max(col.width, static_cast<std::size_t>(b.capacity));
            }
            if (!model) {
                model = &cells.front();
                col.columnSize = model->columnSize;
                col.digits = model->digits;
            }
            col.cType = model->cType;
            col.sqlType = model->sqlType;
            col.width = (col.width + 7) / 8 * 8;
            col.data.assign(rows * col.width / 8, 0);
            col.indicators.assign(rows, SQL_NULL_DATA);
            for (std::size_t r = 0; r < rows; ++r) {
                const Bound& b = cells[r];
                col.indicators[r] = b.indicator;
                if (b.indicator == SQL_NULL_DATA) continue;
                std::memcpy(reinterpret_cast<char*>(col.data.data()) + r * col.width, b.storage.data(),
                            std::min<std::size_t>(col.width, b.storage.size() * 8));
            }
        }
        std::vector<SQLUSMALLINT> status(rows, SQL_PARAM_UNUSED);
        SQLULEN processed = 0;
        Check(SQLSetStmtAttrW(st, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQLULEN{SQL_PARAM_BIND_BY_COLUMN}), 0),
              SQL_HANDLE_STMT, st);
        Check(SQLSetStmtAttrW(st, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rows)), 0),
              SQL_HANDLE_STMT, st);
        Check(SQLSetStmtAttrW(st, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0), SQL_HANDLE_STMT, st);
        Check(SQLSetStmtAttrW(st, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_HANDLE_STMT, st);
        for (std::size_t m = 0; m < cols.size(); ++m) {
            Column& col = cols[m];
            const bool variable = col.cType == SQL_C_WCHAR || col.cType == SQL_C_BINARY;
            Check(SQLBindParameter(st, static_cast<SQLUSMALLINT>(m + 1), SQL_PARAM_INPUT, col.cType, col.sqlType,
                                   col.columnSize, col.digits, col.data.data(),
                                   variable ? static_cast<SQLLEN>(col.width) : 0, col.indicators.data()),
                  SQL_HANDLE_STMT, st);
        }
        const SQLRETURN rc = SQLExecute(st);
        if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, st);
        // A driver that goes on after a failing row may still answer success with information.
        for (std::size_t r = 0; r < rows && r < processed; ++r)
            if (status[r] == SQL_PARAM_ERROR) Check(SQL_ERROR, SQL_HANDLE_STMT, st);
        Collect(st, req, false, result, rc != SQL_NO_DATA);
        return true;
    }

    // A call of a stored procedure: CALL/EXEC/EXECUTE name ..., or the ODBC escape {call ...}/{? = call ...}.
    static bool IsProcedureCall(std::string_view stmt) {
        for (const SqlToken& t : TokenizeSql(stmt)) {
            if (t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment) continue;
            if (t.text == "{") return true;
            return t.kind == SqlTokenKind::Word &&
                   (SameText(t.text, "CALL") || SameText(t.text, "EXEC") || SameText(t.text, "EXECUTE"));
        }
        return false;
    }

    static bool IsInsert(std::string_view stmt) {
        for (const SqlToken& t : TokenizeSql(stmt)) {
            if (t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment) continue;
            return t.kind == SqlTokenKind::Word && SameText(t.text, "INSERT");
        }
        return false;
    }

    // The key the last insert generated: SQLite last_insert_rowid(), MySQL LAST_INSERT_ID(), SQL
    // Server SCOPE_IDENTITY() from the batch (its row is taken out of the results). PostgreSQL and
    // other servers have none to ask for without a sequence name: use RETURNING there.
    void ReadLastInsertId(ExecResult& result, bool identityInBatch, std::size_t setsBefore) {
        if (identityInBatch) {
            if (result.sets.size() <= setsBefore) return;
            const DataSet& last = result.sets.back();
            if (last.FieldCount() == 1 && SameText(last.Field(0).name, "tessel_identity")) {
                if (last.RowCount() == 1 && !last.Value(0, 0).IsNull()) result.lastInsertId = last.Value(0, 0).AsInt64();
                result.sets.pop_back();
            }
            return;
        }
        const char* sql = dbms_ == Dbms::SQLite  ? "SELECT last_insert_rowid()"
                          : dbms_ == Dbms::MySQL ? "SELECT LAST_INSERT_ID()"
                                                 : nullptr;
        if (!sql) return;
        StmtPtr st = NewStatement();
        std::u16string wide = Wide(sql);
        Check(SQLExecDirectW(st.get(), W(wide), static_cast<SQLINTEGER>(wide.size())), SQL_HANDLE_STMT, st.get());
        if (!SQL_SUCCEEDED(SQLFetch(st.get()))) return;
        SQLBIGINT id = 0;
        SQLLEN ind = 0;
        if (SQL_SUCCEEDED(SQLGetData(st.get(), 1, SQL_C_SBIGINT, &id, sizeof id, &ind)) && ind != SQL_NULL_DATA &&
            id != 0)
            result.lastInsertId = static_cast<std::int64_t>(id);
    }

    void Prepare(std::string_view sql) override {
        for (const std::string_view stmt : SplitSqlStatements(sql, dialect_)) {
            const SqlParamList params = ParseSqlParams(stmt, dialect_);
            if (dbms_ == Dbms::PostgreSQL) {
                PreparePg(stmt, params);
                continue;
            }
            std::u16string wide = Wide(RewriteSqlParams(stmt, params, PlaceholderStyle::Question));
            StmtPtr st = NewStatement();
            Check(SQLPrepareW(st.get(), W(wide), static_cast<SQLINTEGER>(wide.size())), SQL_HANDLE_STMT,
                  st.get());
            // Many drivers only look at the text when it is described: ask for that.
            SQLSMALLINT n = 0;
            Check(SQLNumResultCols(st.get(), &n), SQL_HANDLE_STMT, st.get());
        }
    }

    void StartTransaction() override {
        if (inTransaction_) throw DatabaseError(id_ + ": a transaction is already active", id_);
        Check(SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                 0),
              SQL_HANDLE_DBC, dbc_);
        inTransaction_ = true;
    }
    void Commit() override { End(SQL_COMMIT); }
    void Rollback() override {
        if (inTransaction_) End(SQL_ROLLBACK);
    }
    bool InTransaction() const noexcept override { return inTransaction_; }

    bool Ping() noexcept override {
        if (!connected_ || broken_) return false;
        try {
            StmtPtr st = NewStatement();
            std::u16string sql = Wide(dbms_ == Dbms::Oracle     ? "SELECT 1 FROM DUAL"
                                      : dbms_ == Dbms::Firebird ? "SELECT 1 FROM RDB$DATABASE"
                                                                : "SELECT 1");
            if (!SQL_SUCCEEDED(SQLExecDirectW(st.get(), W(sql), static_cast<SQLINTEGER>(sql.size()))))
                return false;
            while (SQL_SUCCEEDED(SQLFetch(st.get()))) {
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    std::string ServerVersionText() override { return dbmsVersion_; }

    // SQL_IDENTIFIER_QUOTE_CHAR as read at connect; a driver that reports none (a blank) or
    // something longer than one character gets the standard double quote.
    char IdentifierQuoteChar() const noexcept override {
        return quote_.size() == 1 && quote_[0] != ' ' ? quote_[0] : '"';
    }

    std::int64_t ServerVersion() override {
        std::int64_t part[3] = {0, 0, 0};
        std::size_t k = 0;
        const char* p = dbmsVersion_.data();
        const char* end = p + dbmsVersion_.size();
        while (p < end && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
        while (p < end && k < 3) {
            const auto [next, ec] = std::from_chars(p, end, part[k]);
            if (ec != std::errc()) break;
            ++k;
            p = next;
            if (p >= end || *p != '.') break;
            ++p;
        }
        // The same numbers as the native drivers give for these two.
        if (dbms_ == Dbms::PostgreSQL) return part[0] * 10000 + part[1];
        if (dbms_ == Dbms::SQLite) return part[0] * 1000000 + part[1] * 1000 + part[2];
        return part[0] * 10000 + std::min<std::int64_t>(part[1], 99) * 100 +
               std::min<std::int64_t>(part[2], 99);
    }

    std::vector<std::string> TableNames(std::string_view catalog, std::string_view schema,
                                        std::string_view pattern) override {
        const std::string s = schema.empty() ? DefaultSchema() : std::string(schema);
        StmtPtr st = NewStatement();
        std::u16string c = Wide(catalog), sc = Wide(s),
                       t = Wide(pattern.empty() ? std::string("%") : std::string(pattern)),
                       ty = Wide("TABLE");
        Check(SQLTablesW(st.get(), catalog.empty() ? nullptr : W(c), catalog.empty() ? 0 : SQL_NTS,
                         s.empty() ? nullptr : W(sc), s.empty() ? 0 : SQL_NTS, W(t), SQL_NTS, W(ty), SQL_NTS),
              SQL_HANDLE_STMT, st.get());
        // The schema goes in unescaped (drivers differ on escapes in these arguments) and is matched
        // exactly here.
        std::vector<std::string> out;
        while (Fetch(st.get())) {
            if (!s.empty() && !SameText(TextColumn(st.get(), 2).value_or(""), s)) continue;
            if (auto name = TextColumn(st.get(), 3)) out.push_back(std::move(*name));
        }
        return out;
    }

    std::vector<std::string> FieldNames(std::string_view catalog, std::string_view schema,
                                        std::string_view table, std::string_view pattern) override {
        const Resolved r = ResolveTable(catalog, schema, table);
        std::vector<std::string> out;
        for (const auto& [position, name] : r.columns)
            if (pattern.empty() || Like(name, pattern)) out.push_back(name);
        return out;
    }

    std::vector<std::string> KeyFieldNames(std::string_view catalog, std::string_view schema,
                                           std::string_view table) override {
        const Resolved r = ResolveTable(catalog, schema, table);
        return PrimaryKey(catalog, r.schema, r.table);
    }

    ProcedureInfo DescribeProcedure(std::string_view package, std::string_view name, int overload) override {
        std::string s(package), n(name);
        if (s.empty()) {
            const std::size_t dot = n.find('.');
            if (dot != std::string::npos) {
                s = n.substr(0, dot);
                n = n.substr(dot + 1);
            }
        }
        if (n.empty()) throw DatabaseError(id_ + ": the procedure name is empty", id_);
        const std::string shown = s.empty() ? n : s + "." + n;
        struct Found {
            std::string catalog, schema, name;
            SQLSMALLINT type = SQL_PT_UNKNOWN;
        };
        std::vector<Found> found;
        for (const std::string& candidate : Spellings(n)) {
            StmtPtr st = NewStatement();
            std::u16string sc = Wide(s), pn = Wide(candidate);
            Check(SQLProceduresW(st.get(), nullptr, 0, s.empty() ? nullptr : W(sc), s.empty() ? 0 : SQL_NTS,
                                 W(pn), SQL_NTS),
                  SQL_HANDLE_STMT, st.get());
            while (Fetch(st.get())) {
                Found f;
                f.catalog = TextColumn(st.get(), 1).value_or("");
                f.schema = TextColumn(st.get(), 2).value_or("");
                f.name = TextColumn(st.get(), 3).value_or("");
                f.type = static_cast<SQLSMALLINT>(IntColumn(st.get(), 8).value_or(SQL_PT_UNKNOWN));
                // SQL Server lists procedures with their group number: "name;1".
                if (const std::size_t semi = f.name.rfind(';'); semi != std::string::npos)
                    f.name.resize(semi);
                if (!SameText(f.name, candidate) || (!s.empty() && !SameText(f.schema, s))) continue;
                found.push_back(std::move(f));
            }
            if (!found.empty()) break;
        }
        if (found.empty())
            throw DatabaseError(id_ + ": stored procedure or function '" + shown + "' does not exist", id_);
        // The catalog calls list the parameters of every routine of a name together, so overloads
        // cannot be told apart: refuse rather than merge their signatures.
        if (found.size() > 1)
            throw DatabaseError(id_ + ": '" + shown + "' names " + std::to_string(found.size()) +
                                    " routines (overloads), which cannot be told apart through ODBC",
                                id_);
        if (overload > 1 || overload < 0)
            throw DatabaseError(
                id_ + ": '" + shown + "' has no overload " + std::to_string(overload) + " (it has 1)", id_);
        const Found& f = found.front();
        ProcedureInfo info;
        info.qualifiedName = f.schema.empty() ? Quote(f.name) : Quote(f.schema) + "." + Quote(f.name);
        info.isFunction = f.type == SQL_PT_FUNCTION;

        // The names as the catalog gave them, unescaped (not every driver honours the escape here),
        // and no column mask (some drivers answer nothing to "%"); rows of routines that the
        // pattern matched by accident are dropped by name.
        StmtPtr st = NewStatement();
        std::u16string sc = Wide(f.schema), pn = Wide(f.name);
        Check(SQLProcedureColumnsW(st.get(), nullptr, 0, f.schema.empty() ? nullptr : W(sc),
                                   f.schema.empty() ? 0 : SQL_NTS, W(pn), SQL_NTS, nullptr, 0),
              SQL_HANDLE_STMT, st.get());
        std::size_t position = 0;
        while (Fetch(st.get())) {
            const std::string rowSchema = TextColumn(st.get(), 2).value_or("");
            std::string rowName = TextColumn(st.get(), 3).value_or("");
            std::string pname = TextColumn(st.get(), 4).value_or("");
            const auto kind = IntColumn(st.get(), 5).value_or(SQL_PARAM_TYPE_UNKNOWN);
            const auto sqlType = static_cast<SQLSMALLINT>(IntColumn(st.get(), 6).value_or(SQL_WVARCHAR));
            const std::string typeName = TextColumn(st.get(), 7).value_or("");
            const auto size = IntColumn(st.get(), 8).value_or(0);
            const auto digits = IntColumn(st.get(), 10).value_or(0);
            if (const std::size_t semi = rowName.rfind(';'); semi != std::string::npos) rowName.resize(semi);
            if (rowName != f.name || rowSchema != f.schema) continue;
            if (kind == SQL_RESULT_COL) {
                info.returnsSet = true;
                continue;
            }
            ++position;
            ParamType pt = ParamType::ptInput;
            if (kind == SQL_PARAM_OUTPUT)
                pt = ParamType::ptOutput;
            else if (kind == SQL_PARAM_INPUT_OUTPUT)
                pt = ParamType::ptInputOutput;
            else if (kind == SQL_RETURN_VALUE)
                pt = ParamType::ptResult;
            FieldDef def;
            FieldType ft =
                IsBoolTypeName(typeName)
                    ? FieldType::ftBoolean
                    : FieldTypeOfSql(sqlType, static_cast<SQLULEN>(std::max<std::int64_t>(size, 0)),
                                     static_cast<SQLSMALLINT>(digits), false, def);
            if (pt == ParamType::ptResult) {
                pname = "Result";
                info.isFunction = true;
            } else if (pname.empty() || info.params.Find(pname)) {
                pname = "$" + std::to_string(position);
            }
            Param p(pname, ft, pt);
            p.size = def.size;
            p.precision = def.precision;
            p.numericScale = def.scale;
            p.position = static_cast<std::int32_t>(position);
            if (pt == ParamType::ptResult) {
                // The result comes first, whatever order the driver listed it in.
                Params reordered;
                reordered.Add(p);
                for (const Param& q : info.params) reordered.Add(q);
                info.params = std::move(reordered);
                info.nativeTypes.insert(info.nativeTypes.begin(), typeName);
            } else {
                info.params.Add(p);
                info.nativeTypes.push_back(typeName);
            }
        }
        if (dbms_ == Dbms::PostgreSQL) DescribePgRoutine(f.schema, f.name, info);
        return info;
    }

    ExecResult ExecProcedure(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs) override {
        if (dbms_ == Dbms::PostgreSQL && (!routine.isFunction || HasResult(routine)))
            return ExecPgRoutine(routine, params, timeoutMs);
        // The routine's name comes from the catalog (quoted here); every value is bound.
        bool hasResult = false;
        std::size_t marks = 0;
        for (const Param& sig : routine.params) {
            if (sig.paramType == ParamType::ptResult)
                hasResult = true;
            else
                ++marks;
        }
        std::string sql = hasResult ? "{? = CALL " : "{CALL ";
        sql += routine.qualifiedName;
        sql += "(";
        for (std::size_t i = 0; i < marks; ++i) sql += i ? ", ?" : "?";
        sql += ")}";

        StmtPtr st = NewStatement();
        std::u16string wide = Wide(sql);
        Check(SQLPrepareW(st.get(), W(wide), static_cast<SQLINTEGER>(wide.size())), SQL_HANDLE_STMT,
              st.get());
        // Result first (it is the first "?"), then the arguments in signature order.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < routine.params.size(); ++i)
            if (routine.params[i].paramType == ParamType::ptResult) order.push_back(i);
        for (std::size_t i = 0; i < routine.params.size(); ++i)
            if (routine.params[i].paramType != ParamType::ptResult) order.push_back(i);
        std::vector<Bound> bound(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Param& sig = routine.params[order[k]];
            Bound& b = bound[k];
            const Param* given = Match(params, routine.params, order[k]);
            Param typed(sig.name, sig.dataType, sig.paramType);
            if (given && given->dataType != FieldType::ftUnknown && sig.dataType == FieldType::ftUnknown)
                typed.dataType = given->dataType;
            SetParam(b, typed, given ? given->Value() : Variant::Null());
            BindOne(st.get(), static_cast<SQLUSMALLINT>(k + 1), b);
        }
        ExecRequest req;
        req.describeFields = false;
        ExecResult result;
        {
            Running running;
            const Running::Scope cancellable(running, st.get());
            const detail::Watchdog watchdog(timeoutMs, [&running] { running.Cancel(); });
            try {
                const SQLRETURN rc = SQLExecute(st.get());
                if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, st.get());
                Collect(st.get(), req, false, result, rc != SQL_NO_DATA);
            } catch (const ConnectionLostError&) {
                throw;
            } catch (const DatabaseError& e) {
                if (!watchdog.Fired() || e.SqlState() == "HY008") throw;
                throw DatabaseError(e.what(), e.DriverId(), e.NativeCode(), "HY008");
            }
        }

        // Output values are complete once every result has been read.
        DataSet outputs;
        std::vector<Variant> row;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const Param& sig = routine.params[order[k]];
            if (bound[k].io == SQL_PARAM_INPUT) continue;
            Variant v;
            try {
                v = OutputValue(bound[k]);
            } catch (const std::exception& e) {
                throw DatabaseError(id_ + ": output parameter '" + sig.name + "' of " +
                                        routine.qualifiedName + " cannot be read: " + e.what(),
                                    id_);
            }
            Param* target = Match(params, routine.params, order[k]);
            if (!target) target = &params.Add(Param(sig));
            target->SetValue(v);
            if (target->dataType == FieldType::ftUnknown) target->dataType = sig.dataType;
            if (target->paramType == ParamType::ptUnknown) target->paramType = sig.paramType;
            FieldDef def(sig.name,
                         sig.dataType == FieldType::ftUnknown ? FieldType::ftWideMemo : sig.dataType,
                         sig.size);
            if (outputs.FindField(def.name) < 0) {
                outputs.AddField(def);
                row.push_back(v);
            }
        }
        if (result.sets.empty() && outputs.FieldCount() > 0) {
            std::span<Variant> cells = outputs.AppendFetchedRow();
            for (std::size_t i = 0; i < row.size(); ++i)
                cells[i] = row[i].IsNull() ? Variant() : row[i].ConvertedFor(outputs.Field(i).type);
            result.sets.push_back(std::move(outputs));
        }
        return result;
    }

  private:
    // A definition without rights: the ODBC access mode (which many drivers only note) and, where
    // the server has one, its own session switch, so that writes fail at the server.
    void MakeReadOnly() {
        SQLSetConnectAttrW(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY), 0);
        const char* sql = nullptr;
        switch (dbms_) {
            case Dbms::PostgreSQL:
                sql = "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY";
                break;
            case Dbms::MySQL:
                sql = "SET SESSION TRANSACTION READ ONLY";
                break;
            case Dbms::SQLite:
                sql = "PRAGMA query_only=ON";
                break;
            default:
                break;  // SQL Server and the rest: the login's own rights are the fence
        }
        if (!sql) return;
        StmtPtr st = NewStatement();
        std::u16string wide = Wide(sql);
        Check(SQLExecDirectW(st.get(), W(wide), static_cast<SQLINTEGER>(wide.size())), SQL_HANDLE_STMT, st.get());
    }

    // Binds `value` for a parameter of `typed`'s kind: input (and unknown) as input; output and
    // result as an output buffer of its type; input-output as that buffer holding the value.
    void SetParam(Bound& b, const Param& typed, const Variant& value) {
        const ParamType kind = typed.paramType;
        const bool input =
            kind == ParamType::ptInput || kind == ParamType::ptInputOutput || kind == ParamType::ptUnknown;
        const bool output = !input || kind == ParamType::ptInputOutput;
        b = Bound{};
        if (input) SetInput(b, typed, value, id_);
        if (!output) return;
        const Bound in = b;
        b = Bound{};
        b.type = typed.dataType;
        TypesFor(typed.dataType, b);
        if (b.columnSize == 0 && b.cType == SQL_C_WCHAR) b.columnSize = 4000;
        const bool variable = b.cType == SQL_C_WCHAR || b.cType == SQL_C_BINARY;
        b.Reserve(variable ? static_cast<std::size_t>(std::max(kOutputBuffer, in.capacity)) : 32);
        if (input && in.indicator != SQL_NULL_DATA) {
            // Input-output: the input value in the output's C type.
            Param asOut(typed.name,
                        typed.dataType == FieldType::ftUnknown ? FieldType::ftWideString : typed.dataType);
            Bound conv;
            SetInput(conv, asOut, value, id_);
            if (conv.cType == b.cType) {
                std::memcpy(b.Data(), conv.Data(), static_cast<std::size_t>(std::min(conv.capacity, b.capacity)));
                b.indicator = conv.indicator;
            }
        } else {
            b.indicator = SQL_NULL_DATA;
        }
        b.io = input ? SQL_PARAM_INPUT_OUTPUT : SQL_PARAM_OUTPUT;
    }

    // psqlODBC leaks memory on every prepared statement it describes, so the server checks the text
    // through PREPARE / DEALLOCATE instead (nothing runs). Statements PREPARE does not take (DDL,
    // utility commands) are left to fail when they run.
    void PreparePg(std::string_view stmt, const SqlParamList& params) {
        const auto tokens = TokenizeSql(stmt, dialect_);
        std::string verb;
        for (const SqlToken& t : tokens) {
            if (t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment) continue;
            if (t.kind == SqlTokenKind::Word) verb = UpperCase(std::string(t.text));
            if (t.kind == SqlTokenKind::Symbol && t.text == "(") verb = "SELECT";
            break;
        }
        static const char* const kPreparable[] = {"SELECT", "INSERT", "UPDATE", "DELETE",
                                                  "VALUES", "WITH",   "MERGE",  "TABLE"};
        if (std::find_if(std::begin(kPreparable), std::end(kPreparable),
                         [&](const char* v) { return verb == v; }) == std::end(kPreparable))
            return;
        const std::string name = "tessel_check_" + std::to_string(++checks_);
        std::u16string prepare =
            Wide("PREPARE " + name + " AS " + RewriteSqlParams(stmt, params, PlaceholderStyle::Dollar));
        StmtPtr st = NewStatement();
        Check(SQLExecDirectW(st.get(), W(prepare), static_cast<SQLINTEGER>(prepare.size())), SQL_HANDLE_STMT,
              st.get());
        std::u16string drop = Wide("DEALLOCATE " + name);
        StmtPtr st2 = NewStatement();
        Check(SQLExecDirectW(st2.get(), W(drop), static_cast<SQLINTEGER>(drop.size())), SQL_HANDLE_STMT,
              st2.get());
    }

    static bool HasResult(const ProcedureInfo& routine) {
        return std::any_of(routine.params.begin(), routine.params.end(),
                           [](const Param& p) { return p.paramType == ParamType::ptResult; });
    }

    // psqlODBC turns {CALL} into a SELECT (which a procedure refuses) and mishandles {? = CALL}: run
    // those routines the way the server itself does, and take the output values from the row. (A
    // function with OUT arguments works through {CALL} and its bound output buffers.)
    ExecResult ExecPgRoutine(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs) {
        Params bound;
        std::string sql = (routine.isFunction ? "SELECT * FROM " : "CALL ") + routine.qualifiedName + "(";
        for (std::size_t i = 0; i < routine.params.size(); ++i) {
            const Param& sig = routine.params[i];
            if (sig.paramType == ParamType::ptResult) continue;
            const bool output = sig.paramType == ParamType::ptOutput;
            if (output && routine.isFunction) continue;
            Param& b = bound.Add("p" + std::to_string(bound.size() + 1), sig.dataType);
            if (!output)
                if (const Param* given = Match(params, routine.params, i)) {
                    b.SetValue(given->Value());
                    if (b.dataType == FieldType::ftUnknown) b.dataType = given->dataType;
                }
            if (bound.size() > 1) sql += ", ";
            sql += ":" + b.name;
            // The catalog's type name (a plain word) picks the overload the way the server would.
            const std::string& type = i < routine.nativeTypes.size() ? routine.nativeTypes[i] : std::string();
            if (!type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                }))
                sql += "::" + type;
        }
        sql += ")";
        ExecRequest req;
        req.sql = sql;
        req.params = &bound;
        req.describeFields = false;
        req.timeoutMs = timeoutMs;
        ExecResult result = Execute(req);
        if (routine.returnsSet || result.sets.empty() || result.sets.front().RowCount() == 0) return result;
        const DataSet& out = result.sets.front();
        std::size_t column = 0;
        for (std::size_t i = 0; i < routine.params.size(); ++i) {
            const Param& sig = routine.params[i];
            if (sig.paramType == ParamType::ptInput || sig.paramType == ParamType::ptUnknown) continue;
            int index = sig.paramType == ParamType::ptResult ? 0 : out.FindField(sig.name);
            if (index < 0) index = static_cast<int>(column);
            ++column;
            if (index >= static_cast<int>(out.FieldCount())) continue;
            Param* target = Match(params, routine.params, i);
            if (!target) target = &params.Add(Param(sig));
            const Variant& v = out.Value(0, static_cast<std::size_t>(index));
            target->SetValue(
                v.IsNull() || sig.dataType == FieldType::ftUnknown ? v : v.ConvertedFor(sig.dataType));
            if (target->dataType == FieldType::ftUnknown) target->dataType = sig.dataType;
            if (target->paramType == ParamType::ptUnknown) target->paramType = sig.paramType;
        }
        return result;
    }

    // Whether a PostgreSQL routine is a procedure and whether it returns a set: the ODBC catalog
    // calls every routine a function.
    void DescribePgRoutine(const std::string& schema, const std::string& name, ProcedureInfo& info) {
        Params args;
        args.Add("s").SetValue(schema);
        args.Add("n").SetValue(name);
        ExecRequest req;
        req.sql =
            "SELECT p.prokind::text, p.proretset FROM pg_proc p JOIN pg_namespace n ON n.oid = "
            "p.pronamespace "
            "WHERE n.nspname = :s AND p.proname = :n ORDER BY p.oid";
        req.params = &args;
        req.describeFields = false;
        const ExecResult r = Execute(req);
        if (r.sets.empty() || r.sets[0].RowCount() == 0) return;
        info.isFunction = r.sets[0].Value(0, 0).AsString() != "p";
        if (r.sets[0].Value(0, 1).AsBool()) info.returnsSet = true;
    }

    struct Resolved {
        std::string schema, table;
        std::vector<std::pair<std::int64_t, std::string>> columns;  // ordinal, name
    };

    // The caller's parameter for a signature entry; "@a" is also found as "a".
    static Param* Match(Params& given, const Params& signature, std::size_t index) {
        if (Param* p = detail::MatchParam(given, signature, index)) return p;
        const std::string& n = signature[index].name;
        if (n.size() > 1 && n.front() == '@') return given.Find(std::string_view(n).substr(1));
        return nullptr;
    }

    static bool IsBoolTypeName(const std::string& name) {
        return SameText(name, "bool") || SameText(name, "boolean");
    }

    // A name as written, then folded the two ways servers fold unquoted names.
    static std::vector<std::string> Spellings(const std::string& name) {
        std::vector<std::string> out{name};
        for (std::string v : {LowerCase(name), UpperCase(name)})
            if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
        return out;
    }

    // A LIKE mask with % and _ (no escapes), case-insensitive.
    static bool Like(std::string_view s, std::string_view mask) {
        if (mask.empty()) return s.empty();
        if (mask.front() == '%') {
            for (std::size_t i = 0; i <= s.size(); ++i)
                if (Like(s.substr(i), mask.substr(1))) return true;
            return false;
        }
        if (s.empty()) return false;
        if (mask.front() != '_' && std::tolower(static_cast<unsigned char>(mask.front())) !=
                                       std::tolower(static_cast<unsigned char>(s.front())))
            return false;
        return Like(s.substr(1), mask.substr(1));
    }

    std::string_view AllRowsWord() const {
        switch (dbms_) {
            case Dbms::PostgreSQL:
                return "ALL";
            case Dbms::SQLite:
                return "-1";
            case Dbms::MySQL:
                return "18446744073709551615";
            default:
                return {};
        }
    }

    std::string Quote(const std::string& name) const {
        if (quote_.empty()) return name;
        std::string out = quote_;
        for (char c : name) {
            out += c;
            if (quote_.size() == 1 && c == quote_[0]) out += c;
        }
        out += quote_;
        return out;
    }

    std::string DefaultSchema() {
        if (!defaultSchema_) {
            std::string s;
            switch (dbms_) {
                case Dbms::PostgreSQL:
                    s = Scalar("SELECT current_schema()");
                    break;
                case Dbms::SqlServer:
                    s = Scalar("SELECT SCHEMA_NAME()");
                    break;
                case Dbms::Oracle:
                    s = InfoText(SQL_USER_NAME);
                    break;
                default:
                    break;
            }
            defaultSchema_ = s;
        }
        return *defaultSchema_;
    }

    std::string Scalar(const char* sql) {
        StmtPtr st = NewStatement();
        std::u16string w = Wide(sql);
        Check(SQLExecDirectW(st.get(), W(w), static_cast<SQLINTEGER>(w.size())), SQL_HANDLE_STMT, st.get());
        std::string out;
        if (Fetch(st.get())) out = TextColumn(st.get(), 1).value_or("");
        return out;
    }

    Resolved ResolveTable(std::string_view catalog, std::string_view schema, std::string_view table) {
        std::string s(schema), t(table);
        if (s.empty()) {
            const std::size_t dot = t.find('.');
            if (dot != std::string::npos) {
                s = t.substr(0, dot);
                t = t.substr(dot + 1);
            }
        }
        if (t.empty()) throw DatabaseError(id_ + ": the table name is empty", id_);
        if (s.empty()) s = DefaultSchema();
        std::u16string c = Wide(catalog);
        for (const std::string& candidate : Spellings(t)) {
            StmtPtr st = NewStatement();
            std::u16string sc = Wide(s), tn = Wide(candidate), all = Wide("%");
            Check(SQLColumnsW(st.get(), catalog.empty() ? nullptr : W(c), catalog.empty() ? 0 : SQL_NTS,
                              s.empty() ? nullptr : W(sc), s.empty() ? 0 : SQL_NTS, W(tn), SQL_NTS, W(all),
                              SQL_NTS),
                  SQL_HANDLE_STMT, st.get());
            Resolved r;
            while (Fetch(st.get())) {
                // Columns are read in their order: some drivers allow nothing else.
                const std::string schemaName = TextColumn(st.get(), 2).value_or("");
                const std::string tableName = TextColumn(st.get(), 3).value_or("");
                const std::string column = TextColumn(st.get(), 4).value_or("");
                // Names go in unescaped ("_" matches any character): keep the exact ones.
                if (tableName != candidate || (!s.empty() && !SameText(schemaName, s))) continue;
                if (r.table.empty()) {
                    r.table = tableName;
                    r.schema = schemaName;
                }
                const std::int64_t ordinal =
                    IntColumn(st.get(), 17).value_or(static_cast<std::int64_t>(r.columns.size() + 1));
                r.columns.emplace_back(ordinal, column);
            }
            if (!r.table.empty()) {
                std::stable_sort(r.columns.begin(), r.columns.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                return r;
            }
        }
        throw DatabaseError(id_ + ": table '" + (s.empty() ? t : s + "." + t) + "' does not exist", id_);
    }

    std::vector<std::string> PrimaryKey(std::string_view catalog, const std::string& schema,
                                        const std::string& table) {
        StmtPtr st = NewStatement();
        std::u16string c = Wide(catalog), sc = Wide(schema), tn = Wide(table);
        Check(SQLPrimaryKeysW(st.get(), catalog.empty() ? nullptr : W(c), catalog.empty() ? 0 : SQL_NTS,
                              schema.empty() ? nullptr : W(sc), schema.empty() ? 0 : SQL_NTS, W(tn), SQL_NTS),
              SQL_HANDLE_STMT, st.get());
        std::vector<std::pair<std::int64_t, std::string>> keys;
        while (Fetch(st.get())) {
            std::string column = TextColumn(st.get(), 4).value_or("");
            const std::int64_t seq =
                IntColumn(st.get(), 5).value_or(static_cast<std::int64_t>(keys.size() + 1));
            keys.emplace_back(seq, std::move(column));
        }
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> out;
        for (auto& k : keys) out.push_back(std::move(k.second));
        return out;
    }

    // Key columns of a base table, cached until the next DDL statement.
    const std::set<std::string>& KeysOf(const std::string& schema, const std::string& table) {
        const std::string cacheKey = schema + '\x1f' + table;
        auto it = keyCache_.find(cacheKey);
        if (it != keyCache_.end()) return it->second;
        std::set<std::string> keys;
        try {
            for (auto& k : PrimaryKey({}, schema, table)) keys.insert(LowerCase(k));
        } catch (const ConnectionLostError&) {
            throw;
        } catch (const DatabaseError&) {
            // Keys are descriptive only: a driver without SQLPrimaryKeys leaves them unmarked.
        }
        return keyCache_.emplace(cacheKey, std::move(keys)).first->second;
    }

    StmtPtr NewStatement() {
        SQLHSTMT h = SQL_NULL_HSTMT;
        Check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h), SQL_HANDLE_DBC, dbc_);
        return StmtPtr(h);
    }

    void BindOne(SQLHSTMT st, SQLUSMALLINT number, Bound& b) {
        Check(SQLBindParameter(st, number, b.io, b.cType, b.sqlType, b.columnSize, b.digits, b.Data(),
                               b.cType == SQL_C_WCHAR || b.cType == SQL_C_BINARY ? b.capacity : 0,
                               &b.indicator),
              SQL_HANDLE_STMT, st);
    }

    void End(SQLSMALLINT how) {
        if (!inTransaction_)
            throw DatabaseError(id_ + ": cannot " + std::string(how == SQL_COMMIT ? "commit" : "roll back") +
                                    ": no transaction is active",
                                id_);
        const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc_, how);
        inTransaction_ = false;
        const SQLRETURN ac =
            SQLSetConnectAttrW(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
        Check(rc, SQL_HANDLE_DBC, dbc_);
        Check(ac, SQL_HANDLE_DBC, dbc_);
    }

    std::string InfoText(SQLUSMALLINT what) {
        std::u16string buf(512, u'\0');
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(
                SQLGetInfoW(dbc_, what, buf.data(), static_cast<SQLSMALLINT>(buf.size() * 2), &len)))
            return {};
        buf.resize(
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)) / 2, buf.size()));
        return Narrow(buf);
    }

    [[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle) {
        Diagnostics d = ReadDiagnostics(type, handle);
        if (d.message.empty() && type == SQL_HANDLE_STMT) d = ReadDiagnostics(SQL_HANDLE_DBC, dbc_);
        std::string msg =
            Masked(d.message.empty() ? id_ + ": the call failed without a message" : d.message, secrets_);
        SQLUINTEGER dead = SQL_CD_FALSE;
        const bool gone =
            detail::IsLostLinkState(d.state) ||
            (SQL_SUCCEEDED(SQLGetConnectAttrW(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
             dead == SQL_CD_TRUE);
        if (gone) {
            broken_ = true;
            inTransaction_ = false;
            throw ConnectionLostError(msg, id_, d.native, d.state.empty() ? "08S01" : d.state);
        }
        throw DatabaseError(msg, id_, d.native, d.state);
    }

    void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
        if (SQL_SUCCEEDED(rc)) return;
        if (rc == SQL_INVALID_HANDLE) throw DatabaseError(id_ + ": invalid ODBC handle", id_);
        Fail(type, handle);
    }

    bool Fetch(SQLHSTMT st) {
        const SQLRETURN rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) return false;
        Check(rc, SQL_HANDLE_STMT, st);
        return true;
    }

    std::optional<std::string> TextColumn(SQLHSTMT st, SQLUSMALLINT col) {
        auto v = LongData(st, col, SQL_C_WCHAR);
        if (!v) return std::nullopt;
        return Narrow(reinterpret_cast<const char16_t*>(v->data()), v->size() / 2);
    }

    std::optional<std::int64_t> IntColumn(SQLHSTMT st, SQLUSMALLINT col) {
        std::int64_t n = 0;
        SQLLEN ind = 0;
        Check(SQLGetData(st, col, SQL_C_SBIGINT, &n, sizeof n, &ind), SQL_HANDLE_STMT, st);
        if (ind == SQL_NULL_DATA) return std::nullopt;
        return n;
    }

    // A text (SQL_C_WCHAR, UTF-16 bytes without the terminator) or binary value read in chunks.
    std::optional<std::string> LongData(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT cType) {
        std::string out;
        const SQLLEN terminator = cType == SQL_C_WCHAR ? 2 : 0;
        std::string chunk(static_cast<std::size_t>(kChunk), '\0');
        for (int round = 0;; ++round) {
            SQLLEN ind = 0;
            const SQLRETURN rc = SQLGetData(st, col, cType, chunk.data(), kChunk, &ind);
            if (rc == SQL_NO_DATA) break;  // everything was read by the previous round
            Check(rc, SQL_HANDLE_STMT, st);
            if (ind == SQL_NULL_DATA) return std::nullopt;
            const bool truncated =
                rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind > kChunk - terminator);
            SQLLEN got = truncated ? kChunk - terminator : ind;
            if (cType == SQL_C_WCHAR) got -= got % 2;
            out.append(chunk.data(), static_cast<std::size_t>(std::max<SQLLEN>(got, 0)));
            if (!truncated) break;
            if (round > 1'000'000) throw DatabaseError(id_ + ": a value is too long to read", id_);
        }
        return out;
    }

    // Reads every result of an executed statement: row sets become data sets, counts are summed.
    // `hasResult` is false when the execution answered SQL_NO_DATA (a write that touched no row); a
    // batch the server runs as one (T-SQL without ";") may still have results after it.
    void Collect(SQLHSTMT st, const ExecRequest& req, bool windowed, ExecResult& result, bool hasResult) {
        if (!hasResult && !SQL_SUCCEEDED(SQLMoreResults(st))) return;
        for (int guard = 0; guard < 100000; ++guard) {
            SQLSMALLINT columns = 0;
            Check(SQLNumResultCols(st, &columns), SQL_HANDLE_STMT, st);
            if (columns > 0) {
                detail::RowWindow window;
                if (!windowed) window = detail::RowWindow{req.skip, req.max};
                result.sets.push_back(FetchSet(st, columns, window, req.describeFields));
            } else {
                SQLLEN count = -1;
                if (SQL_SUCCEEDED(SQLRowCount(st, &count)) && count > 0) result.rowsAffected += count;
            }
            const SQLRETURN rc = SQLMoreResults(st);
            if (rc == SQL_NO_DATA) return;
            Check(rc, SQL_HANDLE_STMT, st);
        }
    }

    std::string ColumnText(SQLHSTMT st, SQLUSMALLINT col, SQLUSMALLINT field) {
        std::u16string buf(256, u'\0');
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLColAttributeW(st, col, field, buf.data(),
                                            static_cast<SQLSMALLINT>(buf.size() * 2), &len, nullptr)))
            return {};
        buf.resize(
            std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)) / 2, buf.size()));
        return Narrow(buf);
    }

    SQLLEN ColumnNumber(SQLHSTMT st, SQLUSMALLINT col, SQLUSMALLINT field) {
        SQLLEN n = 0;
        if (!SQL_SUCCEEDED(SQLColAttributeW(st, col, field, nullptr, 0, nullptr, &n))) return 0;
        return n;
    }

    DataSet FetchSet(SQLHSTMT st, SQLSMALLINT count, detail::RowWindow window, bool describeFields) {
        std::vector<Column> cols(static_cast<std::size_t>(count));
        for (SQLSMALLINT i = 0; i < count; ++i) {
            Column& c = cols[static_cast<std::size_t>(i)];
            const auto col = static_cast<SQLUSMALLINT>(i + 1);
            std::u16string name(256, u'\0');
            SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = SQL_NULLABLE_UNKNOWN;
            SQLULEN size = 0;
            Check(SQLDescribeColW(st, col, W(name), static_cast<SQLSMALLINT>(name.size()), &nameLen, &type,
                                  &size, &digits, &nullable),
                  SQL_HANDLE_STMT, st);
            name.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(nameLen, 0)),
                                              name.size()));
            c.def.name = Narrow(name);
            const bool isUnsigned = ColumnNumber(st, col, SQL_DESC_UNSIGNED) == SQL_TRUE && type != SQL_BIT &&
                                    type != SQL_NUMERIC && type != SQL_DECIMAL;
            const std::string typeName = ColumnText(st, col, SQL_DESC_TYPE_NAME);
            if (IsBoolTypeName(typeName) && type != SQL_BIT) {
                c.def.type = FieldType::ftBoolean;  // a driver that shows booleans as "1"/"0" text
                c.read = Read::BoolText;
            } else {
                c.def.type = FieldTypeOfSql(type, size, digits, isUnsigned, c.def);
                c.read = ReadOf(c.def.type);
            }
            if (describeFields) {
                c.def.autoIncrement = ColumnNumber(st, col, SQL_DESC_AUTO_UNIQUE_VALUE) == SQL_TRUE;
                c.def.required = nullable == SQL_NO_NULLS && !c.def.autoIncrement;
                const std::string table = ColumnText(st, col, SQL_DESC_BASE_TABLE_NAME);
                std::string base = ColumnText(st, col, SQL_DESC_BASE_COLUMN_NAME);
                if (base.empty()) base = c.def.name;
                c.def.readOnly = table.empty();
                if (!table.empty()) {
                    c.def.origin = table + "." + base;
                    const std::string schema = ColumnText(st, col, SQL_DESC_SCHEMA_NAME);
                    c.def.key = KeysOf(schema, table).count(LowerCase(base)) > 0;
                }
            }
        }
        std::vector<FieldDef> defs;
        for (const Column& c : cols) defs.push_back(c.def);
        detail::UniqueFieldNames(defs, "?column?");
        DataSet ds;
        ds.SetFields(std::move(defs));
        std::int64_t rowNumber = 0;
        while (!window.Full()) {
            if (!Fetch(st)) break;
            ++rowNumber;
            if (window.Skip()) continue;
            std::span<Variant> cells = ds.AppendFetchedRow();
            for (std::size_t i = 0; i < cols.size(); ++i) {
                try {
                    cells[i] = Cell(st, static_cast<SQLUSMALLINT>(i + 1), cols[i]);
                } catch (const ConversionError& e) {
                    throw DatabaseError(id_ + ": the value of field '" + cols[i].def.name + "' (row " +
                                            std::to_string(rowNumber) + ") cannot be read as " +
                                            std::string(FieldTypeName(cols[i].def.type)) + ": " + e.what(),
                                        id_);
                }
            }
        }
        // Rows past the window are not read; the cursor is closed by the next result or the statement.
        return ds;
    }

    Variant Cell(SQLHSTMT st, SQLUSMALLINT col, const Column& c) {
        SQLLEN ind = 0;
        switch (c.read) {
            case Read::Int: {
                std::int64_t n = 0;
                Check(SQLGetData(st, col, SQL_C_SBIGINT, &n, sizeof n, &ind), SQL_HANDLE_STMT, st);
                if (ind == SQL_NULL_DATA) return {};
                return Variant(static_cast<long long>(n));
            }
            case Read::Double: {
                double d = 0;
                Check(SQLGetData(st, col, SQL_C_DOUBLE, &d, sizeof d, &ind), SQL_HANDLE_STMT, st);
                if (ind == SQL_NULL_DATA) return {};
                return Variant(d);
            }
            case Read::Bool: {
                unsigned char b = 0;
                Check(SQLGetData(st, col, SQL_C_BIT, &b, sizeof b, &ind), SQL_HANDLE_STMT, st);
                if (ind == SQL_NULL_DATA) return {};
                return Variant(b != 0);
            }
            case Read::Date:
            case Read::Time:
            case Read::DateTime: {
                if (c.read == Read::Time) {
                    // Read as text: SQL_TIME_STRUCT (and a TIME converted to a timestamp) drops the
                    // fraction of a second.
                    auto v = LongData(st, col, SQL_C_WCHAR);
                    if (!v) return {};
                    const std::string text = Narrow(reinterpret_cast<const char16_t*>(v->data()), v->size() / 2);
                    const auto time = ParseTimeText(text);
                    if (!time)
                        throw DatabaseError(
                            id_ + ": the TIME value '" + text + "' of column '" + c.def.name + "' cannot be read", id_);
                    return Variant::DateTime(*time);
                }
                SQL_TIMESTAMP_STRUCT ts{};
                Check(SQLGetData(st, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), SQL_HANDLE_STMT, st);
                if (ind == SQL_NULL_DATA) return {};
                if (c.read == Read::Date) ts.hour = ts.minute = ts.second = 0, ts.fraction = 0;
                return Variant::DateTime(FromTimestamp(ts));
            }
            case Read::Bytes: {
                auto v = LongData(st, col, SQL_C_BINARY);
                if (!v) return {};
                return Variant::Bytes(std::move(*v));
            }
            case Read::BoolText:
            case Read::Numeric:
            case Read::Text: {
                auto v = LongData(st, col, SQL_C_WCHAR);
                if (!v) return {};
                std::string text = Narrow(reinterpret_cast<const char16_t*>(v->data()), v->size() / 2);
                if (c.read == Read::BoolText) {
                    const std::string t = LowerCase(text);
                    return Variant(t == "1" || t == "t" || t == "true" || t == "y" || t == "yes");
                }
                if (c.read == Read::Numeric) return Variant(std::move(text)).ConvertedFor(c.def.type);
                return Variant(std::move(text));
            }
        }
        return {};
    }

    std::string id_;
    std::vector<std::string> secrets_;  // masked out of every message
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool connected_ = false;
    bool broken_ = false;
    bool inTransaction_ = false;
    std::string dbmsName_, dbmsVersion_, quote_;
    Dbms dbms_ = Dbms::Other;
    SqlDialect dialect_;
    std::optional<std::string> defaultSchema_;
    std::map<std::string, std::set<std::string>> keyCache_;
    std::optional<bool> paramArrays_;  // ParamArrays(), asked once
    std::uint64_t checks_ = 0;
};

class OdbcDriver final : public Driver {
  public:
    std::string_view Id() const noexcept override { return kOdbcId; }
    std::unique_ptr<DriverConnection> Open(const ConnectionParams& params) const override {
        return std::make_unique<OdbcConnection>(kOdbcId, OdbcConnectionString(params), params);
    }
};

class MssqlDriver final : public Driver {
  public:
    std::string_view Id() const noexcept override { return kMssqlId; }
    std::unique_ptr<DriverConnection> Open(const ConnectionParams& params) const override {
        return std::make_unique<OdbcConnection>(kMssqlId, MssqlConnectionString(params), params);
    }
};

// The driver is always braced: driver names are often several words.
std::string BracedDriver(std::string_view driver) {
    OdbcQuoteValue(driver);  // refuses a NUL byte
    std::string braced = "{";
    for (char c : driver) {
        braced += c;
        if (c == '}') braced += '}';
    }
    return braced + "}";
}

}  // namespace

std::string OdbcQuoteValue(std::string_view value) {
    if (value.find('\0') != std::string_view::npos)
        throw DatabaseError("ODBC: a connection-string value holds a NUL byte", std::string(kOdbcId));
    const bool special = value.empty() || value.front() == ' ' || value.back() == ' ' ||
                         value.find_first_of(";{}=") != std::string_view::npos;
    if (!special) return std::string(value);
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

std::string OdbcConnectionString(const ConnectionParams& p) {
    const std::string driver = p.Get("ODBCDriver");
    const std::string dsn = p.Get("DataSource");
    if (driver.empty() && dsn.empty())
        throw DatabaseError("ODBC: the connection definition names neither ODBCDriver nor DataSource",
                            std::string(kOdbcId));
    std::string cs;
    if (!driver.empty()) {
        cs += "DRIVER=" + BracedDriver(driver);
    } else {
        Append(cs, "DSN", dsn);
    }
    Append(cs, "SERVER", p.Get("Server"));
    Append(cs, "PORT", p.Get("Port"));
    Append(cs, "DATABASE", p.Get("Database"));
    Append(cs, "UID", p.Get("User_Name"));
    Append(cs, "PWD", p.Get("Password"));
    AppendAdvanced(cs, p);
    return cs;
}

std::string FindFreeTdsDriver() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> places;
    for (const char* root : {"/usr/lib", "/usr/local/lib", "/usr/lib64"}) {
        places.emplace_back(fs::path(root) / "odbc" / "libtdsodbc.so");
        places.emplace_back(fs::path(root) / "libtdsodbc.so");
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec)) places.emplace_back(it->path() / "odbc" / "libtdsodbc.so");
    }
    for (const auto& p : places)
        if (fs::is_regular_file(p, ec) || fs::is_symlink(p, ec))
            if (fs::exists(p, ec)) return p.string();
    return {};
}

std::string MssqlConnectionString(const ConnectionParams& p) {
    std::string driver = p.Get("ODBCDriver");
    if (driver.empty()) {
        static const std::string found = FindFreeTdsDriver();
        driver = found;
    }
    if (driver.empty())
        throw DriverNotAvailableError(
            "database driver 'MSSQL' is not available: the FreeTDS ODBC driver (libtdsodbc.so, Debian "
            "package "
            "tdsodbc) was not found under /usr/lib/*/odbc/",
            std::string(kMssqlId));
    std::string cs = "DRIVER=" + BracedDriver(driver);
    Append(cs, "SERVER", p.Get("Server", "localhost"));
    Append(cs, "PORT", p.Get("Port"));
    Append(cs, "DATABASE", p.Get("Database"));
    Append(cs, "UID", p.Get("User_Name"));
    Append(cs, "PWD", p.Get("Password"));
    Append(cs, "APP", p.Get("ApplicationName"));
    AppendAdvanced(cs, p);
    return cs;
}

std::shared_ptr<const Driver> MakeOdbcDriver() {
    return std::make_shared<OdbcDriver>();
}
std::shared_ptr<const Driver> MakeMssqlDriver() {
    return std::make_shared<MssqlDriver>();
}

}  // namespace tessel::db
