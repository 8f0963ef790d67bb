// Tests of the ODBC drivers: connection strings (ODBC and MSSQL), and real work through the SQLite
// ODBC driver on a temp file (always) and through psqlODBC against the PostgreSQL server that
// scripts/test-services.sh announces in NIMBO_PG_*.
#include "platform/db/OdbcDriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "system/Utils.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

using dbtest::Env;

// Reads a connection string the way ODBC defines it: KEY=value or KEY={value with }} for "}"; the
// test's own reader, so that a built string is checked for the entries a driver would see.
std::vector<std::pair<std::string, std::string>> ReadConnectionString(const std::string& cs) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < cs.size()) {
        const std::size_t eq = cs.find('=', i);
        if (eq == std::string::npos) {
            ADD_FAILURE() << "entry without '=' at " << i << " in " << cs;
            break;
        }
        std::string key = cs.substr(i, eq - i), value;
        i = eq + 1;
        if (i < cs.size() && cs[i] == '{') {
            ++i;
            for (;; ++i) {
                if (i >= cs.size()) {
                    ADD_FAILURE() << "unterminated braces in " << cs;
                    return out;
                }
                if (cs[i] == '}') {
                    if (i + 1 < cs.size() && cs[i + 1] == '}') {
                        value += '}';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += cs[i];
            }
            if (i < cs.size() && cs[i] != ';') ADD_FAILURE() << "text after a braced value in " << cs;
        } else {
            const std::size_t semi = cs.find(';', i);
            value = cs.substr(i, semi == std::string::npos ? std::string::npos : semi - i);
            i = semi == std::string::npos ? cs.size() : semi;
        }
        out.emplace_back(std::move(key), std::move(value));
        if (i < cs.size() && cs[i] == ';') ++i;
    }
    return out;
}

ConnectionParams ParamsOf(std::initializer_list<std::pair<const char*, std::string>> entries) {
    ConnectionParams p;
    for (const auto& [k, v] : entries) p.Set(k, v);
    return p;
}

TEST(OdbcConnectionString, ValuesNeverAddEntriesOfTheirOwn) {
    // Values with every character that could end an entry or a brace, and plain ones.
    const std::string hostile[] = {
        "plain", "a;PWD=stolen", "x}", "{abc}", "}};DRIVER={evil}", "k=v", " lead", "trail ", "中文;}{",
    };
    for (const std::string& v : hostile) {
        for (const std::string_view id : {"ODBC", "MSSQL"}) {
            const ConnectionParams p = ParamsOf({{"ODBCDriver", "/opt/x/" + v + ".so"},
                                                 {"Server", v},
                                                 {"Port", "1433"},
                                                 {"Database", v},
                                                 {"User_Name", v},
                                                 {"Password", v}});
            const std::string cs = id == "ODBC" ? OdbcConnectionString(p) : MssqlConnectionString(p);
            const auto entries = ReadConnectionString(cs);
            std::map<std::string, std::string> got(entries.begin(), entries.end());
            EXPECT_EQ(entries.size(), got.size()) << cs;
            const std::map<std::string, std::string> want = {{"DRIVER", "/opt/x/" + v + ".so"},
                                                             {"SERVER", v},
                                                             {"PORT", "1433"},
                                                             {"DATABASE", v},
                                                             {"UID", v},
                                                             {"PWD", v}};
            EXPECT_EQ(got, want) << id << ": " << cs;
        }
    }
    // Plain values stay plain; empty ones are left out; a NUL byte is refused.
    EXPECT_EQ(OdbcQuoteValue("abc"), "abc");
    EXPECT_EQ(OdbcQuoteValue("a}b"), "{a}}b}");
    EXPECT_EQ(OdbcConnectionString(ParamsOf({{"DataSource", "pgdsn"}, {"User_Name", "u"}, {"Password", ""}})),
              "DSN=pgdsn;UID=u");
    EXPECT_THROW(OdbcQuoteValue(std::string("a\0b", 3)), DatabaseError);
    EXPECT_THROW(OdbcConnectionString(ParamsOf({{"DataSource", "d"}, {"Password", std::string("p\0w", 3)}})),
                 DatabaseError);
    // The operator's own extra text is appended as written.
    EXPECT_EQ(OdbcConnectionString(
                  ParamsOf({{"ODBCDriver", "PostgreSQL Unicode"}, {"ODBCAdvanced", "BoolsAsChar=0"}})),
              "DRIVER={PostgreSQL Unicode};BoolsAsChar=0");
    // Without a driver or a data source there is nothing to connect to.
    try {
        OdbcConnectionString(ParamsOf({{"Server", "s"}, {"Password", "hunter2"}}));
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("ODBCDriver"), std::string::npos) << e.what();
    }
}

