#include "platform/db/MySqlDriver.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/db/SqlParams.h"
#include "platform/db/SqlTokenizer.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

constexpr std::string_view kId = "MySQL";
constexpr unsigned kBinaryCharset = 63;
// What LIMIT takes for "every row" when only an offset is wanted.
constexpr std::string_view kAllRows = "18446744073709551615";
// Strings and blobs are first fetched into this much room; longer values are read again whole.
constexpr unsigned long kInitialBuffer = 256;

SqlDialect Dialect() {
    SqlDialect d;
    d.backslashEscapes = true;
    d.dollarQuotes = false;
    d.hashComments = true;
    return d;
}

bool LostLinkCode(unsigned code) {
    switch (code) {
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
#ifdef CR_SERVER_LOST_EXTENDED
        case CR_SERVER_LOST_EXTENDED:
#endif
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case ER_SERVER_SHUTDOWN:
        case ER_CONNECTION_KILLED:  // KILL, or the server ending the session
        // The server hit a network error on the link and closes it.
        case ER_NET_READ_ERROR:
        case ER_NET_READ_INTERRUPTED:
        case ER_NET_ERROR_ON_WRITE:
        case ER_NET_WRITE_INTERRUPTED:
        case 4031:  // disconnected by the server because of inactivity (MySQL 8)
            return true;
        default:
            return false;
    }
}

std::string QuoteName(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}

// The day count of a server time value; TIME values may be negative or longer than a day.
double FromMysqlTime(const MYSQL_TIME& t, bool date, bool time) {
    double days = 0;
    if (date) {
        DateTimeParts parts;
        parts.year = static_cast<int>(t.year);
        parts.month = static_cast<int>(t.month);
        parts.day = static_cast<int>(t.day);
        days = EncodeDateTime(parts);
    }
    if (time) {
        const double seconds = static_cast<double>(t.hour) * 3600.0 + t.minute * 60.0 + t.second +
                               std::round(static_cast<double>(t.second_part) / 1000.0) / 1000.0;
        const double fraction = seconds / 86400.0;
        days = date ? days + fraction : (t.neg ? -fraction : fraction);
    }
    return days;
}

bool ZeroDate(const MYSQL_TIME& t) {
    return t.year == 0 && t.month == 0 && t.day == 0;
}

MYSQL_TIME ToMysqlTime(double value, FieldType type) {
    MYSQL_TIME t{};
    if (type == FieldType::ftTime) {
        // A time of day, or a span: whole days become hours.
        const double ms = std::round(std::fabs(value) * 86400000.0);
        auto total = static_cast<long long>(ms);
        t.neg = value < 0;
        t.second_part = static_cast<unsigned long>(total % 1000) * 1000;
        total /= 1000;
        t.second = static_cast<unsigned>(total % 60);
        total /= 60;
        t.minute = static_cast<unsigned>(total % 60);
        t.hour = static_cast<unsigned>(total / 60);
        t.time_type = MYSQL_TIMESTAMP_TIME;
        return t;
    }
    const DateTimeParts p = DecodeDateTime(value);
    t.year = static_cast<unsigned>(p.year);
    t.month = static_cast<unsigned>(p.month);
    t.day = static_cast<unsigned>(p.day);
    if (type == FieldType::ftDate) {
        t.time_type = MYSQL_TIMESTAMP_DATE;
        return t;
    }
    t.hour = static_cast<unsigned>(p.hour);
    t.minute = static_cast<unsigned>(p.minute);
    t.second = static_cast<unsigned>(p.second);
    t.second_part = static_cast<unsigned long>(p.millisecond) * 1000;
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    return t;
}

// "2020-01-02", "13:45:10.5", "-838:59:59", "2020-01-02 13:45:10.123456" (text results).
bool ParseTimeText(std::string_view s, MYSQL_TIME& t, bool date, bool time) {
    t = MYSQL_TIME{};
    auto num = [&](unsigned& out, std::size_t maxDigits) {
        std::size_t n = 0;
        out = 0;
        while (n < maxDigits && !s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
            out = out * 10 + static_cast<unsigned>(s.front() - '0');
            s.remove_prefix(1);
            ++n;
        }
        return n > 0;
    };
    auto sep = [&](char c) {
        if (s.empty() || s.front() != c) return false;
        s.remove_prefix(1);
        return true;
    };
    if (date) {
        if (!num(t.year, 4) || !sep('-') || !num(t.month, 2) || !sep('-') || !num(t.day, 2)) return false;
        if (!time) return s.empty();
        if (s.empty()) return true;
        if (!sep(' ') && !sep('T')) return false;
    }
    if (time) {
        if (!date && sep('-')) t.neg = true;
        if (!num(t.hour, 4) || !sep(':') || !num(t.minute, 2) || !sep(':') || !num(t.second, 2)) return false;
        if (sep('.')) {
            unsigned long micro = 0;
            std::size_t k = 0;
            for (; !s.empty() && std::isdigit(static_cast<unsigned char>(s.front())); s.remove_prefix(1), ++k)
                if (k < 6) micro = micro * 10 + static_cast<unsigned long>(s.front() - '0');
            for (; k < 6; ++k) micro *= 10;
            t.second_part = micro;
        }
    }
    return s.empty();
}

// The statements of a text, split at ";" outside strings, quoted names and comments. Pieces of
// nothing but blanks and comments are left out, except the server's executable comments
// (`/*! ... */`, `/*M! ... */`), which it runs. A stored routine, trigger or event holds ";" inside
// its BEGIN ... END body: its pieces are joined again until the body is closed.
std::vector<std::string_view> Statements(std::string_view sql) {
    std::vector<std::string_view> out;
    const auto tokens = TokenizeSql(sql, Dialect());
    std::size_t begin = 0, end = 0;
    bool content = false, first = true;
    RoutineBodyTracker body;
    auto flush = [&] {
        if (content) out.push_back(sql.substr(begin, end - begin));
        content = false;
        first = true;
        body.Reset();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const SqlToken& t = tokens[i];
        if (t.kind == SqlTokenKind::Symbol && t.text == ";" && !body.InsideBody()) {
            flush();
            continue;
        }
        if (t.kind == SqlTokenKind::Space) continue;
        if (t.kind == SqlTokenKind::Comment && !t.text.starts_with("/*!") && !t.text.starts_with("/*M!"))
            continue;
        if (first) begin = t.offset;
        first = false;
        end = t.offset + t.text.size();
        content = true;
        if (t.kind != SqlTokenKind::Word) continue;
        std::string next;
        for (std::size_t k = i + 1; k < tokens.size(); ++k) {
            if (tokens[k].kind == SqlTokenKind::Space || tokens[k].kind == SqlTokenKind::Comment) continue;
            if (tokens[k].kind == SqlTokenKind::Word) next = UpperCase(tokens[k].text);
            break;
        }
        body.Word(UpperCase(t.text), next);
    }
    flush();
    return out;
}

enum class Target : std::uint8_t {
    Int,
    Unsigned,
    Float,
    Double,
    Bool,
    Text,
    Bytes,
    Bits,
    Date,
    Time,
    DateTime
};

struct Column {
    FieldDef def;
    Target target = Target::Text;
    enum_field_types bindType = MYSQL_TYPE_STRING;
};

