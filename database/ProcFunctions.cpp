// "PrepareStoredProc", "ExecStoredProc", "OpenStoredProc" and "ExecuteScript".
#include <exception>
#include <span>
#include <string>

#include "database/DBHelper.h"
#include "database/DatabaseFunctions.h"
#include "database/DatabaseFunctionsDetail.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "database/SQLAccess.h"

namespace tessel {

namespace {

using dbfn::TStopwatch;

// Names the routine and loads the call's parameters and options into the worker's procedure.
TDBStoredProc& NameProcedure(TDBHelper& AWorker, const TRtcFunctionInfoHelper& AInfo, bool AForOpen) {
    TDBStoredProc& proc = AWorker.StoredProc();
    if (AForOpen) {
        proc.StoredProcName = AInfo.StoredProcName();
        proc.PackageName = AInfo.PackageName();
    } else {
        proc.PackageName = AInfo.PackageName();
        proc.StoredProcName = AInfo.StoredProcName();
    }
    proc.Overload = AInfo.Overload();
    if (AInfo.IsCompatibilityMode()) {
        TFDParamsHelper::LoadFromStream(proc.Parameters(), AInfo.Record(), true);
        // Parameter names and kinds are the database layer's own on every driver already, so
        // "UnifyParams" has nothing to change.
        if (AForOpen) proc.Options().fetch.AutoClose = !AInfo.IsMultiRecordSet();
    } else {
        TFDParamsHelper::LoadFromStream(proc.Parameters(), AInfo.Record(), false);
        TFDAdaptedDataSetHelper::LoadOptionsFromStream(proc.Options(), AInfo.Record());
    }
    return proc;
}

}  // namespace

void fnPrepareStoredProcExecute(TDataServer& AServer, http::Connection& AConnection,
                                const http::Value& AParam, http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const TRtcFunctionInfoHelper info(AParam.AsRecord());
    TDBStoredProc& proc = NameProcedure(*worker, info, false);
    proc.Prepare();
    AResult = http::Value::NewRecord();
    TFDParamsHelper::SaveToStream(proc.Parameters(), AResult.MutableRecord(), info.IsCompatibilityMode(),
                                  proc.RowsAffected());
}

void fnExecStoredProcExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                             http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const TStopwatch watch;
    const TRtcFunctionInfoHelper info(AParam.AsRecord());
    TDBStoredProc& proc = NameProcedure(*worker, info, false);
    try {
        const int64_t rowsAffected = proc.ExecProc();
        AResult = http::Value::NewRecord();
        TFDParamsHelper::SaveToStream(proc.Parameters(), AResult.MutableRecord(), info.IsCompatibilityMode(),
                                      rowsAffected);
        dbfn::LogElapsed(AServer, AConnection, ltSQL, watch, "ExecStoredProc", AParam, proc.Options(),
                         proc.Parameters());
    } catch (...) {
        const std::string message = dbfn::CurrentMessage();
        AResult = http::Value::Error(message);
        dbfn::LogCallError(AServer, AConnection, dbfn::CurrentLogMessage(), "ExecStoredProc", AParam,
                           proc.Options(), proc.Parameters());
    }
}

void fnOpenStoredProcExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                             http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const TStopwatch watch;
    const TRtcFunctionInfoHelper info(AParam.AsRecord());
    (void)info.StorageFormat();  // a wrong value fails before the routine runs
    TDBStoredProc& proc = NameProcedure(*worker, info, true);
    proc.Open();
    AResult = http::Value::NewRecord();
    const db::DataSetList& sets = proc.ResultSets();
    dbfn::SaveResultSets(std::span<const db::DataSet>(sets), proc.Parameters(),
                         proc.Options().fetch.AutoClose, AResult.MutableRecord(), info);
    dbfn::LogElapsed(AServer, AConnection, ltSQL, watch, "OpenStoredProc", AParam, proc.Options(),
                     proc.Parameters());
}

void fnExecuteScriptExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const http::Record& call = AParam.AsRecord();
    TDBScript& script = worker->Script();
    // Only the resource, format and fetch options apply to a script.
    db::CommandOptions& options = script.Options();
    const db::UpdateOptions update = options.update;
    TFDAdaptedDataSetHelper::LoadOptionsFromStream(options, call);
    options.update = update;
    script.SetSQL(call.AsText("Script"));
    TFDParamsHelper::LoadFromStream(script.Parameters(), call, false);
    try {
        CheckSQLAccess(script.SQL(), def);
        worker->StartTransaction();
        script.Validate();
        script.ExecuteAll();
        worker->Commit();
        AResult = http::Value::NewRecord();
        AResult.MutableRecord().SetStream("Params", TFDParamsHelper::SaveToStream(script.Parameters()));
    } catch (...) {
        const std::string message = dbfn::CurrentMessage();
        dbfn::RollbackQuietly(*worker);
        AResult = http::Value::Error(message);
    }
}

}  // namespace tessel