TEST(OdbcConnectionString, MssqlUsesTheInstalledFreeTdsDriver) {
    const std::string tds = FindFreeTdsDriver();
    ASSERT_FALSE(tds.empty()) << "the FreeTDS ODBC driver (Debian tdsodbc) is not installed";
    EXPECT_TRUE(fs::exists(tds)) << tds;
    EXPECT_NE(tds.find("libtdsodbc.so"), std::string::npos);
    auto entries = ReadConnectionString(MssqlConnectionString(ParamsOf(
        {{"Database", "Sales"}, {"User_Name", "sa"}, {"Password", "p;w"}, {"DataSource", "ignored"}})));
    const std::vector<std::pair<std::string, std::string>> want = {
        {"DRIVER", tds}, {"SERVER", "localhost"}, {"DATABASE", "Sales"}, {"UID", "sa"}, {"PWD", "p;w"}};
    EXPECT_EQ(entries, want);
    // Registered under its id, found without regard to case.
    EXPECT_EQ(FindDriver("mssql")->Id(), "MSSQL");
    EXPECT_EQ(FindDriver("odbc")->Id(), "ODBC");
}

TEST(OdbcConnectionString, AFailedMssqlLoginNamesTheTargetButNeverThePassword) {
    // Port 1 on loopback: nothing listens there, so FreeTDS fails at once.
    const std::string secret = "Sup3r;Secr}t";
    const auto start = std::chrono::steady_clock::now();
    try {
        MakeMssqlDriver()->Open(ParamsOf({{"Server", "127.0.0.1"},
                                          {"Port", "1"},
                                          {"Database", "Sales"},
                                          {"User_Name", "sa"},
                                          {"Password", secret},
                                          {"LoginTimeout", "3"}}));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const ConnectFailedError& e) {
        // The target is named in the log text; the caller's text leaves it out.
        const std::string msg = e.LogText(), what = e.what();
        EXPECT_EQ(e.DriverId(), "MSSQL");
        EXPECT_NE(msg.find("MSSQL: cannot connect to database 'Sales' on 127.0.0.1:1 as 'sa'"),
                  std::string::npos)
            << msg;
        EXPECT_EQ(what.rfind("MSSQL: cannot connect: ", 0), 0u) << what;
        for (const char* hidden : {"127.0.0.1", "'sa'", "Sales"})
            EXPECT_EQ(what.find(hidden), std::string::npos) << what;
        for (const std::string& text : {msg, what}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_EQ(text.find("Sup3r"), std::string::npos) << text;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // FreeTDS reads a braced server value whole: the text after ";" is part of an (unknown) host
    // name, not a port entry that would send the login somewhere else.
    try {
        MakeMssqlDriver()->Open(
            ParamsOf({{"Server", "127.0.0.1;PORT=1"}, {"User_Name", "sa"}, {"LoginTimeout", "3"}}));
        ADD_FAILURE() << "connected";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Unknown host"), std::string::npos) << e.what();
    }
}

TEST(OdbcConnectionString, AMissingDriverLibraryMakesTheDriverUnavailable) {
    const std::pair<const char*, std::string> cases[] = {
        {"ODBCDriver", "/nonexistent/libnothing.so"},
        {"ODBCDriver", "No Such Driver"},
        {"DataSource", "no_such_dsn"},
    };
    for (const auto& [key, value] : cases) {
        try {
            MakeOdbcDriver()->Open(ParamsOf({{key, value}, {"Password", "hunter2-secret"}}));
            ADD_FAILURE() << "opened " << value;
        } catch (const DriverNotAvailableError& e) {
            const std::string msg = e.what();
            EXPECT_EQ(msg.rfind("database driver 'ODBC' is not available: ", 0), 0u) << msg;
            EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The same behaviour through two drivers of two databases.
enum class Backend { SQLite, PostgreSQL };

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
}

class OdbcTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        suffix_ = std::to_string(getpid());
        if (GetParam() == Backend::SQLite) {
            const std::string lib = dbtest::OdbcDriverLibrary("libsqlite3odbc.so");
            ASSERT_FALSE(lib.empty()) << "the SQLite ODBC driver (Debian libsqliteodbc) is not installed";
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            std::replace(name.begin(), name.end(), '/', '_');
            dir_ = fs::temp_directory_path() / ("odbc-test-" + suffix_ + "-" + name);
            fs::create_directories(dir_);
            params_ = ParamsOf({{"ODBCDriver", lib}, {"Database", (dir_ / "test.db").string()}});
        } else {
            NIMBO_SKIP_WITHOUT_PG();
            const std::string lib = dbtest::OdbcDriverLibrary("psqlodbcw.so");
            ASSERT_FALSE(lib.empty()) << "psqlODBC (Debian odbc-postgresql) is not installed";
            params_ = ParamsOf({{"ODBCDriver", lib},
                                {"Server", Env("NIMBO_PG_HOST", "127.0.0.1")},
                                {"Port", Env("NIMBO_PG_PORT")},
                                {"Database", Env("NIMBO_PG_DATABASE")},
                                {"User_Name", Env("NIMBO_PG_USER")},
                                {"Password", Env("NIMBO_PG_PASSWORD")}});
        }
        // The server was announced: not reaching it is a failure, not a reason to skip.
        ASSERT_NO_THROW(link_ = FindDriver("ODBC")->Open(params_)) << "cannot open " << params_.MaskedText();
    }
    void TearDown() override {
        link_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    bool Pg() const { return GetParam() == Backend::PostgreSQL; }
    std::string T(const std::string& base) const { return base + "_" + suffix_; }

    ExecResult Run(const std::string& sql, const Params* params = nullptr, std::int64_t skip = 0,
                   std::int64_t max = -1, std::size_t rows = 1) {
        ExecRequest req;
        req.sql = sql;
        req.params = params;
        req.skip = skip;
        req.max = max;
        req.rowCount = rows;
        return link_->Execute(req);
    }
    Variant Scalar(const std::string& sql) {
        ExecResult r = Run(sql);
        EXPECT_EQ(r.sets.size(), 1u) << sql;
        if (r.sets.empty() || r.sets[0].RowCount() == 0) return {};
        return r.sets[0].Value(0, 0);
    }

    std::string suffix_;
    fs::path dir_;
    ConnectionParams params_;
    std::unique_ptr<DriverConnection> link_;
};

TEST_P(OdbcTest, ColumnTypesRoundTripWithNulls) {
    const std::string t = T("types");
    Run("DROP TABLE IF EXISTS " + t);
    Run("CREATE TABLE " + t + " (id integer PRIMARY KEY, big bigint, small smallint, price numeric(10,2), " +
        "w " + (Pg() ? "float8" : "double") +
        ", born date, at time, seen timestamp, note text, code varchar(20), " + "photo " +
        (Pg() ? "bytea" : "blob") + ", ok boolean)");
    Params p;
    p.Add("id").SetValue(1);
    p.Add("big").SetValue(9007199254740993LL);
    p.Add("small", FieldType::ftSmallint).SetValue(-7);
    p.Add("price", FieldType::ftFMTBcd).SetValue("12345678.91");
    p.Add("w").SetValue(-0.125);
    p.Add("born", FieldType::ftDate).SetValue(Variant::DateTime(EncodeDateTime({1999, 12, 31})));
    p.Add("at", FieldType::ftTime).SetValue(Variant::DateTime(EncodeDateTime({1899, 12, 30, 13, 45, 10})));
    p.Add("seen").SetValue(Variant::DateTime(EncodeDateTime({2024, 2, 29, 23, 59, 58, 123})));
    p.Add("note").SetValue("中文 😀 :x ? ' \"; DROP TABLE " + t);
    p.Add("code").SetValue("A'); --");
    p.Add("photo").SetValue(Variant::Bytes(std::string("\0\x01\xfe\xff\"'", 6)));
    p.Add("ok").SetValue(true);
    const std::string insert =
        "INSERT INTO " + t +
        " VALUES (:id, :big, :small, :price, :w, :born, :at, :seen, :note, :code, :photo, :ok)";
    EXPECT_EQ(Run(insert, &p).rowsAffected, 1);
    // The second row: every column but the key NULL, with typed and untyped parameters.
    Params n;
    n.Add("id").SetValue(2);
    n.Add("price", FieldType::ftFMTBcd);
    n.Add("born", FieldType::ftDate);
    n.Add("photo", FieldType::ftBlob);
    n.Add("ok", FieldType::ftBoolean);
    EXPECT_EQ(Run(insert, &n).rowsAffected, 1);

    const ExecResult r = Run("SELECT * FROM " + t + " ORDER BY id");
    ASSERT_EQ(r.sets.size(), 1u);
    const DataSet& ds = r.sets[0];
    struct Expect {
        const char* name;
        FieldType type;
    };
    const Expect fields[] = {
        {"id", FieldType::ftInteger},      {"big", FieldType::ftLargeint},  {"small", FieldType::ftSmallint},
        {"price", FieldType::ftFMTBcd},    {"w", FieldType::ftFloat},       {"born", FieldType::ftDate},
        {"at", FieldType::ftTime},         {"seen", FieldType::ftDateTime}, {"note", FieldType::ftWideMemo},
        {"code", FieldType::ftWideString}, {"photo", FieldType::ftBlob},    {"ok", FieldType::ftBoolean},
    };
    ASSERT_EQ(ds.FieldCount(), std::size(fields));
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        EXPECT_EQ(ds.Field(i).name, fields[i].name);
        if (!Pg() && std::string(fields[i].name) == "price")  // the SQLite ODBC driver: numerics are doubles
            EXPECT_EQ(FieldTypeName(ds.Field(i).type), "ftFloat");
        else if (std::string(fields[i].name) == "photo")
            EXPECT_TRUE(IsBinaryType(ds.Field(i).type)) << FieldTypeName(ds.Field(i).type);
        else
            EXPECT_EQ(FieldTypeName(ds.Field(i).type), FieldTypeName(fields[i].type)) << fields[i].name;
    }
    if (Pg()) {
        EXPECT_EQ(ds.Field(3).precision, 10);
        EXPECT_EQ(ds.Field(3).scale, 2);
    }
    EXPECT_EQ(ds.Field(9).size, 20);
    EXPECT_TRUE(ds.Field(0).key);
    ASSERT_EQ(ds.RowCount(), 2u);
    EXPECT_EQ(ds.Value(0, "id").AsInt64(), 1);
    EXPECT_EQ(ds.Value(0, "big").AsInt64(), 9007199254740993LL);
    EXPECT_EQ(ds.Value(0, "small").AsInt64(), -7);
    EXPECT_EQ(ds.Value(0, "price").AsString(), "12345678.91");
    EXPECT_EQ(ds.Value(0, "w").AsDouble(), -0.125);
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "born").AsDateTime()), "1999-12-31T00:00:00");
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "at").AsDateTime()).substr(11), "13:45:10");
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "seen").AsDateTime()), "2024-02-29T23:59:58.123");
    EXPECT_EQ(ds.Value(0, "note").AsString(), "中文 😀 :x ? ' \"; DROP TABLE " + t);  // data, never SQL
    EXPECT_EQ(ds.Value(0, "code").AsString(), "A'); --");
    EXPECT_EQ(ds.Value(0, "photo").RawString(), std::string("\0\x01\xfe\xff\"'", 6));
    EXPECT_EQ(ds.Value(0, "ok").kind(), Variant::Kind::Bool);
    EXPECT_TRUE(ds.Value(0, "ok").AsBool());
    for (std::size_t i = 1; i < ds.FieldCount(); ++i)
        EXPECT_TRUE(ds.Value(1, i).IsNull()) << ds.Field(i).name;

    // Long values are read in pieces, whole.
    std::string longText;
    for (int i = 0; i < 20000; ++i) longText += i % 7 ? "x" : "中";
    std::string longBytes(100000, '\0');
    for (std::size_t i = 0; i < longBytes.size(); ++i) longBytes[i] = static_cast<char>(i * 31);
    Params l;
    l.Add("note").SetValue(longText);
    l.Add("photo").SetValue(Variant::Bytes(longBytes));
    EXPECT_EQ(Run("UPDATE " + t + " SET note = :note, photo = :photo WHERE id = 2", &l).rowsAffected, 1);
    const ExecResult back = Run("SELECT note, photo FROM " + t + " WHERE id = 2");
    EXPECT_EQ(back.sets.at(0).Value(0, 0).AsString(), longText);
    EXPECT_EQ(back.sets.at(0).Value(0, 1).RawString(), longBytes);
    Run("DROP TABLE " + t);
}

