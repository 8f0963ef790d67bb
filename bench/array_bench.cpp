// Array DML speed against each database's own bulk-load path, as ratios (ours / theirs). Each side
// inserts the same 100000 rows (integer, text, float, ISO date text) into a fresh table of the same
// shape; ours is one array execution of an INSERT with `:name` parameters inside one transaction,
// theirs loads a CSV file of the rows through the database's command-line client:
//   sqlite_array_vs_shell  a SQLite file in NIMBO_BENCH_WORK vs the sqlite3 shell's `.import --csv`
//                          (target <= 2.0)
//   pg_array_vs_copy       PostgreSQL (NIMBO_PG_*) vs `COPY ... FROM STDIN` through psql (target <= 3.0)
//   mysql_array_vs_load    MariaDB/MySQL (NIMBO_MYSQL_*) vs `LOAD DATA LOCAL INFILE` through the
//                          mariadb/mysql client (target <= 3.0)
// Each figure is the best of three runs per side; the row count is checked after every run.
// Passwords reach the clients through their environment (PGPASSWORD, MYSQL_PWD), never argv. A
// server whose NIMBO_<NAME>_PORT is not set is skipped with a note on stderr.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"

using namespace tessel::db;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;
constexpr int kRuns = 3;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string ShellQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

void Shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

