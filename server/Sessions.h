// The session remote functions (Logout, Connect, CheckLoginRequired, SessionExists), the session
// check and the device lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/ClientRegistry.h"
#include "server/DataServer.h"

namespace tessel {

// True when the user's device lock is on and ADeviceIDs lists device ids, none of which is
// ADeviceID (compared with case). ADeviceIDs: entries "name,deviceid" separated by ";"; an entry
// without "," lists no id.
bool IsDeviceLocked(const std::string& ADeviceID, bool AEnableDeviceLocker, const std::string& ADeviceIDs);

// Logout, Connect, CheckLoginRequired, SessionExists.
std::vector<TRemoteFunctionEntry> SessionFunctions();

// Token -> closes that session (nothing when unknown).
void fnLogoutExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                     http::Value& AResult);
// Registers the caller -> DefNames (available definitions: name, driver, version, JSON),
// LoginRequired, UploadMaxFileSize.
void fnConnectExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                      http::Value& AResult);
// Registers the caller -> UpLoadFileMaxSize, LoginRequired.
void fnCheckLoginRequiredExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                                 http::Value& AResult);
// Token -> 0 (and the session's expiry moved forward by SessionTimeout minutes) or -1.
void fnSessionExistsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult);

// A token as it may appear in a log line: its first 6 characters, the rest masked.
std::string MaskToken(const std::string& AToken);

}  // namespace tessel