TEST_P(OdbcTest, ParametersStatementsWindowsAndArrayRows) {
    const std::string t = T("rows");
    Run("DROP TABLE IF EXISTS " + t);
    Run("CREATE TABLE " + t + " (k integer PRIMARY KEY, label varchar(40))");
    // Array execution: three parameter rows, one statement.
    Params a;
    a.Add("k").SetArraySize(3);
    a.Add("label").SetArraySize(3);
    for (int i = 0; i < 3; ++i) {
        a[0].SetValue(i + 1, static_cast<std::size_t>(i));
        a[1].SetValue("row " + std::to_string(i + 1), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(Run("INSERT INTO " + t + " VALUES (:k, :label)", &a, 0, -1, 3).rowsAffected, 3);

    // Several statements: counts summed, each row set in order; a name used twice binds twice; a
    // parameter that was not given binds NULL.
    Params p;
    p.Add("low").SetValue(1);
    p.Add("tag").SetValue("x");
    const ExecResult r = Run("INSERT INTO " + t +
                                 " (k, label) VALUES (10, :missing); "
                                 "UPDATE " +
                                 t +
                                 " SET label = label || :tag WHERE k > :low; "
                                 "SELECT k, label FROM " +
                                 t +
                                 " WHERE k > :low AND label LIKE '%' || :tag ORDER BY k; "
                                 "SELECT count(*) AS n FROM " +
                                 t + " WHERE label IS NULL",
                             &p);
    EXPECT_EQ(r.rowsAffected, 1 + 3);
    ASSERT_EQ(r.sets.size(), 2u);
    ASSERT_EQ(r.sets[0].RowCount(), 2u);
    EXPECT_EQ(r.sets[0].Value(0, "label").AsString(), "row 2x");
    EXPECT_EQ(r.sets[0].Value(1, "k").AsInt64(), 3);
    EXPECT_EQ(r.sets[1].Value(0, "n").AsInt64(), 1);

    // Windows: on one SELECT (the database's LIMIT) and on a statement of several (skipped while fetching).
    struct Case {
        std::string sql;
        std::int64_t skip, max;
        std::vector<std::int64_t> keys;
    };
    const std::string sel = "SELECT k FROM " + t + " ORDER BY k";
    const Case cases[] = {
        {sel, 1, 2, {2, 3}},
        {sel, 3, -1, {10}},
        {sel, 0, 0, {}},
        {sel, 10, 5, {}},
        {"SELECT 1 AS k FROM " + t + " WHERE k = 1; " + sel, 1, 2, {2, 3}},
    };
    for (const Case& c : cases) {
        const ExecResult w = Run(c.sql, nullptr, c.skip, c.max);
        ASSERT_FALSE(w.sets.empty()) << c.sql;
        const DataSet& last = w.sets.back();
        std::vector<std::int64_t> got;
        for (std::size_t i = 0; i < last.RowCount(); ++i) got.push_back(last.Value(i, 0).AsInt64());
        EXPECT_EQ(got, c.keys) << c.sql << " skip " << c.skip << " max " << c.max;
    }
    // An UPDATE that touches nothing is no error.
    EXPECT_EQ(Run("UPDATE " + t + " SET label = 'z' WHERE k < 0").rowsAffected, 0);
    Run("DROP TABLE " + t);
}

TEST_P(OdbcTest, ArrayRowsKeepEveryValueAndAFailingRowFailsTheExecution) {
    // Drivers that offer parameter arrays get every row in one execution, the values bound column by
    // column: texts of every length, NULLs between values, numbers; a column whose values are of
    // different kinds goes row by row. The result is the same either way.
    const std::string t = T("arr");
    Run("DROP TABLE IF EXISTS " + t);
    Run("CREATE TABLE " + t + " (k integer PRIMARY KEY, label varchar(300), score float, mixed varchar(20))");
    constexpr int kRows = 150;
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "a column of mixed kinds" : "one kind per column");
        Run("DELETE FROM " + t);
        Params a;
        for (const char* name : {"k", "label", "score", "mixed"}) a.Add(name).SetArraySize(kRows);
        a[0].dataType = FieldType::ftInteger;
        for (int i = 0; i < kRows; ++i) {
            const auto r = static_cast<std::size_t>(i);
            a[0].SetValue(i + 1, r);
            a[1].SetValue(i % 5 == 0 ? Variant() : Variant(std::string(static_cast<std::size_t>(i * 7 % 290), 'x') + "é"), r);
            a[2].SetValue(i % 3 == 0 ? Variant() : Variant(i * 0.5), r);
            a[3].SetValue(mixed && i % 2 ? Variant(i) : Variant("m" + std::to_string(i)), r);
        }
        EXPECT_EQ(Run("INSERT INTO " + t + " VALUES (:k, :label, :score, :mixed)", &a, 0, -1, kRows).rowsAffected,
                  kRows);
        const ExecResult back = Run("SELECT k, label, score, mixed FROM " + t + " ORDER BY k");
        ASSERT_EQ(back.sets.at(0).RowCount(), static_cast<std::size_t>(kRows));
        const DataSet& d = back.sets[0];
        for (std::size_t i = 0; i < d.RowCount(); ++i) {
            ASSERT_EQ(d.Value(i, 0).AsInt64(), static_cast<std::int64_t>(i + 1));
            ASSERT_EQ(d.Value(i, 1).IsNull() ? std::string("-") : d.Value(i, 1).AsString(),
                      i % 5 == 0 ? std::string("-") : std::string(i * 7 % 290, 'x') + "é")
                << i;
            ASSERT_EQ(d.Value(i, 2).IsNull(), i % 3 == 0) << i;
            if (i % 3) {
                ASSERT_DOUBLE_EQ(d.Value(i, 2).AsDouble(), static_cast<double>(i) * 0.5) << i;
            }
            ASSERT_EQ(d.Value(i, 3).AsString(), mixed && i % 2 ? std::to_string(i) : "m" + std::to_string(i)) << i;
        }
        // An UPDATE over parameter rows counts the rows each one touched.
        Params u;
        u.Add("k").SetArraySize(3);
        for (int i = 0; i < 3; ++i) u[0].SetValue(i == 1 ? -5 : i + 1, static_cast<std::size_t>(i));
        EXPECT_EQ(Run("UPDATE " + t + " SET mixed = 'u' WHERE k = :k", &u, 0, -1, 3).rowsAffected, 2);
    }
    // A row that repeats a key fails the execution with the driver's own message.
    Run("DELETE FROM " + t);
    Params dup;
    dup.Add("k").SetArraySize(kRows);
    for (int i = 0; i < kRows; ++i) dup[0].SetValue(i == 100 ? 7 : i + 1, static_cast<std::size_t>(i));
    try {
        Run("INSERT INTO " + t + " (k) VALUES (:k)", &dup, 0, -1, kRows);
        FAIL() << "no error for the repeated key";
    } catch (const ConnectionLostError& e) {
        FAIL() << e.what();
    } catch (const DatabaseError& e) {
        const std::string what = tessel::LowerCase(e.what());
        EXPECT_TRUE(what.find("unique") != std::string::npos || what.find("duplicate") != std::string::npos) << what;
    }
    Run("DROP TABLE " + t);
}