double Seconds(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The rows both sides load: id, name, score, day (ISO date text).
struct Rows {
    std::vector<std::int64_t> id;
    std::vector<std::string> name;
    std::vector<double> score;
    std::vector<std::string> day;
};

Rows MakeRows() {
    using namespace std::chrono;
    Rows r;
    const sys_days base = sys_days(year{2000} / January / 1);
    for (int x = 1; x <= kRows; ++x) {
        r.id.push_back(x);
        r.name.push_back("name " + std::to_string(x));
        r.score.push_back(x * 0.25);
        const year_month_day d(base + days(x % 9000));
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                      static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
        r.day.emplace_back(buf);
    }
    return r;
}

// The same rows as CSV (no header; no value holds a comma, quote or line break).
void WriteCsv(const Rows& r, const fs::path& file) {
    std::string out;
    out.reserve(static_cast<std::size_t>(kRows) * 40);
    char num[32];
    for (std::size_t i = 0; i < r.id.size(); ++i) {
        out += std::to_string(r.id[i]);
        out += ',';
        out += r.name[i];
        out += ',';
        const auto res = std::to_chars(num, num + sizeof num, r.score[i]);
        out.append(num, res.ptr);
        out += ',';
        out += r.day[i];
        out += '\n';
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) throw std::runtime_error("cannot write " + file.string());
}

void Exec(Connection& c, const std::string& sql) {
    Command cmd(c);
    cmd.SetSQL(sql);
    cmd.Execute();
}

std::int64_t CountRows(Connection& c, const std::string& table) {
    Query q(c);
    q.SetSQL("SELECT count(*) FROM " + table);
    q.Open();
    return q.Data().Row(0)[0].AsInt64();
}

void ExpectRows(Connection& c, const std::string& table, const char* side) {
    const std::int64_t n = CountRows(c, table);
    if (n != kRows)
        throw std::runtime_error(std::string(side) + " left " + std::to_string(n) + " rows in " + table +
                                 ", expected " + std::to_string(kRows));
}

// One array execution of the INSERT over every row, in one transaction; the parameter values are
// filled before the clock starts, as the CSV file is written before the client's.
void ArrayInsert(Connection& c, const std::string& table, const Rows& r) {
    Command cmd(c);
    cmd.SetSQL("INSERT INTO " + table + " (id, name, score, day) VALUES (:id, :name, :score, :day)");
    Params& p = cmd.Parameters();
    p.ParamByName("id").dataType = FieldType::ftLargeint;
    p.ParamByName("name").dataType = FieldType::ftWideString;
    p.ParamByName("score").dataType = FieldType::ftFloat;
    p.ParamByName("day").dataType = FieldType::ftWideString;
    p.SetArraySize(kRows);
    Param& id = p.ParamByName("id");
    Param& name = p.ParamByName("name");
    Param& score = p.ParamByName("score");
    Param& day = p.ParamByName("day");
    for (std::size_t i = 0; i < r.id.size(); ++i) {
        id.SetValue(r.id[i], i);
        name.SetValue(r.name[i], i);
        score.SetValue(r.score[i], i);
        day.SetValue(r.day[i], i);
    }
    c.StartTransaction();
    try {
        const std::int64_t n = cmd.Execute(kRows);
        if (n != kRows)
            throw std::runtime_error("array insert into " + table + " reported " + std::to_string(n) +
                                     " rows affected, expected " + std::to_string(kRows));
        c.Commit();
    } catch (...) {
        if (c.InTransaction()) c.Rollback();
        throw;
    }
}

struct Timing {
    double ours = 1e30;
    double theirs = 1e30;
};

// Best of kRuns for each side; `reset` gives a fresh, empty table before every run and `check(side)`
// counts the rows after it, outside the clock.
template <typename Reset, typename Ours, typename Theirs, typename Check>
Timing Measure(Reset reset, Ours ours, Theirs theirs, Check check, const char* theirName) {
    Timing t;
    for (int run = 0; run < kRuns; ++run) {
        reset();
        t.ours = std::min(t.ours, Seconds(ours));
        check("array insert");
        reset();
        t.theirs = std::min(t.theirs, Seconds(theirs));
        check(theirName);
    }
    return t;
}

void Report(const char* name, const char* label, const char* tool, const Timing& t) {
    std::printf("%s %.3f x\n", name, t.ours / t.theirs);
    std::fflush(stdout);
    std::fprintf(stderr, "# %s: array insert %.1f ms, %s %.1f ms\n", label, t.ours * 1000, tool,
                 t.theirs * 1000);
}

void BenchSqlite(const fs::path& work, const Rows& rows, const fs::path& csv) {
    const fs::path file = work / ("array_bench_" + std::to_string(getpid()) + ".sqlite");
    const std::string table = "array_rows";
    const std::string create = "CREATE TABLE " + table + " (id INTEGER, name TEXT, score REAL, day TEXT)";
    // A fresh file for every run of either side.
    const auto reset = [&] {
        fs::remove(file);
        Shell("sqlite3 " + ShellQuote(file.string()) + " " + ShellQuote(create));
    };
    const auto check = [&](const char* side) {
        ConnectionParams p = ConnectionParams::Parse("DriverID=SQLite");
        p.Set("Database", file.string());
        Connection c;
        c.SetParams(p);
        ExpectRows(c, table, side);
    };
    const std::string import = "sqlite3 " + ShellQuote(file.string()) + " " +
                               ShellQuote(".import --csv " + csv.string() + " " + table);
    const Timing t = Measure(
        reset,
        [&] {
            ConnectionParams p = ConnectionParams::Parse("DriverID=SQLite");
            p.Set("Database", file.string());
            Connection c;
            c.SetParams(p);
            ArrayInsert(c, table, rows);
            c.Close();
        },
        [&] { Shell(import); }, check, "sqlite3 .import");
    fs::remove(file);
    Report("sqlite_array_vs_shell", "sqlite", "sqlite3 .import --csv", t);
}

ConnectionParams ServerParams(const char* driver, const std::string& prefix) {
    ConnectionParams p;
    p.Set("DriverID", driver);
    p.Set("Server", Env((prefix + "_HOST").c_str()));
    p.Set("Port", Env((prefix + "_PORT").c_str()));
    p.Set("Database", Env((prefix + "_DATABASE").c_str()));
    p.Set("User_Name", Env((prefix + "_USER").c_str()));
    p.Set("Password", Env((prefix + "_PASSWORD").c_str()));
    return p;
}

// Measure() on a server table: array insert against the shell command `theirs`; the table is dropped
// afterwards, also when a run fails.
template <typename Reset>
Timing MeasureServer(Connection& c, const std::string& table, const Rows& rows, Reset reset,
                     const std::string& theirs, const char* theirName) {
    Timing t;
    try {
        t = Measure(
            reset, [&] { ArrayInsert(c, table, rows); }, [&] { Shell(theirs); },
            [&](const char* side) { ExpectRows(c, table, side); }, theirName);
    } catch (...) {
        try {
            Exec(c, "DROP TABLE IF EXISTS " + table);
        } catch (...) {
        }
        throw;
    }
    Exec(c, "DROP TABLE IF EXISTS " + table);
    return t;
}

// Their side's time includes starting the client program.
void BenchPg(const Rows& rows, const fs::path& csv) {
    Connection c;
    c.SetParams(ServerParams("PG", "NIMBO_PG"));
    const std::string table = "array_bench_" + std::to_string(getpid());
    const auto reset = [&] {
        Exec(c, "DROP TABLE IF EXISTS " + table);
        Exec(c, "CREATE TABLE " + table + " (id int8, name text, score float8, day date)");
    };
    setenv("PGPASSWORD", Env("NIMBO_PG_PASSWORD").c_str(), 1);
    const std::string bindir = Env("NIMBO_PG_BINDIR");
    const std::string psql = bindir.empty() ? "psql" : bindir + "/psql";
    const std::string copy =
        psql + " -X -q -v ON_ERROR_STOP=1 -h " + ShellQuote(Env("NIMBO_PG_HOST")) + " -p " +
        ShellQuote(Env("NIMBO_PG_PORT")) + " -U " + ShellQuote(Env("NIMBO_PG_USER")) + " -d " +
        ShellQuote(Env("NIMBO_PG_DATABASE")) + " -c " +
        ShellQuote("COPY " + table + " (id, name, score, day) FROM STDIN WITH (FORMAT csv)") + " <" +
        ShellQuote(csv.string()) + " >/dev/null";
    const Timing t = MeasureServer(c, table, rows, reset, copy, "psql COPY");
    Report("pg_array_vs_copy", "pg", "psql COPY FROM STDIN", t);
}

std::string MysqlClient() {
    for (const char* name : {"mariadb", "mysql"}) {
        if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0) return name;
    }
    throw std::runtime_error("neither the mariadb nor the mysql client program is on PATH");
}