// Field type, size and how the value is read, from the result metadata.
Column Describe(const MYSQL_FIELD& f, unsigned mbMax) {
    Column c;
    FieldDef& d = c.def;
    d.name = f.name ? f.name : "";
    const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
    const bool binary = f.charsetnr == kBinaryCharset;
    const auto chars = [&](unsigned long bytes) {
        return static_cast<std::int32_t>(std::min<unsigned long>(bytes / std::max(mbMax, 1u), 0x7fffffff));
    };
    switch (f.type) {
        case MYSQL_TYPE_TINY:
            if (f.length == 1) {
                d.type = FieldType::ftBoolean;
                c.target = Target::Bool;
            } else {
                d.type = isUnsigned ? FieldType::ftByte : FieldType::ftShortint;
                c.target = Target::Int;
            }
            c.bindType = MYSQL_TYPE_LONGLONG;
            break;
        case MYSQL_TYPE_SHORT:
            d.type = isUnsigned ? FieldType::ftWord : FieldType::ftSmallint;
            c.target = Target::Int;
            c.bindType = MYSQL_TYPE_LONGLONG;
            break;
        case MYSQL_TYPE_YEAR:
            d.type = FieldType::ftSmallint;
            c.target = Target::Int;
            c.bindType = MYSQL_TYPE_LONGLONG;
            break;
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
            d.type = isUnsigned && f.type == MYSQL_TYPE_LONG ? FieldType::ftLongWord : FieldType::ftInteger;
            c.target = Target::Int;
            c.bindType = MYSQL_TYPE_LONGLONG;
            break;
        case MYSQL_TYPE_LONGLONG:
            d.type = FieldType::ftLargeint;
            c.target = isUnsigned ? Target::Unsigned : Target::Int;
            c.bindType = MYSQL_TYPE_LONGLONG;
            break;
        case MYSQL_TYPE_FLOAT:
            d.type = FieldType::ftSingle;
            c.target = Target::Float;
            c.bindType = MYSQL_TYPE_FLOAT;
            break;
        case MYSQL_TYPE_DOUBLE:
            d.type = FieldType::ftFloat;
            c.target = Target::Double;
            c.bindType = MYSQL_TYPE_DOUBLE;
            break;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: {
            d.type = FieldType::ftFMTBcd;
            d.scale = static_cast<std::int32_t>(f.decimals);
            const long digits = static_cast<long>(f.length) - (f.decimals > 0 ? 1 : 0) - (isUnsigned ? 0 : 1);
            d.precision = static_cast<std::int32_t>(std::max<long>(digits, d.scale));
            c.target = Target::Text;
            c.bindType = MYSQL_TYPE_STRING;
            break;
        }
        case MYSQL_TYPE_BIT:
            d.type = f.length == 1 ? FieldType::ftBoolean : FieldType::ftLargeint;
            c.target = Target::Bits;
            c.bindType = MYSQL_TYPE_BLOB;
            break;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            d.type = FieldType::ftDate;
            c.target = Target::Date;
            c.bindType = MYSQL_TYPE_DATE;
            break;
        case MYSQL_TYPE_TIME:
            d.type = FieldType::ftTime;
            c.target = Target::Time;
            c.bindType = MYSQL_TYPE_TIME;
            break;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            d.type = FieldType::ftDateTime;
            c.target = Target::DateTime;
            c.bindType = f.type;
            break;
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
            if (binary) {
                d.type = FieldType::ftVarBytes;
                d.size = static_cast<std::int32_t>(std::min<unsigned long>(f.length, 0x7fffffff));
                c.target = Target::Bytes;
                c.bindType = MYSQL_TYPE_BLOB;
            } else {
                d.type = FieldType::ftWideString;
                d.size = chars(f.length);
                c.target = Target::Text;
            }
            break;
        case MYSQL_TYPE_STRING:
            if (binary) {
                d.type = FieldType::ftBytes;
                d.size = static_cast<std::int32_t>(std::min<unsigned long>(f.length, 0x7fffffff));
                c.target = Target::Bytes;
                c.bindType = MYSQL_TYPE_BLOB;
            } else {
                d.type =
                    (f.flags & (ENUM_FLAG | SET_FLAG)) ? FieldType::ftWideString : FieldType::ftFixedWideChar;
                d.size = chars(f.length);
                c.target = Target::Text;
            }
            break;
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_GEOMETRY:
            if (binary || f.type == MYSQL_TYPE_GEOMETRY) {
                d.type = FieldType::ftBlob;
                c.target = Target::Bytes;
                c.bindType = MYSQL_TYPE_BLOB;
            } else {
                d.type = FieldType::ftWideMemo;
                c.target = Target::Text;
            }
            break;
        default:  // JSON, ENUM, SET, NULL and whatever else: as text
            d.type = FieldType::ftWideMemo;
            c.target = Target::Text;
            break;
    }
    const bool fromTable = f.org_table && *f.org_table && f.org_name && *f.org_name;
    d.readOnly = !fromTable;
    if (fromTable) {
        d.key = (f.flags & PRI_KEY_FLAG) != 0;
        d.autoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
        d.required = (f.flags & NOT_NULL_FLAG) != 0 && !d.autoIncrement && !(f.flags & TIMESTAMP_FLAG);
        // A NOT NULL column the server does not flag as lacking a default has one (a nullable
        // column's default cannot be told from its metadata).
        d.hasDefault = (f.flags & NOT_NULL_FLAG) != 0 && !(f.flags & NO_DEFAULT_VALUE_FLAG) && !d.autoIncrement;
        d.origin = std::string(f.org_table) + "." + f.org_name;
    }
    return c;
}

std::int64_t BitsValue(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return static_cast<std::int64_t>(v);
}

