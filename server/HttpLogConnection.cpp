#include "server/HttpLogConnection.h"

#include "platform/http/Connection.h"
#include "server/ClientAddress.h"

namespace tessel {

THttpLogConnection::THttpLogConnection(const http::Connection& AConnection, std::string ASessionUserName)
    : FConnection(AConnection), FSessionUserName(std::move(ASessionUserName)) {}

std::string THttpLogConnection::PeerAddr() const { return ClientAddressOf(FConnection); }
std::string THttpLogConnection::PeerPort() const { return std::to_string(FConnection.PeerPort()); }
std::string THttpLogConnection::Method() const { return FConnection.Method(); }
std::string THttpLogConnection::Url() const { return FConnection.Uri(); }
std::string THttpLogConnection::UserAgent() const { return FConnection.Header("User-Agent"); }

}  // namespace tessel
