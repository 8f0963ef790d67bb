#include "platform/db/SqliteDriver.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <list>
#include <map>
#include <optional>

#include "platform/db/SqlParams.h"
#include "platform/db/SqlTokenizer.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

constexpr std::string_view kId = "SQLite";
constexpr double kJulianOfDayZero = 2415018.5;  // julianday('1899-12-30')
constexpr double kUnixEpochDays = 25569.0;      // 1970-01-01 as a day count

// A pragma value taken from a definition: a word, a number or a simple quoted-free token.
bool PlainPragmaValue(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}
bool PlainPragmaName(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    return std::all_of(v.begin(), v.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// GUIDs as 16 bytes (GUIDFormat=Binary): the first three groups little-endian, the last eight bytes
// in order; as text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional on input).
std::optional<std::string> GuidToBytes(std::string_view t) {
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    std::string hex;
    for (char c : t)
        if (c != '-') hex += c;
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        const auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
        b[i] = static_cast<unsigned char>(v);
    }
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out(16, '\0');
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(b[order[i]]);
    return out;
}

std::string GuidFromBytes(const unsigned char* b) {
    static const char* hex = "0123456789ABCDEF";
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string out = "{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[order[i]] >> 4];
        out += hex[b[order[i]] & 15];
    }
    return out + "}";
}

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// How fetched values of a column are turned into cells.
enum class Target : std::uint8_t { Int, Double, Bool, Text, Bytes, DateTime, Other };

struct Column {
    FieldDef def;
    Target target = Target::Other;
    bool typeFromValue = false;  // no declared type: decided by the first value
};

Target TargetOf(FieldType t) {
    switch (StorageKindOf(t)) {
        case StorageKind::Int:
            return Target::Int;
        case StorageKind::Double:
            return Target::Double;
        case StorageKind::Bool:
            return Target::Bool;
        case StorageKind::Text:
            return Target::Text;
        case StorageKind::Bytes:
            return Target::Bytes;
        case StorageKind::DateTime:
            return Target::DateTime;
        default:
            return Target::Other;
    }
}

// "VARCHAR(20)" -> 20; "DECIMAL(10,2)" -> 10 and 2.
void SizeOf(std::string_view decl, std::int32_t& a, std::int32_t& b) {
    a = b = 0;
    const std::size_t open = decl.find('(');
    if (open == std::string_view::npos) return;
    std::string_view rest = decl.substr(open + 1);
    auto num = [&](std::int32_t& out) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), out);
        rest.remove_prefix(static_cast<std::size_t>(r.ptr - rest.data()));
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    };
    num(a);
    if (!rest.empty() && rest.front() == ',') {
        rest.remove_prefix(1);
        num(b);
    }
}

