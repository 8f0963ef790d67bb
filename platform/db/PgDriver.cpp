#include "platform/db/PgDriver.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "platform/db/SqlParams.h"
#include "platform/db/SqlTokenizer.h"
#include "platform/db/TraceHooks.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

constexpr std::string_view kId = "PG";

// Type OIDs of the built-in types read here.
enum : Oid {
    kBool = 16,
    kBytea = 17,
    kChar = 18,
    kName = 19,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kText = 25,
    kOid = 26,
    kJson = 114,
    kXml = 142,
    kFloat4 = 700,
    kFloat8 = 701,
    kMoney = 790,
    kBpchar = 1042,
    kVarchar = 1043,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestamptz = 1184,
    kInterval = 1186,
    kTimetz = 1266,
    kNumeric = 1700,
    kUuid = 2950,
    kJsonb = 3802,
};

struct ResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string Trimmed(const char* msg) {
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

enum class Target : std::uint8_t { Int, Double, Bool, Text, Bytes, Date, Time, DateTime, Other };

struct Column {
    FieldDef def;
    Target target = Target::Other;
};

int Digits(const char*& p, const char* end, int count) {
    int v = 0;
    for (int k = 0; k < count; ++k) {
        if (p >= end || !std::isdigit(static_cast<unsigned char>(*p)))
            throw ConversionError("bad date/time digits");
        v = v * 10 + (*p++ - '0');
    }
    return v;
}

// "2020-01-02", "13:45:10.123456", "2020-01-02 13:45:10+02" (the offset is dropped: the value is the
// wall-clock time in the session's time zone).
double ParseDateTime(const char* p, std::size_t n, bool date, bool time) {
    const char* end = p + n;
    DateTimeParts parts;
    if (date) {
        parts.year = Digits(p, end, 4);
        while (p < end && std::isdigit(static_cast<unsigned char>(*p)))
            parts.year = parts.year * 10 + (*p++ - '0');
        if (p >= end || *p++ != '-') throw ConversionError("bad date");
        parts.month = Digits(p, end, 2);
        if (p >= end || *p++ != '-') throw ConversionError("bad date");
        parts.day = Digits(p, end, 2);
        if (time) {
            if (p >= end || (*p != ' ' && *p != 'T')) throw ConversionError("bad timestamp");
            ++p;
        }
    }
    if (time) {
        parts.hour = Digits(p, end, 2);
        if (p >= end || *p++ != ':') throw ConversionError("bad time");
        parts.minute = Digits(p, end, 2);
        if (p < end && *p == ':') {
            ++p;
            parts.second = Digits(p, end, 2);
        }
        if (p < end && *p == '.') {
            ++p;
            int micro = 0, k = 0;
            for (; p < end && std::isdigit(static_cast<unsigned char>(*p)); ++p, ++k)
                if (k < 6) micro = micro * 10 + (*p - '0');
            for (; k < 6; ++k) micro *= 10;
            parts.millisecond = (micro + 500) / 1000;
            if (parts.millisecond == 1000) {
                // Rounded up into the next second: add it as a day fraction after encoding.
                parts.millisecond = 999;
                return EncodeDateTime(parts) + 0.001 / 86400.0;
            }
        }
        if (parts.hour == 24) {  // "24:00:00" is allowed for time columns
            parts.hour = 0;
            return EncodeDateTime(parts) + 1.0;
        }
    }
    if (p < end && *p == ' ' && end - p >= 3 && std::string_view(end - 2, 2) == "BC")
        throw ConversionError("dates before the common era are not supported");
    return EncodeDateTime(parts);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string DecodeBytea(const char* p, std::size_t n) {
    std::string out;
    if (n >= 2 && p[0] == '\\' && p[1] == 'x') {
        out.resize((n - 2) / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const int hi = HexValue(p[2 + 2 * i]), lo = HexValue(p[3 + 2 * i]);
            if (hi < 0 || lo < 0) throw ConversionError("bad bytea hex text");
            out[i] = static_cast<char>(hi * 16 + lo);
        }
        return out;
    }
    // The old escape form.
    std::size_t len = 0;
    unsigned char* raw =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(p, n).c_str()), &len);
    if (!raw) throw ConversionError("bad bytea text");
    out.assign(reinterpret_cast<const char*>(raw), len);
    PQfreemem(raw);
    return out;
}

struct ColumnInfo {
    bool notNull = false;
    bool autoIncrement = false;
    bool key = false;
    bool generated = false;
    bool hasDefault = false;
    std::string table;
    std::string name;
};

// A plain `INSERT ... VALUES (<one row>)` split where the row's parentheses begin, so that the row can
// be repeated for a multi-row insert. Only statements whose `:name` marks all sit inside that row and
// that end with it (no RETURNING, ON CONFLICT, or anything else after the row) qualify.
struct InsertShape {
    std::string_view target;    // "INSERT INTO t (a, b) "
    std::string_view head;      // "INSERT INTO t (a, b) VALUES "
    std::vector<SqlToken> row;  // the tokens of "(...)", parentheses included
};

// The command tag of a statement that writes rows ("INSERT 0 1", "UPDATE 3", "DELETE 2", "MERGE 1").
bool WritesRows(const char* tag) {
    const std::string_view t = tag ? tag : "";
    for (std::string_view verb : {"INSERT ", "UPDATE ", "DELETE ", "MERGE "})
        if (t.starts_with(verb)) return true;
    return false;
}

bool IsWord(const SqlToken& t, std::string_view word) {
    if (t.kind != SqlTokenKind::Word || t.text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(t.text[i])) != word[i]) return false;
    return true;
}

std::optional<InsertShape> SingleRowInsert(std::string_view stmt) {
    const std::vector<SqlToken> tokens = TokenizeSql(stmt);
    auto significant = [](const SqlToken& t) {
        return t.kind != SqlTokenKind::Space && t.kind != SqlTokenKind::Comment;
    };
    std::size_t i = 0;
    while (i < tokens.size() && !significant(tokens[i])) ++i;
    if (i == tokens.size() || !IsWord(tokens[i], "INSERT")) return std::nullopt;
    int depth = 0;
    std::size_t values = tokens.size();
    for (; i < tokens.size(); ++i) {
        const SqlToken& t = tokens[i];
        if (t.kind == SqlTokenKind::Parameter) return std::nullopt;  // a mark before the row
        if (t.kind == SqlTokenKind::Word && t.text.front() == '$') return std::nullopt;  // native $n
        if (t.kind == SqlTokenKind::Symbol && t.text == "(") ++depth;
        if (t.kind == SqlTokenKind::Symbol && t.text == ")") --depth;
        if (depth == 0 && IsWord(t, "VALUES")) {
            values = i;
            break;
        }
    }
    if (values == tokens.size()) return std::nullopt;
    i = values + 1;
    while (i < tokens.size() && !significant(tokens[i])) ++i;
    if (i == tokens.size() || tokens[i].kind != SqlTokenKind::Symbol || tokens[i].text != "(")
        return std::nullopt;
    InsertShape shape;
    shape.target = stmt.substr(0, tokens[values].offset);
    shape.head = stmt.substr(0, tokens[i].offset);
    depth = 0;
    for (; i < tokens.size(); ++i) {
        const SqlToken& t = tokens[i];
        if (t.kind == SqlTokenKind::Word && t.text.front() == '$') return std::nullopt;
        if (t.kind == SqlTokenKind::Symbol && t.text == "(") ++depth;
        if (t.kind == SqlTokenKind::Symbol && t.text == ")") --depth;
        shape.row.push_back(t);
        if (depth == 0) break;
    }
    if (depth != 0 || i == tokens.size()) return std::nullopt;
    for (++i; i < tokens.size(); ++i) {
        const SqlToken& t = tokens[i];
        if (significant(t) && !(t.kind == SqlTokenKind::Symbol && t.text == ";")) return std::nullopt;
    }
    return shape;
}

