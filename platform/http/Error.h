// Failures of the HTTP server pack.
#pragma once

#include <stdexcept>
#include <string>

namespace tessel::http {

// Base of every exception thrown by the server pack (bad use of a connection, listener set-up).
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tessel::http
