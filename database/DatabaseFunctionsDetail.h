// What the database remote functions share: the common frame, log lines, timing and the result
// data sets. Internal to database/.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/FunctionInfoHelper.h"
#include "database/ObjectPooling.h"
#include "platform/db/ChangeSetApply.h"
#include "platform/db/DataSet.h"
#include "platform/db/Params.h"
#include "server/DataServer.h"
#include "server/Global.h"
#include "server/LogWriter.h"

namespace tessel::dbfn {

// The call's record (the parameters of a function call value, or the record itself).
const http::Record& CallRecord(const http::Value& AParam);

// Steps 1 and 2 of the common frame: the session check (false: AResult := false, answer false) and
// the definition check (its errors escape). ADef receives the registered definition.
bool BeginCall(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
               http::Value& AResult, TConnectionDef& ADef);
// The name the database layer knows the definition by.
std::string PoolName(const TConnectionDef& ADef);

// A stopwatch in whole milliseconds.
class TStopwatch {
  public:
    TStopwatch() : FStart(std::chrono::steady_clock::now()) {}
    int64_t ElapsedMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     FStart)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point FStart;
};

bool LogNeeded(TLogType AType);
// A connection line of the caller (with the session's user name).
void LogLine(TDataServer& AServer, http::Connection& AConnection, TLogType AType, const std::string& AText);
// The call as JSON for log lines (OptionsToJSON with the SQLLogOptions of the last start; Token
// and Password masked).
std::string CallJSON(const std::string& AFunctionName, const http::Value& AParam,
                     const db::CommandOptions& AOptions, const db::Params& AParams);
// "耗时 %d ms %s" as ltSQL when that type is enabled.
void LogElapsed(TDataServer& AServer, http::Connection& AConnection, TLogType AType, const TStopwatch& AWatch,
                const std::string& AFunctionName, const http::Value& AParam,
                const db::CommandOptions& AOptions, const db::Params& AParams);
// "%s %s" (message, call JSON) as ltError, on one line: the message's line breaks become spaces.
void LogCallError(TDataServer& AServer, http::Connection& AConnection, const std::string& AMessage,
                  const std::string& AFunctionName, const http::Value& AParam,
                  const db::CommandOptions& AOptions, const db::Params& AParams);

// Result data sets ("DataSet", "Params") in the call's encoding and storage format.
void SaveResultSets(std::span<const db::DataSet> ASets, const db::Params& AParams, bool AAutoClose,
                    http::Record& AResult, const TRtcFunctionInfoHelper& AInfo);

// The message of the exception being handled ("unknown error" for one without a text): the answer
// to the caller, which never says where a database lives.
std::string CurrentMessage();
// The same for the log: a failed connect with the database, host, port and login it tried.
std::string CurrentLogMessage();
// Rolls back the worker's open transaction, if any; never throws (the release rolls back too).
void RollbackQuietly(TDBHelper& AWorker) noexcept;

// The update error text of a failed change-set apply: up to five row messages joined with ";",
// line breaks flattened to blanks; "未知的原因导致更新失败" when no row carries one.
std::string UpdateErrorText(const std::vector<db::ChangeRowError>& AErrors, int AErrorCount = 5);

}  // namespace tessel::dbfn
