// TUserMapping: the user and stored-command look-ups on a connection definition's Users and
// SQLCommands tables, and the login rules every way of logging in shares.
//
// Login rules (the "Login" remote function and the REST gateway's user plugins use the same ones):
// - A user row is found with "SELECT * FROM Users WHERE UserName=:UserName" (the name bound as a
//   parameter, never spliced into the text).
// - DecideLoginState picks the state, first match wins: no row -> lsUserNotExist; device locked
//   (IsDeviceLocked of server/Sessions.h) -> lsDeviceLocked; password wrong -> lsInvalidPassword;
//   Unavailable -> lsUnavailable; otherwise lsSucceed. A locked device is reported before a wrong
//   password, and an unavailable user learns that only with the right password.
// - PasswordMatches compares the stored Password column with the given one:
//   * a stored value starting with "$" that libcrypt recognises as a crypt(3) hash (yescrypt "$y$",
//     bcrypt "$2b$", SHA-512 "$6$", SHA-256 "$5$", ...) is verified with crypt_r, so operators can
//     store hashes instead of passwords (`openssl passwd -6` makes one; see docs/schema/);
//   * any other value is compared as plain text, exactly (existing Users tables keep working).
//   Both comparisons take the same time whatever the texts hold (no early exit on the first
//   differing byte).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/Global.h"

namespace tessel {

namespace db {
class ConnectionManager;
class DataSet;
}  // namespace db
namespace http {
class Connection;
class Session;
}  // namespace http

// Equal texts, in a time that depends on neither text's content: both are digested first, so the
// comparison itself always covers 32 bytes.
bool ConstantTimeEquals(std::string_view A, std::string_view B);

// True when AGiven is the password that AStored holds (a crypt(3) hash or the plain text).
// Thread-safe (crypt_r with a buffer per call).
bool PasswordMatches(std::string_view AStored, std::string_view AGiven);
// True when AStored is a crypt(3) hash that libcrypt can verify (starts with "$" and names a method
// it knows).
bool IsCryptHash(std::string_view AStored);

// The login state for the user row (none: the user does not exist), the given password and the
// device id of the login.
TLoginState DecideLoginState(const TUser* AUser, std::string_view APassword, const std::string& ADeviceID);

// The process-wide instance is reached through GetUserMapping(). Thread-safe: every look-up uses a
// connection of its own (not one of the worker pool), opened for the look-up and closed after it.
class TUserMapping {
  public:
    // AManager: the database layer's definition manager (the process-wide one when null).
    explicit TUserMapping(db::ConnectionManager* AManager = nullptr);

    // The row of the Users table of the session's "ConnectionDefName" whose UserName is the session's
    // "UserName". Empty (default) TUser without a session or without a row. Database errors
    // propagate (an unknown definition, a missing table).
    TUser GetUser(const http::Session* ASession);
    // The same for the session the running remote-function call of ASender is bound to.
    TUser GetUser(http::Connection& ASender);

    // The Users row of AUserName on the definition; nullopt when there is none.
    std::optional<TUser> FindUser(const std::string& AConnectionDefName, const std::string& AUserName);

    // "SELECT SQLCommandID AS Id,SQLCommand AS Value,ConnectionDefName FROM SQLCommands WHERE
    // SQLCommandID=:SQLCommandID" on the given definition; an empty TSQLCommand when no row.
    TSQLCommand GetSQLCommand(const std::string& AConnectionDefName, const std::string& ACommandID);

    // Row ARow of a Users result read into a TUser: members matched to field names without case,
    // missing or unreadable fields keep their defaults; Booleans from Boolean, number or text
    // ("True"/"1") columns; date-times as stored.
    static TUser UserFromRow(const db::DataSet& AData, std::size_t ARow);

  private:
    db::ConnectionManager* FManager;
};

// The process-wide instance, created on first use.
TUserMapping& GetUserMapping();

}  // namespace tessel