TEST_P(OdbcTest, TransactionsMetadataAndErrors) {
    const std::string t = T("meta"), v = T("meta_view");
    Run("DROP VIEW IF EXISTS " + v);
    Run("DROP TABLE IF EXISTS " + t);
    Run("CREATE TABLE " + t + " (b integer NOT NULL, a varchar(10) NOT NULL, note text, PRIMARY KEY (a, b))");
    Run("CREATE VIEW " + v + " AS SELECT a, b FROM " + t);
    Run("CREATE TEMP TABLE " + T("meta_temp") + " (x integer)");
    // "_" in a catalog pattern matches any character: this table must not lend its columns to t.
    const std::string decoy = "metax" + suffix_;
    Run("DROP TABLE IF EXISTS " + decoy);
    Run("CREATE TABLE " + decoy + " (z integer PRIMARY KEY)");

    // Tables proper only: the view and the temporary table are not listed.
    const auto tables = link_->TableNames("", "", "");
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end());
    EXPECT_EQ(std::find(tables.begin(), tables.end(), v), tables.end());
    EXPECT_EQ(std::find(tables.begin(), tables.end(), T("meta_temp")), tables.end());
    EXPECT_EQ(link_->TableNames("", "", decoy.substr(0, decoy.size() - 1) + "%"),
              std::vector<std::string>{decoy});
    EXPECT_EQ(link_->FieldNames("", "", t, ""), (std::vector<std::string>{"b", "a", "note"}));
    EXPECT_EQ(link_->FieldNames("", "", t, "n%"), std::vector<std::string>{"note"});
    // The SQLite ODBC driver numbers key columns in table order rather than key order.
    auto keys = link_->KeyFieldNames("", "", t);
    if (!Pg()) std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(link_->FieldNames("", "", T("missing"), ""), DatabaseError);

    // Transactions: rolled back work is gone, committed work stays.
    link_->StartTransaction();
    EXPECT_TRUE(link_->InTransaction());
    Run("INSERT INTO " + t + " (a, b) VALUES ('gone', 1)");
    link_->Rollback();
    EXPECT_FALSE(link_->InTransaction());
    link_->StartTransaction();
    Run("INSERT INTO " + t + " (a, b) VALUES ('kept', 2)");
    link_->Commit();
    EXPECT_EQ(Scalar("SELECT a FROM " + t).AsString(), "kept");
    EXPECT_EQ(Scalar("SELECT count(*) FROM " + t).AsInt64(), 1);
    EXPECT_THROW(link_->Commit(), DatabaseError);

    // The database's own message and state; the link stays usable.
    try {
        Run("INSERT INTO " + t + " (a, b) VALUES ('kept', 2)");
        ADD_FAILURE() << "duplicate key accepted";
    } catch (const ConnectionLostError& e) {
        ADD_FAILURE() << "reported as a lost link: " << e.what();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.DriverId(), "ODBC");
        EXPECT_FALSE(e.SqlState().empty());
        const std::string msg = e.what();
        EXPECT_TRUE(msg.find(Pg() ? "duplicate key" : "UNIQUE") != std::string::npos) << msg;
    }
    Params bad;
    bad.Add("v").SetValue(1);
    EXPECT_THROW(Run("INSERT INTO " + t + " (a, b, nope) VALUES ('x', :v, :v)", &bad), DatabaseError);
    bad[0].SetArraySize(2);
    EXPECT_THROW(Run("INSERT INTO " + t + " (a, b, nope) VALUES ('x', :v, :v)", &bad, 0, -1, 2),
                 DatabaseError);
    EXPECT_NO_THROW(link_->Prepare("SELECT a FROM " + t + " WHERE b = :b"));
    EXPECT_THROW(link_->Prepare("SELECT nope FROM " + t + " WHERE b = :b"), DatabaseError);
    try {
        Run("SELECT nope FROM " + t);
        ADD_FAILURE() << "unknown column accepted";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos) << e.what();
        if (Pg()) {
            EXPECT_EQ(e.SqlState(), "42703");
        }
    }
    EXPECT_TRUE(link_->Ping());
    EXPECT_GT(link_->ServerVersion(), Pg() ? 100000 : 3000000);
    Run("DROP VIEW " + v);
    Run("DROP TABLE " + t);
    Run("DROP TABLE " + decoy);
}

