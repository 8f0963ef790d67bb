// The MySQL driver (DriverID "MySQL"): libmariadb behind the driver interface, for MariaDB and MySQL servers.
#pragma once

#include <memory>

#include "platform/db/Driver.h"

namespace tessel::db {

// Keys read: Server (default localhost, which the client library reaches through its socket), Port
// (default 3306), Database, User_Name, Password, CharacterSet (default utf8mb4), LoginTimeout (seconds,
// default 15). Every statement is a server-side prepared statement with bound values, never a text
// with values written in. The client never answers a server's request to send it a local file.
//
// The driver registers itself under "MySQL" when this unit is linked; MakeMySqlDriver gives a fresh one.
std::shared_ptr<const Driver> MakeMySqlDriver();

}  // namespace tessel::db