// The head followed by `rows` copies of the row, the marks of copy r numbered from r * perRow + 1.
std::string MultiRowInsert(const InsertShape& shape, const SqlParamList& params, std::size_t rows) {
    const std::size_t perRow = params.names.size();
    std::vector<std::size_t> indexOf;  // per row token: the mark's name index, or npos
    indexOf.reserve(shape.row.size());
    std::size_t m = 0;
    for (const SqlToken& t : shape.row) {
        const std::size_t offset = t.offset;
        while (m < params.marks.size() && params.marks[m].offset < offset) ++m;
        const bool mark =
            t.kind == SqlTokenKind::Parameter && m < params.marks.size() && params.marks[m].offset == offset;
        indexOf.push_back(mark ? params.marks[m].index : std::string::npos);
    }
    std::string out(shape.head);
    out.reserve(out.size() + rows * (shape.row.size() * 4 + 2));
    for (std::size_t r = 0; r < rows; ++r) {
        if (r > 0) out += ',';
        for (std::size_t k = 0; k < shape.row.size(); ++k) {
            if (indexOf[k] == std::string::npos) {
                out += shape.row[k].text;
            } else {
                out += '$';
                out += std::to_string(r * perRow + indexOf[k] + 1);
            }
        }
    }
    return out;
}

// The array type of a built-in element type, for the parameters of an unnested insert; InvalidOid
// for any other type (such an insert goes as multi-row VALUES).
Oid ArrayTypeOf(Oid element) {
    switch (element) {
        case kBool:
            return 1000;
        case kBytea:
            return 1001;
        case kChar:
            return 1002;
        case kName:
            return 1003;
        case kInt2:
            return 1005;
        case kInt4:
            return 1007;
        case kText:
            return 1009;
        case kBpchar:
            return 1014;
        case kVarchar:
            return 1015;
        case kInt8:
            return 1016;
        case kFloat4:
            return 1021;
        case kFloat8:
            return 1022;
        case kOid:
            return 1028;
        case kJson:
            return 199;
        case kXml:
            return 143;
        case kMoney:
            return 791;
        case kDate:
            return 1182;
        case kTime:
            return 1183;
        case kTimestamp:
            return 1115;
        case kTimestamptz:
            return 1185;
        case kInterval:
            return 1187;
        case kTimetz:
            return 1270;
        case kNumeric:
            return 1231;
        case kUuid:
            return 2951;
        case kJsonb:
            return 3807;
        default:
            return InvalidOid;
    }
}

// Whether each item of the row is a mark or a constant (a string or number, negative or not, NULL,
// TRUE, FALSE): then the row reads the same as the select list of `INSERT ... SELECT` over
// unnest()'s columns. Anything else (DEFAULT, a function, which could return a set, an operator, a
// cast) keeps the row in VALUES.
bool MarksAndConstantsOnly(const InsertShape& shape) {
    bool marks = false;
    for (std::size_t k = 1; k + 1 < shape.row.size(); ++k) {
        const SqlToken& t = shape.row[k];
        switch (t.kind) {
            case SqlTokenKind::Space:
            case SqlTokenKind::Comment:
            case SqlTokenKind::String:
            case SqlTokenKind::Number:
                break;
            case SqlTokenKind::Parameter:
                marks = true;
                break;
            case SqlTokenKind::Word:
                if (!IsWord(t, "NULL") && !IsWord(t, "TRUE") && !IsWord(t, "FALSE")) return false;
                break;
            case SqlTokenKind::Symbol:
                if (t.text != "," && t.text != "-") return false;
                break;
            default:
                return false;
        }
    }
    return marks;
}

// `INSERT INTO t (a, b, c) SELECT unnest($1), 'x', unnest($2)`: the row with mark k read from the
// k-th array's elements. The set-returning calls of a select list run in step, one row per element,
// and give their rows as they go (unnest() in FROM would first copy them all into a tuple store:
// a fifth of the server's time).
std::string UnnestInsert(const InsertShape& shape, const SqlParamList& params) {
    std::string out(shape.target);
    out += "SELECT ";
    std::size_t m = 0;
    for (std::size_t k = 1; k + 1 < shape.row.size(); ++k) {
        const SqlToken& t = shape.row[k];
        while (m < params.marks.size() && params.marks[m].offset < t.offset) ++m;
        if (t.kind == SqlTokenKind::Parameter && m < params.marks.size() &&
            params.marks[m].offset == t.offset) {
            out += "unnest($";
            out += std::to_string(params.marks[m].index + 1);
            out += ')';
        } else {
            out += t.text;
        }
    }
    return out;
}

// Appends one element to the text of an array value: quoted, `"` and `\` escaped; bytes for a
// bytea element in its hex form.
void AppendArrayElement(std::string& out, std::string_view value, bool bytesAsHex) {
    out += '"';
    if (bytesAsHex) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\\\x";
        for (const char ch : value) {
            const auto b = static_cast<unsigned char>(ch);
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    } else {
        for (std::size_t at = 0; at < value.size();) {
            const std::size_t special = std::min(value.find_first_of("\"\\", at), value.size());
            out.append(value, at, special - at);
            if (special == value.size()) break;
            out += '\\';
            out += value[special];
            at = special + 1;
        }
    }
    out += '"';
}

// Whether `v` (null: any value) goes to an array of `element` in the binary form, exactly as the
// element's input function would read its text: integers of a fitting size, doubles, Booleans, texts
// and bytes as they are. Any other value makes the batch's array of that parameter a text.
bool BinaryElement(Oid element, const Variant& v) {
    const Variant::Kind kind = v.kind();
    if (kind == Variant::Kind::Null) {
        switch (element) {
            case kInt8:
            case kInt4:
            case kInt2:
            case kFloat8:
            case kBool:
            case kText:
            case kVarchar:
            case kBytea:
                return true;
            default:
                return false;
        }
    }
    switch (element) {
        case kInt8:
            return kind == Variant::Kind::Int;
        case kInt4:
            return kind == Variant::Kind::Int && v.AsInt64() >= INT32_MIN && v.AsInt64() <= INT32_MAX;
        case kInt2:
            return kind == Variant::Kind::Int && v.AsInt64() >= INT16_MIN && v.AsInt64() <= INT16_MAX;
        case kFloat8:
            return kind == Variant::Kind::Double;
        case kBool:
            return kind == Variant::Kind::Bool;
        case kText:
        case kVarchar:
            return kind == Variant::Kind::Text;
        case kBytea:
            return kind == Variant::Kind::Bytes;
        default:
            return false;
    }
}

void AppendNetwork32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

void AppendNetwork64(std::string& out, std::uint64_t v) {
    AppendNetwork32(out, static_cast<std::uint32_t>(v >> 32));
    AppendNetwork32(out, static_cast<std::uint32_t>(v));
}

// A one-dimensional array of `element` in the binary form (array_recv's): the dimension, a flag for
// NULLs, the element type, the length and lower bound 1, then each element's length (-1: NULL) and
// its bytes. Every value passed BinaryElement.
void AppendBinaryArray(std::string& out, Oid element, const std::vector<Variant>& values) {
    const bool nulls = std::any_of(values.begin(), values.end(), [](const Variant& v) { return v.IsNull(); });
    AppendNetwork32(out, 1);
    AppendNetwork32(out, nulls ? 1 : 0);
    AppendNetwork32(out, element);
    AppendNetwork32(out, static_cast<std::uint32_t>(values.size()));
    AppendNetwork32(out, 1);
    for (const Variant& v : values) {
        if (v.IsNull()) {
            AppendNetwork32(out, 0xffffffffu);
            continue;
        }
        switch (element) {
            case kInt8:
                AppendNetwork32(out, 8);
                AppendNetwork64(out, static_cast<std::uint64_t>(v.AsInt64()));
                break;
            case kInt4:
                AppendNetwork32(out, 4);
                AppendNetwork32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(v.AsInt64())));
                break;
            case kInt2: {
                AppendNetwork32(out, 2);
                const auto x = static_cast<std::uint16_t>(static_cast<std::int16_t>(v.AsInt64()));
                const char bytes[2] = {static_cast<char>(x >> 8), static_cast<char>(x)};
                out.append(bytes, 2);
                break;
            }
            case kFloat8: {
                const double d = v.AsDouble();
                std::uint64_t bits = 0;
                std::memcpy(&bits, &d, sizeof bits);
                AppendNetwork32(out, 8);
                AppendNetwork64(out, bits);
                break;
            }
            case kBool:
                AppendNetwork32(out, 1);
                out += v.AsBool() ? '\1' : '\0';
                break;
            default:  // text, varchar, bytea: the bytes as they are
                AppendNetwork32(out, static_cast<std::uint32_t>(v.RawString().size()));
                out += v.RawString();
                break;
        }
    }
}