// One cell read from text (the text protocol) for a column described by Describe.
Variant CellFromText(const char* v, std::size_t len, const Column& c) {
    const std::string_view s(v, len);
    switch (c.target) {
        case Target::Int: {
            long long n = 0;
            const auto [p, ec] = std::from_chars(v, v + len, n);
            if (ec != std::errc() || p != v + len) throw ConversionError("not an integer");
            return c.def.type == FieldType::ftBoolean ? Variant(n != 0) : Variant(n);
        }
        case Target::Unsigned: {
            unsigned long long n = 0;
            const auto [p, ec] = std::from_chars(v, v + len, n);
            if (ec != std::errc() || p != v + len) throw ConversionError("not an integer");
            if (n > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
                throw ConversionError("beyond the signed 64-bit range");
            return Variant(static_cast<long long>(n));
        }
        case Target::Bool: {
            long long n = 0;
            const auto [p, ec] = std::from_chars(v, v + len, n);
            if (ec != std::errc() || p != v + len) throw ConversionError("not a number");
            return Variant(n != 0);
        }
        case Target::Float:
        case Target::Double: {
            double d = 0;
            const auto [p, ec] = std::from_chars(v, v + len, d);
            if (ec != std::errc() || p != v + len) throw ConversionError("not a number");
            return Variant(d);
        }
        case Target::Bits: {
            const std::int64_t n = BitsValue(v, len);
            return c.def.type == FieldType::ftBoolean ? Variant(n != 0) : Variant(n);
        }
        case Target::Bytes:
            return Variant::Bytes(std::string(s));
        case Target::Date:
        case Target::Time:
        case Target::DateTime: {
            MYSQL_TIME t;
            const bool date = c.target != Target::Time, time = c.target != Target::Date;
            if (!ParseTimeText(s, t, date, time)) throw ConversionError("not a date or time");
            if (date && ZeroDate(t)) return Variant();
            return Variant::DateTime(FromMysqlTime(t, date, time));
        }
        case Target::Text:
            break;
    }
    return Variant(std::string(s)).ConvertedFor(c.def.type);
}

// Room for one result column of a prepared statement.
struct OutCell {
    long long i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::vector<char> buf;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
};

// Room for one bound input value.
struct InCell {
    long long i = 0;
    double d = 0;
    signed char b = 0;
    MYSQL_TIME t{};
    std::string s;
    unsigned long length = 0;
    my_bool isNull = 0;
};

struct StmtDeleter {
    void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtDeleter>;
struct ResDeleter {
    void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResDeleter>;

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

class MySqlConnection final : public DriverConnection {
  public:
    explicit MySqlConnection(const ConnectionParams& p) {
        InitLibrary();
        // Texts are UTF-8 throughout this layer. The server's "utf8" is its three-byte subset, over which
        // characters beyond the Basic Multilingual Plane (emoji, rare CJK) turn into '?' both ways: ask
        // for the whole of UTF-8 instead.
        std::string charset = p.Get("CharacterSet", "utf8mb4");
        if (const std::string l = LowerCase(charset); l.empty() || l == "utf8" || l == "utf8mb3" || l == "utf-8")
            charset = "utf8mb4";
        const std::string server = p.Get("Server", "localhost");
        const std::string database = p.Get("Database");
        const std::string user = p.Get("User_Name");
        const std::string password = p.Get("Password");
        const std::int64_t port = p.GetInt("Port", 3306);
        const unsigned timeout =
            static_cast<unsigned>(std::clamp<std::int64_t>(p.GetInt("LoginTimeout", 15), 1, 3600));
        if (port < 0 || port > 65535)
            throw DatabaseError("MySQL: the port " + std::to_string(port) + " is outside 0..65535",
                                std::string(kId));
        mysql_ = mysql_init(nullptr);
        if (!mysql_)
            throw DatabaseError("MySQL: out of memory while creating a connection", std::string(kId));
        mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, charset.c_str());
        mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        // Lost links are reported, never silently reopened (session state and transactions would be gone).
        my_bool off = 0;
        mysql_options(mysql_, MYSQL_OPT_RECONNECT, &off);
        // A server must not be able to ask for a file of this machine (LOAD DATA LOCAL).
        unsigned int noLocalFiles = 0;
        mysql_options(mysql_, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
        if (!mysql_real_connect(mysql_, server.c_str(), user.empty() ? nullptr : user.c_str(),
                                password.empty() ? nullptr : password.c_str(),
                                database.empty() ? nullptr : database.c_str(), static_cast<unsigned>(port),
                                nullptr, CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS)) {
            const std::string msg = mysql_error(mysql_);
            const unsigned code = mysql_errno(mysql_);
            const std::string state = mysql_sqlstate(mysql_);
            mysql_close(mysql_);
            mysql_ = nullptr;
            // The client library's own texts for an unreachable server name the host or socket.
            std::string reason =
                code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_HOST
                    ? "the server cannot be reached (client error " + std::to_string(code) + ")"
                    : msg;
            throw ConnectFailedError("MySQL: cannot connect: " + reason,
                                     "MySQL: cannot connect to database '" + database + "' on " + server +
                                         ":" + std::to_string(port) + " as '" + user + "': " + msg,
                                     reason, std::string(kId), static_cast<int>(code), state);
        }
        // A definition without rights: every transaction of the session is read-only.
        if (DefinitionRights::Of(p).ReadOnly()) {
            static constexpr std::string_view kReadOnly = "SET SESSION TRANSACTION READ ONLY";
            if (mysql_real_query(mysql_, kReadOnly.data(), kReadOnly.size()) != 0) {
                const std::string msg = mysql_error(mysql_);
                const unsigned code = mysql_errno(mysql_);
                mysql_close(mysql_);
                mysql_ = nullptr;
                throw DatabaseError("MySQL: cannot make the session of database '" + database +
                                        "' read-only: " + msg,
                                    std::string(kId), static_cast<int>(code));
            }
        }
        MY_CHARSET_INFO cs{};
        mysql_get_character_set_info(mysql_, &cs);
        mbMax_ = cs.mbmaxlen ? cs.mbmaxlen : 1;
    }

    ~MySqlConnection() override {
        if (mysql_) mysql_close(mysql_);
    }

    std::string_view DriverId() const noexcept override { return kId; }
    char IdentifierQuoteChar() const noexcept override { return '`'; }
    bool BindsDefaults() override { return !broken_ && BulkSupported(); }

    ExecResult Execute(const ExecRequest& req) override {
        // An array execution outside a transaction runs in one of its own: a failing row then leaves
        // none of the rows before it behind (in tables of a transactional engine).
        const bool implicitTx = req.rowCount > 1 && !InTransaction();
        if (!implicitTx) return Run(req, nullptr);
        Simple("START TRANSACTION");
        try {
            ExecResult result = Run(req, nullptr);
            Simple("COMMIT");
            return result;
        } catch (...) {
            if (!broken_ && InTransaction()) mysql_real_query(mysql_, "ROLLBACK", 8);
            throw;
        }
    }

    // Each text is prepared once for the whole batch. Consecutive requests of the same plain
    // `INSERT ... VALUES` (no IGNORE, ON DUPLICATE KEY or result columns) run as one bulk execution
    // on a MariaDB server that has it, once a row of that text has shown that it generates no
    // auto-increment id (the rows of a bulk have no last insert id of their own); each of its rows
    // then answers one row affected. The server applies a bulk whole or not at all: when it fails,
    // its rows run again one by one, so that the failing row gives its own error.
    BatchResult ExecuteBatch(std::span<const ExecRequest> requests) override {
        BatchResult out;
        if (requests.empty()) return out;
        const bool own = !InTransaction();
        if (own) Simple("START TRANSACTION");
        std::map<std::string_view, std::unique_ptr<Prepared>> cache;
        try {
            std::size_t i = 0;
            while (i < requests.size()) {
                Prepared* p = Cached(cache, requests[i]);
                if (!p) {
                    out.results.push_back(Run(requests[i], nullptr));
                    ++i;
                    continue;
                }
                std::size_t end = i + 1;
                while (end < requests.size() && requests[end].sql == requests[i].sql && Plain(requests[end]) &&
                       requests[end].nullIsDefault == requests[i].nullIsDefault)
                    ++end;
                if (requests[i].nullIsDefault) {
                    RunWithDefaults(*p, requests.subspan(i, end - i), out.results);
                    i = end;
                    continue;
                }
                bool singly = false;  // after a bulk that failed or stopped short
                if (p->bulk && (p->noIds || p->returning) && end - i >= 2) {
                    const std::span<const ExecRequest> run = requests.subspan(i, end - i);
                    std::size_t done = 0;
                    ExecResult total;
                    try {
                        RunBulk(
                            p->stmt.get(), p->params, 0, run.size(),
                            [&](std::size_t row, std::size_t k, InCell& c, MYSQL_BIND& b) {
                                BindInput(detail::FindParam(run[row], p->params.names[k]), run[row].firstRow, c, b);
                            },
                            total, done);
                    } catch (const ConnectionLostError&) {
                        throw;
                    } catch (const DatabaseError&) {
                        // Nothing of the failed bulk is applied: its rows go one by one below.
                    }
                    SplitBulk(total, done, p->returning, out.results);
                    i += done;
                    singly = true;
                    // After a failed bulk, or one that answered rows, the client library's statement
                    // is not fit for single executions: the rows to come get a fresh one.
                    if (i < end && (p->returning || done < run.size())) Reprepare(*p);
                }
                for (; i < end; ++i) {
                    out.results.push_back(RunPrepared(*p, requests[i]));
                    if (!p->idsKnown) {
                        p->noIds = !out.results.back().lastInsertId;
                        p->idsKnown = true;
                    }
                    if (!singly && p->bulk && p->noIds && end - i > 2) {
                        ++i;
                        break;  // the rest of the run as bulk
                    }
                }
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        if (!own) return out;
        try {
            if (out.error) {
                if (!broken_ && InTransaction()) mysql_real_query(mysql_, "ROLLBACK", 8);
            } else {
                Simple("COMMIT");
            }
        } catch (...) {
            if (!out.error) throw;
        }
        return out;
    }

    void Prepare(std::string_view sql) override {
        for (const std::string_view stmt : Statements(sql)) {
            const SqlParamList params = ParseSqlParams(stmt, Dialect());
            const std::string text = RewriteSqlParams(stmt, params, PlaceholderStyle::Question);
            StmtPtr s = NewStatement();
            // Commands without a prepared form are run as text later; they cannot be checked beforehand.
            if (mysql_stmt_prepare(s.get(), text.data(), text.size()) != 0 &&
                !(mysql_stmt_errno(s.get()) == ER_UNSUPPORTED_PS && params.marks.empty()))
                FailStmt(s.get());
        }
    }

    void StartTransaction() override { Simple("START TRANSACTION"); }
    void Commit() override { Simple("COMMIT"); }
    void Rollback() override {
        if (InTransaction()) Simple("ROLLBACK");
    }
    bool InTransaction() const noexcept override {
        if (broken_ || !mysql_) return false;
        unsigned int status = 0;
        if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
        return (status & SERVER_STATUS_IN_TRANS) != 0;
    }
    bool Ping() noexcept override {
        if (broken_ || !mysql_) return false;
        if (mysql_ping(mysql_) == 0) return true;
        broken_ = true;
        return false;
    }
    std::string ServerVersionText() override {
        const char* v = mysql_get_server_info(mysql_);
        return v ? v : "";
    }
    // 10.11.19 -> 101119, 8.0.36 -> 80036.
    std::int64_t ServerVersion() override {
        return static_cast<std::int64_t>(mysql_get_server_version(mysql_));
    }

    std::vector<std::string> TableNames(std::string_view catalog, std::string_view schema,
                                        std::string_view pattern) override {
        return Strings(
            "SELECT TABLE_NAME FROM information_schema.TABLES "
            "WHERE TABLE_SCHEMA = IF(:db = '', DATABASE(), :db) AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM "
            "VERSIONED') "
            "AND (:mask = '' OR TABLE_NAME LIKE :mask) ORDER BY TABLE_NAME",
            {{"db", std::string(schema.empty() ? catalog : schema)}, {"mask", std::string(pattern)}});
    }

    std::vector<std::string> FieldNames(std::string_view catalog, std::string_view schema,
                                        std::string_view table, std::string_view pattern) override {
        const auto [db, name] = FindTable(catalog, schema, table);
        return Strings(
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = :db AND TABLE_NAME = :t "
            "AND (:mask = '' OR COLUMN_NAME LIKE :mask) ORDER BY ORDINAL_POSITION",
            {{"db", db}, {"t", name}, {"mask", std::string(pattern)}});
    }

    std::vector<std::string> KeyFieldNames(std::string_view catalog, std::string_view schema,
                                           std::string_view table) override {
        const auto [db, name] = FindTable(catalog, schema, table);
        return Strings(
            "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = :db AND "
            "TABLE_NAME = :t "
            "AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
            {{"db", db}, {"t", name}});
    }

    ProcedureInfo DescribeProcedure(std::string_view package, std::string_view name, int overload) override {
        std::string db(package), n(name);
        if (db.empty()) {
            const std::size_t dot = n.find('.');
            if (dot != std::string::npos) {
                db = n.substr(0, dot);
                n = n.substr(dot + 1);
            }
        }
        if (n.empty()) throw DatabaseError("MySQL: the procedure name is empty", std::string(kId));
        const std::string shown = db.empty() ? n : db + "." + n;
        const ExecResult routine = Select(
            "SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES "
            "WHERE ROUTINE_SCHEMA = IF(:db = '', DATABASE(), :db) AND ROUTINE_NAME = :n",
            {{"db", db}, {"n", n}});
        const DataSet& r = routine.sets.at(0);
        if (r.RowCount() == 0)
            throw DatabaseError("MySQL: stored procedure or function '" + shown + "' does not exist",
                                std::string(kId), ER_SP_DOES_NOT_EXIST, "42000");
        if (overload != 0 && overload != 1)
            throw DatabaseError("MySQL: '" + shown + "' has no overload " + std::to_string(overload) +
                                    " (routines of this server have one form)",
                                std::string(kId));
        const std::string schemaName = r.Value(0, 0).AsString(), routineName = r.Value(0, 1).AsString();
        ProcedureInfo info;
        info.qualifiedName = QuoteName(schemaName) + "." + QuoteName(routineName);
        info.isFunction = UpperCase(r.Value(0, 2).AsString()) == "FUNCTION";
        info.returnsSet = false;
        const ExecResult args = Select(
            "SELECT ORDINAL_POSITION, PARAMETER_MODE, PARAMETER_NAME, DATA_TYPE, DTD_IDENTIFIER, "
            "CHARACTER_MAXIMUM_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE FROM information_schema.PARAMETERS "
            "WHERE SPECIFIC_SCHEMA = :db AND SPECIFIC_NAME = :n AND ROUTINE_TYPE = :kind ORDER BY "
            "ORDINAL_POSITION",
            {{"db", schemaName}, {"n", routineName}, {"kind", r.Value(0, 2).AsString()}});
        const DataSet& a = args.sets.at(0);
        for (std::size_t i = 0; i < a.RowCount(); ++i) {
            const std::int64_t position = a.Value(i, 0).AsInt64();
            const std::string mode = UpperCase(a.Value(i, 1).AsString());
            const std::string dtd = a.Value(i, 4).AsString();
            ParamType kind = ParamType::ptInput;
            std::string pname = a.Value(i, 2).AsString();
            if (position == 0) {
                kind = ParamType::ptResult;
                pname = "Result";
            } else if (mode == "OUT") {
                kind = ParamType::ptOutput;
            } else if (mode == "INOUT") {
                kind = ParamType::ptInputOutput;
            }
            Param& p =
                info.params.Add(pname, TypeFromName(LowerCase(a.Value(i, 3).AsString()), LowerCase(dtd)), kind);
            if (!a.Value(i, 5).IsNull())
                p.size =
                    static_cast<std::int32_t>(std::min<std::int64_t>(a.Value(i, 5).AsInt64(), 0x7fffffff));
            if (!a.Value(i, 6).IsNull()) p.precision = static_cast<std::int32_t>(a.Value(i, 6).AsInt64());
            if (!a.Value(i, 7).IsNull()) p.numericScale = static_cast<std::int32_t>(a.Value(i, 7).AsInt64());
            if (IsTextType(p.dataType) && p.dataType != FieldType::ftWideString &&
                p.dataType != FieldType::ftFixedWideChar)
                p.size = 0;
            info.nativeTypes.push_back(dtd);
        }
        return info;
    }

    ExecResult ExecProcedure(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs) override {
        // The routine's name comes from the catalog (quoted there); every argument is a bound value.
        Params bound;
        std::string sql = routine.isFunction ? "SELECT " + routine.qualifiedName + "("
                                             : "CALL " + routine.qualifiedName + "(";
        bool first = true;
        for (std::size_t i = 0; i < routine.params.size(); ++i) {
            const Param& sig = routine.params[i];
            if (sig.paramType == ParamType::ptResult) continue;
            const std::string mark = "p" + std::to_string(bound.size() + 1);
            Param& b = bound.Add(mark, sig.dataType);
            if (sig.paramType != ParamType::ptOutput)
                if (const Param* given = detail::MatchParam(params, routine.params, i))
                    b.SetValue(given->Value());
            if (!first) sql += ", ";
            first = false;
            sql += ":" + mark;
        }
        sql += routine.isFunction ? ") AS `Result`" : ")";
        ExecRequest req;
        req.sql = sql;
        req.params = &bound;
        req.describeFields = false;
        req.timeoutMs = timeoutMs;
        std::optional<std::size_t> outSet;
        ExecResult result = Run(req, &outSet);
        const DataSet* out = nullptr;
        if (routine.isFunction && !result.sets.empty()) out = &result.sets.front();
        if (!routine.isFunction && outSet) out = &result.sets[*outSet];
        if (!out || out->RowCount() == 0) return result;
        std::size_t column = 0;
        for (std::size_t i = 0; i < routine.params.size(); ++i) {
            const Param& sig = routine.params[i];
            if (sig.paramType == ParamType::ptInput) continue;
            int index = sig.paramType == ParamType::ptResult ? 0 : out->FindField(sig.name);
            if (index < 0) index = static_cast<int>(column);
            if (sig.paramType != ParamType::ptResult) ++column;
            if (index >= static_cast<int>(out->FieldCount())) continue;
            Param* target = detail::MatchParam(params, routine.params, i);
            if (!target) target = &params.Add(Param(sig));
            target->SetValue(out->Value(0, static_cast<std::size_t>(index)));
            if (target->dataType == FieldType::ftUnknown) target->dataType = sig.dataType;
            if (target->paramType == ParamType::ptUnknown) target->paramType = sig.paramType;
        }
        return result;
    }

  private:
    static FieldType TypeFromName(const std::string& type, const std::string& dtd) {
        const bool isUnsigned = dtd.find("unsigned") != std::string::npos;
        if (type == "tinyint") {
            if (dtd.rfind("tinyint(1)", 0) == 0) return FieldType::ftBoolean;
            return isUnsigned ? FieldType::ftByte : FieldType::ftShortint;
        }
        if (type == "bool" || type == "boolean") return FieldType::ftBoolean;
        if (type == "smallint") return isUnsigned ? FieldType::ftWord : FieldType::ftSmallint;
        if (type == "year") return FieldType::ftSmallint;
        if (type == "mediumint") return FieldType::ftInteger;
        if (type == "int" || type == "integer")
            return isUnsigned ? FieldType::ftLongWord : FieldType::ftInteger;
        if (type == "bigint") return FieldType::ftLargeint;
        if (type == "decimal" || type == "numeric" || type == "dec" || type == "fixed")
            return FieldType::ftFMTBcd;
        if (type == "float") return FieldType::ftSingle;
        if (type == "double" || type == "real" || type == "double precision") return FieldType::ftFloat;
        if (type == "date") return FieldType::ftDate;
        if (type == "time") return FieldType::ftTime;
        if (type == "datetime" || type == "timestamp") return FieldType::ftDateTime;
        if (type == "char") return FieldType::ftFixedWideChar;
        if (type == "varchar" || type == "enum" || type == "set") return FieldType::ftWideString;
        if (type == "binary") return FieldType::ftBytes;
        if (type == "varbinary") return FieldType::ftVarBytes;
        if (type.find("blob") != std::string::npos || type == "geometry") return FieldType::ftBlob;
        if (type == "bit") return dtd == "bit(1)" ? FieldType::ftBoolean : FieldType::ftLargeint;
        return FieldType::ftWideMemo;  // text kinds, json and the rest
    }

    StmtPtr NewStatement() {
        StmtPtr s(mysql_stmt_init(mysql_));
        if (!s) FailLink();
        return s;
    }

    [[noreturn]] void Raise(const std::string& message, unsigned code, const std::string& state) {
        if (LostLinkCode(code)) {
            broken_ = true;
            throw ConnectionLostError(
                message.empty() ? "MySQL: the connection to the server was lost" : message, std::string(kId),
                static_cast<int>(code), state.empty() ? "08S01" : state);
        }
        throw DatabaseError(message.empty() ? "MySQL: the statement failed without a message" : message,
                            std::string(kId), static_cast<int>(code), state);
    }
    [[noreturn]] void FailStmt(MYSQL_STMT* s) {
        // An error met while fetching (a statement ended by the server) may be the link's only.
        if (mysql_stmt_errno(s) == 0 && mysql_errno(mysql_) != 0) FailLink();
        Raise(mysql_stmt_error(s), mysql_stmt_errno(s), mysql_stmt_sqlstate(s));
    }
    [[noreturn]] void FailLink() { Raise(mysql_error(mysql_), mysql_errno(mysql_), mysql_sqlstate(mysql_)); }

    void Simple(const char* sql) {
        if (broken_) Raise("MySQL: the connection to the server was lost", CR_SERVER_GONE_ERROR, "08S01");
        if (mysql_real_query(mysql_, sql, std::strlen(sql)) != 0) FailLink();
        // Drain whatever came back so the link is ready for the next command.
        do {
            if (MYSQL_RES* r = mysql_store_result(mysql_)) mysql_free_result(r);
        } while (mysql_next_result(mysql_) == 0);
        if (mysql_errno(mysql_) != 0) FailLink();
    }

    unsigned ServerStatus() const {
        unsigned int status = 0;
        mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status);
        return status;
    }

    std::pair<std::string, std::string> FindTable(std::string_view catalog, std::string_view schema,
                                                  std::string_view table) {
        std::string db(schema.empty() ? catalog : schema), t(table);
        if (db.empty()) {
            const std::size_t dot = t.find('.');
            if (dot != std::string::npos) {
                db = t.substr(0, dot);
                t = t.substr(dot + 1);
            }
        }
        if (t.empty()) throw DatabaseError("MySQL: the table name is empty", std::string(kId));
        const auto found = Strings(
            "SELECT TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA = IF(:db = '', "
            "DATABASE(), :db) "
            "AND TABLE_NAME = :t",
            {{"db", db}, {"t", t}});
        if (found.empty())
            throw DatabaseError("MySQL: table '" + (db.empty() ? t : db + "." + t) + "' does not exist",
                                std::string(kId), ER_NO_SUCH_TABLE, "42S02");
        return {found.front(), t};
    }

    ExecResult Select(const char* sql, const std::vector<std::pair<const char*, std::string>>& args) {
        Params p;
        for (const auto& [name, value] : args) p.Add(name, FieldType::ftWideString).SetValue(value);
        ExecRequest req;
        req.sql = sql;
        req.params = &p;
        req.describeFields = false;
        return Run(req, nullptr);
    }

    std::vector<std::string> Strings(const char* sql,
                                     const std::vector<std::pair<const char*, std::string>>& args) {
        const ExecResult r = Select(sql, args);
        std::vector<std::string> out;
        if (r.sets.empty()) return out;
        for (std::size_t i = 0; i < r.sets[0].RowCount(); ++i)
            out.push_back(r.sets[0].Value(i, 0).AsString());
        return out;
    }

    ExecResult Run(const ExecRequest& req, std::optional<std::size_t>* outSet) {
        if (broken_) Raise("MySQL: the connection to the server was lost", CR_SERVER_GONE_ERROR, "08S01");
        const auto statements = Statements(req.sql);
        ExecResult result;
        for (const std::string_view stmt : statements) {
            const SqlParamList params = SqlParamsOfStatement(req.sql, req.marks, stmt, Dialect());
            std::string text = RewriteSqlParams(stmt, params, PlaceholderStyle::Question);
            bool windowed = false;
            if (statements.size() == 1 && (req.skip > 0 || req.max >= 0)) {
                if (auto w = detail::WithRowWindow(text, req.skip, req.max, kAllRows)) {
                    text = std::move(*w);
                    windowed = true;
                }
            }
            detail::RowWindow window;
            if (!windowed) window = detail::RowWindow{req.skip, req.max};
            // MariaDB ends a statement past its time limit itself (error 1969); the session keeps
            // no setting of it.
            if (req.timeoutMs > 0 && IsMariaDb()) text = WithTimeLimit(text, req.timeoutMs);
            StmtPtr s = NewStatement();
            if (mysql_stmt_prepare(s.get(), text.data(), text.size()) != 0) {
                // A few commands have no prepared form; without marks they can go as plain text.
                if (mysql_stmt_errno(s.get()) == ER_UNSUPPORTED_PS && params.marks.empty()) {
                    s.reset();
                    RunText(text, window, result);
                    continue;
                }
                FailStmt(s.get());
            }
            const std::size_t rows = std::max<std::size_t>(req.rowCount, 1);
            std::size_t row = req.firstRow;
            // Many rows of an INSERT go to a MariaDB server as bulk executions; the last row runs on
            // its own so that the id it generated is the one reported.
            if (rows > 2 && !outSet && !params.marks.empty() && mysql_stmt_field_count(s.get()) == 0 &&
                IsInsertText(stmt) && BulkSupported()) {
                row = RunBulk(s.get(), params, req, req.firstRow, req.firstRow + rows - 1, result);
            }
            for (; row < req.firstRow + rows; ++row) {
                std::vector<InCell> cells(params.marks.size());
                std::vector<MYSQL_BIND> binds(params.marks.size());
                for (std::size_t m = 0; m < params.marks.size(); ++m)
                    BindInput(detail::FindParam(req, params.names[params.marks[m].index]), row, cells[m],
                              binds[m]);
                if (!binds.empty() && mysql_stmt_bind_param(s.get(), binds.data())) FailStmt(s.get());
                if (mysql_stmt_execute(s.get()) != 0) {
                    if (rows < 2) FailStmt(s.get());
                    // A row of an array execution: the message names it.
                    const unsigned code = mysql_stmt_errno(s.get());
                    const std::string message = mysql_stmt_error(s.get());
                    Raise(LostLinkCode(code) ? message : "row " + std::to_string(row + 1) + ": " + message,
                          code, mysql_stmt_sqlstate(s.get()));
                }
                for (;;) {
                    if (mysql_stmt_field_count(s.get()) > 0) {
                        const bool outParams = (ServerStatus() & SERVER_PS_OUT_PARAMS) != 0;
                        if (outParams && outSet) *outSet = result.sets.size();
                        std::size_t read = 0;
                        result.sets.push_back(
                            Fetch(s.get(), outParams ? detail::RowWindow{} : window, row, &read));
                        // INSERT/REPLACE/DELETE ... RETURNING answers a row per row written; the
                        // server reports no count of its own for them.
                        if (!outParams && WritesRowsText(stmt)) result.rowsAffected += static_cast<std::int64_t>(read);
                    } else {
                        const my_ulonglong affected = mysql_stmt_affected_rows(s.get());
                        if (affected != static_cast<my_ulonglong>(-1))
                            result.rowsAffected += static_cast<std::int64_t>(affected);
                        const my_ulonglong id = mysql_stmt_insert_id(s.get());
                        if (id != 0) result.lastInsertId = static_cast<std::int64_t>(id);
                    }
                    if (!mysql_stmt_more_results(s.get())) break;
                    const int rc = mysql_stmt_next_result(s.get());
                    if (rc > 0) FailStmt(s.get());
                    if (rc < 0) break;
                }
            }
        }
        return result;
    }

    bool IsMariaDb() const {
        const char* info = mysql_get_server_info(mysql_);
        return info && std::strstr(info, "MariaDB");
    }

    static std::string WithTimeLimit(const std::string& text, std::int64_t ms) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                      static_cast<long long>(ms % 1000));
        return std::string("SET STATEMENT max_statement_time=") + seconds + " FOR " + text;
    }

    // A statement of a batch, prepared once.
    struct Prepared {
        StmtPtr stmt;
        std::string text;  // as prepared
        SqlParamList params;
        bool writesRows = false;  // INSERT/REPLACE/UPDATE/DELETE: RETURNING rows are rows written
        bool returning = false;   // a bulk insert answers its RETURNING rows
        bool bulk = false;        // a plain INSERT that may go as a bulk execution
        bool idsKnown = false;    // a row of it has run on its own ...
        bool noIds = false;       // ... and generated no auto-increment id
    };

    // The answers of `rows` rows run as bulk executions, one per row: a row affected each and, for
    // INSERT ... RETURNING, its own row of the bulks' result sets.
    static void SplitBulk(const ExecResult& total, std::size_t rows, bool returning, std::vector<ExecResult>& out) {
        returning = returning || !total.sets.empty();
        std::size_t returned = 0;
        for (const DataSet& set : total.sets) returned += set.RowCount();
        if (returning && returned != rows)
            throw DatabaseError("MySQL: a bulk insert returned " + std::to_string(returned) + " rows for " +
                                    std::to_string(rows) + " parameter rows",
                                std::string(kId));
        for (const DataSet& set : total.sets) {
            for (std::size_t r = 0; r < set.RowCount(); ++r) {
                ExecResult& one = out.emplace_back();
                one.rowsAffected = 1;
                DataSet& row = one.sets.emplace_back();
                row.SetFields(set.Fields());
                std::span<Variant> cells = row.AppendFetchedRow();
                for (std::size_t f = 0; f < set.FieldCount(); ++f) cells[f] = set.Value(r, f);
            }
        }
        if (returning) return;
        ExecResult one;
        one.rowsAffected = 1;
        out.resize(out.size() + rows, one);
    }

    // A request that a prepared statement of the batch can run: one parameter row, one statement,
    // no fetch window or time limit.
    static bool Plain(const ExecRequest& r) {
        return r.rowCount <= 1 && r.skip == 0 && r.max < 0 && r.timeoutMs <= 0;
    }

    // The prepared statement of the request's text (prepared now when new); null when the request
    // runs through Run (not plain, several statements, a command without a prepared form).
    Prepared* Cached(std::map<std::string_view, std::unique_ptr<Prepared>>& cache, const ExecRequest& r) {
        if (!Plain(r)) return nullptr;
        if (auto it = cache.find(r.sql); it != cache.end()) return it->second.get();
        const auto statements = Statements(r.sql);
        if (statements.size() != 1) return nullptr;
        auto p = std::make_unique<Prepared>();
        p->params = SqlParamsOfStatement(r.sql, r.marks, statements.front(), Dialect());
        p->text = RewriteSqlParams(statements.front(), p->params, PlaceholderStyle::Question);
        const std::string& text = p->text;
        if (broken_) Raise("MySQL: the connection to the server was lost", CR_SERVER_GONE_ERROR, "08S01");
        p->stmt = NewStatement();
        if (mysql_stmt_prepare(p->stmt.get(), text.data(), text.size()) != 0) {
            if (mysql_stmt_errno(p->stmt.get()) == ER_UNSUPPORTED_PS) return nullptr;
            FailStmt(p->stmt.get());
        }
        p->writesRows = WritesRowsText(statements.front());
        // A bulk with result columns is an INSERT ... RETURNING (MariaDB 10.5 and later): its
        // result set has a row per parameter row, so its rows need no insert id of their own.
        // (The server may describe no result columns for RETURNING when preparing: the text says.)
        p->returning = mysql_stmt_field_count(p->stmt.get()) > 0 || HasReturning(statements.front());
        p->bulk = !p->params.marks.empty() && IsPlainInsert(statements.front()) && BulkSupported();
        return (cache[r.sql] = std::move(p)).get();
    }

    // Requests of one INSERT whose NULLs stand for DEFAULT, which only bulk executions can bind: the
    // rows go as bulks; after a failed one, one by one as bulks of one row, so that the failing row
    // throws its own message (the rows before it answered in `out`). The statement is prepared again
    // after every bulk that answered rows, and after a failure.
    void RunWithDefaults(Prepared& p, std::span<const ExecRequest> run, std::vector<ExecResult>& out) {
        if (!p.bulk)
            Raise("MySQL: this statement cannot take DEFAULT for its NULL values (no bulk execution)", 0, "HY000");
        const auto bindRow = [&](std::span<const ExecRequest> rows) {
            return [&p, rows, this](std::size_t row, std::size_t k, InCell& c, MYSQL_BIND& b) {
                BindInput(detail::FindParam(rows[row], p.params.names[k]), rows[row].firstRow, c, b);
            };
        };
        std::size_t i = 0;
        bool failed = false;
        while (i < run.size() && !failed) {
            const std::span<const ExecRequest> rest = run.subspan(i);
            std::size_t done = 0;
            ExecResult total;
            try {
                RunBulk(p.stmt.get(), p.params, 0, rest.size(), bindRow(rest), total, done,
                        BulkMode{.defaults = true, .oneChunk = true, .bareErrors = false});
            } catch (const ConnectionLostError&) {
                throw;
            } catch (const DatabaseError&) {
                failed = true;  // nothing of it is applied
            }
            if (!failed && done == 0)
                Raise("MySQL: the values of row " + std::to_string(i + 1) +
                          " cannot go as a bulk execution, which their DEFAULT values need",
                      0, "HY000");
            SplitBulk(total, done, p.returning, out);
            i += done;
            if (i < run.size() && (p.returning || failed)) Reprepare(p);
        }
        for (; i < run.size(); ++i) {
            std::size_t done = 0;
            ExecResult one;
            RunBulk(p.stmt.get(), p.params, 0, 1, bindRow(run.subspan(i, 1)), one, done,
                    BulkMode{.defaults = true, .oneChunk = true, .bareErrors = true});
            if (done != 1)
                Raise("MySQL: the values of row " + std::to_string(i + 1) +
                          " cannot go as a bulk execution, which their DEFAULT values need",
                      0, "HY000");
            SplitBulk(one, 1, p.returning, out);
            if (i + 1 < run.size() && p.returning) Reprepare(p);
        }
    }

    // The statement prepared again from its text (the old one closed).
    void Reprepare(Prepared& p) {
        p.stmt.reset();
        p.stmt = NewStatement();
        if (mysql_stmt_prepare(p.stmt.get(), p.text.data(), p.text.size()) != 0) FailStmt(p.stmt.get());
    }

    // One run of a prepared statement of a batch, answered as Run answers it.
    ExecResult RunPrepared(Prepared& p, const ExecRequest& req) {
        MYSQL_STMT* s = p.stmt.get();
        std::vector<InCell> cells(p.params.marks.size());
        std::vector<MYSQL_BIND> binds(p.params.marks.size());
        for (std::size_t m = 0; m < p.params.marks.size(); ++m)
            BindInput(detail::FindParam(req, p.params.names[p.params.marks[m].index]), req.firstRow, cells[m],
                      binds[m]);
        if (!binds.empty() && mysql_stmt_bind_param(s, binds.data())) FailStmt(s);
        if (mysql_stmt_execute(s) != 0) FailStmt(s);
        ExecResult result;
        for (;;) {
            if (mysql_stmt_field_count(s) > 0) {
                const bool outParams = (ServerStatus() & SERVER_PS_OUT_PARAMS) != 0;
                std::size_t read = 0;
                result.sets.push_back(Fetch(s, detail::RowWindow{}, req.firstRow, &read));
                if (!outParams && p.writesRows) result.rowsAffected += static_cast<std::int64_t>(read);
            } else {
                const my_ulonglong affected = mysql_stmt_affected_rows(s);
                if (affected != static_cast<my_ulonglong>(-1))
                    result.rowsAffected += static_cast<std::int64_t>(affected);
                const my_ulonglong id = mysql_stmt_insert_id(s);
                if (id != 0) result.lastInsertId = static_cast<std::int64_t>(id);
            }
            if (!mysql_stmt_more_results(s)) break;
            const int rc = mysql_stmt_next_result(s);
            if (rc > 0) FailStmt(s);
            if (rc < 0) break;
        }
        return result;
    }

    static bool HasReturning(std::string_view stmt) {
        for (const SqlToken& t : TokenizeSql(stmt, Dialect()))
            if (t.kind == SqlTokenKind::Word && SameText(t.text, "returning")) return true;
        return false;
    }

    // `INSERT [INTO] ... VALUES ...` without IGNORE and ON DUPLICATE KEY UPDATE: one row written per
    // parameter row, or an error.
    static bool IsPlainInsert(std::string_view stmt) {
        bool first = true, values = false;
        std::string previous;
        for (const SqlToken& t : TokenizeSql(stmt, Dialect())) {
            if (t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment) continue;
            const std::string w = t.kind == SqlTokenKind::Word ? LowerCase(t.text) : std::string();
            if (first && w != "insert") return false;
            first = false;
            if (w == "ignore" || w == "select" || w == "set" || (previous == "on" && w == "duplicate")) return false;
            if (w == "values" || w == "value") values = true;
            previous = w;
        }
        return values;
    }

    // The server runs one statement over many parameter rows (MariaDB 10.2 and later).
    bool BulkSupported() {
        if (!bulk_) {
            const char* info = mysql_get_server_info(mysql_);
            unsigned long caps = 0;
            mariadb_get_infov(mysql_, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &caps);
            bulk_ = info && std::strstr(info, "MariaDB") && mysql_get_server_version(mysql_) >= 100200 &&
                    (caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
            // A bulk execution is one packet: stay well below the server's largest.
            if (*bulk_) {
                const auto packet = Strings("SELECT @@max_allowed_packet", {});
                std::size_t largest = 0;
                if (!packet.empty())
                    std::from_chars(packet[0].data(), packet[0].data() + packet[0].size(), largest);
                if (largest > 0) bulkBytes_ = std::min(bulkBytes_, largest / 4);
            }
        }
        return *bulk_;
    }

    // The statement's first word in lower case ("" when it starts otherwise).
    static std::string FirstWord(std::string_view stmt) {
        for (const SqlToken& t : TokenizeSql(stmt, Dialect())) {
            if (t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment) continue;
            return t.kind == SqlTokenKind::Word ? LowerCase(t.text) : std::string();
        }
        return {};
    }

    static bool IsInsertText(std::string_view stmt) {
        const std::string w = FirstWord(stmt);
        return w == "insert" || w == "replace";
    }

    static bool WritesRowsText(std::string_view stmt) {
        const std::string w = FirstWord(stmt);
        return w == "insert" || w == "replace" || w == "delete" || w == "update";
    }

    // One column of a bulk execution: a value per row, all of one type, NULLs in the indicators.
    struct BulkColumn {
        enum_field_types type = MYSQL_TYPE_NULL;
        std::vector<long long> i;
        std::vector<double> d;
        std::vector<signed char> b;
        std::vector<std::string> s;
        std::vector<char*> ptrs;
        std::vector<unsigned long> lengths;
        std::vector<char> indicators;
    };

    // Rows from .. end-1 as bulk executions of up to kBulkRows rows and about bulkBytes_ of values each.
    // Returns the first row not run: a chunk whose values are not of one type per parameter is left to
    // the row by row path from its first row on.
    std::size_t RunBulk(MYSQL_STMT* s, const SqlParamList& params, const ExecRequest& req, std::size_t from,
                        std::size_t end, ExecResult& result) {
        const std::size_t nameCount = params.names.size();
        std::vector<const Param*> found(nameCount);
        for (std::size_t k = 0; k < nameCount; ++k) found[k] = detail::FindParam(req, params.names[k]);
        std::size_t done = from;
        // The parameters' values stay as they are while the statement runs: the next bulk's are
        // bound meanwhile.
        BulkMode mode;
        mode.overlap = true;
        return RunBulk(
            s, params, from, end,
            [&](std::size_t row, std::size_t k, InCell& c, MYSQL_BIND& b) { BindInput(found[k], row, c, b); },
            result, done, mode);
    }

    // How RunBulk runs: `defaults`, NULLs are DEFAULT (and one row makes a bulk); `oneChunk`, it
    // stops after one bulk execution; `bareErrors`, a failure keeps the server's message as it is;
    // `overlap`, the values of the next bulk are bound on a thread of its own while the server runs
    // the current one (only for a `bind` that reads nothing the connection changes meanwhile).
    struct BulkMode {
        bool defaults = false;
        bool oneChunk = false;
        bool bareErrors = false;
        bool overlap = false;
    };

    // The values of one bulk execution: rows first .. end-1, column by column; `uniform` false when
    // a parameter's values are not all of one type (or temporal) and the rows must go one by one.
    struct BulkChunk {
        std::vector<BulkColumn> cols;
        std::size_t first = 0, end = 0;
        bool uniform = true;
    };

    // Binds the rows from `first` on (up to kBulkRows, about bulkBytes_ of values, before `end`).
    template <typename Bind>
    void FillBulk(BulkChunk& chunk, std::size_t nameCount, std::size_t first, std::size_t end, Bind& bind,
                  const BulkMode& mode) const {
        constexpr std::size_t kBulkRows = 10000;
        std::vector<BulkColumn>& cols = chunk.cols;
        cols.assign(nameCount, BulkColumn{});
        chunk.first = first;
        chunk.uniform = true;
        const std::size_t expected = std::min(kBulkRows, end - first);
        for (BulkColumn& col : cols) {
            col.i.reserve(expected);
            col.d.reserve(expected);
            col.b.reserve(expected);
            col.s.reserve(expected);
            col.lengths.reserve(expected);
            col.indicators.reserve(expected);
        }
        std::size_t bytes = 0;
        bool& uniform = chunk.uniform;
        std::size_t row = first;
        for (; row < end && row - first < kBulkRows && bytes < bulkBytes_ && uniform; ++row) {
            for (std::size_t k = 0; k < nameCount && uniform; ++k) {
                InCell c;
                MYSQL_BIND b;
                bind(row, k, c, b);
                BulkColumn& col = cols[k];
                const std::size_t at = row - first;
                // The client library steps through a column of dates by their text length, not
                // by sizeof(MYSQL_TIME): temporal values go row by row.
                if (b.buffer_type == MYSQL_TYPE_DATE || b.buffer_type == MYSQL_TYPE_TIME ||
                    b.buffer_type == MYSQL_TYPE_DATETIME)
                    uniform = false;
                if (b.buffer_type != MYSQL_TYPE_NULL) {
                    if (col.type == MYSQL_TYPE_NULL)
                        col.type = b.buffer_type;
                    else if (col.type != b.buffer_type)
                        uniform = false;
                }
                col.indicators.push_back(b.buffer_type != MYSQL_TYPE_NULL ? STMT_INDICATOR_NONE
                                         : mode.defaults                  ? STMT_INDICATOR_DEFAULT
                                                                          : STMT_INDICATOR_NULL);
                col.i.resize(at + 1);
                col.d.resize(at + 1);
                col.b.resize(at + 1);
                col.s.resize(at + 1);
                col.lengths.resize(at + 1);
                col.i[at] = c.i;
                col.d[at] = c.d;
                col.b[at] = c.b;
                col.lengths[at] = c.length;
                bytes += 16 + c.s.size();
                col.s[at] = std::move(c.s);
            }
        }
        chunk.end = row;
    }

    // The same over rows that `bind(row, name index, cell, bind)` fills; `done` follows the rows run.
    template <typename Bind>
    std::size_t RunBulk(MYSQL_STMT* s, const SqlParamList& params, std::size_t from, std::size_t end,
                        Bind&& bind, ExecResult& result, std::size_t& done, BulkMode mode = {}) {
        const std::size_t nameCount = params.names.size();
        BulkChunk chunk, next;
        std::future<void> ahead;  // binds `next` (declared after it: waited for before it goes)
        std::size_t row = from;
        while (row < end) {
            if (ahead.valid()) {
                ahead.get();
                std::swap(chunk, next);
            } else {
                FillBulk(chunk, nameCount, row, end, bind, mode);
            }
            std::vector<BulkColumn>& cols = chunk.cols;
            const std::size_t first = chunk.first;
            row = chunk.end;
            if (!chunk.uniform) return first;
            const std::size_t n = row - first;
            if (n < (mode.defaults ? 1u : 2u)) return first;
            if (mode.overlap && !mode.oneChunk && row < end)
                ahead = std::async(std::launch::async,
                                   [&, at = row] { FillBulk(next, nameCount, at, end, bind, mode); });
            std::vector<MYSQL_BIND> binds(params.marks.size());
            for (BulkColumn& col : cols) {
                if (col.type == MYSQL_TYPE_NULL) col.type = MYSQL_TYPE_STRING;  // every row NULL
                col.ptrs.resize(n);
                for (std::size_t r = 0; r < n; ++r) col.ptrs[r] = col.s[r].data();
            }
            for (std::size_t m = 0; m < params.marks.size(); ++m) {
                BulkColumn& col = cols[params.marks[m].index];
                MYSQL_BIND& b = binds[m];
                std::memset(&b, 0, sizeof b);
                b.buffer_type = col.type;
                b.u.indicator = col.indicators.data();
                switch (col.type) {
                    case MYSQL_TYPE_TINY:
                        b.buffer = col.b.data();
                        break;
                    case MYSQL_TYPE_LONGLONG:
                        b.buffer = col.i.data();
                        break;
                    case MYSQL_TYPE_DOUBLE:
                        b.buffer = col.d.data();
                        break;
                    default:  // strings and blobs: a pointer and a length per row
                        b.buffer = col.ptrs.data();
                        b.length = col.lengths.data();
                        break;
                }
            }
            unsigned int size = static_cast<unsigned int>(n);
            const auto fail = [&] {
                const unsigned code = mysql_stmt_errno(s);
                const std::string message = mysql_stmt_error(s);
                const std::string state = mysql_stmt_sqlstate(s);
                unsigned int none = 0;
                mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &none);
                if (LostLinkCode(code) || mode.bareErrors) Raise(message, code, state);
                Raise("rows " + std::to_string(first + 1) + "-" + std::to_string(first + n) + ": " + message,
                      code, state);
            };
            if (mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &size) != 0) fail();
            if (mysql_stmt_bind_param(s, binds.data()) != 0) fail();
            if (mysql_stmt_execute(s) != 0) fail();
            if (mysql_stmt_field_count(s) > 0) {
                // INSERT ... RETURNING: one result set with a row per parameter row, in their order.
                std::size_t read = 0;
                result.sets.push_back(Fetch(s, detail::RowWindow{}, first, &read));
                result.rowsAffected += static_cast<std::int64_t>(read);
            } else {
                const my_ulonglong affected = mysql_stmt_affected_rows(s);
                if (affected != static_cast<my_ulonglong>(-1))
                    result.rowsAffected += static_cast<std::int64_t>(affected);
                const my_ulonglong id = mysql_stmt_insert_id(s);
                if (id != 0) result.lastInsertId = static_cast<std::int64_t>(id);
            }
            unsigned int none = 0;
            mysql_stmt_attr_set(s, STMT_ATTR_ARRAY_SIZE, &none);
            done = row;
            if (mode.oneChunk) break;
        }
        return row;
    }

    void BindInput(const Param* p, std::size_t row, InCell& c, MYSQL_BIND& b) {
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_NULL;
        if (!p) return;
        const Variant v = detail::ConvertedForParam(*p, detail::ParamValueAt(*p, row, kId), kId);
        if (v.IsNull()) return;
        switch (v.kind()) {
            case Variant::Kind::Null:
                return;
            case Variant::Kind::Bool:
                c.b = v.AsBool() ? 1 : 0;
                b.buffer_type = MYSQL_TYPE_TINY;
                b.buffer = &c.b;
                return;
            case Variant::Kind::Int:
                c.i = v.AsInt64();
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &c.i;
                return;
            case Variant::Kind::Double:
                c.d = v.AsDouble();
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &c.d;
                return;
            case Variant::Kind::DateTime:
                try {
                    c.t = ToMysqlTime(v.AsDateTime(), p->dataType);
                } catch (const std::exception& e) {
                    throw DatabaseError("parameter '" + p->name + "': " + e.what(), std::string(kId));
                }
                b.buffer_type = c.t.time_type == MYSQL_TIMESTAMP_DATE   ? MYSQL_TYPE_DATE
                                : c.t.time_type == MYSQL_TIMESTAMP_TIME ? MYSQL_TYPE_TIME
                                                                        : MYSQL_TYPE_DATETIME;
                b.buffer = &c.t;
                return;
            case Variant::Kind::Bytes:
                c.s = v.RawString();
                b.buffer_type = MYSQL_TYPE_BLOB;
                break;
            case Variant::Kind::Currency:
            case Variant::Kind::Text:
                c.s = v.AsString();
                b.buffer_type = MYSQL_TYPE_STRING;
                break;
        }
        c.length = static_cast<unsigned long>(c.s.size());
        b.buffer = c.s.data();
        b.buffer_length = c.length;
        b.length = &c.length;
    }

    // The statement's rows as a data set (the window's rows of them); ARowsRead, when given, gets
    // how many rows the statement answered in all.
    DataSet Fetch(MYSQL_STMT* s, detail::RowWindow window, std::size_t paramRow, std::size_t* ARowsRead = nullptr) {
        ResPtr meta(mysql_stmt_result_metadata(s));
        if (!meta) FailStmt(s);
        const unsigned nf = mysql_num_fields(meta.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
        std::vector<Column> cols;
        std::vector<FieldDef> defs;
        for (unsigned i = 0; i < nf; ++i) {
            cols.push_back(Describe(fields[i], mbMax_));
            defs.push_back(cols.back().def);
        }
        detail::UniqueFieldNames(defs);  // the server allows several columns of one name
        std::vector<OutCell> cells(nf);
        std::vector<MYSQL_BIND> binds(nf);
        for (unsigned i = 0; i < nf; ++i) {
            MYSQL_BIND& b = binds[i];
            OutCell& c = cells[i];
            std::memset(&b, 0, sizeof b);
            b.buffer_type = cols[i].bindType;
            b.is_null = &c.isNull;
            b.error = &c.error;
            b.length = &c.length;
            switch (cols[i].bindType) {
                case MYSQL_TYPE_LONGLONG:
                    b.buffer = &c.i;
                    b.is_unsigned = cols[i].target == Target::Unsigned;
                    break;
                case MYSQL_TYPE_FLOAT:
                    b.buffer = &c.f;
                    break;
                case MYSQL_TYPE_DOUBLE:
                    b.buffer = &c.d;
                    break;
                case MYSQL_TYPE_DATE:
                case MYSQL_TYPE_TIME:
                case MYSQL_TYPE_DATETIME:
                case MYSQL_TYPE_TIMESTAMP:
                    b.buffer = &c.t;
                    break;
                default:
                    c.buf.resize(kInitialBuffer);
                    b.buffer = c.buf.data();
                    b.buffer_length = kInitialBuffer;
                    break;
            }
        }
        if (nf > 0 && mysql_stmt_bind_result(s, binds.data())) FailStmt(s);
        DataSet ds;
        ds.SetFields(std::move(defs));
        std::size_t rowNo = 0;
        for (;;) {
            const int rc = mysql_stmt_fetch(s);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) FailStmt(s);
            ++rowNo;
            if (window.Full()) continue;  // read on to the end so the statement is free again
            if (window.Skip()) continue;
            std::span<Variant> row = ds.AppendFetchedRow();
            bool grown = false;
            for (unsigned i = 0; i < nf; ++i) {
                OutCell& c = cells[i];
                if (c.isNull) continue;
                const Column& col = cols[i];
                std::string_view bytes;
                if (UsesBuffer(col.bindType)) {
                    if (c.length > binds[i].buffer_length) {
                        // Longer than the room: read the whole value into a buffer of its size.
                        std::vector<char> whole(c.length);
                        MYSQL_BIND again;
                        std::memset(&again, 0, sizeof again);
                        again.buffer_type = col.bindType;
                        again.buffer = whole.data();
                        again.buffer_length = c.length;
                        unsigned long len = 0;
                        again.length = &len;
                        if (mysql_stmt_fetch_column(s, &again, i, 0) != 0) FailStmt(s);
                        c.buf.swap(whole);
                        grown = true;
                    }
                    bytes = std::string_view(c.buf.data(), std::min<std::size_t>(c.length, c.buf.size()));
                }
                try {
                    row[i] = Cell(col, c, bytes);
                } catch (const ConversionError& e) {
                    throw DatabaseError(
                        "MySQL: the value of field '" + ds.Field(i).name + "' (row " + std::to_string(rowNo) +
                            (paramRow ? ", parameter row " + std::to_string(paramRow + 1) : std::string()) +
                            ") cannot be read as " + std::string(FieldTypeName(col.def.type)) + ": " +
                            e.what(),
                        std::string(kId));
                }
            }
            if (grown) {
                // Keep the larger room for the next rows (rebound only once the row is read whole).
                for (unsigned i = 0; i < nf; ++i)
                    if (UsesBuffer(cols[i].bindType)) {
                        binds[i].buffer = cells[i].buf.data();
                        binds[i].buffer_length = static_cast<unsigned long>(cells[i].buf.size());
                    }
                if (mysql_stmt_bind_result(s, binds.data())) FailStmt(s);
            }
        }
        mysql_stmt_free_result(s);
        if (ARowsRead) *ARowsRead = rowNo;
        return ds;
    }

    static bool UsesBuffer(enum_field_types t) {
        switch (t) {
            case MYSQL_TYPE_LONGLONG:
            case MYSQL_TYPE_FLOAT:
            case MYSQL_TYPE_DOUBLE:
            case MYSQL_TYPE_DATE:
            case MYSQL_TYPE_TIME:
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_TIMESTAMP:
                return false;
            default:
                return true;
        }
    }

    static Variant Cell(const Column& col, const OutCell& c, std::string_view bytes) {
        switch (col.target) {
            case Target::Int:
                return col.def.type == FieldType::ftBoolean ? Variant(c.i != 0) : Variant(c.i);
            case Target::Bool:
                return Variant(c.i != 0);
            case Target::Unsigned: {
                const auto u = static_cast<unsigned long long>(c.i);
                if (u > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
                    throw ConversionError(std::to_string(u) + " is beyond the signed 64-bit range");
                return Variant(static_cast<long long>(u));
            }
            case Target::Float:
                return Variant(static_cast<double>(c.f));
            case Target::Double:
                return Variant(c.d);
            case Target::Date:
            case Target::DateTime:
                if (ZeroDate(c.t)) return Variant();  // '0000-00-00' has no day count
                return Variant::DateTime(FromMysqlTime(c.t, true, col.target == Target::DateTime));
            case Target::Time:
                return Variant::DateTime(FromMysqlTime(c.t, false, true));
            case Target::Bits: {
                const std::int64_t n = BitsValue(bytes.data(), bytes.size());
                return col.def.type == FieldType::ftBoolean ? Variant(n != 0) : Variant(n);
            }
            case Target::Bytes:
                return Variant::Bytes(std::string(bytes));
            case Target::Text:
                break;
        }
        return Variant(std::string(bytes)).ConvertedFor(col.def.type);
    }

    // The text protocol, for the few statements that cannot be prepared.
    void RunText(const std::string& text, detail::RowWindow window, ExecResult& result) {
        if (mysql_real_query(mysql_, text.data(), text.size()) != 0) FailLink();
        for (;;) {
            ResPtr res(mysql_store_result(mysql_));
            if (res) {
                const unsigned nf = mysql_num_fields(res.get());
                const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
                std::vector<Column> cols;
                std::vector<FieldDef> defs;
                for (unsigned i = 0; i < nf; ++i) {
                    cols.push_back(Describe(fields[i], mbMax_));
                    defs.push_back(cols.back().def);
                }
                detail::UniqueFieldNames(defs);  // the server allows several columns of one name
                DataSet ds;
                ds.SetFields(std::move(defs));
                std::size_t rowNo = 0;
                while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
                    ++rowNo;
                    if (window.Full()) break;
                    if (window.Skip()) continue;
                    const unsigned long* lengths = mysql_fetch_lengths(res.get());
                    std::span<Variant> row = ds.AppendFetchedRow();
                    for (unsigned i = 0; i < nf; ++i) {
                        if (!r[i]) continue;
                        try {
                            row[i] = CellFromText(r[i], lengths[i], cols[i]);
                        } catch (const ConversionError& e) {
                            throw DatabaseError("MySQL: the value of field '" + ds.Field(i).name + "' (row " +
                                                    std::to_string(rowNo) + ") cannot be read as " +
                                                    std::string(FieldTypeName(cols[i].def.type)) + ": " +
                                                    e.what(),
                                                std::string(kId));
                        }
                    }
                }
                result.sets.push_back(std::move(ds));
            } else if (mysql_field_count(mysql_) != 0) {
                FailLink();
            } else {
                const my_ulonglong affected = mysql_affected_rows(mysql_);
                if (affected != static_cast<my_ulonglong>(-1))
                    result.rowsAffected += static_cast<std::int64_t>(affected);
                if (const my_ulonglong id = mysql_insert_id(mysql_); id != 0)
                    result.lastInsertId = static_cast<std::int64_t>(id);
            }
            const int rc = mysql_next_result(mysql_);
            if (rc > 0) FailLink();
            if (rc < 0) break;
        }
    }

    MYSQL* mysql_ = nullptr;
    unsigned mbMax_ = 1;
    bool broken_ = false;
    std::optional<bool> bulk_;          // the server takes bulk executions; asked on first use
    std::size_t bulkBytes_ = 4u << 20;  // values per bulk execution: 4 MB, less on a small max_allowed_packet
};

class MySqlDriver final : public Driver {
  public:
    std::string_view Id() const noexcept override { return kId; }
    std::unique_ptr<DriverConnection> Open(const ConnectionParams& params) const override {
        return std::make_unique<MySqlConnection>(params);
    }
};

}  // namespace

std::shared_ptr<const Driver> MakeMySqlDriver() {
    return std::make_shared<MySqlDriver>();
}

}  // namespace tessel::db