class SqliteConnection final : public DriverConnection {
  public:
    explicit SqliteConnection(const ConnectionParams& p) {
        const std::string path = p.Get("Database");
        if (path.empty())
            throw DatabaseError("SQLite: the connection definition names no Database file", std::string(kId));
        if (!p.Get("Password").empty())
            throw DatabaseError(
                "SQLite: encrypted databases (Password) are not supported; database '" + path + "'",
                std::string(kId));
        const std::string mode = p.Get("OpenMode", "CreateUTF8");
        int flags = SQLITE_OPEN_NOMUTEX;
        if (SameText(mode, "ReadOnly"))
            flags |= SQLITE_OPEN_READONLY;
        else if (SameText(mode, "ReadWrite"))
            flags |= SQLITE_OPEN_READWRITE;
        else
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
        if (rc != SQLITE_OK) {
            const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw DatabaseError("SQLite: cannot open database '" + path + "': " + msg, std::string(kId), rc);
        }
        sqlite3_extended_result_codes(db_, 1);
        try {
            sqlite3_busy_timeout(db_, static_cast<int>(p.GetInt("BusyTimeout", 10000)));
            unicode_ = !SameText(p.Get("StringFormat", "Unicode"), "ANSI");
            julianDates_ = SameText(p.Get("DateTimeFormat", "String"), "Binary");
            binaryGuids_ = SameText(p.Get("GUIDFormat", "String"), "Binary");
            Pragma(p, "JournalMode", "journal_mode");
            Pragma(p, "CacheSize", "cache_size");
            Pragma(p, "Synchronous", "synchronous");
            Pragma(p, "LockingMode", "locking_mode");
            Pragma(p, "ForeignKeys", "foreign_keys");
            if (auto adv = p.Find("SQLiteAdvanced")) {
                std::string_view rest = *adv;
                while (!rest.empty()) {
                    const std::size_t comma = rest.find(',');
                    std::string_view item = rest.substr(0, comma);
                    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
                    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
                    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
                    if (item.empty()) continue;
                    const std::size_t eq = item.find('=');
                    const std::string_view name = item.substr(0, eq);
                    const std::string_view value =
                        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
                    if (!PlainPragmaName(name) || !PlainPragmaValue(value))
                        throw DatabaseError("SQLite: SQLiteAdvanced entry '" + std::string(item) +
                                                "' is not of the form pragma=value",
                                            std::string(kId));
                    Exec("PRAGMA " + std::string(name) + "=" + std::string(value));
                }
            }
            // A definition without rights: the link refuses every write (after the definition's
            // own pragmas, which cannot switch it off again).
            if (DefinitionRights::Of(p).ReadOnly()) Exec("PRAGMA query_only=ON");
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }

    ~SqliteConnection() override {
        kept_.clear();  // finalized before the link closes
        if (db_) sqlite3_close_v2(db_);
    }

    std::string_view DriverId() const noexcept override { return kId; }

    ExecResult Execute(const ExecRequest& req) override {
        SqlParamList parsed;
        if (!req.marks) parsed = ParseSqlParams(req.sql);
        const SqlParamList& params = req.marks ? *req.marks : parsed;
        std::string text = RewriteSqlParams(req.sql, params, PlaceholderStyle::NumberedQuestion);
        bool windowed = false;
        if (req.skip > 0 || req.max >= 0) {
            if (auto w = detail::WithRowWindow(text, req.skip, req.max, "-1")) {
                text = std::move(*w);
                windowed = true;
            }
        }
        // An array execution outside a transaction runs in one of its own, so that a failing row
        // leaves none of the rows before it behind.
        const std::size_t rows = std::max<std::size_t>(req.rowCount, 1);
        const bool implicitTx = rows > 1 && !InTransaction();
        if (implicitTx) Exec("BEGIN");
        try {
            ExecResult result;
            {
                const Deadline deadline(db_, req.timeoutMs);
                result = ExecuteRows(req, text, params, windowed, rows);
            }
            if (implicitTx) Exec("COMMIT");
            return result;
        } catch (...) {
            if (implicitTx && InTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    ExecResult ExecuteRows(const ExecRequest& req, const std::string& text, const SqlParamList& params,
                           bool windowed, std::size_t rows) {
        ExecResult result;
        const char* tail = text.c_str();
        const char* const end = text.c_str() + text.size();
        bool inserted = false;
        // A text of one statement runs on the statement kept from its last run, if any, and is kept
        // for the next one when it succeeds.
        KeptStatement kept = TakeKept(text);
        while (tail < end) {
            StmtPtr stmt;
            KeptStatement* keep = nullptr;
            if (kept.stmt) {
                stmt = std::move(kept.stmt);
                keep = &kept;
                tail = end;
            } else {
                sqlite3_stmt* raw = nullptr;
                const char* const from = tail;
                const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &tail);
                if (rc != SQLITE_OK) Fail(rc);
                if (!raw) break;  // only white space or comments were left
                stmt.reset(raw);
                if (from == text.c_str() && text.size() <= kKeptTextMax &&
                    std::all_of(tail, end, [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
                    kept.text = text;
                    keep = &kept;
                    tail = end;
                }
            }
            // Classified once per statement: the classifier reads the whole text.
            std::optional<bool> isInsert;
            for (std::size_t row = req.firstRow; row < req.firstRow + rows; ++row) {
                Bind(stmt.get(), params, req, row);
                // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE through any
                // statement that writes no rows (DDL, PRAGMA): it counts only when rows were written.
                const sqlite3_int64 totalBefore = sqlite3_total_changes64(db_);
                const auto changesOfThisStep = [&] {
                    return sqlite3_total_changes64(db_) != totalBefore ? sqlite3_changes(db_) : 0;
                };
                if (sqlite3_column_count(stmt.get()) > 0) {
                    detail::RowWindow window;
                    if (!windowed) window = detail::RowWindow{req.skip, req.max};
                    result.sets.push_back(Fetch(stmt.get(), window, req.describeFields, keep));
                    // INSERT/UPDATE/DELETE ... RETURNING: the rows it wrote count as well.
                    if (!sqlite3_stmt_readonly(stmt.get())) result.rowsAffected += changesOfThisStep();
                } else {
                    int s;
                    while ((s = sqlite3_step(stmt.get())) == SQLITE_ROW) {
                    }
                    if (s != SQLITE_DONE) {
                        if (rows < 2) Fail(s);
                        // A row of an array execution: the message names it.
                        throw DatabaseError("row " + std::to_string(row + 1) + ": " + sqlite3_errmsg(db_),
                                            std::string(kId), s);
                    }
                    const int changes = changesOfThisStep();
                    result.rowsAffected += changes;
                    if (changes > 0) {
                        if (!isInsert) isInsert = IsInsert(stmt.get());
                        if (*isInsert) inserted = true;
                    }
                }
                sqlite3_reset(stmt.get());
                sqlite3_clear_bindings(stmt.get());
            }
            if (keep) keep->stmt = std::move(stmt);
        }
        if (kept.stmt) Keep(std::move(kept));
        if (inserted) result.lastInsertId = sqlite3_last_insert_rowid(db_);
        return result;
    }

    void Prepare(std::string_view sql) override {
        const std::string text =
            RewriteSqlParams(sql, ParseSqlParams(sql), PlaceholderStyle::NumberedQuestion);
        const char* tail = text.c_str();
        const char* const end = text.c_str() + text.size();
        while (tail < end) {
            sqlite3_stmt* raw = nullptr;
            const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &tail);
            StmtPtr stmt(raw);
            if (rc != SQLITE_OK) Fail(rc);
            if (!raw) break;
        }
    }

    void StartTransaction() override { Exec("BEGIN"); }
    void Commit() override { Exec("COMMIT"); }
    void Rollback() override {
        if (InTransaction()) Exec("ROLLBACK");
    }
    bool InTransaction() const noexcept override { return db_ && !sqlite3_get_autocommit(db_); }
    bool Ping() noexcept override { return db_ != nullptr; }
    std::string ServerVersionText() override { return sqlite3_libversion(); }
    std::int64_t ServerVersion() override {
        // 3040001 is 3.40.1: major * 1000000 + minor * 1000 + patch.
        return sqlite3_libversion_number();
    }

    std::vector<std::string> TableNames(std::string_view, std::string_view schema,
                                        std::string_view pattern) override {
        const std::string master = schema.empty() ? "sqlite_master" : QuoteName(schema) + ".sqlite_master";
        return Names("SELECT name FROM " + master +
                         " WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                         " AND (?1 = '' OR name LIKE ?1) ORDER BY name",
                     {std::string(pattern)});
    }
    std::vector<std::string> FieldNames(std::string_view, std::string_view schema, std::string_view table,
                                        std::string_view pattern) override {
        auto [s, t] = SplitName(schema, table);
        CheckTable(s, t);
        return Names(
            "SELECT name FROM pragma_table_info(?1, ?2) WHERE (?3 = '' OR name LIKE ?3) ORDER BY cid",
            {t, s.empty() ? std::string("main") : s, std::string(pattern)});
    }
    std::vector<std::string> KeyFieldNames(std::string_view, std::string_view schema,
                                           std::string_view table) override {
        auto [s, t] = SplitName(schema, table);
        CheckTable(s, t);
        return Names("SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk",
                     {t, s.empty() ? std::string("main") : s});
    }

    ProcedureInfo DescribeProcedure(std::string_view, std::string_view name, int) override {
        throw DatabaseError(
            "SQLite: databases have no stored procedures; '" + std::string(name) + "' cannot be used",
            std::string(kId));
    }
    ExecResult ExecProcedure(const ProcedureInfo& routine, Params&, std::int64_t) override {
        throw DatabaseError(
            "SQLite: databases have no stored procedures; '" + routine.qualifiedName + "' cannot be used",
            std::string(kId));
    }

  private:
    // A statement kept for the next run of the same text, with the columns it was last described as.
    struct KeptStatement {
        std::string text;
        StmtPtr stmt;
        std::optional<std::vector<Column>> columns;
        bool describedFields = false;
        int reprepares = 0;
        std::size_t lastRows = 0;  // rows of its last result: room made for as many next time
    };
    static constexpr std::size_t kKeptMax = 16;          // statements kept per link
    static constexpr std::size_t kKeptTextMax = 16384;  // longer texts are prepared each time

    // While it lives, the statements of the link are interrupted (SQLITE_INTERRUPT) once `ms`
    // milliseconds have passed; ms <= 0: no limit.
    class Deadline {
      public:
        Deadline(sqlite3* db, std::int64_t ms) : db_(db) {
            if (ms <= 0) return;
            end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            sqlite3_progress_handler(db_, 1000, &Deadline::Check, this);
            armed_ = true;
        }
        ~Deadline() {
            if (armed_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        }
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

      private:
        static int Check(void* self) {
            return std::chrono::steady_clock::now() >= static_cast<Deadline*>(self)->end_ ? 1 : 0;
        }
        sqlite3* db_;
        std::chrono::steady_clock::time_point end_;
        bool armed_ = false;
    };

    [[noreturn]] void Fail(int rc) const { throw DatabaseError(sqlite3_errmsg(db_), std::string(kId), rc); }

    void Exec(const std::string& sql) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            throw DatabaseError(msg, std::string(kId), rc);
        }
    }

    void Pragma(const ConnectionParams& p, std::string_view key, std::string_view pragma) {
        const auto v = p.Find(key);
        if (!v || v->empty()) return;
        if (!PlainPragmaValue(*v))
            throw DatabaseError("SQLite: connection parameter " + std::string(key) + " has the value '" + *v +
                                    "', which is not a plain word or number",
                                std::string(kId));
        Exec("PRAGMA " + std::string(pragma) + "=" + *v);
    }

    static std::string QuoteName(std::string_view name) {
        std::string r = "\"";
        for (char c : name) {
            if (c == '"') r += '"';
            r += c;
        }
        return r + "\"";
    }

    static std::pair<std::string, std::string> SplitName(std::string_view schema, std::string_view table) {
        if (schema.empty()) {
            const std::size_t dot = table.find('.');
            if (dot != std::string_view::npos)
                return {std::string(table.substr(0, dot)), std::string(table.substr(dot + 1))};
        }
        return {std::string(schema), std::string(table)};
    }

    static void CheckTable(const std::string&, const std::string& table) {
        if (table.empty()) throw DatabaseError("SQLite: the table name is empty", std::string(kId));
    }

    std::vector<std::string> Names(const std::string& sql, const std::vector<std::string>& args) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr);
        StmtPtr stmt(raw);
        if (rc != SQLITE_OK) Fail(rc);
        for (std::size_t i = 0; i < args.size(); ++i)
            sqlite3_bind_text(stmt.get(), static_cast<int>(i + 1), args[i].data(),
                              static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
        std::vector<std::string> out;
        int s;
        while ((s = sqlite3_step(stmt.get())) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
        if (s != SQLITE_DONE) Fail(s);
        return out;
    }

    static bool IsInsert(sqlite3_stmt* stmt) {
        const char* sql = sqlite3_sql(stmt);
        return sql && (ClassifySql(sql) & saInsert);
    }

    void Bind(sqlite3_stmt* stmt, const SqlParamList& params, const ExecRequest& req, std::size_t row) {
        const int count = sqlite3_bind_parameter_count(stmt);
        for (int i = 1; i <= count; ++i) {
            const char* name = sqlite3_bind_parameter_name(stmt, i);
            if (!name || name[0] != '?') continue;  // native :x / @x / $x marks are left unbound (NULL)
            std::size_t index = 0;
            std::from_chars(name + 1, name + std::char_traits<char>::length(name), index);
            if (index == 0 || index > params.names.size()) continue;
            const Param* p = detail::FindParam(req, params.names[index - 1]);
            if (!p) continue;
            BindValue(stmt, i, *p, detail::ParamValueAt(*p, row, kId));
        }
    }

    void BindValue(sqlite3_stmt* stmt, int i, const Param& p, const Variant& given) {
        Variant converted;
        const Variant* v = &given;
        if (p.dataType != FieldType::ftUnknown && !given.IsNull() &&
            StorageKindOf(p.dataType) != StorageKind::Any) {
            try {
                converted = given.ConvertedFor(p.dataType);
            } catch (const std::exception& e) {
                throw DatabaseError("parameter '" + p.name + "': " + e.what(), std::string(kId));
            }
            v = &converted;
        }
        int rc = SQLITE_OK;
        if (binaryGuids_ && p.dataType == FieldType::ftGuid && v->kind() == Variant::Kind::Text) {
            if (const auto bytes = GuidToBytes(v->RawString())) {
                rc = sqlite3_bind_blob(stmt, i, bytes->data(), 16, SQLITE_TRANSIENT);
                if (rc != SQLITE_OK) Fail(rc);
                return;
            }
        }
        switch (v->kind()) {
            case Variant::Kind::Null:
                rc = sqlite3_bind_null(stmt, i);
                break;
            case Variant::Kind::Bool:
                rc = sqlite3_bind_int(stmt, i, v->AsBool() ? 1 : 0);
                break;
            case Variant::Kind::Int:
                rc = sqlite3_bind_int64(stmt, i, v->AsInt64());
                break;
            case Variant::Kind::Double:
            case Variant::Kind::Currency:
                rc = sqlite3_bind_double(stmt, i, v->AsDouble());
                break;
            case Variant::Kind::DateTime: {
                if (julianDates_) {
                    rc = sqlite3_bind_double(stmt, i, v->AsDateTime() + kJulianOfDayZero);
                    break;
                }
                std::string iso = DateTimeToIso(v->AsDateTime());
                if (p.dataType == FieldType::ftDate)
                    iso = iso.substr(0, 10);
                else if (p.dataType == FieldType::ftTime && iso.size() > 11)
                    iso = iso.substr(11);
                else if (iso.size() > 10)
                    iso[10] = ' ';
                rc = sqlite3_bind_text(stmt, i, iso.data(), static_cast<int>(iso.size()), SQLITE_TRANSIENT);
                break;
            }
            case Variant::Kind::Text:
                rc = sqlite3_bind_text(stmt, i, v->RawString().data(),
                                       static_cast<int>(v->RawString().size()), SQLITE_TRANSIENT);
                break;
            case Variant::Kind::Bytes:
                rc = sqlite3_bind_blob(stmt, i, v->RawString().data(),
                                       static_cast<int>(v->RawString().size()), SQLITE_TRANSIENT);
                break;
        }
        if (rc != SQLITE_OK) Fail(rc);
    }

    FieldType TypeOfDecl(std::string_view declared, std::int32_t& size, std::int32_t& precision,
                         std::int32_t& scale) const {
        const std::string d = UpperCase(declared);
        size = precision = scale = 0;
        auto has = [&](std::string_view s) { return d.find(s) != std::string::npos; };
        if (has("BIGINT") || has("INT8")) return FieldType::ftLargeint;
        if (has("SMALLINT") || has("INT2")) return FieldType::ftSmallint;
        if (has("TINYINT")) return FieldType::ftShortint;
        if (has("BOOL") || d == "BIT") return FieldType::ftBoolean;
        if (has("INT")) return FieldType::ftLargeint;
        if (has("GUID") || has("UUID")) return FieldType::ftGuid;
        if (has("DATETIME") || has("TIMESTAMP")) return FieldType::ftDateTime;
        if (has("DATE")) return FieldType::ftDate;
        if (has("TIME")) return FieldType::ftTime;
        if (has("CHAR") || has("CLOB") || has("TEXT") || has("STRING")) {
            std::int32_t unused = 0;
            SizeOf(d, size, unused);
            if (size > 0 && !has("CLOB") && !has("TEXT"))
                return unicode_ ? FieldType::ftWideString : FieldType::ftString;
            size = 0;
            return unicode_ ? FieldType::ftWideMemo : FieldType::ftMemo;
        }
        if (has("BINARY")) {
            SizeOf(d, size, precision);
            precision = 0;
            return size > 0 ? FieldType::ftVarBytes : FieldType::ftBlob;
        }
        if (has("BLOB") || d.empty()) return FieldType::ftBlob;
        if (has("REAL") || has("FLOA") || has("DOUB")) return FieldType::ftFloat;
        if (has("MONEY") || has("CURRENCY")) return FieldType::ftCurrency;
        if (has("DEC") || has("NUMERIC")) {
            SizeOf(d, precision, scale);
            return scale > 0
                       ? FieldType::ftFMTBcd
                       : (precision > 0 && precision <= 18 ? FieldType::ftLargeint : FieldType::ftFloat);
        }
        return FieldType::ftFloat;  // NUMERIC affinity
    }

    FieldType TypeOfValue(int storage) const {
        switch (storage) {
            case SQLITE_INTEGER:
                return FieldType::ftLargeint;
            case SQLITE_FLOAT:
                return FieldType::ftFloat;
            case SQLITE_BLOB:
                return FieldType::ftBlob;
            default:
                return unicode_ ? FieldType::ftWideMemo : FieldType::ftMemo;
        }
    }

    // Primary-key columns per table, for the auto-increment rule (a single INTEGER PRIMARY KEY column
    // is the rowid and generated by the database).
    int PrimaryKeyCount(const char* dbName, const char* table) {
        const std::string key = std::string(dbName ? dbName : "main") + '\x1f' + table;
        auto it = pkCount_.find(key);
        if (it != pkCount_.end()) return it->second;
        int n = 0;
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM pragma_table_info(?1, ?2) WHERE pk > 0", -1, &raw,
                               nullptr) == SQLITE_OK) {
            StmtPtr stmt(raw);
            sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(stmt.get(), 2, dbName ? dbName : "main", -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt.get()) == SQLITE_ROW) n = sqlite3_column_int(stmt.get(), 0);
        } else {
            sqlite3_finalize(raw);
        }
        pkCount_.emplace(key, n);
        return n;
    }