// Rows per multi-row insert: the protocol counts the parameters of one statement in 16 bits.
std::size_t InsertBatchRows(std::size_t perRow) {
    constexpr std::size_t kMaxRows = 1000;
    constexpr std::size_t kMaxParams = 65535;
    return perRow == 0 ? kMaxRows : std::min(kMaxRows, kMaxParams / perRow);
}

class PgConnection final : public DriverConnection {
  public:
    // What Pipeline read back: a result per entry that ran (the last one it gave), and the first
    // failure with the entry it belongs to.
    struct PipeOutcome {
        std::vector<ResultPtr> results;
        std::size_t failedAt = 0;
        std::exception_ptr error;
        bool whileSending = false;  // the error is the client's own, met queueing its entry
    };

    explicit PgConnection(const ConnectionParams& p) {
        std::vector<std::pair<const char*, std::string>> kv;
        kv.emplace_back("host", p.Get("Server", "localhost"));
        if (auto port = p.Find("Port"); port && !port->empty()) kv.emplace_back("port", *port);
        if (auto db = p.Find("Database"); db && !db->empty()) kv.emplace_back("dbname", *db);
        if (auto user = p.Find("User_Name"); user && !user->empty()) kv.emplace_back("user", *user);
        if (auto pw = p.Find("Password"); pw && !pw->empty()) kv.emplace_back("password", *pw);
        kv.emplace_back("client_encoding", p.Get("CharacterSet", "UTF8"));
        kv.emplace_back("connect_timeout",
                        std::to_string(std::max<std::int64_t>(p.GetInt("LoginTimeout", 15), 1)));
        kv.emplace_back("application_name", p.Get("ApplicationName", "tessel"));
        // A definition without rights: every transaction of the session is read-only from the
        // first statement on (the rights check refuses what would switch it back).
        if (DefinitionRights::Of(p).ReadOnly()) kv.emplace_back("options", "-c default_transaction_read_only=on");
        std::vector<const char*> keys, values;
        for (const auto& [k, v] : kv) {
            keys.push_back(k);
            values.push_back(v.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // expand_dbname = 0: a Database value is a database name, never a connection string.
        conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            const std::string msg = conn_ ? Trimmed(PQerrorMessage(conn_)) : "out of memory";
            if (conn_) PQfinish(conn_);
            conn_ = nullptr;
            std::string reason = detail::ConnectReason(msg);
            throw ConnectFailedError("PG: cannot connect: " + reason,
                                     "PG: cannot connect to database '" + p.Get("Database") + "' on " +
                                         p.Get("Server", "localhost") + ":" + p.Get("Port", "5432") +
                                         " as '" + p.Get("User_Name") + "': " + msg,
                                     reason, std::string(kId));
        }
        // Notices (RAISE NOTICE, "table does not exist, skipping", ...) go to the trace of the
        // connection that is using the link, never to stderr.
        PQsetNoticeProcessor(
            conn_,
            [](void*, const char* message) {
                std::string_view text = message ? message : "";
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
                ReportVendorMessage(kId, text);  // never throws: nothing may unwind through libpq
            },
            nullptr);
        cancel_ = PQgetCancel(conn_);
    }

    ~PgConnection() override {
        if (cancel_) PQfreeCancel(cancel_);
        if (conn_) PQfinish(conn_);
    }

    std::string_view DriverId() const noexcept override { return kId; }

    ExecResult Execute(const ExecRequest& req) override {
        // Past its time limit the running statement is cancelled by the server (57014).
        const detail::Watchdog watchdog(req.timeoutMs, [this] { Cancel(); });
        // An array execution outside a transaction runs in one of its own: a failing row (or batch of
        // rows) then leaves none of the rows before it behind.
        const bool implicitTx = req.rowCount > 1 && !InTransaction();
        if (!implicitTx) return ExecuteStatements(req);
        Simple("BEGIN");
        try {
            ExecResult result = ExecuteStatements(req);
            Simple("COMMIT");
            return result;
        } catch (...) {
            if (PQstatus(conn_) == CONNECTION_OK && InTransaction()) {
                ResultPtr r(PQexec(conn_, "ROLLBACK"));
            }
            throw;
        }
    }

    ExecResult ExecuteStatements(const ExecRequest& req) {
        const auto statements = SplitSqlStatements(req.sql);
        ExecResult result;
        if (!columnCache_.empty() && ((req.access ? *req.access : ClassifySql(req.sql)) & saDDL)) columnCache_.clear();
        for (const std::string_view stmt : statements) {
            const SqlParamList params = SqlParamsOfStatement(req.sql, req.marks, stmt);
            std::string text = RewriteSqlParams(stmt, params, PlaceholderStyle::Dollar);
            bool windowed = false;
            if (statements.size() == 1 && (req.skip > 0 || req.max >= 0)) {
                if (auto w = detail::WithRowWindow(text, req.skip, req.max, "ALL")) {
                    text = std::move(*w);
                    windowed = true;
                }
            }
            const std::size_t rows = std::max<std::size_t>(req.rowCount, 1);
            if (rows > 1 && !windowed && InsertBatchRows(params.names.size()) > 1) {
                if (const auto shape = SingleRowInsert(stmt)) {
                    const auto arrays =
                        MarksAndConstantsOnly(*shape) ? ParameterTypesOf(text, params, req) : std::nullopt;
                    result.rowsAffected += arrays ? InsertUnnested(*shape, params, *arrays, req)
                                                  : InsertInBatches(*shape, params, req);
                    continue;
                }
            }
            if (rows > 1) {
                ArrayRows(text, params, req, windowed, result);
                continue;
            }
            ResultPtr r;
            {
                const Bound b = Bind(params, req, req.firstRow);
                r.reset(PQexecParams(conn_, text.c_str(), static_cast<int>(params.names.size()), b.types.data(),
                                     b.values.data(), b.lengths.data(), b.formats.data(), 0));
            }
            Check(r.get());
            AddCounts(r.get(), result);
            if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
                detail::RowWindow window;
                if (!windowed) window = detail::RowWindow{req.skip, req.max};
                result.sets.push_back(Fetch(r.get(), window, req.describeFields));
            }
        }
        return result;
    }

    // The rows written (INSERT/UPDATE/DELETE/MERGE, with or without RETURNING) and the oid of an
    // inserted row, added to `result`.
    static void AddCounts(PGresult* r, ExecResult& result) {
        const bool rows = PQresultStatus(r) == PGRES_TUPLES_OK;
        if (rows && !WritesRows(PQcmdStatus(r))) return;  // a SELECT's rows are not rows affected
        if (const char* tuples = PQcmdTuples(r); tuples && *tuples) result.rowsAffected += std::atoll(tuples);
        if (rows) return;
        const Oid oid = PQoidValue(r);
        if (oid != InvalidOid) result.lastInsertId = static_cast<std::int64_t>(oid);
    }

    // Every parameter row of one statement in one pipeline: the text prepared once, then a run per
    // row. A failing row throws the server's message prefixed with its row ("row 7: ...").
    void ArrayRows(const std::string& text, const SqlParamList& params, const ExecRequest& req, bool windowed,
                   ExecResult& result) {
        const std::size_t rows = req.rowCount;
        const int n = static_cast<int>(params.names.size());
        PipeOutcome pipe = Pipeline(rows + 1, [&](std::size_t i) {
            if (i == 0) return PQsendPrepare(conn_, "", text.c_str(), n, nullptr) == 1;
            const Bound b = Bind(params, req, req.firstRow + i - 1);
            return PQsendQueryPrepared(conn_, "", n, b.values.data(), b.lengths.data(), b.formats.data(), 0) == 1;
        });
        if (pipe.error) {
            if (pipe.failedAt == 0) std::rethrow_exception(pipe.error);
            RethrowForRows(pipe, req.firstRow + pipe.failedAt - 1, 1);
        }
        // Row results are read after the last row: reading one may run catalog queries.
        for (std::size_t i = 1; i < pipe.results.size(); ++i) {
            PGresult* r = pipe.results[i].get();
            if (!r) continue;
            AddCounts(r, result);
            if (PQresultStatus(r) != PGRES_TUPLES_OK) continue;
            detail::RowWindow window;
            if (!windowed) window = detail::RowWindow{req.skip, req.max};
            result.sets.push_back(Fetch(r, window, req.describeFields));
        }
    }

