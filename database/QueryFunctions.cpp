// "OpenTable", "OpenDataSets", "PrepareSQL" and "ExecSQL": the open-and-page step, row counts and
// the rights check of the statements clients send.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <string>

#include <fmt/format.h>

#include "database/DBHelper.h"
#include "database/DatabaseFunctions.h"
#include "database/DatabaseFunctionsDetail.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "database/SQLAccess.h"
#include "platform/db/Driver.h"
#include "platform/db/Query.h"

namespace tessel {

namespace {

using dbfn::TStopwatch;

http::Value IntegerValue(int64_t AValue) {
    if (AValue >= std::numeric_limits<int32_t>::min() && AValue <= std::numeric_limits<int32_t>::max())
        return http::Value::Integer(static_cast<int32_t>(AValue));
    return http::Value::LargeInt(AValue);
}

// Loads the call's parameters and options into the query the way the encoding says.
void LoadQueryInputs(db::Query& AQuery, const TRtcFunctionInfoHelper& AInfo) {
    const http::Record& record = AInfo.Record();
    if (AInfo.IsCompatibilityMode()) {
        // Older clients: the query closes after fetching unless several result sets are expected.
        AQuery.Options().fetch.AutoClose = !AInfo.IsMultiRecordSet();
        AQuery.Options().format.ADOCompatibility = true;
    } else {
        TFDAdaptedDataSetHelper::LoadOptionsFromStream(AQuery.Options(), record);
    }
}

// The open-and-page step of one query (function information AFunctionInfo) into AResult.
void OpenAndPage(TDataServer& AServer, http::Connection& AConnection, TDBHelper& AWorker,
                 const TConnectionDef& ADef, const std::string& AFunctionName,
                 const http::Value& AFunctionInfo, http::Record& AResult) {
    const TStopwatch watch;
    const TRtcFunctionInfoHelper info(AFunctionInfo.AsRecord());
    db::Query& query = AWorker.Query();
    try {
        const std::string sql = info.SQL();
        const int32_t pageSize = info.PageSize();
        const int32_t pageIndex = info.PageIndex();
        // A statement that writes runs only where the definition allows that kind of write. The
        // kinds found go with the text to the count and to the query, which do not read it again.
        const db::SqlAccessSet access = CheckSQLAccess(sql, ADef);
        if (pageSize > 0 && pageIndex < 0)
            throw EParamsOptionsError(fmt::format("PageIndex 不能为负数（{}）", pageIndex));
        // Checked here so that a wrong value fails before the database is asked anything.
        (void)info.StorageFormat();

        if (pageSize > 0 && info.IsMSSQL2000()) {
            query.Options().fetch.AutoClose = false;
            query.SetSQL(MSSQL2000PagingSQL(sql, pageIndex, pageSize));
            query.Open();
            if (!query.NextRecordSet()) throw db::DatabaseError("PagingQuery 没有返回行数结果集");
            const db::DataSet& counts = query.Data();
            AResult.Set("RowCount", IntegerValue(counts.RowCount() > 0 && counts.FieldCount() > 0
                                                     ? counts.Value(0, std::size_t{0}).AsInt64()
                                                     : 0));
            if (!query.NextRecordSet()) throw db::DatabaseError("PagingQuery 没有返回分页结果集");
        } else {
            if (pageSize > 0) {
                AResult.Set("RowCount", IntegerValue(AWorker.GetRowCount(sql, access, &info.Record())));
                const int64_t skip = static_cast<int64_t>(pageSize) * pageIndex;
                query.Options().fetch.RecsSkip =
                    static_cast<int32_t>(std::min<int64_t>(skip, std::numeric_limits<int32_t>::max()));
                query.Options().fetch.RecsMax = pageSize;
            }
            query.SetSQL(sql);
            query.SetKnownAccess(access);
            TFDParamsHelper::LoadFromStream(query.Parameters(), info.Record(), info.IsCompatibilityMode());
            query.Open();
        }

        const db::DataSetList& sets = query.ResultSets();
        const std::size_t from = std::min(query.ResultSetIndex(), sets.size());
        dbfn::SaveResultSets(std::span<const db::DataSet>(sets).subspan(from), query.Parameters(),
                             query.Options().fetch.AutoClose, AResult, info);
        if (info.IsFetchKeyFields()) AResult.SetText("KeyFields", AWorker.GetKeyFieldNames(sql));
    } catch (...) {
        dbfn::LogElapsed(AServer, AConnection, ltSQL, watch, AFunctionName, AFunctionInfo, query.Options(),
                         query.Parameters());
        throw;
    }
    dbfn::LogElapsed(AServer, AConnection, ltSQL, watch, AFunctionName, AFunctionInfo, query.Options(),
                     query.Parameters());
}

}  // namespace

void fnOpenTableExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                        http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    db::Query& query = worker->Query();
    http::Value info = AParam;
    info.MutableRecord().SetBoolean("IsMSSQL2000", def.DriverIsMSSQL2000());
    try {
        LoadQueryInputs(query, TRtcFunctionInfoHelper(info.AsRecord()));
        AResult = http::Value::NewRecord();
        OpenAndPage(AServer, AConnection, *worker, def, "OpenTable", info, AResult.MutableRecord());
    } catch (...) {
        const std::string message = dbfn::CurrentMessage();
        AResult = http::Value::Error(message);
        dbfn::LogCallError(AServer, AConnection, dbfn::CurrentLogMessage(), "OpenTable", info,
                           query.Options(), query.Parameters());
    }
}

void fnOpenDataSetsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                           http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    db::Query& query = worker->Query();
    const http::Record& call = AParam.AsRecord();
    const int32_t count = call.AsInteger("Count");
    http::Value results = http::Value::NewArray();
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        const http::Value* member = call.Find(name);
        if (!member || !member->IsRecord())
            throw EParamsOptionsError(
                fmt::format("OpenDataSets 缺少第 {} 个查询（成员“{}”），Count 为 {}", i, name, count));
        http::Value info = *member;
        info.MutableRecord().SetBoolean("IsMSSQL2000", def.DriverIsMSSQL2000());
        info.MutableRecord().SetText("ConnectionDefName", call.AsText("ConnectionDefName"));
        // Each query starts from the connection's options, then takes its own.
        query.Close();
        query.RestoreDefaults();
        LoadQueryInputs(query, TRtcFunctionInfoHelper(info.AsRecord()));
        http::Value one = http::Value::NewRecord();
        OpenAndPage(AServer, AConnection, *worker, def, "OpenDataSets", info, one.MutableRecord());
        results.MutableArray().Add(std::move(one));
    }
    AResult = std::move(results);
}

void fnPrepareSQLExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                         http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    db::Query& query = worker->Query();
    const TRtcFunctionInfoHelper info(AParam.AsRecord());
    const db::SqlAccessSet access = CheckSQLAccess(info.SQL(), def);
    query.SetSQL(info.SQL());
    query.SetKnownAccess(access);
    TFDParamsHelper::LoadFromStream(query.Parameters(), info.Record(), info.IsCompatibilityMode());
    if (!info.IsCompatibilityMode())
        TFDAdaptedDataSetHelper::LoadOptionsFromStream(query.Options(), info.Record());
    query.Prepare();
    AResult = http::Value::NewRecord();
    TFDParamsHelper::SaveToStream(query.Parameters(), AResult.MutableRecord(), info.IsCompatibilityMode(),
                                  query.RowsAffected());
}

void fnExecSQLExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                      http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const TStopwatch watch;
    db::Query& query = worker->Query();
    const TRtcFunctionInfoHelper info(AParam.AsRecord());
    query.SetSQL(info.SQL());
    if (info.IsCompatibilityMode()) {
        TFDParamsHelper::LoadFromStream(query.Parameters(), info.Record(), true);
    } else {
        TFDAdaptedDataSetHelper::LoadOptionsFromStream(query.Options(), info.Record());
        // The array size comes with the parameter stream; sizing the list before loading it would only
        // allocate ArraySize empty rows that the stream replaces.
        TFDParamsHelper::LoadFromStream(query.Parameters(), info.Record(), false);
    }
    query.SetKnownAccess(CheckSQLAccess(info.SQL(), def));

    const bool withTransaction = info.WithTransaction();
    const int32_t arraySize = info.ArraySize();
    try {
        // Every driver refuses rows a parameter does not hold, but not every one before it has run the
        // rows it has: check first, so that nothing is half-written.
        if (arraySize >= 2) {
            for (const db::Param& p : query.Parameters()) {
                if (p.ArraySize() < arraySize)
                    throw EParamsOptionsError(fmt::format("ArraySize {} 大于参数“{}”的值个数 {}", arraySize,
                                                          p.name, p.ArraySize()));
            }
        }
        if (withTransaction) worker->StartTransaction();
        const int64_t rowsAffected = arraySize < 2 ? query.Execute() : query.Execute(arraySize, 0);
        if (withTransaction) worker->Commit();
        AResult = http::Value::NewRecord();
        TFDParamsHelper::SaveToStream(query.Parameters(), AResult.MutableRecord(), info.IsCompatibilityMode(),
                                      rowsAffected);
        dbfn::LogElapsed(AServer, AConnection, ltSQL, watch, "ExecSQL", AParam, query.Options(),
                         query.Parameters());
    } catch (...) {
        const std::string message = dbfn::CurrentMessage();
        if (withTransaction) dbfn::RollbackQuietly(*worker);
        AResult = http::Value::Error(message);
        dbfn::LogCallError(AServer, AConnection, dbfn::CurrentLogMessage(), "ExecSQL", AParam,
                           query.Options(), query.Parameters());
    }
}

}  // namespace tessel
