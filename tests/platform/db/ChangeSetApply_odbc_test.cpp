// Change-set apply through the ODBC driver: SQLite's ODBC driver always, PostgreSQL's (psqlODBC) when
// scripts/test-services.sh announces a server in NIMBO_PG_*.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ChangeSetApply.h"
#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/OdbcDriver.h"
#include "platform/db/Query.h"
#include "tests/platform/db/ApplyTestSupport.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

using dbtest::Env;

enum class Backend { SQLite, PostgreSQL };

class OdbcApplyTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        RegisterDriver(MakeOdbcDriver());
        const std::string suffix = std::to_string(getpid());
        t_ = "apply_items_" + suffix;
        k_ = "apply_keep_" + suffix;
        q_ = "apply_odd_" + suffix;
        ConnectionParams p;
        p.Set("DriverID", "ODBC");
        if (GetParam() == Backend::SQLite) {
            const std::string lib = dbtest::OdbcDriverLibrary("libsqlite3odbc.so");
            ASSERT_FALSE(lib.empty()) << "the SQLite ODBC driver (Debian libsqliteodbc) is not installed";
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            for (char& ch : name)
                if (ch == '/') ch = '_';
            dir_ = fs::temp_directory_path() / ("odbc-apply-" + suffix + "-" + name);
            fs::create_directories(dir_);
            p.Set("ODBCDriver", lib);
            p.Set("Database", (dir_ / "a.db").string());
        } else {
            NIMBO_SKIP_WITHOUT_PG();
            const std::string lib = dbtest::OdbcDriverLibrary("psqlodbcw.so");
            ASSERT_FALSE(lib.empty()) << "psqlODBC (Debian odbc-postgresql) is not installed";
            p.Set("ODBCDriver", lib);
            dbtest::SetPgServerEntries(p);
        }
        c_ = std::make_unique<Connection>(std::string(), &manager_);
        c_->SetParams(p);
        ASSERT_NO_THROW(c_->Open()) << "cannot open " << p.MaskedText();
        Exec("DROP TABLE IF EXISTS " + t_);
        Exec("DROP TABLE IF EXISTS " + k_);
        Exec("DROP TABLE IF EXISTS " + q_);
        Exec("CREATE TABLE " + t_ + " (id integer PRIMARY KEY, name varchar(40) NOT NULL, price integer)");
        Exec("CREATE TABLE " + k_ + " (x integer)");
        Exec("INSERT INTO " + t_ + " VALUES (1, 'one', 10)");
        Exec("INSERT INTO " + t_ + " VALUES (2, 'two', 20)");
        Exec("INSERT INTO " + t_ + " VALUES (3, 'three', 30)");
        Exec("INSERT INTO " + k_ + " VALUES (1)");
    }
    void TearDown() override {
        if (c_ && c_->Connected()) {
            try {
                c_->Rollback();
                Exec("DROP TABLE IF EXISTS " + t_);
                Exec("DROP TABLE IF EXISTS " + k_);
                Exec("DROP TABLE IF EXISTS " + q_);
            } catch (...) {
            }
        }
        c_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }
    void Exec(const std::string& sql) {
        Command cmd(*c_);
        cmd.SetSQL(sql);
        cmd.Execute();
    }
    DataSet Items() {
        Query q(*c_);
        q.SetSQL("SELECT id, name, price FROM " + t_ + " ORDER BY id");
        q.Open();
        return q.Data();
    }
    std::vector<std::string> Rows(const std::string& table) {
        Query q(*c_);
        q.SetSQL("SELECT * FROM " + table + " ORDER BY 1");
        q.Open();
        return dbtest::RowLines(q.Data());
    }
    ApplyOptions For(const std::string& table) const {
        ApplyOptions o;
        o.update.UpdateTableName = table;
        o.update.KeyFields = "id";  // not every ODBC driver reports primary keys
        return o;
    }
    static std::string Messages(const ApplyResult& r) { return dbtest::ApplyMessages(r); }

    ConnectionManager manager_;
    fs::path dir_;
    std::unique_ptr<Connection> c_;
    std::string t_, k_, q_;
    const std::vector<std::string> initial_{"1:one:10", "2:two:20", "3:three:30"};
};

TEST_P(OdbcApplyTest, ChangesAreWrittenWithQuotedNamesAndBoundValues) {
    DataSet ds = Items();
    ds.SetValue(1, "price", 21);
    ds.DeleteRow(0);
    ds.AppendRow({4, "x'); DROP TABLE " + k_ + "; --", 40});
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_EQ(Rows(t_),
              (std::vector<std::string>{"2:two:21", "3:three:30", "4:x'); DROP TABLE " + k_ + "; --:40"}));
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(c_->InTransaction());
}

