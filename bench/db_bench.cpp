// Database layer speed against the databases' own command-line tools, as ratios (ours / theirs):
//   sqlite_json_vs_shell  100000 SQLite rows opened into a data set and written as JSON rows,
//                         vs the sqlite3 shell's ".mode json" (target <= 1.25)
//   pg_fetch_vs_copy      100000 PostgreSQL rows fetched into a data set,
//                         vs psql -c "COPY (SELECT ...) TO STDOUT" (target <= 1.5)
// Both sides write to /dev/null; each figure is the best of five runs. Without NIMBO_PG_PORT the
// program runs itself again through scripts/test-services.sh to get a private PostgreSQL server.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/db/Connection.h"
#include "platform/db/Query.h"

using namespace tessel::db;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;
constexpr int kRuns = 5;

double BestSeconds(const std::function<void()>& fn) {
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// JSON rows ([{"field":value,...},...]) of a data set, streamed to a file in 64 KiB pieces.
class JsonRowWriter {
  public:
    explicit JsonRowWriter(std::FILE* out) : out_(out) { buf_.reserve(kFlush + 4096); }
    void Write(const DataSet& ds) {
        std::vector<std::string> keys;
        for (const FieldDef& f : ds.Fields()) {
            std::string k;
            Quote(k, f.name);
            keys.push_back(k + ":");
        }
        buf_ += '[';
        for (std::size_t r = 0; r < ds.RowCount(); ++r) {
            if (r) buf_ += ',';
            buf_ += '{';
            const auto row = ds.Row(r);
            for (std::size_t f = 0; f < row.size(); ++f) {
                if (f) buf_ += ',';
                buf_ += keys[f];
                Value(row[f]);
            }
            buf_ += '}';
            if (buf_.size() >= kFlush) Flush();
        }
        buf_ += "]\n";
        Flush();
    }

  private:
    static constexpr std::size_t kFlush = 64 * 1024;
    void Flush() {
        std::fwrite(buf_.data(), 1, buf_.size(), out_);
        buf_.clear();
    }
    static void Quote(std::string& out, std::string_view s) {
        static const char* hex = "0123456789abcdef";
        out += '"';
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }
    void Value(const Variant& v) {
        char num[32];
        switch (v.kind()) {
            case Variant::Kind::Null:
                buf_ += "null";
                break;
            case Variant::Kind::Bool:
                buf_ += v.AsBool() ? "true" : "false";
                break;
            case Variant::Kind::Int: {
                auto r = std::to_chars(num, num + sizeof num, v.AsInt64());
                buf_.append(num, r.ptr);
                break;
            }
            case Variant::Kind::Double: {
                auto r = std::to_chars(num, num + sizeof num, v.AsDouble());
                buf_.append(num, r.ptr);
                break;
            }
            case Variant::Kind::Bytes: {
                static const char* hex = "0123456789ABCDEF";
                buf_ += '"';
                for (unsigned char c : v.RawString()) {
                    buf_ += hex[c >> 4];
                    buf_ += hex[c & 15];
                }
                buf_ += '"';
                break;
            }
            case Variant::Kind::Text:
                Quote(buf_, v.RawString());
                break;
            default:
                Quote(buf_, v.AsString());
                break;
        }
    }
    std::FILE* out_;
    std::string buf_;
};

int Shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) std::fprintf(stderr, "# command failed (%d): %s\n", rc, command.c_str());
    return rc;
}

std::string ShellQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

bool BenchSqlite(const fs::path& work) {
    const fs::path file = work / "db_bench.sqlite";
    fs::remove(file);
    ConnectionParams p = ConnectionParams::Parse("DriverID=SQLite;JournalMode=Off;Synchronous=Off");
    p.Set("Database", file.string());
    Connection c;
    c.SetParams(p);
    Command fill(c);
    fill.SetSQL(
        "CREATE TABLE rows (id INTEGER, name TEXT, score REAL, day TEXT, tag BLOB);"
        "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < " +
        std::to_string(kRows) +
        ") INSERT INTO rows SELECT x, 'name \"' || x || '\"', x * 0.25, date('2000-01-01', '+' || (x % 9000) "
        "|| "
        "' days'), randomblob(8) FROM r");
    fill.Execute();
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (!devnull) return false;
    const std::string sql = "SELECT id, name, score, day, tag FROM rows";
    const double ours = BestSeconds([&] {
        Query q(c);
        q.SetSQL(sql);
        q.Open();
        JsonRowWriter(devnull).Write(q.Data());
        if (q.Data().RowCount() != kRows) std::fprintf(stderr, "# sqlite: %zu rows\n", q.Data().RowCount());
    });
    std::fclose(devnull);
    c.Close();
    const std::string cmd =
        "sqlite3 -cmd '.mode json' " + ShellQuote(file.string()) + " " + ShellQuote(sql) + " >/dev/null";
    if (Shell(cmd) != 0) return false;
    const double shell = BestSeconds([&] { Shell(cmd); });
    std::printf("sqlite_json_vs_shell %.3f x\n", ours / shell);
    std::fprintf(stderr, "# sqlite: ours %.1f ms, shell %.1f ms\n", ours * 1000, shell * 1000);
    return true;
}

