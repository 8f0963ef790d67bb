#include "platform/db/ChangeSetApply.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "platform/db/TraceHooks.h"
#include "system/Utils.h"

namespace tessel::db {

namespace {

bool ContainsText(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (SameText(text.substr(i, part.size()), part)) return true;
    return false;
}

bool IsPlainIdentifier(std::string_view s) {
    if (s.empty()) return false;
    const auto head = static_cast<unsigned char>(s[0]);
    if (!(std::isalpha(head) || head == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return std::isalnum(u) || u == '_' || u == '$';
    });
}

enum class Family { Standard, Sqlite, Pg, MySql, MsSql };

// What differs between the servers in the statements written here.
struct Dialect {
    Family family = Family::Standard;
    IdentifierQuote quote;
    bool returning = false;      // INSERT ... RETURNING
    bool rowSavepoints = false;  // an error aborts the whole transaction: each row runs under a savepoint
    // The server is not known (ODBC): row savepoints are tried, and dropped when the first one fails
    // (a server without savepoints is not one whose errors abort the transaction).
    bool probeSavepoints = false;
    bool foldLower = false;  // unquoted names are folded to lower case by the server
    // The driver runs many statements in a few round trips (Connection::ExecuteBatch): rows are sent
    // in batches, except under row savepoints.
    bool batches = false;
    // Batched inserts may name every writable field, a NULL standing for DEFAULT (MariaDB bulk
    // executions bind it): all inserts of a table then share one text and go as one bulk.
    bool defaults = false;

