// The database worker: lazily built command objects, defaults restored between borrowers, key
// fields, row counts and the result forms of its query.
#include "database/DBHelper.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "database/ParamsOptionsHelper.h"
#include "platform/db/SqlTokenizer.h"
#include "platform/db/StorageFormat.h"
#include "platform/http/Value.h"
#include "system/Utils.h"

namespace tessel {
namespace {

// The compatibility encoding of a call: 0 < RTLVersion <= 25.
bool IsCompatibilityCall(const http::Record& AFunctionInfo) {
    const auto version = static_cast<int64_t>(AFunctionInfo.AsFloat("RTLVersion"));
    return version > 0 && version <= 25;
}

void ResetCommand(db::Command& ACommand) {
    ACommand.SetSQL({});  // also empties the parameter list
    ACommand.RestoreDefaults();
}

}  // namespace

// ---- TDBStoredProc

TDBStoredProc::TDBStoredProc(db::Connection& AConnection) : FConnection(&AConnection) {
    FOptions = AConnection.DefaultOptions();
}

const db::ProcedureInfo& TDBStoredProc::Routine() {
    std::string key = PackageName + '\x1f' + StoredProcName + '\x1f' + std::to_string(Overload);
    if (!FRoutine || key != FRoutineKey) {
        FRoutine.reset();
        FRoutine = FConnection->DescribeProcedure(PackageName, StoredProcName, Overload);
        FRoutineKey = std::move(key);
    }
    return *FRoutine;
}

void TDBStoredProc::Prepare() {
    FRowsAffected = 0;  // a prepare runs nothing
    FRoutine.reset();  // read the signature again: the routine may have changed in the database
    const db::ProcedureInfo& routine = Routine();
    db::Params prepared = routine.params;
    for (db::Param& p : prepared) {
        if (const db::Param* given = FParams.Find(p.name)) {
            p.SetArraySize(given->ArraySize());
            for (int32_t row = 0; row < given->ArraySize(); ++row) p.SetValue(given->Value(row), row);
        }
    }
    FParams = std::move(prepared);
}

db::ExecResult TDBStoredProc::Run() {
    Close();
    const db::ProcedureInfo& routine = Routine();
    db::ExecResult result = FConnection->ExecProcedure(routine, FParams, FOptions.resource.ExecTimeoutMs());
    FRowsAffected = result.rowsAffected;
    return result;
}

int64_t TDBStoredProc::ExecProc() {
    Run();
    return FRowsAffected;
}

void TDBStoredProc::Open() {
    db::ExecResult result = Run();
    if (result.sets.empty()) {
        throw db::DatabaseError("stored procedure '" + StoredProcName + "' returned no rows");
    }
    FSets = std::move(result.sets);
    FCurrent = 0;
    FActive = true;
}

void TDBStoredProc::Close() noexcept {
    FSets.clear();
    FCurrent = 0;
    FActive = false;
}

db::DataSet& TDBStoredProc::Data() {
    if (!FActive || FCurrent >= FSets.size()) {
        throw db::DatabaseError("stored procedure '" + StoredProcName + "' is not open");
    }
    return FSets[FCurrent];
}

bool TDBStoredProc::NextRecordSet() noexcept {
    if (!FActive || FCurrent + 1 >= FSets.size()) return false;
    ++FCurrent;
    return true;
}

void TDBStoredProc::ClearProcedure() {
    Close();
    PackageName.clear();
    StoredProcName.clear();
    Overload = 0;
    FParams = db::Params{};
    FRoutine.reset();
    FRoutineKey.clear();
    FRowsAffected = 0;
}

// ---- TDBScript

TDBScript::TDBScript(db::Connection& AConnection) : FConnection(&AConnection) {
    FOptions = AConnection.DefaultOptions();
}

namespace {

// Splitting lists the script's `:name` marks as parameters; the worker's parameters stay exactly the
// caller's (a mark without one binds NULL), so that adding a parameter after SetSQL never makes a
// second one of the same name.
template <typename Work>
void KeepingParams(db::SqlScript& AScript, Work&& AWork) {
    db::Params kept = std::move(AScript.Parameters());
    AWork();
    AScript.Parameters() = std::move(kept);
}

}  // namespace

void TDBScript::FollowDriver() {
    std::string id = FConnection->DriverId();
    if (FDriverId != id) {
        KeepingParams(FScript, [&] { FScript.SetDialect(db::ScriptDialectFor(id)); });
        FDriverId = std::move(id);
    }
}

void TDBScript::TryFollowDriver() noexcept {
    try {
        FollowDriver();
    } catch (...) {
        // No readable definition yet: Validate and ExecuteAll try again and report it.
    }
}

void TDBScript::SetSQL(std::string AScript) {
    TryFollowDriver();
    KeepingParams(FScript, [&] { FScript.SetText(std::move(AScript)); });
}

const std::vector<db::ScriptStatement>& TDBScript::Statements() {
    FollowDriver();
    return FScript.Statements();
}

db::SqlAccessSet TDBScript::Access() {
    FollowDriver();
    return FScript.Access();
}

void TDBScript::Validate() {
    FollowDriver();
    FScript.Validate();
    if (FScript.Statements().empty()) throw std::runtime_error("script holds no statement");
}

int64_t TDBScript::ExecuteAll() {
    FollowDriver();
    return FScript.Execute(*FConnection, FOptions.resource.ExecTimeoutMs());
}

void TDBScript::Clear() {
    FScript = db::SqlScript({}, FScript.Dialect());  // also forgets the rows affected
}

// ---- TDBHelper

TDBHelper::TDBHelper(std::string AConnectionDefName, db::ConnectionManager* AManager)
    : FConnection(std::move(AConnectionDefName), AManager) {
    FConnection.SetAutoReconnect(true);
}

TDBHelper::~TDBHelper() {
    // The objects first: they refer to the connection. The connection's destructor rolls back
    // whatever is still open and gives its link back.
    FScript.reset();
    FCommand.reset();
    FQuery.reset();
    FStoredProc.reset();
}

db::Query& TDBHelper::Query() {
    if (!FQuery) {
        FQuery = std::make_unique<db::Query>(FConnection);
        FQuery->Options().fetch.Mode = db::FetchMode::fmAll;
    }
    return *FQuery;
}

TDBStoredProc& TDBHelper::StoredProc() {
    if (!FStoredProc) {
        FStoredProc = std::make_unique<TDBStoredProc>(FConnection);
        FStoredProc->Options().fetch.Mode = db::FetchMode::fmAll;
    }
    return *FStoredProc;
}

db::Command& TDBHelper::Command() {
    if (!FCommand) FCommand = std::make_unique<db::Command>(FConnection);
    return *FCommand;
}

TDBScript& TDBHelper::Script() {
    if (!FScript) FScript = std::make_unique<TDBScript>(FConnection);
    return *FScript;
}

void TDBHelper::ApplyConnectionDefRights(const TConnectionDef& ADef) {
    FConnection.LimitChanges({ADef.EnableInsert, ADef.EnableUpdate, ADef.EnableDelete});
    db::UpdateOptions& update = FConnection.DefaultOptions().update;
    update.EnableInsert = ADef.EnableInsert;
    update.EnableUpdate = ADef.EnableUpdate;
    update.EnableDelete = ADef.EnableDelete;
}

void TDBHelper::RestoreDefaults() noexcept {
    try {
        if (FConnection.InTransaction()) FConnection.Rollback();
    } catch (...) {
        // Close below drops a link whose rollback failed instead of pooling it.
    }
    FConnection.Close();
    try {
        FConnection.RestoreDefaultOptions();
        if (FStoredProc) {
            FStoredProc->ClearProcedure();
            FStoredProc->RestoreDefaults();
            FStoredProc->Options().fetch.Mode = db::FetchMode::fmAll;
        }
        if (FQuery) {
            FQuery->Close();
            ResetCommand(*FQuery);
            FQuery->Options().fetch.Mode = db::FetchMode::fmAll;
        }
        if (FCommand) ResetCommand(*FCommand);
        if (FScript) FScript->Clear();
    } catch (...) {
        // Resetting texts and option values allocates at most; nothing here reaches the database.
    }
}

std::string TDBHelper::GetKeyFieldNames(std::string_view ASQL) {
    const db::SqlSelectSource source = db::AnalyzeSelect(ASQL);
    if (source.tableName.empty()) return {};
    std::string joined;
    for (const std::string& name : FConnection.KeyFieldNames({}, {}, source.tableName)) {
        if (!joined.empty()) joined += ';';
        joined += name;
    }
    return joined;
}

uint64_t TDBHelper::GetServerVersion() {
    const int64_t version = FConnection.ServerVersion();
    return version < 0 ? 0 : static_cast<uint64_t>(version);
}

std::string TDBHelper::RowCountSQL(std::string_view ASQL) {
    // Line feeds between tokens become blanks. Line feeds inside string literals are part of the
    // values the statement filters on and stay; a line comment is dropped, since without its line
    // feed it would swallow the rest of the statement and the count would ignore its WHERE clause.
    // The text is read into tokens once; `at` keeps where each token starts in the new text.
    const std::vector<db::SqlToken> tokens = db::TokenizeSql(ASQL);
    std::vector<std::size_t> at;
    at.reserve(tokens.size());
    std::string text;
    text.reserve(ASQL.size());
    for (const db::SqlToken& token : tokens) {
        at.push_back(text.size());
        if (token.kind == db::SqlTokenKind::Space) {
            for (char c : token.text) text += c == '\n' ? ' ' : c;
        } else if (token.kind == db::SqlTokenKind::Comment && !token.text.starts_with("/*")) {
            text += ' ';
        } else {
            text += token.text;
        }
    }

    // Walk the top level of the statement (outside brackets, strings and comments): where ORDER BY
    // starts, where FROM starts, and whether anything makes the row count differ from the rows of
    // the FROM clause.
    std::size_t orderAt = std::string::npos;
    std::size_t orderToken = tokens.size();
    std::size_t fromAt = std::string::npos;
    bool derived = false;
    bool sawSelect = false;
    bool firstAfterSelect = true;
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const db::SqlToken& token = tokens[i];
        if (token.kind == db::SqlTokenKind::Symbol) {
            if (token.text == "(") ++depth;
            if (token.text == ")" && depth > 0) --depth;
            firstAfterSelect = false;
            continue;
        }
        if (token.kind == db::SqlTokenKind::Space || token.kind == db::SqlTokenKind::Comment) continue;
        if (depth != 0) continue;
        if (token.kind == db::SqlTokenKind::Word) {
            const std::string_view w = token.text;
            if (!sawSelect && SameText(w, "SELECT")) {
                sawSelect = true;
                continue;
            }
            if (sawSelect && firstAfterSelect && SameText(w, "DISTINCT")) derived = true;
            if (SameText(w, "ORDER")) {
                orderAt = at[i];
                orderToken = i;
                break;
            }
            if (fromAt == std::string::npos && SameText(w, "FROM")) fromAt = at[i];
            for (std::string_view clause : {"GROUP", "HAVING", "LIMIT", "OFFSET", "FETCH", "UNION",
                                            "INTERSECT", "EXCEPT", "WINDOW", "TOP"}) {
                if (SameText(w, clause)) derived = true;
            }
        }
        firstAfterSelect = false;
    }
    if (orderAt != std::string::npos) text.resize(orderAt);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();

