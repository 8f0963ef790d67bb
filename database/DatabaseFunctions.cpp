// The common frame of the database remote functions, their log lines, the installer, and "Login".
#include "database/DatabaseFunctions.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "database/DBHelper.h"
#include "database/DataServerHooks.h"
#include "database/DatabaseFunctionsDetail.h"
#include "database/ObjectPooling.h"
#include "database/ParamsOptionsHelper.h"
#include "platform/db/Query.h"
#include "platform/http/Connection.h"
#include "platform/http/RemoteFunctions.h"
#include "platform/http/SessionStore.h"
#include "server/ConnectionDefManager.h"
#include "server/HttpLogConnection.h"
#include "server/LoginGuard.h"
#include "server/UserMapping.h"
#include "system/Utils.h"

namespace tessel {

db::StorageFormat TRtcFunctionInfoHelper::StorageFormat() const {
    const std::string text = FParam->AsText("StorageFormat");
    if (text.empty() || SameText(text, "binary")) return db::StorageFormat::sfBinary;
    if (SameText(text, "json")) return db::StorageFormat::sfJSON;
    if (SameText(text, "xml")) return db::StorageFormat::sfXML;
    throw EParamsOptionsError("StorageFormat “" + text + "” 无效，只能是 binary、json 或 xml");
}

namespace dbfn {

const http::Record& CallRecord(const http::Value& AParam) {
    return AParam.AsRecord();
}

bool BeginCall(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
               http::Value& AResult, TConnectionDef& ADef) {
    if (!AServer.CheckSession(AConnection, AParam)) {
        AResult = http::Value::Boolean(false);
        return false;
    }
    AServer.CheckConnectionDef(ADef, AConnection, AParam);
    return true;
}

std::string PoolName(const TConnectionDef& ADef) {
    return ADef.Name;
}

bool LogNeeded(TLogType AType) {
    return GetLogWriter().Needed(AType);
}

void LogLine(TDataServer& AServer, http::Connection& AConnection, TLogType AType, const std::string& AText) {
    try {
        const THttpLogConnection logConnection(AConnection, AServer.SessionUserName(AConnection));
        GetLogWriter().Log(&logConnection, AType, AText);
    } catch (...) {
        // A call never fails because of its log line.
    }
}

std::string CallJSON(const std::string& AFunctionName, const http::Value& AParam,
                     const db::CommandOptions& AOptions, const db::Params& AParams) {
    const http::Value call = http::Value::Function(AFunctionName, CallRecord(AParam));
    return TFDAdaptedDataSetHelper::OptionsToJSON(AOptions, AParams, call, GetSQLLogOptions());
}

void LogElapsed(TDataServer& AServer, http::Connection& AConnection, TLogType AType, const TStopwatch& AWatch,
                const std::string& AFunctionName, const http::Value& AParam,
                const db::CommandOptions& AOptions, const db::Params& AParams) {
    if (!LogNeeded(AType)) return;
    LogLine(
        AServer, AConnection, AType,
        fmt::format("耗时 {} ms {}", AWatch.ElapsedMs(), CallJSON(AFunctionName, AParam, AOptions, AParams)));
}

void LogCallError(TDataServer& AServer, http::Connection& AConnection, const std::string& AMessage,
                  const std::string& AFunctionName, const http::Value& AParam,
                  const db::CommandOptions& AOptions, const db::Params& AParams) {
    if (!LogNeeded(ltError)) return;
    LogLine(AServer, AConnection, ltError,
            fmt::format("{} {}", ReplaceLineBreaks(AMessage),
                        CallJSON(AFunctionName, AParam, AOptions, AParams)));
}

void SaveResultSets(std::span<const db::DataSet> ASets, const db::Params& AParams, bool AAutoClose,
                    http::Record& AResult, const TRtcFunctionInfoHelper& AInfo) {
    TFDRdbmsDataSetHelper::SaveToRtcStream(ASets, AParams, AAutoClose, AResult, AInfo.IsCompatibilityMode(),
                                           AInfo.StorageFormat());
}

std::string CurrentMessage() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string CurrentLogMessage() {
    try {
        throw;
    } catch (const std::exception& e) {
        return db::LogTextOf(e);
    } catch (...) {
        return "unknown error";
    }
}

void RollbackQuietly(TDBHelper& AWorker) noexcept {
    try {
        if (AWorker.Connection().InTransaction()) AWorker.Rollback();
    } catch (...) {
        // The release rolls back whatever is still open.
    }
}

std::string UpdateErrorText(const std::vector<db::ChangeRowError>& AErrors, int AErrorCount) {
    std::string text;
    int collected = 0;
    for (const db::ChangeRowError& error : AErrors) {
        if (collected >= AErrorCount) break;
        if (error.message.empty()) continue;
        if (!text.empty()) text += ';';
        text += error.message;
        ++collected;
    }
    if (text.empty()) return "未知的原因导致更新失败";
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace dbfn

// ---- Login -------------------------------------------------------------------------------------

void fnLoginExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                    http::Value& AResult) {
    TConnectionDef def;
    AServer.CheckConnectionDef(def, AConnection, AParam);
    // A server-wide user database replaces the caller's choice.
    if (!TGlobal::ConnectionDefName.empty()) {
        std::lock_guard lock(ConnectionDefsLock());
        CheckConnectionDef(def, TGlobal::ConnectionDefName);
    }
    http::Record& result = AResult.MutableRecord();
    if (!TGlobal::CheckSession) {
        result.SetInteger("LoginState", lsSucceed);
        result.SetInteger("UploadFileMaxSize", TGlobal::UpLoadFileMaxSize);
        return;
    }

    const http::Record& param = AParam.AsRecord();
    const std::string userName = param.AsText("UserName");
    const std::string deviceID = param.AsText("DeviceID");
    // Guessing is slowed per user and per address: a try that comes too early, or during a lock,
    // is answered as a wrong password without looking at it.
    const TLoginKeys keys{LoginUserKey(def.Name, userName), LoginAddressKey(AConnection.PeerAddress())};
    if (!GetLoginGuard().Admit(keys).Admitted) {
        // Not logged: a flood of refused tries writes one line, when its key is locked.
        result.SetInteger("LoginState", lsInvalidPassword);
        return;
    }
    std::optional<TUser> user;
    {
        TPooledDBHelper worker(dbfn::PoolName(def));
        db::Query& query = worker->Query();
        query.SetSQL("SELECT * FROM Users WHERE UserName=:UserName");
        query.Parameters().ParamByName("UserName").SetValue(db::Variant(userName));
        query.Open();
        if (query.Data().RowCount() > 0) user = TUserMapping::UserFromRow(query.Data(), 0);
    }
    const TLoginState state = DecideLoginState(user ? &*user : nullptr, param.AsText("Password"), deviceID);
    if (state == lsUserNotExist || state == lsInvalidPassword) GetLoginGuard().Failed(keys);
    if (state == lsSucceed) {
        GetLoginGuard().Succeeded(keys);
        GetLoginGuard().Forget(TokenAddressKey(AConnection.PeerAddress()));  // stale tokens of the address
    }

    if (state == lsSucceed) {
        http::Session* session = AServer.CallSession(AConnection);
        if (!session) session = &http::RemoteFunctions::OpenSession(AConnection);
        result.SetText("token", session->Id());
        result.SetInteger("UpLoadFileMaxSize", TGlobal::UpLoadFileMaxSize);
        result.SetInteger("DBAccessMode", user->DBAccessMode);
        http::Record& values = session->Values();
        values.SetText("ConnectionDefName", def.Name);
        values.SetText("UserName", userName);
        values.SetText("UserID", user->UserID);
        values.SetText("DeviceID", deviceID);
        values.SetBoolean("CheckSign", user->CheckSign);
        values.SetInteger("DBAccessMode", user->DBAccessMode);
        if (TGlobal::SessionTimeout > 0) {
            const auto lifetime = std::chrono::seconds(static_cast<int64_t>(TGlobal::SessionTimeout) * 60);
            session->SetFinalExpire(http::SessionClock::now() + lifetime);
            session->SetKeepAlive(lifetime);
        }
        AServer.RegisterClient(AConnection, &AParam);
    }
    result.SetInteger("LoginState", state);
    const THttpLogConnection logConnection(AConnection, state == lsSucceed ? userName : std::string());
    GetLogWriter().Log(&logConnection, ltInfo,
                       fmt::format("Login {}", LoginStates[static_cast<std::size_t>(state)]));
}

// ---- the table ---------------------------------------------------------------------------------

std::string MSSQL2000PagingSQL(const std::string& ASQL, int32_t APageIndex, int32_t APageSize) {
    std::string quoted = "'";
    for (char c : ASQL) {
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return fmt::format("EXEC PagingQuery {},{},{}", quoted, APageIndex, APageSize);
}

std::vector<TRemoteFunctionEntry> DatabaseFunctions() {
    return {{"OpenTable", fnOpenTableExecute},
            {"ExecSQL", fnExecSQLExecute},
            {"PrepareSQL", fnPrepareSQLExecute},
            {"OpenDataSets", fnOpenDataSetsExecute},
            {"ApplyUpdates", fnApplyUpdatesExecute},
            {"ApplyUpdatesLite", fnApplyUpdatesLiteExecute},
            {"MultiTableUpdates", fnMultiTableUpdatesExecute},
            {"PrepareStoredProc", fnPrepareStoredProcExecute},
            {"ExecStoredProc", fnExecStoredProcExecute},
            {"OpenStoredProc", fnOpenStoredProcExecute},
            {"ExecuteScript", fnExecuteScriptExecute},
            {"GetTableNames", fnGetTableNamesExecute},
            {"GetFieldNames", fnGetFieldNamesExecute},
            {"GetKeyFieldNames", fnGetKeyFieldNamesExecute},
            {"Login", fnLoginExecute}};
}

void InstallDatabaseFunctions() {
    std::vector<TRemoteFunctionEntry>& table = TDataServer::Hooks().RemoteFunctions;
    for (TRemoteFunctionEntry& entry : DatabaseFunctions()) {
        std::erase_if(table, [&](const TRemoteFunctionEntry& e) {
            return SameText(e.FunctionName, entry.FunctionName);
        });
        table.push_back(std::move(entry));
    }
}

}  // namespace tessel
