// Change-set apply speed: 10000 inserted rows written to one table in one apply (one transaction),
// best of three runs:
//   apply_10000_ms_sqlite   a SQLite file in NIMBO_BENCH_WORK
//   apply_10000_ms_pg       PostgreSQL (NIMBO_PG_*), with its savepoint per row
//   apply_10000_ms_mysql    MariaDB/MySQL (NIMBO_MYSQL_*)
// Without NIMBO_PG_PORT and NIMBO_MYSQL_PORT the program runs itself again through
// scripts/test-services.sh to get private servers; a server that is not there is skipped with a note.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/db/ChangeSetApply.h"
#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/MySqlDriver.h"
#include "platform/db/Query.h"

namespace fs = std::filesystem;
using namespace tessel::db;

namespace {

constexpr int kRows = 10000;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void Exec(Connection& c, const std::string& sql) {
    Command cmd(c);
    cmd.SetSQL(sql);
    cmd.Execute();
}

// Milliseconds of the best of three applies of kRows inserts into a fresh table.
double Bench(Connection& c, const std::string& createTail) {
    const std::string t = "apply_bench_" + std::to_string(getpid());
    double best = 1e18;
    for (int run = 0; run < 3; ++run) {
        Exec(c, "DROP TABLE IF EXISTS " + t);
        Exec(c, "CREATE TABLE " + t +
                    " (id integer PRIMARY KEY, name varchar(40) NOT NULL, price integer, note " + createTail);
        Query q(c);
        q.SetSQL("SELECT * FROM " + t + " WHERE 1=0");
        q.Open();
        DataSet ds = q.Data();
        ds.Reserve(kRows);
        for (int i = 1; i <= kRows; ++i)
            ds.AppendRow({i, "name " + std::to_string(i), i * 3, i % 7 ? Variant("note") : Variant()});
        ApplyOptions o;
        o.update.UpdateTableName = t;
        const auto start = std::chrono::steady_clock::now();
        const ApplyResult r = ApplyChanges(c, ds, o);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!r.Ok()) throw std::runtime_error("apply failed: " + r.errors.front().message);
        Query n(c);
        n.SetSQL("SELECT count(*) FROM " + t);
        n.Open();
        if (n.Data().Value(0, 0).AsInt64() != kRows)
            throw std::runtime_error("apply wrote the wrong row count");
        best = std::min(best, ms);
    }
    Exec(c, "DROP TABLE IF EXISTS " + t);
    return best;
}

void Server(ConnectionManager& manager, const char* label, const char* prefix, const std::string& driverId,
            const std::string& createTail, int& status) {
    const std::string p(prefix);
    if (Env((p + "_PORT").c_str()).empty()) {
        std::fprintf(stderr, "# apply_10000_ms_%s skipped: no server (%s_PORT unset)\n", label, prefix);
        return;
    }
    try {
        manager.AddDefinition(
            "DriverID=" + driverId + ";Name=B_" + label + ";Server=" + Env((p + "_HOST").c_str()) +
            ";Port=" + Env((p + "_PORT").c_str()) + ";Database=" + Env((p + "_DATABASE").c_str()) +
            ";User_Name=" + Env((p + "_USER").c_str()) + ";Password=" + Env((p + "_PASSWORD").c_str()));
        Connection c(std::string("B_") + label, &manager);
        std::printf("apply_10000_ms_%s %.1f ms\n", label, Bench(c, createTail));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "# apply_10000_ms_%s failed: %s\n", label, e.what());
        status = 1;
    }
}

}  // namespace

int main(int, char** argv) {
    if (Env("NIMBO_PG_PORT").empty() && Env("NIMBO_MYSQL_PORT").empty() &&
        Env("NIMBO_APPLY_BENCH_INNER").empty()) {
        const fs::path script =
            fs::path(__FILE__).parent_path().parent_path() / "scripts" / "test-services.sh";
        if (fs::exists(script)) {
            setenv("NIMBO_APPLY_BENCH_INNER", "1", 1);
            setenv("NIMBO_SERVICES", "pg mysql", 0);
            std::fflush(stdout);
            execl("/bin/bash", "bash", script.c_str(), argv[0], static_cast<char*>(nullptr));
            std::perror("# apply_bench: cannot run scripts/test-services.sh");
        }
    }
    RegisterDriver(MakeMySqlDriver());
    const std::string workEnv = Env("NIMBO_BENCH_WORK");
    const fs::path work = workEnv.empty() ? fs::temp_directory_path() : fs::path(workEnv);
    int status = 0;
    ConnectionManager manager;
    const fs::path file = work / ("apply_bench_" + std::to_string(getpid()) + ".db");
    try {
        manager.AddDefinition("DriverID=SQLite;Name=B_SQLITE;Database=" + file.string());
        Connection c("B_SQLITE", &manager);
        std::printf("apply_10000_ms_sqlite %.1f ms\n", Bench(c, "text)"));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "# apply_10000_ms_sqlite failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove(file, ec);
    Server(manager, "pg", "NIMBO_PG", "PG", "text)", status);
    Server(manager, "mysql", "NIMBO_MYSQL", "MySQL", "varchar(40)) ENGINE=InnoDB", status);
    return status;
}