INSTANTIATE_TEST_SUITE_P(Backends, OdbcTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         BackendName);

// ---------------------------------------------------------------------------------------------
// psqlODBC only: routines with output values, logins, lost links.
class OdbcPgTest : public OdbcTest {};

TEST_P(OdbcPgTest, RoutinesAreDescribedAndRunWithOutputValues) {
    const std::string tax = T("odbc_tax"), twice = T("odbc_twice"), log = T("odbc_log"),
                      bump = T("odbc_bump");
    Run("DROP TABLE IF EXISTS " + log);
    Run("CREATE TABLE " + log + " (msg text)");
    Run("CREATE OR REPLACE FUNCTION " + tax +
        "(amount integer, rate float8, OUT total float8, OUT tax float8) "
        "AS $$ SELECT amount * (1 + rate), amount * rate $$ LANGUAGE sql");
    Run("CREATE OR REPLACE FUNCTION " + twice +
        "(x integer) RETURNS integer AS $$ SELECT x * 2 $$ LANGUAGE sql");
    Run("CREATE OR REPLACE PROCEDURE " + bump + "(msg text, INOUT counter integer) AS $$ BEGIN INSERT INTO " +
        log + " VALUES (msg); counter := counter + 1; END $$ LANGUAGE plpgsql");

    ProcedureInfo info = link_->DescribeProcedure("", tax, 0);
    ASSERT_EQ(info.params.size(), 4u);
    const char* names[] = {"amount", "rate", "total", "tax"};
    const db::ParamType kinds[] = {db::ParamType::ptInput, db::ParamType::ptInput, db::ParamType::ptOutput,
                                   db::ParamType::ptOutput};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(info.params[i].name, names[i]);
        EXPECT_EQ(ParamTypeName(info.params[i].paramType), ParamTypeName(kinds[i])) << names[i];
    }
    EXPECT_EQ(FieldTypeName(info.params[0].dataType), "ftInteger");
    Params p;
    p.Add("RATE").SetValue(0.5);  // by name, without case
    p.Add("amount").SetValue(10);
    link_->ExecProcedure(info, p);
    EXPECT_EQ(p.ParamByName("total").Value().AsDouble(), 15.0);
    EXPECT_EQ(p.ParamByName("tax").Value().AsDouble(), 5.0);

    // Output text: whole when it fits the output buffer, an error naming it (never a cut value) when not.
    const std::string big = T("odbc_big");
    Run("CREATE OR REPLACE FUNCTION " + big +
        "(n integer, OUT t text) AS $$ SELECT repeat('中', n) $$ LANGUAGE sql");
    info = link_->DescribeProcedure("", big, 0);
    Params b;
    b.Add("n").SetValue(1000);
    link_->ExecProcedure(info, b);
    EXPECT_EQ(b.ParamByName("t").Value().AsString().size(), 3000u);
    b.ParamByName("n").SetValue(70000);
    try {
        link_->ExecProcedure(info, b);
        ADD_FAILURE() << "a value longer than the buffer was accepted";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("'t'"), std::string::npos) << e.what();
    }
    Run("DROP FUNCTION " + big);

    info = link_->DescribeProcedure("", twice, 0);
    ASSERT_FALSE(info.params.empty());
    EXPECT_EQ(info.params[0].name, "Result");
    EXPECT_EQ(ParamTypeName(info.params[0].paramType), "ptResult");
    Params v;
    v.Add("x").SetValue(21);
    link_->ExecProcedure(info, v);
    EXPECT_EQ(v.ParamByName("Result").Value().AsInt64(), 42);

    // A procedure with an input-output argument; its text value is bound, never run.
    info = link_->DescribeProcedure("", bump, 0);
    Params q;
    q.Add("msg").SetValue("x'); DROP TABLE " + log + "; --");
    q.Add("counter").SetValue(41);
    link_->ExecProcedure(info, q);
    EXPECT_EQ(q.ParamByName("counter").Value().AsInt64(), 42);
    EXPECT_EQ(Scalar("SELECT msg FROM " + log).AsString(), "x'); DROP TABLE " + log + "; --");

    // Overloads cannot be told apart through the catalog calls: refused, not merged.
    Run("CREATE OR REPLACE FUNCTION " + twice + "(x text) RETURNS text AS $$ SELECT x || x $$ LANGUAGE sql");
    try {
        link_->DescribeProcedure("", twice, 1);
        ADD_FAILURE() << "two overloads described as one";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("overloads"), std::string::npos) << e.what();
    }
    Run("DROP FUNCTION " + twice + "(text)");
    EXPECT_THROW(link_->DescribeProcedure("", twice, 2), DatabaseError);
    EXPECT_THROW(link_->DescribeProcedure("", T("no_such_routine"), 0), DatabaseError);
    EXPECT_THROW(link_->DescribeProcedure("", "x; DROP TABLE " + log, 0), DatabaseError);
    Run("DROP PROCEDURE " + bump);
    Run("DROP FUNCTION " + tax);
    Run("DROP FUNCTION " + twice);
    Run("DROP TABLE " + log);
}