    const std::string upper = UpperCase(text);
    // Its table from the tokens read above, which are the new text's but for blanks (a text with "["
    // is read again: the look-up reads [names]).
    const db::SqlSelectSource source = ASQL.find('[') == std::string_view::npos
                                           ? db::AnalyzeSelect(std::span(tokens).first(orderToken))
                                           : db::AnalyzeSelect(text);
    if (derived || fromAt == std::string::npos || source.tableName.empty() || source.severalTables ||
        upper.find(" GROUP ") != std::string::npos) {
        return "SELECT COUNT(*) FROM (" + text + ") A";
    }
    return "SELECT COUNT(*) " + text.substr(fromAt);
}

int64_t TDBHelper::GetRowCount(const http::Record* AFunctionInfo) {
    const std::string sql = Query().SQL();
    return GetRowCount(sql, Query().KnownAccess(), AFunctionInfo);
}

int64_t TDBHelper::GetRowCount(std::string_view ASQL, std::optional<db::SqlAccessSet> AAccess,
                               const http::Record* AFunctionInfo) {
    db::Query& query = Query();
    query.Close();
    query.SetSQL(RowCountSQL(ASQL));
    // The count reads the rows the statement reads and does no more: the statement's kinds hold.
    if (AAccess) query.SetKnownAccess(*AAccess);
    if (AFunctionInfo && AFunctionInfo->Has("Params")) {
        TFDParamsHelper::LoadFromStream(query.Parameters(), *AFunctionInfo, IsCompatibilityCall(*AFunctionInfo));
    }
    // The count must see every row, whatever page window the call asked for.
    db::FetchOptions& fetch = query.Options().fetch;
    const int32_t skip = fetch.RecsSkip;
    const int32_t max = fetch.RecsMax;
    fetch.RecsSkip = -1;
    fetch.RecsMax = -1;
    int64_t count = 0;
    try {
        query.Open();
        const db::DataSet& data = query.Data();
        if (data.RowCount() > 0 && data.FieldCount() > 0) count = data.Value(0, std::size_t{0}).AsInt64();
    } catch (...) {
        fetch.RecsSkip = skip;
        fetch.RecsMax = max;
        throw;
    }
    fetch.RecsSkip = skip;
    fetch.RecsMax = max;
    query.Close();
    return count;
}

