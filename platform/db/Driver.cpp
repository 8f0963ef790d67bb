#include "platform/db/Driver.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/db/MySqlDriver.h"
#include "platform/db/OdbcDriver.h"
#include "platform/db/PgDriver.h"
#include "platform/db/SqlTokenizer.h"
#include "platform/db/SqliteDriver.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::shared_ptr<const Driver>> drivers;
    Registry() {
        drivers.push_back(MakeSqliteDriver());
        drivers.push_back(MakePgDriver());
        drivers.push_back(MakeMySqlDriver());
        drivers.push_back(MakeOdbcDriver());
        drivers.push_back(MakeMssqlDriver());
    }
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

std::string LogTextOf(const std::exception& e) {
    if (const auto* failed = dynamic_cast<const ConnectFailedError*>(&e)) return failed->LogText();
    return e.what();
}

// ---------------------------------------------------------------------------------------------
ConnectionParams ConnectionParams::Parse(std::string_view text) {
    ConnectionParams p;
    while (!text.empty()) {
        const std::size_t end = text.find(';');
        const std::string_view entry = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        p.Set(entry.substr(0, eq), std::string(entry.substr(eq + 1)));
    }
    return p;
}

std::optional<std::string> ConnectionParams::Find(std::string_view key) const {
    for (const auto& [k, v] : items_)
        if (SameText(k, key)) return v;
    return std::nullopt;
}

std::string ConnectionParams::Get(std::string_view key, std::string_view fallback) const {
    auto v = Find(key);
    return v ? *v : std::string(fallback);
}

bool ConnectionParams::GetBool(std::string_view key, bool fallback) const {
    const auto v = Find(key);
    if (!v || v->empty()) return fallback;
    if (SameText(*v, "True")) return true;
    if (SameText(*v, "False")) return false;
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc() && ptr == v->data() + v->size()) return n != 0;
    throw DatabaseError("connection parameter " + std::string(key) + " has the value '" + *v +
                        "', which is not a Boolean (True/False or a number)");
}

std::int64_t ConnectionParams::GetInt(std::string_view key, std::int64_t fallback) const {
    const auto v = Find(key);
    if (!v || v->empty()) return fallback;
    std::int64_t n = 0;
    const char* begin = v->data() + (v->front() == '+' ? 1 : 0);
    const auto [ptr, ec] = std::from_chars(begin, v->data() + v->size(), n);
    if (ec == std::errc() && ptr == v->data() + v->size()) return n;
    throw DatabaseError("connection parameter " + std::string(key) + " has the value '" + *v +
                        "', which is not an integer");
}

void ConnectionParams::Set(std::string_view key, std::string value) {
    for (auto& [k, v] : items_)
        if (SameText(k, key)) {
            v = std::move(value);
            return;
        }
    items_.emplace_back(std::string(key), std::move(value));
}

bool ConnectionParams::Remove(std::string_view key) {
    return std::erase_if(items_, [&](const auto& kv) { return SameText(kv.first, key); }) > 0;
}

std::string ConnectionParams::ToString() const {
    std::string out;
    for (const auto& [k, v] : items_) {
        if (!out.empty()) out += ';';
        out += k;
        out += '=';
        out += v;
    }
    return out;
}

bool ConnectionParams::IsSecretKey(std::string_view key) {
    const std::string k = UpperCase(key);
    return k.find("PASSWORD") != std::string::npos || k == "PWD" || k.find("SECRET") != std::string::npos ||
           k.find("TOKEN") != std::string::npos || k.find("APIKEY") != std::string::npos;
}

std::string ConnectionParams::MaskedText() const {
    ConnectionParams masked = *this;
    for (auto& [k, v] : masked.items_)
        if (IsSecretKey(k)) v = "*****";
    return masked.ToString();
}

DefinitionRights DefinitionRights::Of(const ConnectionParams& params) {
    auto on = [&](std::string_view key) {
        const auto value = params.Find(key);
        return !value || value->find("False") == std::string::npos;
    };
    return DefinitionRights{on("EnableInsert"), on("EnableUpdate"), on("EnableDelete"), on("EnableDDL")};
}

// ---------------------------------------------------------------------------------------------
std::shared_ptr<const Driver> FindDriver(std::string_view id) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    for (const auto& d : r.drivers)
        if (SameText(d->Id(), id)) return d;
    // SQL Server 2000 connects like any SQL Server; the name only asks the server for its paging form.
    if (SameText(id, "MSSQL2000"))
        for (const auto& d : r.drivers)
            if (SameText(d->Id(), "MSSQL")) return d;
    if (id.empty())
        throw DriverNotAvailableError(
            "the connection definition names no database driver (DriverID is empty)");
    throw DriverNotAvailableError("database driver '" + std::string(id) + "' is not available",
                                  std::string(id));
}