    // Whether the column has a DEFAULT (read once per table and result set).
    bool HasDefault(const char* dbName, const char* table, const char* column) {
        const std::string key = std::string(dbName ? dbName : "main") + '\x1f' + table;
        auto it = defaults_.find(key);
        if (it == defaults_.end()) {
            std::vector<std::string> names;
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(db_, "SELECT name FROM pragma_table_info(?1, ?2) WHERE dflt_value IS NOT NULL",
                                   -1, &raw, nullptr) == SQLITE_OK) {
                StmtPtr stmt(raw);
                sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt.get(), 2, dbName ? dbName : "main", -1, SQLITE_TRANSIENT);
                while (sqlite3_step(stmt.get()) == SQLITE_ROW)
                    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
            } else {
                sqlite3_finalize(raw);
            }
            it = defaults_.emplace(key, std::move(names)).first;
        }
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const std::string& n) { return SameText(n, column); });
    }

    std::vector<Column> Describe(sqlite3_stmt* stmt, bool describeFields) {
        const int n = sqlite3_column_count(stmt);
        std::vector<Column> cols(static_cast<std::size_t>(n));
        pkCount_.clear();
        defaults_.clear();
        for (int i = 0; i < n; ++i) {
            Column& c = cols[static_cast<std::size_t>(i)];
            const char* name = sqlite3_column_name(stmt, i);
            c.def.name = name ? name : "";
            const char* decl = sqlite3_column_decltype(stmt, i);
            const char* table = sqlite3_column_table_name(stmt, i);
            const char* origin = sqlite3_column_origin_name(stmt, i);
            const char* dbName = sqlite3_column_database_name(stmt, i);
            if (decl)
                c.def.type = TypeOfDecl(decl, c.def.size, c.def.precision, c.def.scale);
            else
                c.typeFromValue = true;
            c.def.readOnly = origin == nullptr;
            if (table && origin) {
                c.def.origin = std::string(table) + "." + origin;
                if (describeFields) {
                    const char* type = nullptr;
                    const char* coll = nullptr;
                    int notNull = 0, pk = 0, autoinc = 0;
                    if (sqlite3_table_column_metadata(db_, dbName, table, origin, &type, &coll, &notNull, &pk,
                                                      &autoinc) == SQLITE_OK) {
                        c.def.key = pk != 0;
                        const bool rowid =
                            pk && type && SameText(type, "INTEGER") && PrimaryKeyCount(dbName, table) == 1;
                        c.def.autoIncrement = autoinc != 0 || rowid;
                        c.def.required = notNull != 0 && !c.def.autoIncrement;
                        c.def.hasDefault = HasDefault(dbName, table, origin);
                    }
                }
            }
        }
        return cols;
    }

    // One call for the cell, then the value's own readers: the column readers would look the
    // column up again for each (the value is read on the link's thread only, as sqlite3_value_*
    // on a column value requires).
    Variant Cell(sqlite3_stmt* stmt, int i, const Column& c, std::size_t row) const {
        sqlite3_value* value = sqlite3_column_value(stmt, i);
        const int storage = sqlite3_value_type(value);
        if (storage == SQLITE_NULL) return {};
        switch (c.target) {
            case Target::Int:
                if (storage == SQLITE_INTEGER) return Variant(static_cast<long long>(sqlite3_value_int64(value)));
                break;
            case Target::Double:
                if (storage == SQLITE_FLOAT || storage == SQLITE_INTEGER) return Variant(sqlite3_value_double(value));
                break;
            case Target::Bool:
                if (storage == SQLITE_INTEGER) return Variant(sqlite3_value_int64(value) != 0);
                break;
            case Target::Text:
                if (storage == SQLITE_BLOB && c.def.type == FieldType::ftGuid && sqlite3_value_bytes(value) == 16)
                    return Variant(GuidFromBytes(static_cast<const unsigned char*>(sqlite3_value_blob(value))));
                if (storage != SQLITE_BLOB) {
                    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
                    return Variant(std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(value))));
                }
                break;
            case Target::Bytes: {
                const void* p = sqlite3_value_blob(value);
                return Variant::Bytes(p, static_cast<std::size_t>(sqlite3_value_bytes(value)));
            }
            case Target::DateTime:
                if (storage == SQLITE_FLOAT) return Variant::DateTime(sqlite3_value_double(value) - kJulianOfDayZero);
                if (storage == SQLITE_INTEGER)
                    return Variant::DateTime(static_cast<double>(sqlite3_value_int64(value)) / 86400.0 +
                                             kUnixEpochDays);
                break;
            case Target::Other:
                break;
        }
        // Anything else goes through the layer's conversions (text "12" in an integer column, a number in
        // a text column, decimals, currency).
        Variant raw;
        switch (storage) {
            case SQLITE_INTEGER:
                raw = Variant(static_cast<long long>(sqlite3_value_int64(value)));
                break;
            case SQLITE_FLOAT:
                raw = Variant(sqlite3_value_double(value));
                break;
            case SQLITE_BLOB:
                raw = Variant::Bytes(sqlite3_value_blob(value), static_cast<std::size_t>(sqlite3_value_bytes(value)));
                break;
            default:
                raw = Variant(std::string(reinterpret_cast<const char*>(sqlite3_value_text(value)),
                                          static_cast<std::size_t>(sqlite3_value_bytes(value))));
        }
        try {
            return raw.ConvertedFor(c.def.type);
        } catch (const std::exception& e) {
            throw DatabaseError("SQLite: the value '" + raw.AsString().substr(0, 40) + "' of field '" +
                                    c.def.name + "' (row " + std::to_string(row + 1) +
                                    ") cannot be read as " + std::string(FieldTypeName(c.def.type)) + ": " +
                                    e.what(),
                                std::string(kId));
        }
    }

    // The columns of a kept statement are described once and used again until SQLite prepares the
    // statement anew (a schema change: the reprepare count moves). Described after the first step,
    // which is where that happens.
    DataSet Fetch(sqlite3_stmt* stmt, detail::RowWindow window, bool describeFields, KeptStatement* keep) {
        int s = sqlite3_step(stmt);
        if (s != SQLITE_ROW && s != SQLITE_DONE) Fail(s);
        const int reprepares = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
        std::vector<Column> cols;
        if (keep && keep->columns && keep->describedFields == describeFields && keep->reprepares == reprepares) {
            cols = *keep->columns;
        } else {
            cols = Describe(stmt, describeFields);
            if (keep) {
                keep->columns = cols;
                keep->describedFields = describeFields;
                keep->reprepares = reprepares;
            }
        }
        for (std::size_t i = 0; i < cols.size(); ++i) {
            Column& c = cols[i];
            if (c.typeFromValue)
                c.def.type = TypeOfValue(s == SQLITE_ROW ? sqlite3_column_type(stmt, static_cast<int>(i))
                                                         : SQLITE_TEXT);
            c.target = TargetOf(c.def.type);
        }
        DataSet ds;
        std::vector<FieldDef> defs;
        defs.reserve(cols.size());
        for (const Column& c : cols) defs.push_back(c.def);
        // Result columns may repeat a name (SELECT a.id, b.id); the data set needs distinct ones.
        detail::UniqueFieldNames(defs);
        ds.SetFields(std::move(defs));
        // A statement run again mostly gives as many rows as last time: room for them at once rather
        // than growing the cells as they come (never more than the window keeps).
        if (keep && keep->lastRows > 0 && s == SQLITE_ROW)
            ds.Reserve(window.max >= 0 ? std::min<std::size_t>(keep->lastRows, static_cast<std::size_t>(window.max))
                                       : keep->lastRows);
        std::size_t row = 0;
        while (s == SQLITE_ROW && !window.Full()) {
            if (!window.Skip()) {
                std::span<Variant> cells = ds.AppendFetchedRow();
                for (std::size_t i = 0; i < cols.size(); ++i)
                    cells[i] = Cell(stmt, static_cast<int>(i), cols[i], row);
            }
            ++row;
            s = sqlite3_step(stmt);
        }
        if (s != SQLITE_ROW && s != SQLITE_DONE) Fail(s);
        if (keep) keep->lastRows = ds.RowCount();
        return ds;
    }

    // Takes the statement kept for `text` out of the list (while it runs nobody else can have it);
    // empty when there is none.
    KeptStatement TakeKept(const std::string& text) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->text == text) {
                KeptStatement k = std::move(*it);
                kept_.erase(it);
                return k;
            }
        }
        return {};
    }
    // Puts a statement (reset, bindings cleared) first in the list; the least recently used goes
    // when the list is full.
    void Keep(KeptStatement&& k) {
        kept_.push_front(std::move(k));
        if (kept_.size() > kKeptMax) kept_.pop_back();
    }

    sqlite3* db_ = nullptr;
    std::list<KeptStatement> kept_;  // most recently used first
    bool unicode_ = true;
    bool julianDates_ = false;
    bool binaryGuids_ = false;
    std::map<std::string, int> pkCount_;
    std::map<std::string, std::vector<std::string>> defaults_;  // columns with a DEFAULT, by table
};

class SqliteDriver final : public Driver {
  public:
    std::string_view Id() const noexcept override { return kId; }
    std::unique_ptr<DriverConnection> Open(const ConnectionParams& params) const override {
        return std::make_unique<SqliteConnection>(params);
    }
};

}  // namespace

std::shared_ptr<const Driver> MakeSqliteDriver() {
    return std::make_shared<SqliteDriver>();
}

}  // namespace tessel::db
