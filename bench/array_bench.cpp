// Array DML speed against each database's own bulk-load path, as ratios (ours / theirs). Each side
// inserts the same 100000 rows (integer, text, float, ISO date text) into a fresh table of the same
// shape, as one client session timed from the outside the same way:
//   ours    open a connection, one array execution of an INSERT with `:name` parameters inside one
//           transaction, commit, close (the parameter values are filled before the clock starts, as
//           the CSV file is written before the client's);
//   theirs  start the database's command-line client (spawned directly, no shell), which connects,
//           loads a CSV file of the rows in one statement (its own transaction) and exits.
//   sqlite_array_vs_shell  a SQLite file in NIMBO_BENCH_WORK vs the sqlite3 shell's `.import --csv`
//                          (target <= 2.0)
//   pg_array_vs_copy       PostgreSQL (NIMBO_PG_*) vs `COPY ... FROM STDIN` through psql (target <= 1.3)
//   mysql_array_vs_load    MariaDB/MySQL (NIMBO_MYSQL_*) vs `LOAD DATA LOCAL INFILE` through the
//                          mariadb/mysql client (target <= 1.0)
// Rounds: one warm-up of each side, then BENCH_ROUNDS (default 5, at least 3) rounds of ours, theirs,
// theirs, ours; each round gives (ours + ours) / (theirs + theirs). The figure is the median round,
// printed with the range of the rounds and the A/A noise (the largest deviation from 1 of first over
// second run of one side) as `NAME RATIO x range LO-HI aa ±N% rounds R`; the times go to stderr, with
// psql's own timing of its COPY statement (its `\timing`) for comparison. The table is emptied
// (dropped and created again) before every run and its row count checked after it.
// Pinning: the program pins itself, and so the clients it starts, to BENCH_CLIENT_CPUS (default as
// in bench/lib/peers.sh: the third and fourth CPUs of its affinity mask); the database servers are
// those of scripts/test-services.sh, unpinned and the same for both sides.
// Passwords reach the clients through their environment (PGPASSWORD, MYSQL_PWD), never argv. A
// server whose NIMBO_<NAME>_PORT is not set is skipped with a note on stderr.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/Query.h"

extern char** environ;

using namespace tessel::db;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

double Seconds(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program found on PATH with `args`, standard input from `in` and output to `out` (the
// error output stays the bench's); fails unless it exits with 0.
void Spawn(const std::vector<std::string>& args, const fs::path& in, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed (status " + std::to_string(status) + ")");
}

// The CPUs of BENCH_CLIENT_CPUS ("2,3"), else those bench/lib/peers.sh gives a client (the third and
// fourth of the affinity mask, or its first two when it has fewer than four); this process and
// every client it starts run on them.
std::string PinToClientCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::string list = Env("BENCH_CLIENT_CPUS");
    if (list.empty()) {
        cpu_set_t current;
        if (sched_getaffinity(0, sizeof current, &current) != 0) return "unpinned";
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &current)) cpus.push_back(cpu);
        const std::size_t from = cpus.size() >= 4 ? 2 : 0;
        for (std::size_t i = from; i < cpus.size() && i < from + 2; ++i)
            list += (list.empty() ? "" : ",") + std::to_string(cpus[i]);
    }
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) CPU_SET(std::stoi(item), &mask);
    if (sched_setaffinity(0, sizeof mask, &mask) != 0) return "unpinned (" + list + " refused)";
    return list;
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

// Our client session: a connection and the array INSERT over every row, its parameter values filled
// before the clock starts (as the CSV file is written before the client's). Run() is what is timed:
// open the connection, one array execution in one transaction, commit, close.
struct Session {
    Connection c;
    Command cmd{c};
    std::string table;

    Session(const ConnectionParams& params, const std::string& t, const Rows& r) : table(t) {
        c.SetParams(params);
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
    }

    // Returns the seconds of the execution and commit alone (the connection's opening left out).
    double Run() {
        c.Open();
        const auto start = std::chrono::steady_clock::now();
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
        const double statement =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        c.Close();
        return statement;
    }
};