TEST_P(OdbcApplyTest, EveryFailedRowHasItsOwnMessageAndNothingIsApplied) {
    DataSet ds = Items();
    ds.SetValue(0, "name", Variant());
    ds.AppendRow({2, "dup", 1});
    ds.AppendRow({9, "fine", 1});
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
    ASSERT_EQ(r.errors.size(), 2u) << Messages(r);
    for (const ChangeRowError& e : r.errors)
        EXPECT_EQ(e.message.find("aborted"), std::string::npos)
            << "a later row saw only the abort: " << e.message;
    EXPECT_EQ(Rows(t_), initial_);
}

TEST_P(OdbcApplyTest, HostileNamesAndRefusedKindsApplyNothing) {
    DataSet base = Items();
    std::vector<FieldDef> defs = base.Fields();
    defs.emplace_back("a\"; DROP TABLE " + k_ + "; --", FieldType::ftWideString, 20);
    DataSet ds;
    ds.SetFields(defs);
    ds.AppendRow({7, "seven", 70, "x"});
    EXPECT_EQ(ApplyChanges(*c_, ds, For(t_)).errors.size(), 1u);

    DataSet del = Items();
    del.DeleteRow(0);
    ApplyOptions o = For(t_);
    o.update.EnableDelete = false;
    EXPECT_EQ(Messages(ApplyChanges(*c_, del, o)), "deleting rows from table '" + t_ + "' is not allowed\n");
    EXPECT_EQ(Rows(t_), initial_);
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1"}));
}

// A column whose name needs quoting: a blank and a double quote in it.
constexpr const char* kOddColumn = "my \"odd\" col";

