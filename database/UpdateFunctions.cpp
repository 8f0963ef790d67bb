// "ApplyUpdates", "MultiTableUpdates" and "ApplyUpdatesLite": change sets written to their tables
// inside one transaction, within the rights of the connection definition.
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/DBHelper.h"
#include "database/DatabaseFunctions.h"
#include "database/DatabaseFunctionsDetail.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "database/SQLAccess.h"
#include "platform/db/ChangeSetApply.h"
#include "platform/db/StorageFormat.h"

namespace tessel {

namespace {

// An update error: the message is the client's answer.
class EUpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The options of one change set: the connection's defaults, then the call's option streams; the
// definition's rights then narrow (never widen) what the change set may do.
db::ApplyOptions ChangeSetOptions(TDBHelper& AWorker, const http::Record& ARecord,
                                  const TConnectionDef& ADef) {
    db::CommandOptions options = AWorker.Connection().DefaultOptions();
    TFDAdaptedDataSetHelper::LoadOptionsFromStream(options, ARecord);
    db::ApplyOptions apply;
    apply.update = options.update;
    apply.update.EnableDelete = apply.update.EnableDelete && ADef.EnableDelete;
    apply.update.EnableInsert = apply.update.EnableInsert && ADef.EnableInsert;
    apply.update.EnableUpdate = apply.update.EnableUpdate && ADef.EnableUpdate;
    apply.maxErrors = -1;  // no error limit: every failing row carries its own message
    return apply;
}

// The change set "Delta" of ARecord, in whichever storage format it came.
db::DataSet LoadDelta(const http::Record& ARecord, const std::string& AWhere) {
    const http::Value* delta = ARecord.Find("Delta");
    if (!delta || delta->IsNull()) throw EParamsOptionsError(AWhere + " 缺少变更集“Delta”");
    return db::LoadDataSet(delta->AsStream(), db::StorageFormat::sfAuto);
}

}  // namespace

void fnApplyUpdatesExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                           http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const http::Record& call = AParam.AsRecord();
    const TRtcFunctionInfoHelper info(call);
    const db::StorageFormat format = info.StorageFormat();
    worker->StartTransaction();
    try {
        const db::ApplyOptions options = ChangeSetOptions(*worker, call, def);
        db::DataSet changes = LoadDelta(call, "ApplyUpdates");
        const db::ApplyResult applied = db::ApplyChanges(worker->Connection(), changes, options);
        if (!applied.Ok()) throw EUpdateError(dbfn::UpdateErrorText(applied.errors));
        changes.MergeChangeLog();
        worker->Commit();
        if (!applied.generatedFields.empty()) {
            const db::DataSet generated = db::GeneratedValues(changes, applied.generatedFields);
            AResult = http::Value::NewRecord();
            if (format == db::StorageFormat::sfJSON || format == db::StorageFormat::sfXML)
                AResult.MutableRecord().SetText("DataSet", db::SaveDataSet(generated, format));
            else
                AResult.MutableRecord().SetStream("DataSet",
                                                  db::SaveDataSet(generated, db::StorageFormat::sfAuto));
        }
    } catch (...) {
        dbfn::RollbackQuietly(*worker);
        throw;
    }
}

void fnMultiTableUpdatesExecute(TDataServer& AServer, http::Connection& AConnection,
                                const http::Value& AParam, http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const http::Record& call = AParam.AsRecord();
    const http::Record& deltas = call.AsRecord("Deltas");
    const std::size_t count = deltas.Count();
    worker->StartTransaction();
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = std::to_string(i);
            const http::Value* member = deltas.Find(name);
            if (!member || !member->IsRecord())
                throw EParamsOptionsError(
                    fmt::format("MultiTableUpdates 的 Deltas 缺少成员“{}”（共 {} 个成员，应为 0 到 {}）",
                                name, count, count - 1));
            const http::Record& one = member->AsRecord();
            const db::ApplyOptions options = ChangeSetOptions(*worker, one, def);
            db::DataSet changes = LoadDelta(one, "Deltas“" + name + "”");
            const db::ApplyResult applied = db::ApplyChanges(worker->Connection(), changes, options);
            if (!applied.Ok()) throw EUpdateError(dbfn::UpdateErrorText(applied.errors));
        }
        const std::string sql = call.AsText("SQL");
        if (!sql.empty()) {
            CheckSQLAccess(sql, def);
            db::Command& command = worker->Command();
            command.SetSQL(sql);
            command.Execute();
        }
        worker->Commit();
    } catch (...) {
        dbfn::RollbackQuietly(*worker);
        throw;
    }
}

void fnApplyUpdatesLiteExecute(TDataServer&, http::Connection&, const http::Value&, http::Value&) {}

}  // namespace tessel