// One figure: BENCH_ROUNDS rounds of ours, theirs, theirs, ours after a warm-up of each; `reset`
// empties the table before every run and `check(side)` counts its rows after it, and our session is
// made ready, all outside the clock.
struct Figure {
    std::vector<double> ratios, aa, ours, theirs;  // per round; A/A per side and round; seconds
    std::vector<double> oursStatement;             // seconds of our execution and commit alone
};

Figure Measure(const std::function<void()>& reset, const ConnectionParams& params, const std::string& table,
               const Rows& rows, const std::function<void()>& theirs,
               const std::function<void(const char*)>& check, const char* theirName) {
    Figure f;
    bool warmUp = true;
    const auto once = [&](bool our) {
        reset();
        double t = 0;
        if (our) {
            Session session(params, table, rows);
            double statement = 0;
            t = Seconds([&] { statement = session.Run(); });
            if (!warmUp) f.oursStatement.push_back(statement);
        } else {
            t = Seconds(theirs);
        }
        check(our ? "array insert" : theirName);
        return t;
    };
    once(true);
    once(false);
    warmUp = false;
    const int rounds =
        std::max(3, std::atoi(Env("BENCH_ROUNDS").empty() ? "5" : Env("BENCH_ROUNDS").c_str()));
    for (int r = 0; r < rounds; ++r) {
        const double a1 = once(true), b1 = once(false), b2 = once(false), a2 = once(true);
        f.ratios.push_back((a1 + a2) / (b1 + b2));
        f.aa.push_back(a1 / a2);
        f.aa.push_back(b1 / b2);
        f.ours.insert(f.ours.end(), {a1, a2});
        f.theirs.insert(f.theirs.end(), {b1, b2});
    }
    return f;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Millis(const std::vector<double>& seconds) {
    const auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "median %.1f ms (%.1f-%.1f)", Median(seconds) * 1000, *lo * 1000,
                  *hi * 1000);
    return buf;
}

void Report(const char* name, const char* label, const char* tool, const Figure& f,
            const std::string& note = "") {
    const auto [lo, hi] = std::minmax_element(f.ratios.begin(), f.ratios.end());
    double aa = 0;
    for (double x : f.aa) aa = std::max(aa, std::fabs(x - 1));
    std::printf("%s %.3f x range %.3f-%.3f aa ±%.1f%% rounds %zu\n", name, Median(f.ratios), *lo, *hi,
                aa * 100, f.ratios.size());
    std::fflush(stdout);
    std::fprintf(stderr, "# %s: array insert %s (its execution and commit alone %s), %s %s%s\n", label,
                 Millis(f.ours).c_str(), Millis(f.oursStatement).c_str(), tool, Millis(f.theirs).c_str(),
                 note.c_str());
}

ConnectionParams SqliteParams(const fs::path& file) {
    ConnectionParams p = ConnectionParams::Parse("DriverID=SQLite");
    p.Set("Database", file.string());
    return p;
}