TEST_P(OdbcApplyTest, NamesAreQuotedWithTheQuoteTheDriverReports) {
    // Both drivers report the standard quote; the apply asks for it when the caller gives none.
    EXPECT_EQ(c_->IdentifierQuoteChar(), '"');
    Exec("CREATE TABLE " + q_ + " (id integer PRIMARY KEY, \"my \"\"odd\"\" col\" varchar(20))");
    Exec("INSERT INTO " + q_ + " VALUES (1, 'a')");
    Exec("INSERT INTO " + q_ + " VALUES (2, 'gone')");
    Query q(*c_);
    q.SetSQL("SELECT * FROM " + q_ + " ORDER BY id");
    q.Open();
    DataSet ds = q.Data();
    ASSERT_EQ(ds.Field(1).name, kOddColumn);
    ds.SetValue(0, kOddColumn, "b");
    ds.DeleteRow(1);
    ds.AppendRow({3, "c"});
    ApplyOptions o = For(q_);
    ASSERT_EQ(o.odbcQuoteChar, 0);
    o.update.UpdateMode = UpdateMode::upWhereAll;  // the odd column in WHERE too
    const ApplyResult r = ApplyChanges(*c_, ds, o);
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_EQ(Rows(q_), (std::vector<std::string>{"1:b", "3:c"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, OdbcApplyTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
                         });

// An ODBC link whose server quotes names another way: the SQLite ODBC driver's link, reporting a quote
// of the test's choice (SQLite also takes [x] and `x`) and keeping every statement it is given.
class ReportedQuoteLink final : public DriverConnection {
  public:
    using Log = std::shared_ptr<std::vector<std::string>>;
    ReportedQuoteLink(std::unique_ptr<DriverConnection> inner, char quote, Log sql)
        : inner_(std::move(inner)), quote_(quote), sql_(std::move(sql)) {}
    std::string_view DriverId() const noexcept override { return "QuotedODBC"; }
    char IdentifierQuoteChar() const noexcept override { return quote_; }
    ExecResult Execute(const ExecRequest& request) override {
        sql_->emplace_back(request.sql);
        return inner_->Execute(request);
    }
    void Prepare(std::string_view sql) override {
        sql_->emplace_back(sql);
        inner_->Prepare(sql);
    }
    void DescribeParams(std::string_view sql, Params& params) override {
        sql_->emplace_back(sql);
        inner_->DescribeParams(sql, params);
    }
    void StartTransaction() override { inner_->StartTransaction(); }
    void Commit() override { inner_->Commit(); }
    void Rollback() override { inner_->Rollback(); }
    bool InTransaction() const noexcept override { return inner_->InTransaction(); }
    bool Ping() noexcept override { return inner_->Ping(); }
    std::string ServerVersionText() override { return inner_->ServerVersionText(); }
    std::int64_t ServerVersion() override { return inner_->ServerVersion(); }
    std::vector<std::string> TableNames(std::string_view catalog, std::string_view schema,
                                        std::string_view pattern) override {
        return inner_->TableNames(catalog, schema, pattern);
    }
    std::vector<std::string> FieldNames(std::string_view catalog, std::string_view schema,
                                        std::string_view table, std::string_view pattern) override {
        return inner_->FieldNames(catalog, schema, table, pattern);
    }
    std::vector<std::string> KeyFieldNames(std::string_view catalog, std::string_view schema,
                                           std::string_view table) override {
        return inner_->KeyFieldNames(catalog, schema, table);
    }
    ProcedureInfo DescribeProcedure(std::string_view package, std::string_view name, int overload) override {
        return inner_->DescribeProcedure(package, name, overload);
    }
    ExecResult ExecProcedure(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs) override {
        return inner_->ExecProcedure(routine, params, timeoutMs);
    }

  private:
    std::unique_ptr<DriverConnection> inner_;
    char quote_;
    Log sql_;
};

class QuotedDriver final : public Driver {
  public:
    QuotedDriver(char quote, ReportedQuoteLink::Log sql)
        : odbc_(MakeOdbcDriver()), quote_(quote), sql_(std::move(sql)) {}
    std::string_view Id() const noexcept override { return "QuotedODBC"; }
    std::unique_ptr<DriverConnection> Open(const ConnectionParams& params) const override {
        return std::make_unique<ReportedQuoteLink>(odbc_->Open(params), quote_, sql_);
    }

  private:
    std::shared_ptr<const Driver> odbc_;
    char quote_;
    ReportedQuoteLink::Log sql_;
};

TEST(OdbcApplyQuoteTest, TheLinksQuoteIsUsedUnlessTheCallerGivesOne) {
    const std::string lib = dbtest::OdbcDriverLibrary("libsqlite3odbc.so");
    ASSERT_FALSE(lib.empty()) << "the SQLite ODBC driver (Debian libsqliteodbc) is not installed";
    const fs::path dir = fs::temp_directory_path() / ("odbc-apply-quote-" + std::to_string(getpid()));
    fs::create_directories(dir);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    struct Case {
        char reported;  // what the link says
        char given;     // ApplyOptions::odbcQuoteChar
        std::string column, table;
    };
    const Case cases[] = {
        {'[', 0, "[my \"odd\" col]", "[odd items]"},
        {'`', 0, "`my \"odd\" col`", "`odd items`"},
        {'[', '"', "\"my \"\"odd\"\" col\"", "\"odd items\""},  // the caller's quote wins
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reported ") + c.reported + ", given " + (c.given ? c.given : '0'));
        ConnectionParams p;
        p.Set("DriverID", "ODBC");
        p.Set("ODBCDriver", lib);
        p.Set("Database", (dir / ("q" + std::to_string(n++) + ".db")).string());
        std::unique_ptr<DriverConnection> raw = MakeOdbcDriver()->Open(p);
        EXPECT_EQ(raw->IdentifierQuoteChar(), '"');  // what the SQLite ODBC driver itself reports

        auto sql = std::make_shared<std::vector<std::string>>();
        RegisterDriver(std::make_shared<QuotedDriver>(c.reported, sql));
        p.Set("DriverID", "QuotedODBC");
        ConnectionManager manager;
        Connection conn(std::string(), &manager);
        conn.SetParams(p);
        EXPECT_EQ(conn.IdentifierQuoteChar(), c.reported);
        {
            Command cmd(conn);
            cmd.SetSQL("CREATE TABLE \"odd items\" (id integer PRIMARY KEY, \"my \"\"odd\"\" col\" text)");
            cmd.Execute();
            cmd.SetSQL("INSERT INTO \"odd items\" VALUES (1, 'a')");
            cmd.Execute();
        }
        Query q(conn);
        q.SetSQL("SELECT * FROM \"odd items\" ORDER BY id");
        q.Open();
        DataSet ds = q.Data();
        ds.SetValue(0, kOddColumn, "b");
        ds.AppendRow({2, "c"});
        ApplyOptions o;
        o.update.UpdateTableName = "odd items";
        o.update.KeyFields = "id";
        o.odbcQuoteChar = c.given;
        sql->clear();
        const ApplyResult r = ApplyChanges(conn, ds, o);
        ASSERT_TRUE(r.Ok()) << (r.errors.empty() ? "" : r.errors.front().message);

        bool sawInsert = false, sawUpdate = false;
        for (const std::string& s : *sql) {
            if (s.starts_with("INSERT")) {
                sawInsert = true;
                EXPECT_NE(s.find("INTO " + c.table), std::string::npos) << s;
                EXPECT_NE(s.find(c.column), std::string::npos) << s;
            }
            if (s.starts_with("UPDATE")) {
                sawUpdate = true;
                EXPECT_NE(s.find("UPDATE " + c.table + " SET " + c.column + " = "), std::string::npos) << s;
            }
        }
        EXPECT_TRUE(sawInsert && sawUpdate) << sql->size() << " statements seen";
        q.Close();
        q.Open();
        ASSERT_EQ(q.Data().RowCount(), 2u);
        EXPECT_EQ(q.Data().Value(0, kOddColumn).AsString(), "b");
        EXPECT_EQ(q.Data().Value(1, kOddColumn).AsString(), "c");
    }
}

}  // namespace
}  // namespace tessel::db
