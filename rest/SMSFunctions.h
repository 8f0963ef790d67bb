// The SMS remote functions SendSMS and VerifySMS, and the code that a login over the failure limit
// demands, sent to the user's MobileNumber.
#pragma once

namespace tessel {

class TDataServer;
namespace http {
class Connection;
class Value;
}  // namespace http

// SendSMS: one SMS with a caller-given template parameter; true, false (session check failed), or
// an error value with the provider's message (and an ltError line).
void fnSendSMSExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                      http::Value& AResult);
// VerifySMS: sends a code (no ValidateCode) or checks one; a record with StatusCode, ResultMessage
// and, after a send, SMSToken.
void fnVerifySMSExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                        http::Value& AResult);

// Reads the SMS settings (keys, endpoints, timeouts, limits, the survey password update) once,
// adds SendSMS and VerifySMS to TDataServer::Hooks().RemoteFunctions and installs the login plugin's
// code sender. Call at program start, before InstallRestProvider (the SMS plugins read the
// configuration when they are created).
void InstallSmsFunctions();

}  // namespace tessel