    std::string Savepoint(std::string_view name) const {
        return (family == Family::MsSql ? "SAVE TRANSACTION " : "SAVEPOINT ") + std::string(name);
    }
    std::string RollbackTo(std::string_view name) const {
        return (family == Family::MsSql ? "ROLLBACK TRANSACTION " : "ROLLBACK TO SAVEPOINT ") +
               std::string(name);
    }
    // Empty where the server has no release.
    std::string Release(std::string_view name) const {
        return family == Family::MsSql ? std::string() : "RELEASE SAVEPOINT " + std::string(name);
    }
};

Family FamilyOf(std::string_view driverId) {
    if (SameText(driverId, "SQLite")) return Family::Sqlite;
    if (SameText(driverId, "PG")) return Family::Pg;
    if (ContainsText(driverId, "MySQL") || ContainsText(driverId, "MariaDB")) return Family::MySql;
    if (ContainsText(driverId, "MSSQL")) return Family::MsSql;
    return Family::Standard;
}

constexpr std::string_view kSetSavepoint = "tessel_apply_set";
constexpr std::string_view kRowSavepoint = "tessel_apply_row";

}  // namespace

// ---- identifiers

IdentifierQuote IdentifierQuoteFor(std::string_view driverId, char odbcQuoteChar) {
    switch (FamilyOf(driverId)) {
        case Family::MySql:
            return {'`', '`'};
        case Family::Sqlite:
        case Family::Pg:
            return {'"', '"'};
        default:
            break;
    }
    if (odbcQuoteChar == 0 || odbcQuoteChar == ' ') return {'"', '"'};
    if (odbcQuoteChar == '[') return {'[', ']'};
    return {odbcQuoteChar, odbcQuoteChar};
}

std::string QuoteIdentifier(std::string_view name, IdentifierQuote quote) {
    if (name.empty()) throw ChangeSetError("an empty name cannot be written as an identifier");
    if (name.find('\0') != std::string_view::npos)
        throw ChangeSetError("the name '" + std::string(name.substr(0, name.find('\0'))) +
                             "...' holds a NUL byte and cannot be written as an identifier");
    std::string out;
    out.reserve(name.size() + 2);
    out += quote.open;
    for (char ch : name) {
        out += ch;
        if (ch == quote.close) out += ch;
    }
    out += quote.close;
    return out;
}

namespace {

// The parts of a qualified name; `quoted` (when given) tells which were written quoted.
std::vector<std::string> SplitParts(std::string_view name, IdentifierQuote quote, std::vector<bool>* quoted) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    const auto fail = [&](const char* why) {
        throw ChangeSetError("table name '" + std::string(name) + "' " + why);
    };
    while (true) {
        std::string part;
        const bool isQuoted = i < name.size() && name[i] == quote.open;
        if (quoted) quoted->push_back(isQuoted);
        if (isQuoted) {
            ++i;
            bool closed = false;
            while (i < name.size()) {
                if (name[i] == quote.close) {
                    if (i + 1 < name.size() && name[i + 1] == quote.close) {
                        part += quote.close;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                part += name[i++];
            }
            if (!closed) fail("has an unterminated quote");
            if (i < name.size() && name[i] != '.') fail("has text after a quoted part");
        } else {
            const std::size_t dot = name.find('.', i);
            part =
                std::string(name.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
            i = dot == std::string_view::npos ? name.size() : dot;
        }
        if (part.empty()) fail("has an empty part");
        parts.push_back(std::move(part));
        if (i >= name.size()) break;
        ++i;  // the dot
        if (i >= name.size()) fail("has an empty part");
    }
    return parts;
}

}  // namespace

std::vector<std::string> SplitQualifiedName(std::string_view name, IdentifierQuote quote) {
    return SplitParts(name, quote, nullptr);
}

std::string QuoteQualifiedName(std::string_view name, IdentifierQuote quote) {
    std::string out;
    for (const std::string& part : SplitQualifiedName(name, quote)) {
        if (!out.empty()) out += '.';
        out += QuoteIdentifier(part, quote);
    }
    return out;
}

// ---- apply

namespace {

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + short string in release builds.
std::string ShortValue(const Variant& v) {
    if (v.IsNull()) return "NULL";
    std::string s;
    if (v.kind() == Variant::Kind::Bytes) {
        s.append("<").append(std::to_string(v.RawString().size())).append(" bytes>");
        return s;
    }
    std::string text = v.AsString();
    if (text.size() > 64) text.resize(61), text.append("...");
    if (v.kind() != Variant::Kind::Text) return text;
    s.append("'").append(text).append("'");
    return s;
}

// The parameter name of field f's new ('v') or original ('o') value.
std::string Mark(char kind, std::size_t f) {
    std::string s(1, kind);
    s.append(std::to_string(f));
    return s;
}

class Applier {
  public:
    Applier(Connection& c, DataSet& ds, const ApplyOptions& o, Dialect d)
        : c_(c), ds_(ds), o_(o), u_(o.update), d_(std::move(d)) {}

    ApplyResult Run() {
        // PostgreSQL folds unquoted names to lower case: a bare "Orders" is the table orders.
        std::vector<bool> quoted;
        const std::vector<std::string> parts = SplitParts(u_.UpdateTableName, d_.quote, &quoted);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            std::string part = parts[p];
            if (d_.foldLower && !quoted[p] && IsPlainIdentifier(part))
                part = LowerCase(part);
            parts_.push_back(part);
            if (!table_.empty()) table_ += '.';
            table_ += QuoteIdentifier(part, d_.quote);
        }
        const std::vector<DataSet::Change> changes = ds_.Changes();
        if (changes.empty()) return {};
        const std::vector<std::size_t> optionKeys = OptionKeys();

        const bool own = !c_.InTransaction();
        if (own) {
            c_.StartTransaction();
        } else {
            Exec(d_.Savepoint(kSetSavepoint));
        }
        // Where an error aborts the transaction, a savepoint per row costs two more round trips per
        // row. So the rows are first written without them, up to the first error; only when there is
        // one (and more messages are wanted) is everything undone and tried again row by row.
        const bool twoPass = d_.rowSavepoints && !d_.probeSavepoints;
        const bool wantMore = o_.maxErrors < 0 || o_.maxErrors > 1;
        if (twoPass) d_.rowSavepoints = false;
        try {
            Pass(changes, optionKeys, twoPass);
            if (twoPass && !result_.errors.empty() && wantMore) {
                RestoreWriteBacks();
                Rewind(own);
                d_.rowSavepoints = true;
                result_ = ApplyResult{};
                Pass(changes, optionKeys, false);
            }
        } catch (...) {
            RestoreWriteBacks();
            Undo(own);
            throw;
        }
        if (!result_.errors.empty()) {
            RestoreWriteBacks();
            Undo(own);
            return std::move(result_);
        }
        try {
            if (own) {
                c_.Commit();
            } else if (const std::string rel = d_.Release(kSetSavepoint); !rel.empty()) {
                Exec(rel);
            }
        } catch (...) {
            RestoreWriteBacks();
            Undo(own);
            throw;
        }
        for (std::size_t f = 0; f < ds_.FieldCount(); ++f)
            if (supplied_.size() > f && supplied_[f]) result_.generatedFields.push_back(ds_.Field(f).name);
        if (o_.mergeOnSuccess) ds_.MergeChangeLog();
        return std::move(result_);
    }

  private:
    void Pass(const std::vector<DataSet::Change>& changes, const std::vector<std::size_t>& optionKeys,
              bool stopAtFirstError) {
        Describe();
        ChooseKeys(optionKeys);
        const std::size_t limit = stopAtFirstError   ? 1
                                  : o_.maxErrors < 0 ? changes.size() + 1
                                                     : static_cast<std::size_t>(std::max(1, o_.maxErrors));
        if (d_.batches && !d_.rowSavepoints) {
            BatchedPass(changes, limit);
            return;
        }
        for (const DataSet::Change& ch : changes) {
            if (result_.errors.size() >= limit) break;
            ApplyOne(ch);
            // Some failures end the transaction on the server (SQLite on a full disk, a lost link):
            // every later row would then be written outside it, one by one.
            if (!result_.errors.empty() && !c_.InTransaction()) break;
        }
    }

    // The rows of a change set in batches: the statements of up to kBatchRows rows go to the
    // database in one ExecuteBatch (a few round trips where the driver can), and the answers are read
    // back row by row in order, each as ApplyOne gives it. A row that is refused, or whose statement
    // cannot be built, is taken on its own; after a failed row the next batch starts behind it.
    void BatchedPass(const std::vector<DataSet::Change>& changes, std::size_t limit) {
        constexpr std::size_t kBatchRows = 1000;
        std::vector<Planned> plans;
        std::vector<ExecRequest> requests;
        std::vector<std::string_view> states;
        std::size_t next = 0;
        while (next < changes.size()) {
            if (result_.errors.size() >= limit) break;
            if (!result_.errors.empty() && !c_.InTransaction()) break;
            plans.clear();
            for (std::size_t end = next; end < changes.size() && plans.size() < kBatchRows; ++end) {
                if (Refusal(changes[end].state)) break;
                try {
                    plans.push_back(Plan(changes[end], true));
                } catch (const std::exception&) {
                    break;
                }
            }
            if (plans.empty()) {
                ApplyOne(changes[next++]);
                continue;
            }
            requests.clear();
            states.clear();
            for (std::size_t i = 0; i < plans.size(); ++i) {
                if (plans[i].sql.empty()) continue;
                ExecRequest r;
                r.sql = plans[i].sql;
                r.params = &plans[i].params;
                r.describeFields = false;
                r.nullIsDefault = plans[i].defaults;
                requests.push_back(r);
                states.push_back(RowStateName(changes[next + i].state));
                if (plans[i].readSql.empty()) continue;
                r.sql = plans[i].readSql;
                r.params = &plans[i].readParams;
                r.nullIsDefault = false;
                requests.push_back(r);
                states.push_back(RowStateName(changes[next + i].state));
            }
            const BatchResult batch = requests.empty() ? BatchResult{} : c_.ExecuteBatch(requests, states);
            std::size_t k = 0;  // the request of the next row with a statement
            std::size_t i = 0;
            for (; i < plans.size(); ++i) {
                if (result_.errors.size() >= limit) break;
                const DataSet::Change& ch = changes[next + i];
                Planned& plan = plans[i];
                ++result_.attempted;
                if (plan.sql.empty()) {
                    if (plan.outcome)
                        Fail(ch, std::move(*plan.outcome));
                    else
                        ++result_.applied;
                    continue;
                }
                const std::size_t own = plan.readSql.empty() ? 1 : 2;  // the row's requests
                if (k + own > batch.results.size()) {  // the row the batch failed at; the later ones did not run
                    try {
                        if (batch.error) std::rethrow_exception(batch.error);
                        throw DatabaseError("the database gave no answer for this row");
                    } catch (const ConnectionLostError& e) {
                        Fail(ch, e.what());
                        throw;
                    } catch (const std::exception& e) {
                        Fail(ch, e.what());
                    }
                    ++i;
                    break;
                }
                try {
                    const AdaptUpdateTrace trace(c_, RowStateName(ch.state));  // a read-back SELECT
                    const ExecResult& res = batch.results[k];
                    const ExecResult* read = own == 2 ? &batch.results[k + 1] : nullptr;
                    k += own;
                    if (std::optional<std::string> conflict = Finish(ch, plan, res, read))
                        Fail(ch, std::move(*conflict));
                    else
                        ++result_.applied;
                } catch (const ConnectionLostError& e) {
                    Fail(ch, e.what());
                    throw;
                } catch (const std::exception& e) {
                    Fail(ch, e.what());
                }
            }
            next += i;
        }
    }

    // Back to the state before the first row, the transaction (or the caller's savepoint) still open.
    void Rewind(bool own) {
        if (own) {
            c_.Rollback();
            c_.StartTransaction();
        } else {
            Exec(d_.RollbackTo(kSetSavepoint));
        }
    }

    struct Col {
        std::string quoted;
        bool inTable = true;    // false only when the table was described and has no such column
        bool readOnly = false;  // computed or generated: never written
        bool autoInc = false;
        bool lob = false;       // left out of value comparisons
        bool writable = false;  // not read-only and not declared ftAutoInc
    };

    ExecResult Exec(const std::string& sql, const Params* params = nullptr) {
        ExecRequest r;
        r.sql = sql;
        r.params = params;
        r.describeFields = false;
        return c_.Execute(r);
    }

    // Runs `work`; where an error aborts the transaction, under a savepoint that is rolled back on error.
    // The error of `work` propagates; a failing savepoint statement is thrown as a SavepointFailure.
    struct SavepointFailure {
        std::exception_ptr error;
    };
    template <typename Work>
    void Guarded(Work&& work) {
        if (!d_.rowSavepoints) {
            work();
            return;
        }
        if (d_.probeSavepoints) {
            d_.probeSavepoints = false;
            try {
                Exec(d_.Savepoint(kRowSavepoint));
            } catch (const ConnectionLostError&) {
                throw;
            } catch (const std::exception&) {
                d_.rowSavepoints = false;
                work();
                return;
            }
        } else {
            Savepointed([&] { Exec(d_.Savepoint(kRowSavepoint)); });
        }
        try {
            work();
        } catch (const ConnectionLostError&) {
            throw;
        } catch (...) {
            Savepointed([&] {
                Exec(d_.RollbackTo(kRowSavepoint));
                if (const std::string rel = d_.Release(kRowSavepoint); !rel.empty()) Exec(rel);
            });
            throw;
        }
        Savepointed([&] {
            if (const std::string rel = d_.Release(kRowSavepoint); !rel.empty()) Exec(rel);
        });
    }
    template <typename Fn>
    static void Savepointed(Fn&& fn) {
        try {
            fn();
        } catch (...) {
            throw SavepointFailure{std::current_exception()};
        }
    }

    void Undo(bool own) noexcept {
        try {
            if (!c_.InTransaction()) return;  // already ended by the server or with the link
            if (own) {
                c_.Rollback();
            } else {
                Exec(d_.RollbackTo(kSetSavepoint));
                if (const std::string rel = d_.Release(kSetSavepoint); !rel.empty()) Exec(rel);
            }
        } catch (...) {
            // The first error is the one reported; a link that cannot roll back is dropped by its owner.
        }
    }

    std::vector<std::size_t> OptionKeys() const {
        std::vector<std::size_t> keys;
        std::string_view rest = u_.KeyFields;
        while (!rest.empty()) {
            const std::size_t sep = rest.find_first_of(";,");
            std::string_view item = rest.substr(0, sep);
            rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
            while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front())))
                item.remove_prefix(1);
            while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back())))
                item.remove_suffix(1);
            if (item.empty()) continue;
            const int f = ds_.FindField(item);
            if (f < 0)
                throw ChangeSetError("key field '" + std::string(item) + "' of table '" + u_.UpdateTableName +
                                     "' is not a field of the change set");
            if (std::find(keys.begin(), keys.end(), static_cast<std::size_t>(f)) == keys.end())
                keys.push_back(static_cast<std::size_t>(f));
        }
        return keys;
    }

    // The table's columns as the database describes them ("SELECT * ... WHERE 1=0"). When that fails
    // the change set's own fields are used and the rows meet the database's message themselves.
    void Describe() {
        DataSet meta;
        bool described = false;
        try {
            Guarded([&] {
                ExecRequest r;
                const std::string sql = "SELECT * FROM " + table_ + " WHERE 1=0";
                r.sql = sql;
                r.describeFields = true;
                ExecResult res = c_.Execute(r);
                if (!res.sets.empty()) {
                    meta = std::move(res.sets.front());
                    described = true;
                }
            });
        } catch (const ConnectionLostError&) {
            throw;
        } catch (const SavepointFailure& f) {
            std::rethrow_exception(f.error);
        } catch (const std::exception&) {
            described = false;
        }
        described_ = described;
        cols_.assign(ds_.FieldCount(), Col{});
        metaKeys_.clear();
        supplied_.assign(ds_.FieldCount(), false);
        for (std::size_t i = 0; i < ds_.FieldCount(); ++i) {
            const FieldDef& f = ds_.Field(i);
            Col& col = cols_[i];
            const FieldDef* m = nullptr;
            if (described) {
                const int mi = meta.FindField(f.name);
                if (mi >= 0) m = &meta.Field(static_cast<std::size_t>(mi));
            }
            col.inTable = !described || m != nullptr;
            // The database's spelling where it has the column (case may differ from the change set's).
            col.quoted = QuoteIdentifier(m ? m->name : f.name, d_.quote);
            col.readOnly = f.readOnly || (m && m->readOnly);
            col.autoInc = f.autoIncrement || f.type == FieldType::ftAutoInc || (m && m->autoIncrement);
            col.lob = IsLargeObjectType(f.type) || (m && IsLargeObjectType(m->type));
            col.writable = !col.readOnly && f.type != FieldType::ftAutoInc;
            if (m && m->key) metaKeys_.push_back(i);
        }
        // The bulk that binds DEFAULT takes numbers, texts and bytes of one kind per field: not
        // date-times, nor fields of any type; and every named field must be a column of the table.
        defaultsInsert_ = d_.defaults && described_;
        for (std::size_t i = 0; i < cols_.size() && defaultsInsert_; ++i) {
            const StorageKind kind = StorageKindOf(ds_.Field(i).type);
            if (cols_[i].writable && (!cols_[i].inTable || kind == StorageKind::DateTime || kind == StorageKind::Any))
                defaultsInsert_ = false;
        }
    }

    void ChooseKeys(const std::vector<std::size_t>& optionKeys) {
        keys_ = optionKeys;
        if (keys_.empty()) {
            std::vector<std::string> names;
            try {
                Guarded([&] {
                    const std::string none;
                    const std::string& table = parts_.back();
                    const std::string& schema = parts_.size() >= 2 ? parts_[parts_.size() - 2] : none;
                    const std::string& catalog = parts_.size() >= 3 ? parts_[parts_.size() - 3] : none;
                    names = c_.KeyFieldNames(catalog, schema, table);
                });
            } catch (const ConnectionLostError&) {
                throw;
            } catch (const SavepointFailure& f) {
                std::rethrow_exception(f.error);
            } catch (const std::exception&) {
                names.clear();
            }
            for (const std::string& n : names) {
                const int f = ds_.FindField(n);
                if (f < 0) {  // the change set lacks part of the primary key: it cannot name rows by it
                    keys_.clear();
                    break;
                }
                keys_.push_back(static_cast<std::size_t>(f));
            }
        }
        if (keys_.empty()) keys_ = metaKeys_;
        if (keys_.empty())
            for (std::size_t i = 0; i < ds_.FieldCount(); ++i)
                if (ds_.Field(i).key) keys_.push_back(i);
    }

    bool Comparable(std::size_t f) const { return cols_[f].inTable && !cols_[f].lob; }

    // Fields of the WHERE of an update (changed: the fields whose values changed) or a delete.
    std::vector<std::size_t> WhereFields(const std::vector<std::size_t>& changed) const {
        std::vector<std::size_t> out;
        const auto all = [&] {
            for (std::size_t f = 0; f < cols_.size(); ++f)
                if (Comparable(f)) out.push_back(f);
        };
        if (u_.UpdateMode == UpdateMode::upWhereAll || keys_.empty()) {
            all();
            return out;
        }
        out = keys_;
        if (u_.UpdateMode == UpdateMode::upWhereChanged)
            for (std::size_t f : changed)
                if (Comparable(f) && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
        return out;
    }

    void AddParam(Params& params, std::string name, std::size_t f, const Variant& value) const {
        Param& p = params.Add(std::move(name), ds_.Field(f).type, ParamType::ptInput);
        p.SetValue(value);
    }

    std::string Where(const std::vector<std::size_t>& fields, std::span<const Variant> original,
                      Params& params) const {
        std::string sql;
        for (std::size_t f : fields) {
            sql += sql.empty() ? " WHERE " : " AND ";
            sql += cols_[f].quoted;
            if (original[f].IsNull()) {
                sql += " IS NULL";
            } else {
                const std::string name = Mark('o', f);
                sql.append(" = :").append(name);
                AddParam(params, name, f, original[f]);
            }
        }
        return sql;
    }

    std::string KeyText(std::span<const Variant> values) const {
        std::string out;
        for (std::size_t f : keys_) {
            if (!out.empty()) out += ", ";
            out += ds_.Field(f).name + "=" + ShortValue(values[f]);
        }
        return out.empty() ? std::string() : " (" + out + ")";
    }

    std::string Conflict(const char* verb, std::int64_t affected, std::span<const Variant> original) const {
        const std::string what = std::string(verb) + " of table '" + u_.UpdateTableName + "'";
        if (affected == 0)
            return what + " found no row" + KeyText(original) +
                   ": the row was changed or deleted since it was read";
        return what + " matched " + std::to_string(affected) + " rows" + KeyText(original) +
               " instead of one: the key does not name a single row";
    }

    // Without a field to compare, the statement would touch the whole table.
    std::string NoWhere() const {
        return "table '" + u_.UpdateTableName +
               "' has no field to find the row by (no key, and only large objects): set KeyFields";
    }

    std::optional<std::string> Refusal(RowState state) const {
        const std::string& t = u_.UpdateTableName;
        if (u_.ReadOnly) return "changes to table '" + t + "' are not allowed: it is read-only";
        switch (state) {
            case RowState::rsInserted:
                if (!u_.EnableInsert) return "inserting rows into table '" + t + "' is not allowed";
                break;
            case RowState::rsModified:
                if (!u_.EnableUpdate) return "updating rows of table '" + t + "' is not allowed";
                break;
            case RowState::rsDeleted:
                if (!u_.EnableDelete) return "deleting rows from table '" + t + "' is not allowed";
                break;
            default:
                break;
        }
        return std::nullopt;
    }

    void Fail(const DataSet::Change& ch, std::string message) {
        ds_.SetChangeError(ch.seq, message);
        result_.errors.push_back({ch.seq, ch.state, ch.row, std::move(message)});
    }

    void ApplyOne(const DataSet::Change& ch) {
        ++result_.attempted;
        if (auto refused = Refusal(ch.state)) {
            Fail(ch, std::move(*refused));
            return;
        }
        try {
            std::optional<std::string> error;
            Guarded([&] { error = Write(ch); });
            if (error) {
                // A conflict found by counting rows: what the statement did is undone with the set.
                Fail(ch, std::move(*error));
                return;
            }
            ++result_.applied;
        } catch (const SavepointFailure& f) {
            std::rethrow_exception(f.error);
        } catch (const ConnectionLostError& e) {
            Fail(ch, e.what());
            throw;
        } catch (const std::exception& e) {
            Fail(ch, e.what());
        }
    }

    // One row's statement, built but not run. Without `sql` the row needs none and `outcome` is its
    // answer (a conflict message, or nothing for a row whose stored values do not change).
    struct Planned {
        std::string sql;
        Params params;
        std::optional<std::string> outcome;
        std::vector<std::size_t> omitted;  // an insert's columns that the database fills
        // An insert without RETURNING whose key is known beforehand: the SELECT that reads the
        // filled columns back, sent in the same batch right after the insert (see ReadBack).
        std::string readSql;
        Params readParams;
        // An insert naming every writable field, its NULLs bound as DEFAULT; `returned` are the
        // columns of its RETURNING, of which the row takes those in `omitted`.
        bool defaults = false;
        std::vector<std::size_t> returned;
    };

    // One row's statement(s); a conflict comes back as its message, a database error is thrown.
    std::optional<std::string> Write(const DataSet::Change& ch) {
        const AdaptUpdateTrace trace(c_, RowStateName(ch.state));  // each statement of this row
        Planned plan = Plan(ch);
        if (plan.sql.empty()) return std::move(plan.outcome);
        return Finish(ch, plan, Exec(plan.sql, &plan.params));
    }

    // `prefetch`: an insert's read-back SELECT is built as well where it can be (Planned::readSql).
    Planned Plan(const DataSet::Change& ch, bool prefetch = false) {
        switch (ch.state) {
            case RowState::rsInserted:
                return PlanInsert(ch, prefetch);
            case RowState::rsModified:
                return PlanUpdate(ch);
            case RowState::rsDeleted:
                return PlanDelete(ch);
            default:
                return {};
        }
    }

    // What the row's statement answered: its conflict, if any; an insert's generated values are
    // read back into the row (`read`: the answer of its readSql).
    std::optional<std::string> Finish(const DataSet::Change& ch, const Planned& plan, const ExecResult& res,
                                      const ExecResult* read = nullptr) {
        switch (ch.state) {
            case RowState::rsInserted:
                FinishInsert(ch.row, plan, res, read);
                return std::nullopt;
            case RowState::rsModified:
                if (res.rowsAffected != 1) return Conflict("update", res.rowsAffected, ch.original);
                return std::nullopt;
            case RowState::rsDeleted:
                if (res.rowsAffected != 1) return Conflict("delete", res.rowsAffected, ch.values);
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    Planned PlanInsert(const DataSet::Change& ch, bool prefetch) {
        const std::size_t row = ch.row;
        Planned plan;
        Params& params = plan.params;
        std::string names, values;
        std::vector<std::size_t>& omitted = plan.omitted;  // columns of the table the database fills
        for (std::size_t f = 0; f < cols_.size(); ++f) {
            const Variant& v = ds_.Value(row, f);
            if (cols_[f].writable && !v.IsNull()) {
                if (!names.empty()) {
                    names += ", ";
                    values += ", ";
                }
                names += cols_[f].quoted;
                const std::string p = Mark('v', f);
                values.append(":").append(p);
                AddParam(params, p, f, v);
            } else if (described_ && cols_[f].inTable) {
                omitted.push_back(f);
            }
        }
        std::string& sql = plan.sql;
        if (prefetch && defaultsInsert_ && !names.empty()) {
            // Every writable field named, NULL for DEFAULT; RETURNING every column of the table.
            plan.defaults = true;
            plan.params = Params();
            names.clear();
            values.clear();
            for (std::size_t f = 0; f < cols_.size(); ++f) {
                if (cols_[f].inTable) plan.returned.push_back(f);
                if (!cols_[f].writable) continue;
                if (!names.empty()) {
                    names += ", ";
                    values += ", ";
                }
                names += cols_[f].quoted;
                const std::string p = Mark('v', f);
                values.append(":").append(p);
                AddParam(plan.params, p, f, ds_.Value(row, f));
            }
            sql = "INSERT INTO " + table_ + " (" + names + ") VALUES (" + values + ") RETURNING ";
            for (std::size_t i = 0; i < plan.returned.size(); ++i) sql += (i ? ", " : "") + cols_[plan.returned[i]].quoted;
            return plan;
        }
        sql = "INSERT INTO " + table_;
        if (names.empty())
            sql += d_.family == Family::MySql ? " () VALUES ()" : " DEFAULT VALUES";
        else
            sql += " (" + names + ") VALUES (" + values + ")";
        if (d_.returning && !omitted.empty()) {
            sql += " RETURNING ";
            for (std::size_t i = 0; i < omitted.size(); ++i)
                sql += (i ? ", " : "") + cols_[omitted[i]].quoted;
        }
        if (prefetch && !d_.returning) PlanReadBack(plan, row);
        return plan;
    }

    // ReadBack's SELECT, built before the insert runs where it does not depend on what the insert
    // generates: no auto-increment column is left out and every key value is given.
    void PlanReadBack(Planned& plan, std::size_t row) {
        if (plan.omitted.empty() || keys_.empty()) return;
        for (std::size_t f : plan.omitted)
            if (cols_[f].autoInc || std::find(keys_.begin(), keys_.end(), f) != keys_.end()) return;
        std::vector<Variant> current(ds_.Row(row).begin(), ds_.Row(row).end());
        for (std::size_t k : keys_)
            if (current[k].IsNull()) return;
        std::string& sql = plan.readSql;
        sql = "SELECT ";
        for (std::size_t i = 0; i < plan.omitted.size(); ++i) sql += (i ? ", " : "") + cols_[plan.omitted[i]].quoted;
        sql += " FROM " + table_ + Where(keys_, current, plan.readParams);
    }

    void FinishInsert(std::size_t row, const Planned& plan, const ExecResult& res, const ExecResult* read) {
        const std::vector<std::size_t>& omitted = plan.omitted;
        if (omitted.empty()) return;
        if (plan.defaults) {
            if (res.sets.empty() || res.sets.front().RowCount() == 0) return;
            const DataSet& back = res.sets.front();
            for (std::size_t f : omitted) {
                const auto at = std::find(plan.returned.begin(), plan.returned.end(), f);
                const auto i = static_cast<std::size_t>(at - plan.returned.begin());
                if (at != plan.returned.end() && i < back.FieldCount()) WriteBack(row, f, back.Value(0, i));
            }
            return;
        }
        if (read) {
            if (read->sets.empty() || read->sets.front().RowCount() != 1) return;
            const DataSet& back = read->sets.front();
            for (std::size_t i = 0; i < omitted.size() && i < back.FieldCount(); ++i)
                WriteBack(row, omitted[i], back.Value(0, i));
            return;
        }
        if (d_.returning) {
            if (res.sets.empty() || res.sets.front().RowCount() == 0) return;
            const DataSet& back = res.sets.front();
            for (std::size_t i = 0; i < omitted.size() && i < back.FieldCount(); ++i)
                WriteBack(row, omitted[i], back.Value(0, i));
            return;
        }
        ReadBack(row, omitted, res.lastInsertId);
    }

    // Without RETURNING: the auto-increment column from the last insert id, the other filled columns
    // by a SELECT on the key (when every key value is known).
    void ReadBack(std::size_t row, std::vector<std::size_t> omitted, std::optional<std::int64_t> lastId) {
        std::vector<std::size_t> autos;
        for (std::size_t f : omitted)
            if (cols_[f].autoInc) autos.push_back(f);
        // A driver that reports no auto-increment flag (the SQLite ODBC driver on a rowid key): the
        // one integer key column left out is the one the last insert id belongs to.
        if (autos.empty() && lastId && keys_.size() == 1 &&
            std::find(omitted.begin(), omitted.end(), keys_.front()) != omitted.end() &&
            StorageKindOf(ds_.Field(keys_.front()).type) == StorageKind::Int)
            autos.push_back(keys_.front());
        if (autos.size() == 1 && lastId) {
            WriteBack(row, autos.front(), Variant(*lastId));
            omitted.erase(std::find(omitted.begin(), omitted.end(), autos.front()));
        }
        if (omitted.empty() || keys_.empty()) return;
        std::vector<Variant> current(ds_.Row(row).begin(), ds_.Row(row).end());
        for (std::size_t k : keys_)
            if (current[k].IsNull()) return;
        Params params;
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < omitted.size(); ++i) sql += (i ? ", " : "") + cols_[omitted[i]].quoted;
        sql += " FROM " + table_ + Where(keys_, current, params);
        ExecResult res = Exec(sql, &params);
        if (res.sets.empty() || res.sets.front().RowCount() != 1) return;
        const DataSet& back = res.sets.front();
        for (std::size_t i = 0; i < omitted.size() && i < back.FieldCount(); ++i)
            WriteBack(row, omitted[i], back.Value(0, i));
    }

    void WriteBack(std::size_t row, std::size_t f, const Variant& value) {
        const Variant& old = ds_.Value(row, f);
        if (old == value) return;
        Variant before = old;
        ds_.SetValue(row, f, value);  // an inserted row stays inserted; no new change is logged
        writeBacks_.push_back({row, f, std::move(before)});
        if (!value.IsNull() && !cols_[f].lob) supplied_[f] = true;
    }

    void RestoreWriteBacks() noexcept {
        const bool log = ds_.LogChanges();
        ds_.SetLogChanges(false);
        for (auto it = writeBacks_.rbegin(); it != writeBacks_.rend(); ++it) {
            try {
                ds_.SetValue(it->row, it->field, it->value);
            } catch (...) {
                // the value came from this row: it converts back
            }
        }
        ds_.SetLogChanges(log);
        writeBacks_.clear();
        std::fill(supplied_.begin(), supplied_.end(), false);
    }

    Planned PlanUpdate(const DataSet::Change& ch) {
        std::vector<std::size_t> changed;
        for (std::size_t f = 0; f < cols_.size(); ++f)
            if (!(ch.values[f] == ch.original[f])) changed.push_back(f);
        Planned plan;
        std::string set;
        for (std::size_t f : changed) {
            if (!cols_[f].writable) continue;
            if (!set.empty()) set += ", ";
            const std::string p = Mark('v', f);
            set.append(cols_[f].quoted).append(" = :").append(p);
            AddParam(plan.params, p, f, ch.values[f]);
        }
        if (set.empty()) return plan;  // nothing the database holds has changed
        const std::vector<std::size_t> where = WhereFields(changed);
        if (where.empty()) {
            plan.outcome = NoWhere();
            return plan;
        }
        plan.sql = "UPDATE " + table_ + " SET " + set + Where(where, ch.original, plan.params);
        return plan;
    }

    Planned PlanDelete(const DataSet::Change& ch) {
        Planned plan;
        const std::vector<std::size_t> where = WhereFields({});
        if (where.empty()) {
            plan.outcome = NoWhere();
            return plan;
        }
        plan.sql = "DELETE FROM " + table_ + Where(where, ch.values, plan.params);
        return plan;
    }

    struct WriteBackEntry {
        std::size_t row;
        std::size_t field;
        Variant value;
    };

    Connection& c_;
    DataSet& ds_;
    const ApplyOptions& o_;
    const UpdateOptions& u_;
    Dialect d_;
    std::vector<std::string> parts_;
    std::string table_;
    bool described_ = false;
    bool defaultsInsert_ = false;  // batched inserts name every writable field (Dialect::defaults)
    std::vector<Col> cols_;
    std::vector<std::size_t> metaKeys_;
    std::vector<std::size_t> keys_;
    std::vector<bool> supplied_;
    std::vector<WriteBackEntry> writeBacks_;
    ApplyResult result_;
};

}  // namespace