    // The failure of a pipeline that ran parameter rows first .. first+count-1: a database error
    // names them; a lost link and the errors of binding a value go as they are.
    [[noreturn]] static void RethrowForRows(const PipeOutcome& pipe, std::size_t first, std::size_t count) {
        if (pipe.whileSending) std::rethrow_exception(pipe.error);
        try {
            std::rethrow_exception(pipe.error);
        } catch (const ConnectionLostError&) {
            throw;
        } catch (const DatabaseError& e) {
            throw DatabaseError(RowRange(first, count) + e.what(), e.DriverId(), e.NativeCode(), e.SqlState());
        }
    }

    // The rows of an array execution of a single-row INSERT sent as multi-row inserts of up to
    // InsertBatchRows rows each (one prepare per batch size). Returns the rows inserted; a failing
    // batch throws the server's message prefixed with the batch's rows ("rows 1001-2000: ...").
    std::int64_t InsertInBatches(const InsertShape& shape, const SqlParamList& params,
                                 const ExecRequest& req) {
        const std::size_t perRow = params.names.size();
        const std::size_t batchRows = InsertBatchRows(perRow);
        // The pipeline's entries: a prepare where the batch size changes, then a run per batch.
        struct Step {
            bool prepare;
            std::size_t first, rows;
        };
        std::vector<Step> steps;
        std::size_t preparedRows = 0;
        for (std::size_t done = 0; done < req.rowCount;) {
            const std::size_t n = std::min(batchRows, req.rowCount - done);
            if (n != preparedRows) steps.push_back({true, req.firstRow + done, n});
            preparedRows = n;
            steps.push_back({false, req.firstRow + done, n});
            done += n;
        }
        std::vector<const Param*> found(perRow);
        for (std::size_t k = 0; k < perRow; ++k) found[k] = detail::FindParam(req, params.names[k]);
        // One batch's values, the texts kept from batch to batch (their buffers are reused).
        std::vector<std::string> storage(batchRows * perRow);
        std::vector<const char*> values(batchRows * perRow);
        std::vector<int> lengths(batchRows * perRow), formats(batchRows * perRow);
        PipeOutcome pipe = Pipeline(steps.size(), [&](std::size_t i) {
            const Step& step = steps[i];
            const int count = static_cast<int>(step.rows * perRow);
            if (step.prepare) {
                const std::string text = MultiRowInsert(shape, params, step.rows);
                return PQsendPrepare(conn_, "", text.c_str(), count, nullptr) == 1;
            }
            std::size_t at = 0;
            for (std::size_t row = step.first; row < step.first + step.rows; ++row) {
                for (std::size_t k = 0; k < perRow; ++k, ++at) {
                    bool binary = false;
                    const bool given = BindValue(found[k], row, storage[at], binary);
                    values[at] = given ? storage[at].data() : nullptr;
                    lengths[at] = given ? static_cast<int>(storage[at].size()) : 0;
                    formats[at] = binary ? 1 : 0;
                }
            }
            return PQsendQueryPrepared(conn_, "", count, values.data(), lengths.data(), formats.data(), 0) == 1;
        });
        if (pipe.error) RethrowForRows(pipe, steps[pipe.failedAt].first, steps[pipe.failedAt].rows);
        std::int64_t affected = 0;
        for (std::size_t i = 0; i < pipe.results.size(); ++i) {
            if (steps[i].prepare || !pipe.results[i]) continue;
            const char* tuples = PQcmdTuples(pipe.results[i].get());
            if (tuples && *tuples) affected += std::atoll(tuples);
        }
        return affected;
    }

    // The types the server infers for the parameters of the single-row insert `text` (one round
    // trip: prepare and describe), or nothing when one has no built-in array type. A failing
    // prepare throws as the first batch of InsertInBatches would.
    std::optional<std::vector<Oid>> ParameterTypesOf(const std::string& text, const SqlParamList& params,
                                                     const ExecRequest& req) {
        const int n = static_cast<int>(params.names.size());
        PipeOutcome pipe = Pipeline(2, [&](std::size_t i) {
            if (i == 0) return PQsendPrepare(conn_, "", text.c_str(), n, nullptr) == 1;
            return PQsendDescribePrepared(conn_, "") == 1;
        });
        if (pipe.error)
            RethrowForRows(pipe, req.firstRow, std::min(InsertBatchRows(params.names.size()), req.rowCount));
        const PGresult* described = pipe.results.size() == 2 ? pipe.results[1].get() : nullptr;
        if (!described || PQnparams(described) != n) return std::nullopt;
        std::vector<Oid> elements;
        for (int k = 0; k < n; ++k) {
            const Oid element = PQparamtype(described, k);
            if (ArrayTypeOf(element) == InvalidOid) return std::nullopt;
            elements.push_back(element);
        }
        return elements;
    }

    // The rows of an array execution of a single-row INSERT whose row holds only marks and constants,
    // sent as `INSERT ... SELECT unnest($1), ...` with one array per parameter and batch of
    // InsertBatchRows rows: one statement and few values per batch, all batches in one pipeline. The
    // rows, counts and errors are those of InsertInBatches ("rows 1001-2000: ...").
    std::int64_t InsertUnnested(const InsertShape& shape, const SqlParamList& params,
                                const std::vector<Oid>& elementTypes, const ExecRequest& req) {
        std::vector<Oid> arrayTypes;
        for (const Oid element : elementTypes) arrayTypes.push_back(ArrayTypeOf(element));
        const std::size_t perRow = params.names.size();
        const std::size_t batchRows = InsertBatchRows(perRow);
        const std::size_t batches = (req.rowCount + batchRows - 1) / batchRows;
        const auto firstOf = [&](std::size_t batch) { return req.firstRow + batch * batchRows; };
        const auto rowsOf = [&](std::size_t batch) {
            return std::min(batchRows, req.rowCount - batch * batchRows);
        };
        std::vector<const Param*> found(perRow);
        for (std::size_t k = 0; k < perRow; ++k) found[k] = detail::FindParam(req, params.names[k]);
        std::vector<std::string> arrays(perRow);  // one batch's array values, reused from batch to batch
        std::vector<const char*> values(perRow);
        std::vector<int> lengths(perRow), formats(perRow);
        std::vector<Variant> column;
        std::string value;
        const std::string text = UnnestInsert(shape, params);
        // Entry 0 prepares the statement, entry b + 1 runs batch b.
        PipeOutcome pipe = Pipeline(batches + 1, [&](std::size_t i) {
            if (i == 0)
                return PQsendPrepare(conn_, "", text.c_str(), static_cast<int>(perRow), arrayTypes.data()) ==
                       1;
            const std::size_t first = firstOf(i - 1), rows = rowsOf(i - 1);
            for (std::size_t k = 0; k < perRow; ++k) {
                const Oid element = elementTypes[k];
                column.resize(rows);
                bool binary = BinaryElement(element, Variant());  // the type has a binary form here
                for (std::size_t r = 0; r < rows; ++r) {
                    column[r] = found[k]
                                    ? detail::ConvertedForParam(
                                          *found[k], detail::ParamValueAt(*found[k], first + r, kId), kId)
                                    : Variant();
                    // A text parameter ends at its first NUL byte, which no text value can hold.
                    const Variant::Kind kind = column[r].kind();
                    if ((kind == Variant::Kind::Text ||
                         (kind == Variant::Kind::Bytes && element != kBytea)) &&
                        column[r].RawString().find('\0') != std::string::npos)
                        throw DatabaseError(RowRange(first + r, 1) + "the value of parameter '" +
                                                params.names[k] +
                                                "' holds a NUL byte, which a text value cannot hold",
                                            std::string(kId), 0, "22021");
                    binary = binary && BinaryElement(element, column[r]);
                }
                std::string& a = arrays[k];
                a.clear();
                if (binary) {
                    AppendBinaryArray(a, element, column);
                } else {
                    a += '{';
                    for (std::size_t r = 0; r < rows; ++r) {
                        if (r > 0) a += ',';
                        bool bytes = false;
                        if (column[r].IsNull() || !ValueText(*found[k], column[r], value, bytes)) {
                            a += "NULL";
                            continue;
                        }
                        AppendArrayElement(a, value, bytes && element == kBytea);
                    }
                    a += '}';
                }
                values[k] = a.data();
                lengths[k] = static_cast<int>(a.size());
                formats[k] = binary ? 1 : 0;
            }
            return PQsendQueryPrepared(conn_, "", static_cast<int>(perRow), values.data(), lengths.data(),
                                       formats.data(), 0) == 1;
        });
        if (pipe.error) {
            const std::size_t batch = pipe.failedAt == 0 ? 0 : pipe.failedAt - 1;
            RethrowForRows(pipe, firstOf(batch), rowsOf(batch));
        }
        std::int64_t affected = 0;
        for (std::size_t i = 1; i < pipe.results.size(); ++i) {
            const char* tuples = pipe.results[i] ? PQcmdTuples(pipe.results[i].get()) : nullptr;
            if (tuples && *tuples) affected += std::atoll(tuples);
        }
        return affected;
    }

