// "GetTableNames", "GetFieldNames" and "GetKeyFieldNames": names listed into a record "0", "1", ...
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/DBHelper.h"
#include "database/DatabaseFunctions.h"
#include "database/DatabaseFunctionsDetail.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "platform/http/JsonRpc.h"

namespace tessel {

namespace {

void NamesToResult(const std::vector<std::string>& ANames, http::Value& AResult) {
    AResult = http::Value::NewRecord();
    http::Record& result = AResult.MutableRecord();
    for (std::size_t i = 0; i < ANames.size(); ++i) result.SetText(std::to_string(i), ANames[i]);
}

// The call's parameters as JSON for the timing line, without credentials.
std::string ParamsJSON(const http::Value& AParam) {
    http::Value copy = AParam;
    if (copy.IsRecord()) TFDAdaptedDataSetHelper::MaskSecrets(copy.MutableRecord());
    std::string out;
    try {
        http::JsonWriter writer(out);
        writer.WriteValue(copy);
    } catch (const std::exception&) {
        out.clear();
    }
    return out;
}

}  // namespace

void fnGetTableNamesExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    const dbfn::TStopwatch watch;
    {
        TPooledDBHelper worker(dbfn::PoolName(def));
        const http::Record& p = AParam.AsRecord();
        NamesToResult(worker->Connection().TableNames(p.AsText("CatalogName"), p.AsText("SchemaName"),
                                                      p.AsText("Pattern")),
                      AResult);
    }
    if (dbfn::LogNeeded(ltUtils))
        dbfn::LogLine(AServer, AConnection, ltUtils,
                      fmt::format("耗时 {} ms {}", watch.ElapsedMs(), ParamsJSON(AParam)));
}

void fnGetFieldNamesExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const http::Record& p = AParam.AsRecord();
    NamesToResult(worker->Connection().FieldNames(p.AsText("CatalogName"), p.AsText("SchemaName"),
                                                  p.AsText("TableName"), p.AsText("Pattern")),
                  AResult);
}

void fnGetKeyFieldNamesExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                               http::Value& AResult) {
    TConnectionDef def;
    if (!dbfn::BeginCall(AServer, AConnection, AParam, AResult, def)) return;
    TPooledDBHelper worker(dbfn::PoolName(def));
    const http::Record& p = AParam.AsRecord();
    NamesToResult(worker->Connection().KeyFieldNames(p.AsText("CatalogName"), p.AsText("SchemaName"),
                                                     p.AsText("TableName")),
                  AResult);
}

}  // namespace tessel
