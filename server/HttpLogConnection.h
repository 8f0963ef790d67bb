// THttpLogConnection: an HTTP connection as the log writer's connection lines see it.
#pragma once

#include <string>

#include "server/LogWriter.h"

namespace tessel {

namespace http {
class Connection;
}

// Reads the connection's peer (the client's address behind a configured balancer, see
// server/ClientAddress.h) and current request; the session's user name is given by the caller
// (it knows which session the call is bound to). Lives only as long as the connection reference.
class THttpLogConnection : public ILogConnection {
 public:
  explicit THttpLogConnection(const http::Connection& AConnection, std::string ASessionUserName = {});

  std::string PeerAddr() const override;
  std::string PeerPort() const override;
  std::string Method() const override;
  std::string Url() const override;
  std::string UserAgent() const override;
  std::string SessionUserName() const override { return FSessionUserName; }

 private:
  const http::Connection& FConnection;
  std::string FSessionUserName;
};

}  // namespace tessel