    BatchResult ExecuteBatch(std::span<const ExecRequest> requests) override {
        BatchResult out;
        if (requests.empty()) return out;
        // One entry per statement of each request and parameter row of it; the statements of a
        // text are read once however many requests have it (a change set repeats a few texts).
        struct Text {
            std::string sql;
            SqlParamList params;
        };
        struct Entry {
            std::size_t text;
            std::size_t request;
            std::size_t row;
        };
        std::vector<Text> texts;
        std::vector<Entry> entries;
        std::map<std::string_view, std::pair<std::size_t, std::size_t>> known;  // texts [first, end)
        bool ddl = false;
        for (std::size_t q = 0; q < requests.size(); ++q) {
            const ExecRequest& req = requests[q];
            auto it = known.find(req.sql);
            if (it == known.end()) {
                const std::size_t first = texts.size();
                for (const std::string_view stmt : SplitSqlStatements(req.sql)) {
                    // COPY has no place in a pipeline: such a batch goes request by request.
                    for (const SqlToken& t : TokenizeSql(stmt)) {
                        if (t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment) continue;
                        if (IsWord(t, "COPY")) return DriverConnection::ExecuteBatch(requests);
                        break;
                    }
                    Text t{std::string(), SqlParamsOfStatement(req.sql, req.marks, stmt)};
                    t.sql = RewriteSqlParams(stmt, t.params, PlaceholderStyle::Dollar);
                    texts.push_back(std::move(t));
                }
                ddl = ddl || ((req.access ? *req.access : ClassifySql(req.sql)) & saDDL);
                it = known.emplace(req.sql, std::make_pair(first, texts.size())).first;
            }
            const std::size_t rows = std::max<std::size_t>(req.rowCount, 1);
            for (std::size_t t = it->second.first; t < it->second.second; ++t)
                for (std::size_t row = req.firstRow; row < req.firstRow + rows; ++row) entries.push_back({t, q, row});
        }
        if (ddl) columnCache_.clear();
        const std::size_t longest =
            std::max_element(requests.begin(), requests.end(), [](const ExecRequest& a, const ExecRequest& b) {
                return a.timeoutMs < b.timeoutMs;
            })->timeoutMs;
        const detail::Watchdog watchdog(static_cast<std::int64_t>(longest), [this] { Cancel(); });
        const bool own = !InTransaction();
        if (own) Simple("BEGIN");
        PipeOutcome pipe;
        try {
            pipe = Pipeline(entries.size(), [&](std::size_t i) {
                const Text& t = texts[entries[i].text];
                const Bound b = Bind(t.params, requests[entries[i].request], entries[i].row);
                return PQsendQueryParams(conn_, t.sql.c_str(), static_cast<int>(t.params.names.size()),
                                         b.types.data(), b.values.data(), b.lengths.data(), b.formats.data(),
                                         0) == 1;
            });
        } catch (...) {
            if (own && PQstatus(conn_) == CONNECTION_OK) {
                ResultPtr r(PQexec(conn_, "ROLLBACK"));
            }
            throw;
        }
        // The requests whose entries all ran, with their results; the failed one ends the list.
        const std::size_t good = pipe.error ? entries[pipe.failedAt].request : requests.size();
        out.results.resize(good);
        try {
            for (std::size_t i = 0; i < entries.size() && i < pipe.results.size(); ++i) {
                const std::size_t q = entries[i].request;
                if (q >= good) break;
                PGresult* r = pipe.results[i].get();
                if (!r) continue;
                ExecResult& result = out.results[q];
                AddCounts(r, result);
                if (PQresultStatus(r) == PGRES_TUPLES_OK)
                    result.sets.push_back(
                        Fetch(r, detail::RowWindow{requests[q].skip, requests[q].max}, requests[q].describeFields));
            }
        } catch (...) {
            if (!pipe.error) {
                pipe.error = std::current_exception();
                out.results.clear();
            }
        }
        out.error = pipe.error;
        if (own && PQstatus(conn_) == CONNECTION_OK) {
            if (out.error) {
                ResultPtr r(PQexec(conn_, "ROLLBACK"));
            } else {
                Simple("COMMIT");
            }
        }
        return out;
    }


    // Sends `count` statements in one pipeline, `send(i)` queueing entry i (false: libpq refused it),
    // and reads their results back in order. The link is non-blocking meanwhile and what has arrived
    // is read between sends, so that neither side waits on a full socket buffer. A failed entry ends
    // the sending; the server skips the entries after it (the transaction is aborted). A link that
    // breaks is reported as ConnectionLostError at the entry that was running.
    PipeOutcome Pipeline(std::size_t count, const std::function<bool(std::size_t)>& send) {
        PipeOutcome out;
        if (PQenterPipelineMode(conn_) != 1) Fail(nullptr);
        PQsetnonblocking(conn_, 1);
        std::size_t sent = 0;
        bool synced = false, syncRead = false, broken = false;
        ResultPtr current;
        const auto failAt = [&](std::size_t at, const PGresult* r) {
            if (out.error && out.failedAt <= at) return;
            try {
                Fail(r);
            } catch (...) {
                out.error = std::current_exception();
                out.failedAt = at;
                out.whileSending = false;
            }
        };
        // Reads what has arrived, without waiting.
        const auto drain = [&] {
            if (PQconsumeInput(conn_) == 0) return false;
            while ((out.results.size() < sent || (synced && !syncRead)) && !PQisBusy(conn_)) {
                PGresult* r = PQgetResult(conn_);
                if (!r) {  // the end of the current entry's results
                    if (out.results.size() < sent) out.results.push_back(std::move(current));
                    current.reset();
                    continue;
                }
                switch (PQresultStatus(r)) {
                    case PGRES_PIPELINE_SYNC:
                        PQclear(r);
                        syncRead = true;
                        continue;
                    case PGRES_TUPLES_OK:
                    case PGRES_COMMAND_OK:
                    case PGRES_EMPTY_QUERY:
                        break;
                    case PGRES_PIPELINE_ABORTED:
                        if (!out.error) failAt(out.results.size(), r);
                        break;
                    default:
                        failAt(out.results.size(), r);
                        break;
                }
                current.reset(r);
            }
            return PQstatus(conn_) == CONNECTION_OK;
        };
        while (sent < count && !out.error && !broken) {
            bool queued = false;
            try {
                queued = send(sent);
                if (!queued) failAt(sent, nullptr);
            } catch (...) {
                if (!out.error || out.failedAt > sent) {
                    out.error = std::current_exception();
                    out.failedAt = sent;
                    out.whileSending = true;
                }
            }
            if (!queued) break;
            ++sent;
            if (sent % 64 == 0) broken = PQflush(conn_) < 0 || !drain();
        }
        if (!broken) {
            synced = PQpipelineSync(conn_) == 1;
            broken = !synced;
        }
        while (!broken && !(out.results.size() == sent && syncRead)) {
            const int pending = PQflush(conn_);
            if (pending < 0 || !drain()) {
                broken = true;
                break;
            }
            if (out.results.size() == sent && syncRead) break;
            pollfd p{PQsocket(conn_), static_cast<short>(POLLIN | (pending == 1 ? POLLOUT : 0)), 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) broken = true;
        }
        if (broken || PQstatus(conn_) != CONNECTION_OK) {
            // The failed entry (its error is what the server said before it closed the link), else
            // the one that was running.
            const std::size_t at = out.error ? out.failedAt : std::min(out.results.size(), sent ? sent - 1 : 0);
            std::string message = Trimmed(PQerrorMessage(conn_));
            std::string state = "08006";
            if (out.error) try {
                    std::rethrow_exception(out.error);
                } catch (const DatabaseError& e) {
                    message = e.what();
                    if (!e.SqlState().empty()) state = e.SqlState();
                } catch (...) {
                }
            out.error = std::make_exception_ptr(ConnectionLostError(
                message.empty() ? "PG: the connection to the server was lost" : message, std::string(kId), 0, state));
            out.failedAt = at;
            return out;
        }
        PQexitPipelineMode(conn_);
        PQsetnonblocking(conn_, 0);
        return out;
    }