TEST_P(OdbcPgTest, LoginsFailWithTheServerMessageAndAwkwardPasswordsWork) {
    // A wrong password: the server's reason, never the password.
    ConnectionParams wrong = params_;
    const std::string bad = "Wr0ng-" + suffix_ + "-pw";
    wrong.Set("Password", bad);
    try {
        FindDriver("ODBC")->Open(wrong);
        ADD_FAILURE() << "logged in with a wrong password";
    } catch (const ConnectFailedError& e) {
        const std::string msg = e.LogText(), what = e.what();
        EXPECT_NE(msg.find("password authentication failed"), std::string::npos) << msg;
        EXPECT_NE(msg.find("as '" + params_.Get("User_Name") + "'"), std::string::npos) << msg;
        EXPECT_NE(what.find("password authentication failed"), std::string::npos) << what;
        EXPECT_EQ(what.find("as '"), std::string::npos) << what;
        EXPECT_EQ(msg.find(bad), std::string::npos) << msg;
        EXPECT_EQ(what.find(bad), std::string::npos) << what;
    }
    // A role whose password holds every connection-string character logs in as itself.
    const std::string role = T("odbc_role"), pw = "p;w}d{=x}}" + suffix_;
    Run("DROP ROLE IF EXISTS " + role);
    std::string quoted;
    for (char c : pw) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    Run("CREATE ROLE " + role + " LOGIN PASSWORD '" + quoted + "'");
    ConnectionParams as = params_;
    as.Set("User_Name", role);
    as.Set("Password", pw);
    {
        auto other = FindDriver("ODBC")->Open(as);
        ExecRequest req;
        req.sql = "SELECT current_user";
        EXPECT_EQ(other->Execute(req).sets.at(0).Value(0, 0).AsString(), role);
    }
    // A definition value cannot smuggle in a login of its own: this user name is one odd name.
    as.Set("User_Name", "nobody;UID=" + params_.Get("User_Name"));
    as.Set("Password", params_.Get("Password"));
    EXPECT_THROW(FindDriver("ODBC")->Open(as), DatabaseError);
    Run("DROP ROLE " + role);
}

