// The server information and messaging remote functions, and the operating-system description.
#pragma once

#include <string>
#include <vector>

#include "server/DataServer.h"

namespace tessel {

// "<platform> <distribution> (Version a.b.c)", e.g. "Linux Debian GNU/Linux 12 (bookworm) (Version 6.1.0)":
// the kernel name, the distribution's PRETTY_NAME from os-release and the kernel release numbers.
std::string GetOSDescription();
// GetOSDescription as read the first time (at start); the system does not change under a running
// server.
const std::string& CachedOSDescription();

// The GetServerInfo result: the record's JSON form (TServerInfo::ToJSON) as a value, built directly.
// Date-times go through a cached copy of the process's zone rules; ForgetCachedZone drops it after
// TZ changed.
http::Value ServerInfoValue(const TServerInfo& AInfo);
void ForgetCachedZone();
// Now() through the same cached zone: no glibc zone lock per call, for the values written at every
// request (activity time, the /time answer).
TDateTime NowCachedZone();

// GetServerInfo, GetClients, GetProduct, Utils, SendMessage.
std::vector<TRemoteFunctionEntry> ServerInfoFunctions();

// Token (session check; false when it fails) -> the TServerInfo record: OS, local time, running status.
void fnGetServerInfoExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                            http::Value& AResult);
// ClientTypes (the set's integer mask as text) -> record "0", "1", ... of client JSON texts.
void fnGetClientsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                         http::Value& AResult);
// Does nothing.
void fnGetProductExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                         http::Value& AResult);
// Registers the caller; FunctionName GetDateTime | GetClientAddr | GenerateId (with Count 0).
void fnUtilsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                    http::Value& AResult);
// Token (session check), ClientID ("" = every WebSocket client), Message -> count, 1, nothing or
// the error "用户已离线".
void fnSendMessageExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                          http::Value& AResult);

}  // namespace tessel
