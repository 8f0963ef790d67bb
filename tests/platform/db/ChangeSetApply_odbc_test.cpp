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

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

std::string Env(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

std::string DriverLibrary(const std::string& file) {
    std::error_code ec;
    for (fs::directory_iterator it("/usr/lib", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path() / "odbc" / file;
        if (fs::exists(p, ec)) return p.string();
    }
    return {};
}

enum class Backend { SQLite, PostgreSQL };

class OdbcApplyTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        RegisterDriver(MakeOdbcDriver());
        const std::string suffix = std::to_string(getpid());
        t_ = "apply_items_" + suffix;
        k_ = "apply_keep_" + suffix;
        ConnectionParams p;
        p.Set("DriverID", "ODBC");
        if (GetParam() == Backend::SQLite) {
            const std::string lib = DriverLibrary("libsqlite3odbc.so");
            ASSERT_FALSE(lib.empty()) << "the SQLite ODBC driver (Debian libsqliteodbc) is not installed";
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            for (char& ch : name)
                if (ch == '/') ch = '_';
            dir_ = fs::temp_directory_path() / ("odbc-apply-" + suffix + "-" + name);
            fs::create_directories(dir_);
            p.Set("ODBCDriver", lib);
            p.Set("Database", (dir_ / "a.db").string());
        } else {
            if (!std::getenv("NIMBO_PG_PORT"))
                GTEST_SKIP() << "NIMBO_PG_PORT not set (run through scripts/test-services.sh)";
            const std::string lib = DriverLibrary("psqlodbcw.so");
            ASSERT_FALSE(lib.empty()) << "psqlODBC (Debian odbc-postgresql) is not installed";
            p.Set("ODBCDriver", lib);
            p.Set("Server", Env("NIMBO_PG_HOST", "127.0.0.1"));
            p.Set("Port", Env("NIMBO_PG_PORT"));
            p.Set("Database", Env("NIMBO_PG_DATABASE"));
            p.Set("User_Name", Env("NIMBO_PG_USER"));
            p.Set("Password", Env("NIMBO_PG_PASSWORD"));
        }
        c_ = std::make_unique<Connection>(std::string(), &manager_);
        c_->SetParams(p);
        ASSERT_NO_THROW(c_->Open()) << "cannot open " << p.MaskedText();
        Exec("DROP TABLE IF EXISTS " + t_);
        Exec("DROP TABLE IF EXISTS " + k_);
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
        const DataSet& ds = q.Data();
        std::vector<std::string> out;
        for (std::size_t r = 0; r < ds.RowCount(); ++r) {
            std::string line;
            for (std::size_t f = 0; f < ds.FieldCount(); ++f)
                line +=
                    (f ? ":" : "") + (ds.Value(r, f).IsNull() ? std::string("-") : ds.Value(r, f).AsString());
            out.push_back(line);
        }
        return out;
    }
    ApplyOptions For(const std::string& table) const {
        ApplyOptions o;
        o.update.UpdateTableName = table;
        o.update.KeyFields = "id";  // not every ODBC driver reports primary keys
        return o;
    }
    static std::string Messages(const ApplyResult& r) {
        std::string out;
        for (const ChangeRowError& e : r.errors) out += e.message + "\n";
        return out;
    }

    ConnectionManager manager_;
    fs::path dir_;
    std::unique_ptr<Connection> c_;
    std::string t_, k_;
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

INSTANTIATE_TEST_SUITE_P(Backends, OdbcApplyTest, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::SQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace tessel::db