std::string TDBHelper::GetUpdateException(int AErrorCount) {
    std::string text;
    int collected = 0;
    if (FQuery && FQuery->Active()) {
        const db::DataSet& data = FQuery->Data();
        for (const db::DataSet::Change& change : data.Changes()) {
            if (collected >= AErrorCount) break;
            const std::string_view message = data.ChangeError(change.seq);
            if (message.empty()) continue;
            if (!text.empty()) text += ';';
            text += message;
            ++collected;
        }
    }
    if (text.empty()) return "未知的原因导致更新失败";
    std::replace(text.begin(), text.end(), '\r', ' ');
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

void TDBHelper::SaveToRtcStream(http::Record& AResult, bool ACompatibilityMode) {
    TFDRdbmsDataSetHelper::SaveToRtcStream(Query(), AResult, ACompatibilityMode);
}

std::string TDBHelper::SaveToVariantStream() { return TFDRdbmsDataSetHelper::SaveToVariantStream(Query().Data()); }

bool TDBHelper::IsAutoGenerateField(const db::FieldDef& AField) {
    switch (AField.type) {
        case db::FieldType::ftBlob:
        case db::FieldType::ftGraphic:
        case db::FieldType::ftOraBlob:
        case db::FieldType::ftOraClob:
        case db::FieldType::ftStream: return false;
        default: return AField.autoIncrement || AField.hasDefault;
    }
}

bool TDBHelper::HasAutoGenerateField() {
    if (!FQuery || !FQuery->Active()) return false;
    const auto& fields = FQuery->Data().Fields();
    return std::any_of(fields.begin(), fields.end(), IsAutoGenerateField);
}

std::string TDBHelper::SaveAutoGenerateValueToStream() {
    const db::DataSet& source = Query().Data();
    db::DataSet generated;
    generated.SetName(source.Name());
    std::vector<std::size_t> columns;
    for (std::size_t i = 0; i < source.FieldCount(); ++i) {
        const db::FieldDef& f = source.Field(i);
        if (!IsAutoGenerateField(f)) continue;
        generated.AddField(db::FieldDef(f.name, f.type, f.size));
        columns.push_back(i);
    }
    generated.SetLogChanges(false);
    generated.Reserve(source.RowCount());
    for (std::size_t row = 0; row < source.RowCount(); ++row) {
        std::span<db::Variant> cells = generated.AppendFetchedRow();
        for (std::size_t c = 0; c < columns.size(); ++c) cells[c] = source.Value(row, columns[c]);
    }
    return db::SaveDataSet(generated, db::StorageFormat::sfAuto);
}

}  // namespace tessel