bool BenchPg() {
    auto env = [](const char* n) {
        const char* v = std::getenv(n);
        return std::string(v ? v : "");
    };
    ConnectionParams p;
    p.Set("DriverID", "PG");
    p.Set("Server", env("NIMBO_PG_HOST"));
    p.Set("Port", env("NIMBO_PG_PORT"));
    p.Set("Database", env("NIMBO_PG_DATABASE"));
    p.Set("User_Name", env("NIMBO_PG_USER"));
    p.Set("Password", env("NIMBO_PG_PASSWORD"));
    Connection c;
    c.SetParams(p);
    Command fill(c);
    fill.SetSQL(
        "DROP TABLE IF EXISTS bench_rows; CREATE TABLE bench_rows (id int8, name text, score float8, day "
        "date, tag "
        "bytea); INSERT INTO bench_rows SELECT x, 'name \"' || x || '\"', x * 0.25, date '2000-01-01' + (x % "
        "9000), "
        "decode(md5(x::text), 'hex') FROM generate_series(1, " +
        std::to_string(kRows) + ") x; ANALYZE bench_rows");
    fill.Execute();
    const std::string sql = "SELECT id, name, score, day, tag FROM bench_rows";
    const double ours = BestSeconds([&] {
        Query q(c);
        q.SetSQL(sql);
        q.Open();
        if (q.Data().RowCount() != kRows) std::fprintf(stderr, "# pg: %zu rows\n", q.Data().RowCount());
    });
    c.Close();
    // The password reaches psql through its environment, never the command line.
    setenv("PGPASSWORD", env("NIMBO_PG_PASSWORD").c_str(), 1);
    const std::string bindir = env("NIMBO_PG_BINDIR");
    const std::string psql = bindir.empty() ? "psql" : bindir + "/psql";
    const std::string cmd = psql + " -X -q -h " + ShellQuote(env("NIMBO_PG_HOST")) + " -p " +
                            ShellQuote(env("NIMBO_PG_PORT")) + " -U " + ShellQuote(env("NIMBO_PG_USER")) +
                            " -d " + ShellQuote(env("NIMBO_PG_DATABASE")) + " -c " +
                            ShellQuote("COPY (" + sql + ") TO STDOUT") + " >/dev/null";
    if (Shell(cmd) != 0) return false;
    const double copy = BestSeconds([&] { Shell(cmd); });
    std::printf("pg_fetch_vs_copy %.3f x\n", ours / copy);
    std::fprintf(stderr, "# pg: ours %.1f ms, psql COPY %.1f ms\n", ours * 1000, copy * 1000);
    return true;
}

}  // namespace

int main(int, char** argv) {
    if (!std::getenv("NIMBO_PG_PORT") && !std::getenv("NIMBO_DB_BENCH_INNER")) {
        // Run again inside a private PostgreSQL server's lifetime.
        const fs::path script =
            fs::path(__FILE__).parent_path().parent_path() / "scripts" / "test-services.sh";
        if (fs::exists(script)) {
            setenv("NIMBO_DB_BENCH_INNER", "1", 1);
            setenv("NIMBO_SERVICES", "pg", 0);  // only the server this program measures
            std::fflush(stdout);
            execl("/bin/bash", "bash", script.c_str(), argv[0], static_cast<char*>(nullptr));
            std::perror("# db_bench: cannot run scripts/test-services.sh");
        }
    }
    const char* workEnv = std::getenv("NIMBO_BENCH_WORK");
    const fs::path work = workEnv ? fs::path(workEnv) : fs::temp_directory_path();
    int status = 0;
    try {
        if (!BenchSqlite(work)) status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "# sqlite bench failed: %s\n", e.what());
        status = 1;
    }
    if (std::getenv("NIMBO_PG_PORT")) {
        try {
            if (!BenchPg()) status = 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "# pg bench failed: %s\n", e.what());
            status = 1;
        }
    } else {
        std::fprintf(stderr, "# pg bench skipped: no PostgreSQL server\n");
    }
    return status;
}