ApplyResult ApplyChanges(Connection& connection, DataSet& changes, const ApplyOptions& options) {
    if (options.update.UpdateTableName.empty())
        throw ChangeSetError("no table to apply the changes to: UpdateTableName is empty");
    Dialect d;
    const std::string driverId = connection.DriverId();
    d.family = FamilyOf(driverId);
    char quoteChar = options.odbcQuoteChar;
    // Where the quoting is not fixed by the driver id, the link says what its server uses.
    if (quoteChar == 0 && (d.family == Family::Standard || d.family == Family::MsSql))
        quoteChar = connection.IdentifierQuoteChar();
    d.quote = IdentifierQuoteFor(driverId, quoteChar);
    switch (d.family) {
        case Family::Pg:
            d.returning = true;
            d.rowSavepoints = true;
            d.foldLower = true;
            d.batches = true;
            break;
        case Family::MySql:
            d.batches = true;
            // MariaDB 10.5 and later answer INSERT ... RETURNING, also in a bulk execution.
            d.returning = changes.ChangeCount() > 0 && connection.ServerVersion() >= 100500 &&
                          ContainsText(connection.ServerVersionText(), "MariaDB");
            d.defaults = d.returning && connection.BindsDefaults();
            break;
        case Family::Sqlite:
            d.returning = changes.ChangeCount() > 0 && connection.ServerVersion() >= 3035000;
            break;
        case Family::Standard:
            // Some servers behind ODBC (PostgreSQL among them) abort the transaction on an error.
            d.rowSavepoints = true;
            d.probeSavepoints = true;
            // PostgreSQL gives no last insert id: its generated values come back by RETURNING.
            if (changes.ChangeCount() > 0 && ContainsText(connection.DbmsName(), "PostgreSQL")) d.returning = true;
            break;
        default:
            break;
    }
    // The connection's rights (its definition's, narrowed by the caller) bound whatever the
    // apply's own options allow: options loaded from a client cannot switch a kind back on.
    ApplyOptions bounded = options;
    const Connection::ChangeRights allowed = connection.AllowedChanges();
    bounded.update.EnableInsert = bounded.update.EnableInsert && allowed.insert;
    bounded.update.EnableUpdate = bounded.update.EnableUpdate && allowed.update;
    bounded.update.EnableDelete = bounded.update.EnableDelete && allowed.del;
    return Applier(connection, changes, bounded, d).Run();
}

DataSet GeneratedValues(const DataSet& applied, const std::vector<std::string>& fields) {
    DataSet out;
    std::vector<std::size_t> from;
    for (const std::string& name : fields) {
        const std::size_t f = applied.FieldIndex(name);
        const FieldDef& src = applied.Field(f);
        FieldDef def(src.name, src.type, src.size);
        def.precision = src.precision;
        def.scale = src.scale;
        out.AddField(std::move(def));
        from.push_back(f);
    }
    out.SetLogChanges(false);
    out.Reserve(applied.RowCount());
    for (std::size_t r = 0; r < applied.RowCount(); ++r) {
        std::span<Variant> cells = out.AppendFetchedRow();
        for (std::size_t i = 0; i < from.size(); ++i) cells[i] = applied.Value(r, from[i]);
    }
    out.SetLogChanges(true);
    return out;
}

}  // namespace tessel::db