void BenchMysql(const Rows& rows, const fs::path& csv) {
    Connection c;
    c.SetParams(ServerParams("MySQL", "NIMBO_MYSQL"));
    const std::string table = "array_bench_" + std::to_string(getpid());
    const auto reset = [&] {
        Exec(c, "DROP TABLE IF EXISTS " + table);
        Exec(c, "CREATE TABLE " + table +
                    " (id bigint, name varchar(40), score double, day date) ENGINE=InnoDB");
    };
    setenv("MYSQL_PWD", Env("NIMBO_MYSQL_PASSWORD").c_str(), 1);
    // The file name is ours (a temp folder), quoted for SQL and then for the shell.
    std::string sqlFile;
    for (char ch : csv.string()) {
        if (ch == '\'' || ch == '\\') sqlFile += '\\';
        sqlFile += ch;
    }
    const std::string load =
        MysqlClient() + " --no-defaults --local-infile=1 --protocol=tcp -h " +
        ShellQuote(Env("NIMBO_MYSQL_HOST")) + " -P " + ShellQuote(Env("NIMBO_MYSQL_PORT")) + " -u " +
        ShellQuote(Env("NIMBO_MYSQL_USER")) + " " + ShellQuote(Env("NIMBO_MYSQL_DATABASE")) + " -e " +
        ShellQuote("LOAD DATA LOCAL INFILE '" + sqlFile + "' INTO TABLE " + table +
                   " FIELDS TERMINATED BY ',' LINES TERMINATED BY '\\n'"
                   " (id, name, score, day)") +
        " >/dev/null";
    const Timing t = MeasureServer(c, table, rows, reset, load, "LOAD DATA LOCAL INFILE");
    Report("mysql_array_vs_load", "mysql", "LOAD DATA LOCAL INFILE", t);
}

bool Run(const char* name, const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "# %s failed: %s\n", name, e.what());
        return false;
    }
}

}  // namespace

int main() {
    const std::string workEnv = Env("NIMBO_BENCH_WORK");
    const fs::path work = workEnv.empty() ? fs::temp_directory_path() : fs::path(workEnv);
    const Rows rows = MakeRows();
    const fs::path csv = work / ("array_bench_" + std::to_string(getpid()) + ".csv");
    int status = 0;
    if (!Run("sqlite_array_vs_shell", [&] {
            WriteCsv(rows, csv);
            BenchSqlite(work, rows, csv);
        }))
        status = 1;
    if (Env("NIMBO_PG_PORT").empty()) {
        std::fprintf(stderr, "# pg_array_vs_copy skipped: no PostgreSQL server\n");
    } else if (!Run("pg_array_vs_copy", [&] { BenchPg(rows, csv); })) {
        status = 1;
    }
    if (Env("NIMBO_MYSQL_PORT").empty()) {
        std::fprintf(stderr, "# mysql_array_vs_load skipped: no MariaDB/MySQL server\n");
    } else if (!Run("mysql_array_vs_load", [&] { BenchMysql(rows, csv); })) {
        status = 1;
    }
    std::error_code ec;
    fs::remove(csv, ec);
    return status;
}