    // "row 7: " or "rows 1001-2000: ", counted from 1.
    static std::string RowRange(std::size_t first, std::size_t count) {
        if (count == 1) return "row " + std::to_string(first + 1) + ": ";
        return "rows " + std::to_string(first + 1) + "-" + std::to_string(first + count) + ": ";
    }

    void Prepare(std::string_view sql) override { PrepareAll(sql, nullptr); }
    void DescribeParams(std::string_view sql, Params& params) override { PrepareAll(sql, &params); }

    void PrepareAll(std::string_view sql, Params* described) {
        for (const std::string_view stmt : SplitSqlStatements(sql)) {
            const SqlParamList params = ParseSqlParams(stmt);
            const std::string text = RewriteSqlParams(stmt, params, PlaceholderStyle::Dollar);
            ResultPtr r(PQprepare(conn_, "", text.c_str(), static_cast<int>(params.names.size()), nullptr));
            Check(r.get());
            if (!described) continue;
            ResultPtr d(PQdescribePrepared(conn_, ""));
            Check(d.get());
            for (int i = 0; i < PQnparams(d.get()) && i < static_cast<int>(params.names.size()); ++i) {
                Param* p = described->Find(params.names[static_cast<std::size_t>(i)]);
                if (!p || p->dataType != FieldType::ftUnknown) continue;
                FieldDef def;
                const Oid oid = PQparamtype(d.get(), i);
                FieldType type = TypeOf(oid, -1, def);
                if (type == FieldType::ftWideMemo && (oid == kVarchar || oid == kText || oid == kBpchar))
                    type = FieldType::ftWideString;  // a parameter has no length of its own
                p->dataType = type;
            }
        }
    }

    void StartTransaction() override { Simple("BEGIN"); }
    void Commit() override { Simple("COMMIT"); }
    void Rollback() override {
        if (InTransaction()) Simple("ROLLBACK");
    }
    bool InTransaction() const noexcept override {
        const auto s = PQtransactionStatus(conn_);
        return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
    }
    bool Ping() noexcept override {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
        ResultPtr r(PQexec(conn_, ""));
        return r && PQresultStatus(r.get()) == PGRES_EMPTY_QUERY && PQstatus(conn_) == CONNECTION_OK;
    }
    std::string ServerVersionText() override {
        const char* v = PQparameterStatus(conn_, "server_version");
        return v ? v : "";
    }
    std::int64_t ServerVersion() override { return PQserverVersion(conn_); }

    std::vector<std::string> TableNames(std::string_view, std::string_view schema,
                                        std::string_view pattern) override {
        return Names(
            "SELECT CASE WHEN n.nspname = ANY (current_schemas(false)) THEN c.relname "
            "ELSE n.nspname || '.' || c.relname END "
            "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind IN ('r', 'p') AND c.relpersistence <> 't' AND pg_has_role(c.relowner, 'USAGE') "
            "AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%' "
            "AND ($1 = '' OR n.nspname = $1) AND ($2 = '' OR c.relname LIKE $2) ORDER BY 1",
            {std::string(schema), std::string(pattern)});
    }

    std::vector<std::string> FieldNames(std::string_view, std::string_view schema, std::string_view table,
                                        std::string_view pattern) override {
        const std::string oid = TableOid(schema, table);
        return Names(
            "SELECT attname FROM pg_attribute WHERE attrelid = $1::oid AND attnum > 0 AND NOT attisdropped "
            "AND ($2 = '' OR attname LIKE $2) ORDER BY attnum",
            {oid, std::string(pattern)});
    }

    std::vector<std::string> KeyFieldNames(std::string_view, std::string_view schema,
                                           std::string_view table) override {
        const std::string oid = TableOid(schema, table);
        return Names(
            "SELECT a.attname FROM pg_index i CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS "
            "k(attnum, pos) "
            "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
            "WHERE i.indrelid = $1::oid AND i.indisprimary ORDER BY k.pos",
            {oid});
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
        if (n.empty()) throw DatabaseError("PG: the procedure name is empty", std::string(kId));
        const std::string shown = s.empty() ? n : s + "." + n;
        const char* values[] = {s.c_str(), n.c_str()};
        ResultPtr r(PQexecParams(
            conn_,
            "SELECT quote_ident(n.nspname) || '.' || quote_ident(p.proname), p.prokind, p.proretset, "
            "format_type(p.prorettype, NULL), p.prorettype, t.typtype, "
            "ARRAY(SELECT x FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) "
            "WITH ORDINALITY AS a(x, i) ORDER BY i)::text, "
            "ARRAY(SELECT format_type(x, NULL) FROM unnest(coalesce(p.proallargtypes, p.proargtypes::oid[])) "
            "WITH ORDINALITY AS a(x, i) ORDER BY i)::text, "
            "coalesce(p.proargmodes::text, ''), coalesce(p.proargnames::text, '') "
            "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_type t ON t.oid = "
            "p.prorettype "
            "WHERE p.prokind IN ('f', 'p') AND (p.proname = $2 OR p.proname = lower($2)) "
            "AND (CASE WHEN $1 = '' THEN pg_function_is_visible(p.oid) ELSE n.nspname = $1 OR n.nspname = "
            "lower($1) END) "
            "ORDER BY (p.proname = $2) DESC, p.oid",
            2, nullptr, values, nullptr, nullptr, 0));
        Check(r.get());
        const int found = PQntuples(r.get());
        if (found == 0)
            throw DatabaseError("PG: stored procedure or function '" + shown + "' does not exist",
                                std::string(kId), 0, "42883");
        if (overload == 0 && found > 1)
            throw DatabaseError("PG: '" + shown + "' has " + std::to_string(found) +
                                    " overloads; choose one with an overload number from 1 to " +
                                    std::to_string(found),
                                std::string(kId));
        if (overload < 0 || overload > found)
            throw DatabaseError("PG: '" + shown + "' has no overload " + std::to_string(overload) +
                                    " (it has " + std::to_string(found) + ")",
                                std::string(kId));
        const int row = overload == 0 ? 0 : overload - 1;
        auto at = [&](int col) { return std::string(PQgetvalue(r.get(), row, col)); };
        ProcedureInfo info;
        info.qualifiedName = at(0);
        info.isFunction = at(1) == "f";
        info.returnsSet = at(2) == "t";
        const auto typeOids = ParseArray(at(6));
        const auto typeNames = ParseArray(at(7));
        const auto modes = ParseArray(at(8));
        const auto names = ParseArray(at(9));
        bool outputs = false;
        for (const auto& m : modes) outputs = outputs || m == "o" || m == "b" || m == "t";
        const Oid returnType = static_cast<Oid>(std::strtoul(at(4).c_str(), nullptr, 10));
        if (info.isFunction && !info.returnsSet && !outputs && returnType != 2278 /* void */ &&
            at(5) != "c" && at(5) != "p") {
            FieldDef def;
            Param& p = info.params.Add("Result", TypeOf(returnType, -1, def), ParamType::ptResult);
            p.size = def.size;
            info.nativeTypes.push_back(at(3));
        }
        for (std::size_t i = 0; i < typeOids.size(); ++i) {
            const std::string mode = i < modes.size() ? modes[i] : "i";
            ParamType kind = ParamType::ptInput;
            if (mode == "o" || mode == "t")
                kind = ParamType::ptOutput;
            else if (mode == "b")
                kind = ParamType::ptInputOutput;
            std::string pname =
                i < names.size() && !names[i].empty() ? names[i] : "$" + std::to_string(i + 1);
            if (info.params.Find(pname)) pname = "$" + std::to_string(i + 1);
            FieldDef def;
            Param& p = info.params.Add(
                pname, TypeOf(static_cast<Oid>(std::strtoul(typeOids[i].c_str(), nullptr, 10)), -1, def),
                kind);
            p.size = def.size;
            info.nativeTypes.push_back(i < typeNames.size() ? typeNames[i] : "unknown");
        }
        return info;
    }

