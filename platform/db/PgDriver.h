// The PostgreSQL driver (DriverID "PG"): libpq behind the driver interface.
#pragma once

#include <memory>

#include "platform/db/Driver.h"

namespace tessel::db {

// Keys read: Server, Port, Database, User_Name, Password, CharacterSet (client encoding, default
// UTF8), LoginTimeout (seconds), ApplicationName. Parameters are always bound (extended protocol),
// never written into the statement text.
std::shared_ptr<const Driver> MakePgDriver();

}  // namespace tessel::db
