// Shared helpers of the database tests: the live servers that scripts/test-services.sh announces,
// one-line statements, installed ODBC drivers and a hex dump of stored bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"

namespace tessel::dbtest {

// The value of the environment variable, or fallback when it is not set.
inline std::string Env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// "Server=...;Port=...;Database=...;User_Name=...;Password=..." of the test PostgreSQL server.
inline std::string PgServerEntries() {
    return "Server=" + Env("NIMBO_PG_HOST", "127.0.0.1") + ";Port=" + Env("NIMBO_PG_PORT") +
           ";Database=" + Env("NIMBO_PG_DATABASE") + ";User_Name=" + Env("NIMBO_PG_USER") +
           ";Password=" + Env("NIMBO_PG_PASSWORD");
}

// The same entries for the test MariaDB/MySQL server.
inline std::string MySqlServerEntries() {
    return "Server=" + Env("NIMBO_MYSQL_HOST", "127.0.0.1") + ";Port=" + Env("NIMBO_MYSQL_PORT") +
           ";Database=" + Env("NIMBO_MYSQL_DATABASE") + ";User_Name=" + Env("NIMBO_MYSQL_USER") +
           ";Password=" + Env("NIMBO_MYSQL_PASSWORD");
}

// Sets the entries that reach the test PostgreSQL server through an ODBC driver library.
inline void SetPgServerEntries(db::ConnectionParams& p) {
    p.Set("Server", Env("NIMBO_PG_HOST", "127.0.0.1"));
    p.Set("Port", Env("NIMBO_PG_PORT"));
    p.Set("Database", Env("NIMBO_PG_DATABASE"));
    p.Set("User_Name", Env("NIMBO_PG_USER"));
    p.Set("Password", Env("NIMBO_PG_PASSWORD"));
}

// Runs one statement on c.
inline void Exec(db::Connection& c, const std::string& sql) {
    db::Command cmd(c);
    cmd.SetSQL(sql);
    cmd.Execute();
}

// The first value of the first row the query returns.
inline db::Variant Scalar(db::Connection& c, const std::string& sql) {
    db::Query q(c);
    q.SetSQL(sql);
    q.Open();
    return q.Data().Value(0, 0);
}

// The installed ODBC driver library of that name under /usr/lib/*/odbc/, or empty.
inline std::string OdbcDriverLibrary(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/usr/lib", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path() / "odbc" / file;
        if (fs::exists(p, ec)) return p.string();
    }
    return {};
}

// The bytes as upper-case hex pairs separated by spaces ("01 FE").
inline std::string Hex(std::string_view s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace tessel::dbtest

// Skips the current test when the script did not announce the server (GTEST_SKIP returns from it).
#define NIMBO_SKIP_WITHOUT_PG()                                                             \
    do {                                                                                    \
        if (!std::getenv("NIMBO_PG_PORT"))                                                  \
            GTEST_SKIP() << "NIMBO_PG_PORT not set (run through scripts/test-services.sh)"; \
    } while (0)
#define NIMBO_SKIP_WITHOUT_MYSQL()                                                             \
    do {                                                                                       \
        if (!std::getenv("NIMBO_MYSQL_PORT"))                                                  \
            GTEST_SKIP() << "NIMBO_MYSQL_PORT not set (run through scripts/test-services.sh)"; \
    } while (0)