    ExecResult ExecProcedure(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs) override {
        // The routine's name and type names come from the catalog (quoted there); values are bound.
        Params bound;
        std::string sql = routine.isFunction ? "SELECT * FROM " + routine.qualifiedName + "("
                                             : "CALL " + routine.qualifiedName + "(";
        bool first = true;
        for (std::size_t i = 0; i < routine.params.size(); ++i) {
            const Param& sig = routine.params[i];
            if (sig.paramType == ParamType::ptResult) continue;
            const bool passed = sig.paramType == ParamType::ptInput ||
                                sig.paramType == ParamType::ptInputOutput ||
                                (!routine.isFunction && sig.paramType == ParamType::ptOutput);
            if (!passed) continue;
            const std::string mark = "p" + std::to_string(bound.size() + 1);
            Param& b = bound.Add(mark);
            if (sig.paramType != ParamType::ptOutput)
                if (const Param* given = detail::MatchParam(params, routine.params, i))
                    b.SetValue(given->Value());
            if (!first) sql += ", ";
            first = false;
            sql += ":" + mark + "::" + routine.nativeTypes[i];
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
            if (sig.paramType == ParamType::ptInput) continue;
            int index = sig.paramType == ParamType::ptResult ? 0 : out.FindField(sig.name);
            if (index < 0) index = static_cast<int>(column);
            ++column;
            if (index >= static_cast<int>(out.FieldCount())) continue;
            Param* target = detail::MatchParam(params, routine.params, i);
            if (!target) target = &params.Add(Param(sig));
            target->SetValue(out.Value(0, static_cast<std::size_t>(index)));
            if (target->dataType == FieldType::ftUnknown) target->dataType = sig.dataType;
            if (target->paramType == ParamType::ptUnknown) target->paramType = sig.paramType;
        }
        return result;
    }

    // Asks the server to cancel what the link runs now (thread-safe; a no-op when idle).
    void Cancel() noexcept {
        if (!cancel_) return;
        char error[256];
        PQcancel(cancel_, error, sizeof error);
    }

  private:
    // Elements of an array's text form: {a,"b c",NULL}.
    static std::vector<std::string> ParseArray(std::string text) {
        std::vector<std::string> out;
        // Arrays with other lower bounds carry a "[0:1]=" prefix.
        if (!text.empty() && text.front() == '[') {
            const std::size_t eq = text.find('=');
            text = eq == std::string::npos ? std::string() : text.substr(eq + 1);
        }
        if (text.size() < 2 || text.front() != '{') return out;
        std::string cur;
        bool quoted = false, any = false;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            const char c = text[i];
            if (quoted) {
                if (c == '\\' && i + 2 < text.size())
                    cur += text[++i];
                else if (c == '"')
                    quoted = false;
                else
                    cur += c;
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
            any = true;
        }
        if (any) out.push_back(cur);
        return out;
    }

    struct Bound {
        std::vector<std::string> storage;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        std::vector<Oid> types;
    };

    [[noreturn]] void Fail(const PGresult* r) const {
        const std::string msg = Trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        // The server's termination notice (57P01, ...) may be read before the socket's end is: the
        // link's status alone would then still say it is fine.
        if (PQstatus(conn_) == CONNECTION_BAD || (state && detail::IsLostLinkState(state)))
            throw ConnectionLostError(msg.empty() ? "PG: the connection to the server was lost" : msg,
                                      std::string(kId), 0, state ? state : "08006");
        throw DatabaseError(msg.empty() ? "PG: the statement failed without a message" : msg,
                            std::string(kId), 0, state ? state : "");
    }

    void Check(PGresult* r) {
        if (!r) Fail(nullptr);
        switch (PQresultStatus(r)) {
            case PGRES_TUPLES_OK:
            case PGRES_COMMAND_OK:
            case PGRES_EMPTY_QUERY:
                return;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH: {
                // COPY through the statement interface would leave the link waiting for data: end it.
                if (PQresultStatus(r) == PGRES_COPY_IN)
                    PQputCopyEnd(conn_, "COPY FROM STDIN is not supported here");
                char* buf = nullptr;
                while (PQgetCopyData(conn_, &buf, 0) > 0) PQfreemem(buf);
                while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
                throw DatabaseError("PG: COPY to or from the client is not supported through statements",
                                    std::string(kId));
            }
            default:
                Fail(r);
        }
    }

    void Simple(const char* sql) {
        ResultPtr r(PQexec(conn_, sql));
        Check(r.get());
    }

