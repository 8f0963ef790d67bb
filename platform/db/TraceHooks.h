// TraceHooks: how code that works through a Connection without being one reaches its trace: the
// change-set applier names the statements it generates, and drivers pass on the server's own messages.
#pragma once

#include <string_view>

namespace tessel::db {

class Connection;

// While alive, every statement this thread runs through `connection` is also reported, when the
// connection is traced, as ekAdaptUpdate "Apply <rowState> row: <sql>" (the text only, never values).
// `rowState` must outlive the scope. Scopes nest; the inner one wins.
class AdaptUpdateTrace {
  public:
    AdaptUpdateTrace(const Connection& connection, std::string_view rowState) noexcept;
    ~AdaptUpdateTrace();
    AdaptUpdateTrace(const AdaptUpdateTrace&) = delete;
    AdaptUpdateTrace& operator=(const AdaptUpdateTrace&) = delete;

    const Connection& Target() const noexcept { return *connection_; }
    std::string_view RowState() const noexcept { return rowState_; }

  private:
    const Connection* connection_;
    std::string_view rowState_;
    const AdaptUpdateTrace* outer_;
};

// A driver calls this for a message of the server (a notice, a warning) that arrives while a
// Connection on this thread works on its link: it is reported as ekVendor "<driverId>: <message>"
// when that connection is traced, and dropped otherwise. Never throws.
void ReportVendorMessage(std::string_view driverId, std::string_view message) noexcept;

}  // namespace tessel::db