void RegisterDriver(std::shared_ptr<const Driver> driver) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    for (auto& d : r.drivers)
        if (SameText(d->Id(), driver->Id())) {
            d = std::move(driver);
            return;
        }
    r.drivers.push_back(std::move(driver));
}

std::vector<std::string> DriverIds() {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    std::vector<std::string> ids;
    for (const auto& d : r.drivers) ids.emplace_back(d->Id());
    return ids;
}

BatchResult DriverConnection::ExecuteBatch(std::span<const ExecRequest> requests) {
    BatchResult out;
    if (requests.empty()) return out;
    const bool own = !InTransaction();
    if (own) StartTransaction();
    for (const ExecRequest& r : requests) {
        try {
            out.results.push_back(Execute(r));
        } catch (...) {
            out.error = std::current_exception();
            break;
        }
    }
    if (!own) return out;
    try {
        if (out.error) {
            Rollback();
        } else {
            Commit();
        }
    } catch (...) {
        if (!out.error) throw;  // the commit failed: nothing of the batch is there
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
namespace detail {

std::optional<std::string> WithRowWindow(std::string_view sql, std::int64_t skip, std::int64_t max,
                                         std::string_view allRows) {
    if (skip <= 0 && max < 0) return std::string(sql);
    const auto statements = SplitSqlStatements(sql);
    if (statements.size() != 1) return std::nullopt;
    const std::string_view stmt = statements.front();
    const auto tokens = TokenizeSql(stmt);
    int depth = 0;
    bool first = true;
    std::size_t end = 0;
    for (const SqlToken& t : tokens) {
        if (t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment) continue;
        end = t.offset + t.text.size();
        if (t.kind == SqlTokenKind::Symbol && t.text == "(") ++depth;
        if (t.kind == SqlTokenKind::Symbol && t.text == ")") --depth;
        if (t.kind != SqlTokenKind::Word) {
            if (first && !(t.kind == SqlTokenKind::Symbol && t.text == "(")) return std::nullopt;
            continue;
        }
        const std::string w = UpperCase(t.text);
        if (first) {
            if (w != "SELECT") return std::nullopt;
            first = false;
            continue;
        }
        if (depth == 0 && (w == "LIMIT" || w == "OFFSET" || w == "FETCH" || w == "FOR" || w == "INTO" ||
                           w == "TOP" || w == "LOCK"))
            return std::nullopt;
    }
    if (first || depth != 0) return std::nullopt;
    std::string out(stmt.substr(0, end));
    out += " LIMIT ";
    out += max >= 0 ? std::to_string(max) : std::string(allRows);
    if (skip > 0) out += " OFFSET " + std::to_string(skip);
    return out;
}

const Param* FindParam(const ExecRequest& request, std::string_view name) {
    return request.params ? request.params->Find(name) : nullptr;
}

Param* MatchParam(Params& given, const Params& signature, std::size_t index) {
    const Param& want = signature[index];
    if (!want.name.empty())
        if (Param* p = given.Find(want.name)) return p;
    // By position only among the caller's unnamed or unmatched parameters.
    if (index < given.size()) {
        Param& p = given[index];
        if (p.name.empty() || !signature.Find(p.name)) return &p;
    }
    return nullptr;
}

const Variant& ParamValueAt(const Param& p, std::size_t row, std::string_view driverId) {
    if (row >= static_cast<std::size_t>(p.ArraySize()))
        throw DatabaseError("parameter '" + p.name + "' has " + std::to_string(p.ArraySize()) +
                                " value(s), row " + std::to_string(row) + " was asked for",
                            std::string(driverId));
    return p.Value(row);
}

Variant ConvertedForParam(const Param& p, Variant v, std::string_view driverId) {
    if (!v.IsNull() && p.dataType != FieldType::ftUnknown && StorageKindOf(p.dataType) != StorageKind::Any) {
        try {
            v = v.ConvertedFor(p.dataType);
        } catch (const std::exception& e) {
            throw DatabaseError("parameter '" + p.name + "': " + e.what(), std::string(driverId));
        }
    }
    return v;
}

Watchdog::Watchdog(std::int64_t ms, std::function<void()> fire) {
    if (ms <= 0) return;
    thread_ = std::thread([this, ms, fire = std::move(fire)] {
        std::unique_lock guard(lock_);
        if (changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return done_; })) return;
        fired_ = true;
        // A cancel that reaches the driver before the statement has really started is lost (the
        // statement would then run to its end): repeat it until the statement gives up.
        do {
            guard.unlock();
            try {
                fire();
            } catch (...) {
                // a failed cancel is tried again at the next round
            }
            guard.lock();
        } while (!changed_.wait_for(guard, std::chrono::milliseconds(200), [this] { return done_; }));
    });
}

Watchdog::~Watchdog() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        done_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::string ConnectReason(std::string_view message) {
    std::string out;
    while (!message.empty()) {
        const std::size_t eol = message.find('\n');
        std::string_view line = message.substr(0, eol);
        message = eol == std::string_view::npos ? std::string_view() : message.substr(eol + 1);
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        std::string kept;
        if (line.starts_with("connection to server ")) {
            const std::size_t at = line.find(" failed: ");
            if (at != std::string_view::npos) line.remove_prefix(at + 9);
            kept = line;
        } else if (line.starts_with("could not translate host name \"")) {
            const std::size_t close = line.find('"', 31);
            kept = close == std::string_view::npos
                       ? std::string("could not translate host name")
                       : "could not translate host name" + std::string(line.substr(close + 1));
        } else {
            kept = line;
        }
        if (kept.empty()) continue;
        if (!out.empty()) out += ' ';
        out += kept;
    }
    return out.empty() ? "the client library gave no reason" : out;
}

bool IsLostLinkState(std::string_view sqlState) {
    return sqlState.starts_with("08") || sqlState == "57P01" || sqlState == "57P02" || sqlState == "57P03";
}

bool IsCancellation(const DatabaseError& e) {
    const std::string& state = e.SqlState();
    if (state == "57014" || state == "HYT00" || state == "HY008") return true;
    if (SameText(e.DriverId(), "MySQL"))
        return e.NativeCode() == 1969 || e.NativeCode() == 3024 || e.NativeCode() == 1317;
    if (SameText(e.DriverId(), "SQLite")) return (e.NativeCode() & 0xff) == 9;  // SQLITE_INTERRUPT
    return false;
}

void WriteBackOutputs(Params& params, const ExecResult& result, std::size_t firstRow, std::size_t rowCount) {
    std::vector<Param*> outs;
    for (Param& p : params)
        if (p.paramType == ParamType::ptOutput || p.paramType == ParamType::ptInputOutput ||
            p.paramType == ParamType::ptResult)
            outs.push_back(&p);
    if (outs.empty()) return;
    rowCount = std::max<std::size_t>(rowCount, 1);
    auto store = [&](Param& p, std::size_t row, const Variant& v, FieldType type) {
        if (row >= static_cast<std::size_t>(p.ArraySize())) p.SetArraySize(static_cast<std::int32_t>(row + 1));
        if (p.dataType == FieldType::ftUnknown && !v.IsNull()) p.dataType = type;
        p.SetValue(ConvertedForParam(p, v, {}), row);
    };
    if (!result.outputs.empty()) {
        for (const auto& [name, value] : result.outputs)
            if (Param* p = params.Find(name); p && p->paramType != ParamType::ptInput)
                store(*p, firstRow, value, FieldType::ftUnknown);
        return;
    }
    if (result.sets.empty()) return;
    const std::size_t sets = result.sets.size();
    const bool perRow = rowCount > 1 && sets >= rowCount;
    for (std::size_t r = 0; r < (perRow ? rowCount : 1); ++r) {
        const DataSet& from = result.sets[perRow ? sets - rowCount + r : sets - 1];
        if (from.RowCount() == 0) continue;
        for (std::size_t k = 0; k < outs.size(); ++k) {
            int field = from.FindField(outs[k]->name);
            if (field < 0 && k < from.FieldCount()) field = static_cast<int>(k);
            if (field < 0) continue;
            const auto f = static_cast<std::size_t>(field);
            store(*outs[k], firstRow + r, from.Value(0, f), from.Field(f).type);
        }
    }
}

void UniqueFieldNames(std::vector<FieldDef>& defs, std::string_view unnamed) {
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (defs[i].name.empty() || (!unnamed.empty() && defs[i].name == unnamed))
            defs[i].name = "COLUMN" + std::to_string(i + 1);
        auto used = [&](const std::string& n) {
            for (std::size_t m = 0; m < i; ++m)
                if (SameText(defs[m].name, n)) return true;
            return false;
        };
        if (used(defs[i].name)) {
            int k = 1;
            std::string candidate;
            do candidate = defs[i].name + "_" + std::to_string(k++);
            while (used(candidate));
            defs[i].name = candidate;
        }
    }
}

}  // namespace detail
}  // namespace tessel::db