    Bound Bind(const SqlParamList& params, const ExecRequest& req, std::size_t row) {
        Bound b;
        const std::size_t n = params.names.size();
        b.storage.resize(n);
        b.values.assign(n, nullptr);
        b.lengths.assign(n, 0);
        b.formats.assign(n, 0);
        b.types.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) {
            bool binary = false;
            if (!BindValue(detail::FindParam(req, params.names[i]), row, b.storage[i], binary)) continue;
            b.values[i] = b.storage[i].data();
            b.lengths[i] = static_cast<int>(b.storage[i].size());
            if (binary) {
                b.formats[i] = 1;
                b.types[i] = kBytea;
            }
        }
        return b;
    }

    // The value of parameter `p` (may be null: not given) for parameter row `row`, as the text the
    // server reads, in `s`; `binary` for bytes, which go as they are (bytea). False for NULL.
    static bool BindValue(const Param* p, std::size_t row, std::string& s, bool& binary) {
        if (!p) return false;
        return ValueText(*p, detail::ConvertedForParam(*p, detail::ParamValueAt(*p, row, kId), kId), s,
                         binary);
    }

    // BindValue for the value `v` of parameter `p`, already converted for it.
    static bool ValueText(const Param& p, const Variant& v, std::string& s, bool& binary) {
        switch (v.kind()) {
            case Variant::Kind::Null:
                return false;
            case Variant::Kind::Bool:
                s = v.AsBool() ? "true" : "false";
                break;
            case Variant::Kind::Bytes:
                s = v.RawString();
                binary = true;
                break;
            case Variant::Kind::DateTime: {
                s = DateTimeToIso(v.AsDateTime());
                if (p.dataType == FieldType::ftDate)
                    s.resize(std::min<std::size_t>(s.size(), 10));
                else if (p.dataType == FieldType::ftTime && s.size() > 11)
                    s = s.substr(11);
                break;
            }
            default:
                s = v.AsString();
                break;
        }
        return true;
    }

    std::string TableOid(std::string_view schema, std::string_view table) {
        std::string s(schema), t(table);
        if (s.empty()) {
            const std::size_t dot = t.find('.');
            if (dot != std::string::npos) {
                s = t.substr(0, dot);
                t = t.substr(dot + 1);
            }
        }
        if (t.empty()) throw DatabaseError("PG: the table name is empty", std::string(kId));
        // The name as written first, then folded to lower case as the server folds unquoted names.
        const auto found = Names(
            "SELECT c.oid::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND (c.relname = $2 OR c.relname = lower($2)) "
            "AND (CASE WHEN $1 = '' THEN pg_table_is_visible(c.oid) ELSE n.nspname = $1 OR n.nspname = "
            "lower($1) END) "
            "ORDER BY (c.relname = $2) DESC, (n.nspname = $1) DESC LIMIT 1",
            {s, t});
        if (found.empty())
            throw DatabaseError("PG: table '" + (s.empty() ? t : s + "." + t) + "' does not exist",
                                std::string(kId), 0, "42P01");
        return found.front();
    }

    std::vector<std::string> Names(const char* sql, const std::vector<std::string>& args) {
        std::vector<const char*> values;
        for (const auto& a : args) values.push_back(a.c_str());
        ResultPtr r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0));
        Check(r.get());
        std::vector<std::string> out;
        for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
        return out;
    }

    // Not-null, key and generated flags of the base columns behind a result, cached per table.
    void LoadColumnInfo(const std::vector<Oid>& tables) {
        std::string list = "{";
        bool any = false;
        for (Oid t : tables) {
            if (t == InvalidOid || columnCache_.count(t)) continue;
            if (any) list += ',';
            list += std::to_string(t);
            any = true;
            columnCache_[t];  // known, even when it has no readable columns
        }
        if (!any) return;
        list += '}';
        const char* values[] = {list.c_str()};
        ResultPtr r(PQexecParams(
            conn_,
            "SELECT a.attrelid, a.attnum, a.attnotnull, "
            "(a.attidentity <> '' OR coalesce(pg_get_expr(d.adbin, d.adrelid) LIKE 'nextval(%', false)), "
            "coalesce(a.attnum = ANY (i.indkey), false), a.attgenerated <> '', c.relname, a.attname, "
            "a.atthasdef "
            "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
            "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
            "LEFT JOIN pg_index i ON i.indrelid = a.attrelid AND i.indisprimary "
            "WHERE a.attrelid = ANY ($1::oid[]) AND a.attnum > 0 AND NOT a.attisdropped",
            1, nullptr, values, nullptr, nullptr, 0));
        Check(r.get());
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            ColumnInfo info;
            info.notNull = PQgetvalue(r.get(), i, 2)[0] == 't';
            info.autoIncrement = PQgetvalue(r.get(), i, 3)[0] == 't';
            info.key = PQgetvalue(r.get(), i, 4)[0] == 't';
            info.generated = PQgetvalue(r.get(), i, 5)[0] == 't';
            info.table = PQgetvalue(r.get(), i, 6);
            info.name = PQgetvalue(r.get(), i, 7);
            info.hasDefault = PQgetvalue(r.get(), i, 8)[0] == 't';
            columnCache_[static_cast<Oid>(std::strtoul(PQgetvalue(r.get(), i, 0), nullptr, 10))]
                        [std::atoi(PQgetvalue(r.get(), i, 1))] = std::move(info);
        }
    }

    static FieldType TypeOf(Oid oid, int mod, FieldDef& def) {
        switch (oid) {
            case kBool:
                return FieldType::ftBoolean;
            case kInt2:
                return FieldType::ftSmallint;
            case kInt4:
                return FieldType::ftInteger;
            case kInt8:
            case kOid:
                return FieldType::ftLargeint;
            case kFloat4:
                return FieldType::ftSingle;
            case kFloat8:
                return FieldType::ftFloat;
            case kNumeric:
                if (mod >= 4) {
                    def.precision = ((mod - 4) >> 16) & 0xffff;
                    def.scale = (mod - 4) & 0xffff;
                }
                return FieldType::ftFMTBcd;
            case kBytea:
                return FieldType::ftBlob;
            case kChar:
                def.size = 1;
                return FieldType::ftFixedWideChar;
            case kName:
                def.size = 63;
                return FieldType::ftWideString;
            case kBpchar:
                def.size = mod >= 4 ? mod - 4 : 0;
                return def.size > 0 ? FieldType::ftFixedWideChar : FieldType::ftWideMemo;
            case kVarchar:
                def.size = mod >= 4 ? mod - 4 : 0;
                return def.size > 0 ? FieldType::ftWideString : FieldType::ftWideMemo;
            case kDate:
                return FieldType::ftDate;
            case kTime:
            case kTimetz:
                return FieldType::ftTime;
            case kTimestamp:
            case kTimestamptz:
                return FieldType::ftDateTime;
            case kUuid:
                def.size = 38;
                return FieldType::ftGuid;
            case kInterval:
                def.size = 64;
                return FieldType::ftWideString;
            default:
                return FieldType::ftWideMemo;  // text, json, xml, arrays and other types as text
        }
    }

    DataSet Fetch(PGresult* r, detail::RowWindow window, bool describeFields) {
        const int nf = PQnfields(r);
        std::vector<Column> cols(static_cast<std::size_t>(nf));
        std::vector<Oid> tables;
        for (int i = 0; i < nf; ++i) {
            const Oid t = PQftable(r, i);
            if (t != InvalidOid && std::find(tables.begin(), tables.end(), t) == tables.end())
                tables.push_back(t);
        }
        if (describeFields && !tables.empty()) LoadColumnInfo(tables);
        std::vector<FieldDef> defs;
        for (int i = 0; i < nf; ++i) {
            Column& c = cols[static_cast<std::size_t>(i)];
            c.def.name = PQfname(r, i);
            const Oid oid = PQftype(r, i);
            c.def.type = TypeOf(oid, PQfmod(r, i), c.def);
            switch (oid) {
                case kDate:
                    c.target = Target::Date;
                    break;
                case kTime:
                case kTimetz:
                    c.target = Target::Time;
                    break;
                case kTimestamp:
                case kTimestamptz:
                    c.target = Target::DateTime;
                    break;
                case kBytea:
                    c.target = Target::Bytes;
                    break;
                case kBool:
                    c.target = Target::Bool;
                    break;
                case kInt2:
                case kInt4:
                case kInt8:
                case kOid:
                    c.target = Target::Int;
                    break;
                case kFloat4:
                case kFloat8:
                    c.target = Target::Double;
                    break;
                default:
                    c.target = StorageKindOf(c.def.type) == StorageKind::Text ? Target::Text : Target::Other;
            }
            const Oid table = PQftable(r, i);
            const int col = PQftablecol(r, i);
            c.def.readOnly = table == InvalidOid || col <= 0;
            if (!c.def.readOnly) {
                auto t = columnCache_.find(table);
                if (t != columnCache_.end()) {
                    auto info = t->second.find(col);
                    if (info != t->second.end()) {
                        c.def.key = info->second.key;
                        c.def.autoIncrement = info->second.autoIncrement;
                        c.def.required =
                            info->second.notNull && !info->second.autoIncrement && !info->second.generated;
                        c.def.readOnly = info->second.generated;
                        c.def.hasDefault = info->second.hasDefault;
                        c.def.origin = info->second.table + "." + info->second.name;
                    }
                }
            }
            defs.push_back(c.def);
        }
        detail::UniqueFieldNames(defs, "?column?");
        DataSet ds;
        ds.SetFields(std::move(defs));
        const int rows = PQntuples(r);
        ds.Reserve(
            static_cast<std::size_t>(window.max >= 0 ? std::min<std::int64_t>(rows, window.max) : rows));
        for (int row = 0; row < rows && !window.Full(); ++row) {
            if (window.Skip()) continue;
            std::span<Variant> cells = ds.AppendFetchedRow();
            for (int i = 0; i < nf; ++i) {
                if (PQgetisnull(r, row, i)) continue;
                const char* v = PQgetvalue(r, row, i);
                const auto len = static_cast<std::size_t>(PQgetlength(r, row, i));
                try {
                    cells[static_cast<std::size_t>(i)] = Cell(v, len, cols[static_cast<std::size_t>(i)]);
                } catch (const ConversionError& e) {
                    throw DatabaseError(
                        "PG: the value '" + std::string(v, std::min<std::size_t>(len, 40)) + "' of field '" +
                            cols[static_cast<std::size_t>(i)].def.name + "' (row " + std::to_string(row + 1) +
                            ") cannot be read as " +
                            std::string(FieldTypeName(cols[static_cast<std::size_t>(i)].def.type)) + ": " +
                            e.what(),
                        std::string(kId));
                }
            }
        }
        return ds;
    }

    static Variant Cell(const char* v, std::size_t len, const Column& c) {
        switch (c.target) {
            case Target::Int: {
                long long n = 0;
                const auto [p, ec] = std::from_chars(v, v + len, n);
                if (ec != std::errc() || p != v + len) throw ConversionError("not an integer");
                return Variant(n);
            }
            case Target::Double: {
                double d = 0;
                const auto [p, ec] = std::from_chars(v, v + len, d);
                if (ec != std::errc() || p != v + len) {
                    const std::string s(v, len);
                    if (s == "NaN") return Variant(std::nan(""));
                    if (s == "Infinity") return Variant(HUGE_VAL);
                    if (s == "-Infinity") return Variant(-HUGE_VAL);
                    throw ConversionError("not a number");
                }
                return Variant(d);
            }
            case Target::Bool:
                return Variant(v[0] == 't');
            case Target::Text:
                return Variant(std::string(v, len));
            case Target::Bytes:
                return Variant::Bytes(DecodeBytea(v, len));
            case Target::Date:
                return Variant::DateTime(ParseDateTime(v, len, true, false));
            case Target::Time:
                return Variant::DateTime(ParseDateTime(v, len, false, true));
            case Target::DateTime:
                return Variant::DateTime(ParseDateTime(v, len, true, true));
            case Target::Other:
                break;
        }
        return Variant(std::string(v, len)).ConvertedFor(c.def.type);
    }

    PGconn* conn_ = nullptr;
    PGcancel* cancel_ = nullptr;  // the link's cancel request, made at connect
    std::map<Oid, std::map<int, ColumnInfo>> columnCache_;
};

class PgDriver final : public Driver {
  public:
    std::string_view Id() const noexcept override { return kId; }
    std::unique_ptr<DriverConnection> Open(const ConnectionParams& params) const override {
        return std::make_unique<PgConnection>(params);
    }
};

}  // namespace

std::shared_ptr<const Driver> MakePgDriver() {
    return std::make_shared<PgDriver>();
}

}  // namespace tessel::db
