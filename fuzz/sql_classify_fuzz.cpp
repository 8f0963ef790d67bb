// Fuzzes the statement classifier with SQLite as the oracle: when the classifier calls a text
// read-only (no write, no routine, nothing unsafe), every statement SQLite prepares from it, one
// after the other along the prepare tail, must be read-only to SQLite as well.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/db/SqlScript.h"
#include "platform/db/SqlTokenizer.h"

using namespace tessel::db;

namespace {

sqlite3* OracleDatabase() {
    static sqlite3* db = [] {
        sqlite3* d = nullptr;
        sqlite3_open(":memory:", &d);
        sqlite3_exec(d, "CREATE TABLE guard(id INTEGER PRIMARY KEY, note TEXT); CREATE TABLE E(a)", nullptr, nullptr,
                     nullptr);
        return d;
    }();
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string sql(reinterpret_cast<const char*>(data), size);
    if (sql.find('\0') != std::string::npos) return 0;  // SQLite would stop at it; the classifier not
    constexpr SqlAccessSet writes = saInsert | saUpdate | saDelete | saDDL | saProcedure | saUnsafe;
    if (ClassifyScript(sql) & writes) return 0;
    const char* rest = sql.c_str();
    while (rest && *rest) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(OracleDatabase(), rest, -1, &stmt, &tail) != SQLITE_OK) break;
        if (stmt) {
            const bool readOnly = sqlite3_stmt_readonly(stmt) != 0;
            sqlite3_finalize(stmt);
            if (!readOnly) std::abort();  // a write the classifier did not see
        }
        rest = tail;
    }
    return 0;
}