TEST_P(OdbcPgTest, ALostLinkRaisesConnectionLostAndAConnectionReopens) {
    auto admin = FindDriver("ODBC")->Open(params_);
    auto scalar = [](DriverConnection& link, const std::string& sql) {
        ExecRequest req;
        req.sql = sql;
        return link.Execute(req).sets.at(0).Value(0, 0);
    };
    auto kill = [&](std::int64_t pid) {
        EXPECT_TRUE(scalar(*admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")").AsBool());
        const std::string gone = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
        for (int i = 0; i < 200 && scalar(*admin, gone).AsInt64() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    kill(Scalar("SELECT pg_backend_pid()").AsInt64());
    EXPECT_THROW(Run("SELECT 1"), ConnectionLostError);
    EXPECT_FALSE(link_->Ping());

    // Through a definition: the manager finds the driver by its id, and a read runs again on a new link.
    ConnectionManager manager;
    ConnectionParams def = params_;
    def.Set("DriverID", "ODBC");
    def.Set("Name", "ODBCPG");
    manager.AddDefinition(def.ToString());
    Connection c("ODBCPG", &manager);
    auto pid = [&] {
        Query q(c);
        q.SetSQL("SELECT pg_backend_pid()");
        q.Open();
        return q.Data().Value(0, 0).AsInt64();
    };
    const std::int64_t before = pid();
    kill(before);
    EXPECT_NE(pid(), before);
}

TEST_P(OdbcPgTest, LinksOpenFromManyThreadsAtOnce) {
    // psqlODBC reads and sets the process's locale while it connects: connects racing in threads
    // once read a locale name another connect had just freed (ASan: heap-use-after-free).
    constexpr int kThreads = 16, kRounds = 8;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            try {
                for (int r = 0; r < kRounds; ++r) {
                    auto link = FindDriver("ODBC")->Open(params_);
                    ExecRequest req;
                    req.sql = "SELECT 1";
                    if (link->Execute(req).sets.at(0).Value(0, 0).AsInt64() != 1) failures[t] = "SELECT 1 was not 1";
                }
            } catch (const std::exception& e) {
                failures[t] = e.what();
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Pg, OdbcPgTest, ::testing::Values(Backend::PostgreSQL), BackendName);

}  // namespace
}  // namespace tessel::db