void BenchSqlite(const fs::path& work, const Rows& rows, const fs::path& csv) {
    const fs::path file = work / ("array_bench_" + std::to_string(getpid()) + ".sqlite");
    const std::string table = "array_rows";
    const std::string create = "CREATE TABLE " + table + " (id INTEGER, name TEXT, score REAL, day TEXT)";
    // A fresh file for every run of either side.
    const auto reset = [&] {
        fs::remove(file);
        Connection c;
        c.SetParams(SqliteParams(file));
        Exec(c, create);
        c.Close();
    };
    const auto check = [&](const char* side) {
        Connection c;
        c.SetParams(SqliteParams(file));
        ExpectRows(c, table, side);
    };
    const Figure f = Measure(
        reset, SqliteParams(file), table, rows,
        [&] {
            Spawn({"sqlite3", file.string(), ".import --csv " + csv.string() + " " + table}, "/dev/null",
                  "/dev/null");
        },
        check, "sqlite3 .import");
    fs::remove(file);
    Report("sqlite_array_vs_shell", "sqlite", "sqlite3 .import --csv", f);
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

// Measure() on a server table: a session of ours (connect, array insert, close) against the client
// program `theirs`; the table is dropped afterwards, also when a run fails.
Figure MeasureServer(const ConnectionParams& params, const std::string& table, const std::string& create,
                     const Rows& rows, const std::function<void()>& theirs, const char* theirName) {
    Connection admin;
    admin.SetParams(params);
    const auto drop = [&] { Exec(admin, "DROP TABLE IF EXISTS " + table); };
    try {
        const Figure f = Measure(
            [&] {
                drop();
                Exec(admin, create);
            },
            params, table, rows, theirs, [&](const char* side) { ExpectRows(admin, table, side); },
            theirName);
        drop();
        return f;
    } catch (...) {
        try {
            drop();
        } catch (...) {
        }
        throw;
    }
}

void BenchPg(const fs::path& work, const Rows& rows, const fs::path& csv) {
    const std::string table = "array_bench_" + std::to_string(getpid());
    setenv("PGPASSWORD", Env("NIMBO_PG_PASSWORD").c_str(), 1);
    const std::string bindir = Env("NIMBO_PG_BINDIR");
    const fs::path out = work / ("array_bench_" + std::to_string(getpid()) + ".psql");
    // psql times its COPY statement itself too (`\timing`): that time goes to stderr.
    std::vector<double> psqlOwn;
    const Figure f = MeasureServer(
        ServerParams("PG", "NIMBO_PG"), table,
        "CREATE TABLE " + table + " (id int8, name text, score float8, day date)", rows,
        [&] {
            Spawn({bindir.empty() ? "psql" : bindir + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                   Env("NIMBO_PG_HOST"), "-p", Env("NIMBO_PG_PORT"), "-U", Env("NIMBO_PG_USER"), "-d",
                   Env("NIMBO_PG_DATABASE"), "-c", "\\timing on", "-c",
                   "COPY " + table + " (id, name, score, day) FROM STDIN WITH (FORMAT csv)"},
                  csv, out);
            std::ifstream in(out);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Time: ", 0) == 0) psqlOwn.push_back(std::atof(line.c_str() + 6) / 1000);
        },
        "psql COPY");
    fs::remove(out);
    // Statement against statement: our execution and commit against the COPY as psql times it.
    std::string note;
    if (!psqlOwn.empty()) {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.3f", Median(f.oursStatement) / Median(psqlOwn));
        note = "; the COPY statement in psql's own timing " + Millis(psqlOwn) + ", statement to statement " +
               ratio + " x";
    }
    Report("pg_array_vs_copy", "pg", "psql COPY FROM STDIN", f, note);
}

std::string MysqlClient() {
    for (const char* name : {"mariadb", "mysql"}) {
        if (std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0) return name;
    }
    throw std::runtime_error("neither the mariadb nor the mysql client program is on PATH");
}

void BenchMysql(const Rows& rows, const fs::path& csv) {
    const std::string table = "array_bench_" + std::to_string(getpid());
    setenv("MYSQL_PWD", Env("NIMBO_MYSQL_PASSWORD").c_str(), 1);
    // The file name is ours (a temp folder), quoted for SQL.
    std::string sqlFile;
    for (char ch : csv.string()) {
        if (ch == '\'' || ch == '\\') sqlFile += '\\';
        sqlFile += ch;
    }
    const std::string client = MysqlClient();
    const Figure f = MeasureServer(
        ServerParams("MySQL", "NIMBO_MYSQL"), table,
        "CREATE TABLE " + table + " (id bigint, name varchar(40), score double, day date) ENGINE=InnoDB",
        rows,
        [&] {
            Spawn({client, "--no-defaults", "--local-infile=1", "--protocol=tcp", "-h",
                   Env("NIMBO_MYSQL_HOST"), "-P", Env("NIMBO_MYSQL_PORT"), "-u", Env("NIMBO_MYSQL_USER"),
                   Env("NIMBO_MYSQL_DATABASE"), "-e",
                   "LOAD DATA LOCAL INFILE '" + sqlFile + "' INTO TABLE " + table +
                       " FIELDS TERMINATED BY ',' LINES TERMINATED BY '\\n' (id, name, score, day)"},
                  "/dev/null", "/dev/null");
        },
        "LOAD DATA LOCAL INFILE");
    Report("mysql_array_vs_load", "mysql", "LOAD DATA LOCAL INFILE", f);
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
    std::fprintf(stderr, "# array_bench: client CPUs %s\n", PinToClientCpus().c_str());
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
    } else if (!Run("pg_array_vs_copy", [&] { BenchPg(work, rows, csv); })) {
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
