// Change-set apply against a live MariaDB/MySQL server: scripts/test-services.sh starts one and exports
// NIMBO_MYSQL_*.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ChangeSetApply.h"
#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/MySqlDriver.h"
#include "platform/db/Query.h"
#include "platform/db/StorageFormat.h"
#include "tests/platform/db/ApplyTestSupport.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Env;
using dbtest::Exec;

class MySqlApplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_MYSQL();
        RegisterDriver(MakeMySqlDriver());
        manager_.AddDefinition("DriverID=MySQL;Name=MYA;" + dbtest::MySqlServerEntries() +
                               ";CharacterSet=utf8mb4");
        c_ = std::make_unique<Connection>("MYA", &manager_);
        other_ = std::make_unique<Connection>("MYA", &manager_);
        ASSERT_NO_THROW(c_->Open()) << "MariaDB/MySQL at " << Env("NIMBO_MYSQL_HOST") << ":"
                                    << Env("NIMBO_MYSQL_PORT") << " is unreachable";
        t_ = "apply_items_" + std::to_string(getpid());
        k_ = "apply_keep_" + std::to_string(getpid());
        Exec(*c_, "DROP TABLE IF EXISTS " + t_);
        Exec(*c_, "DROP TABLE IF EXISTS " + k_);
        Exec(*c_, "CREATE TABLE " + t_ +
                      " (id int AUTO_INCREMENT PRIMARY KEY, name varchar(40) NOT NULL, price int, note "
                      "varchar(40), state varchar(10) DEFAULT 'new') ENGINE=InnoDB");
        Exec(*c_, "CREATE TABLE " + k_ + " (x int) ENGINE=InnoDB");
        Exec(*c_, "INSERT INTO " + t_ +
                      " (name, price, note) VALUES ('one', 10, NULL), ('two', 20, 'b'), "
                      "('three', 30, 'c')");
        Exec(*c_, "INSERT INTO " + k_ + " VALUES (1)");
    }
    void TearDown() override {
        if (c_ && c_->Connected()) {
            try {
                c_->Rollback();
                Exec(*c_, "DROP TABLE IF EXISTS " + t_);
                Exec(*c_, "DROP TABLE IF EXISTS " + k_);
            } catch (...) {
            }
        }
    }
    DataSet Items() {
        Query q(*c_);
        q.SetSQL("SELECT * FROM " + t_ + " ORDER BY id");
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
        return o;
    }
    static std::string Messages(const ApplyResult& r) { return dbtest::ApplyMessages(r); }

    ConnectionManager manager_;
    std::unique_ptr<Connection> c_, other_;
    std::string t_, k_;
    const std::vector<std::string> initial_{"1:one:10:-:new", "2:two:20:b:new", "3:three:30:c:new"};
};

TEST_F(MySqlApplyTest, ChangesAreWrittenAndGeneratedValuesComeBackByInsertIdAndKey) {
    DataSet ds = Items();
    ds.SetValue(1, "price", 21);
    ds.SetValue(1, "note", Variant());
    ds.DeleteRow(0);
    ds.AppendRow({Variant(), "four", 40, "x'); DROP TABLE " + k_ + "; --"});
    // Another user already wrote the same value: the row is still found (rows matched, not changed).
    Exec(*other_, "UPDATE " + t_ + " SET price = 31 WHERE id = 3");
    ds.SetValue(1, "price", 31);
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_EQ(ds.Value(2, "id").AsInt64(), 4);
    EXPECT_EQ(ds.Value(2, "state").AsString(), "new");
    EXPECT_EQ(r.generatedFields, (std::vector<std::string>{"id", "state"}));
    EXPECT_EQ(Rows(t_), (std::vector<std::string>{"2:two:21:-:new", "3:three:31:c:new",
                                                  "4:four:40:x'); DROP TABLE " + k_ + "; --:new"}));
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(c_->InTransaction());
}

TEST_F(MySqlApplyTest, FailedRowsKeepTheirMessagesAndNothingIsApplied) {
    DataSet ds = Items();
    ds.SetValue(0, "name", Variant());
    ds.AppendRow({2, "dup", 1});
    ds.AppendRow({Variant(), "fine", 1});
    ds.DeleteRow(2);
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
    ASSERT_EQ(r.errors.size(), 2u) << Messages(r);
    EXPECT_NE(r.errors[0].message.find("'name' cannot be null"), std::string::npos) << Messages(r);
    EXPECT_NE(r.errors[1].message.find("Duplicate entry '2'"), std::string::npos) << Messages(r);
    EXPECT_TRUE(ds.Value(3, "id").IsNull());
    EXPECT_EQ(Rows(t_), initial_);
}

TEST_F(MySqlApplyTest, FailuresInTheMiddleOfABulkNameTheirRowsAndApplyNothing) {
    // Inserts of the same shape go to the server as bulk executions: a failing row inside one is
    // still named by its own message, and every later row is still tried.
    const std::string b = "apply_bulk_" + std::to_string(getpid());
    Exec(*c_, "DROP TABLE IF EXISTS " + b);
    Exec(*c_, "CREATE TABLE " + b +
                  " (id int PRIMARY KEY, name varchar(40) NOT NULL, n int, tag varchar(10) DEFAULT 'd') ENGINE=InnoDB");
    Exec(*c_, "INSERT INTO " + b + " VALUES (1, 'one', 1, 'x')");
    Query q(*c_);
    q.SetSQL("SELECT * FROM " + b);
    q.Open();
    DataSet ds = q.Data();
    constexpr int kRows = 1500;
    for (int i = 0; i < kRows; ++i) {
        if (i == 900) {
            ds.SetValue(0, "n", 2);  // an update between the inserts, ending their run
            continue;
        }
        const bool dup = i == 700, nul = i == kRows - 1;
        // Every 7th row leaves tag to the database: its default is read back into the row.
        ds.AppendRow({dup ? 1 : i + 2, nul ? Variant() : Variant("r" + std::to_string(i)), i,
                      i % 7 ? Variant("t") : Variant()});
    }
    const std::vector<DataSet::Change> changes = ds.Changes();
    for (const int maxErrors : {-1, 1}) {
        SCOPED_TRACE("maxErrors " + std::to_string(maxErrors));
        ApplyOptions o = For(b);
        o.maxErrors = maxErrors;
        const ApplyResult r = ApplyChanges(*c_, ds, o);
        ASSERT_EQ(r.errors.size(), maxErrors < 0 ? 2u : 1u) << Messages(r);
        EXPECT_EQ(r.errors[0].seq, changes[700].seq);
        EXPECT_EQ(r.errors[0].message.rfind("Duplicate entry '1'", 0), 0u) << r.errors[0].message;
        if (maxErrors < 0) {
            EXPECT_EQ(r.errors[1].seq, changes[kRows - 1].seq);
            // Its NULL leaves the column out: the server's default is asked for, and there is none.
            EXPECT_NE(r.errors[1].message.find("Field 'name' doesn't have a default value"), std::string::npos)
                << r.errors[1].message;
        }
        EXPECT_EQ(r.attempted, maxErrors < 0 ? static_cast<std::size_t>(kRows) : 701u);
        EXPECT_EQ(r.applied, r.attempted - r.errors.size());
        EXPECT_EQ(Rows(b), (std::vector<std::string>{"1:one:1:x"}));
        EXPECT_TRUE(ds.Value(1, "tag").IsNull()) << "the value read back is taken away with the rollback";
        EXPECT_FALSE(c_->InTransaction());
    }
    // Without the failures every row is written.
    ds.SetValue(ds.RowCount() - 1, "name", "last");
    ds.SetValue(701, "id", 100000);  // the row of change 700 (change 900 appended no row)
    const ApplyResult r = ApplyChanges(*c_, ds, For(b));
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_EQ(r.applied, static_cast<std::size_t>(kRows));
    EXPECT_EQ(r.generatedFields, (std::vector<std::string>{"tag"}));
    EXPECT_EQ(Rows(b).size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(Rows(b).front(), "1:one:2:x");
    for (std::size_t row = 1; row < ds.RowCount(); ++row)
        ASSERT_EQ(ds.Value(row, "tag").AsString(), ds.Value(row, "n").AsInt64() % 7 ? "t" : "d") << row;
    Exec(*c_, "DROP TABLE " + b);
}

TEST_F(MySqlApplyTest, NewRowsWithGeneratedKeysGetEachTheirOwnKeyAndDefaults) {
    // A grid saved with new rows: the table numbers them. On MariaDB they go as bulk executions whose
    // RETURNING rows give each row its own key; a row that fails inside one is still named.
    DataSet ds = Items();
    constexpr int kRows = 300;
    for (int i = 0; i < kRows; ++i)
        ds.AppendRow({Variant(), "n" + std::to_string(i), i, i == 150 ? std::string(50, 'x') : std::string("y")});
    const ApplyResult failed = ApplyChanges(*c_, ds, For(t_));
    ASSERT_EQ(failed.errors.size(), 1u) << Messages(failed);
    EXPECT_EQ(failed.errors[0].seq, ds.Changes()[150].seq);
    EXPECT_NE(failed.errors[0].message.find("Data too long for column 'note'"), std::string::npos)
        << failed.errors[0].message;
    EXPECT_EQ(failed.applied, static_cast<std::size_t>(kRows - 1));
    for (std::size_t row = 3; row < ds.RowCount(); ++row) ASSERT_TRUE(ds.Value(row, "id").IsNull()) << row;
    EXPECT_EQ(Rows(t_), initial_);

    ds.SetValue(3 + 150, "note", "short");
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_EQ(r.generatedFields, (std::vector<std::string>{"id", "state"}));
    Query q(*c_);
    q.SetSQL("SELECT id, name FROM " + t_ + " WHERE id > 3 ORDER BY id");
    q.Open();
    const DataSet stored = q.Data();
    ASSERT_EQ(stored.RowCount(), static_cast<std::size_t>(kRows));
    for (std::size_t i = 0; i < stored.RowCount(); ++i) {
        ASSERT_EQ(ds.Value(3 + i, "id"), stored.Value(i, 0)) << i;
        ASSERT_EQ(ds.Value(3 + i, "name"), stored.Value(i, 1)) << i;
        ASSERT_EQ(ds.Value(3 + i, "state").AsString(), "new") << i;
    }
}

TEST_F(MySqlApplyTest, ModesRefusalsAndHostileNames) {
    {
        DataSet ds = Items();
        Exec(*other_, "UPDATE " + t_ + " SET price = 99 WHERE id = 2");
        ds.SetValue(1, "name", "mine");
        ApplyOptions o = For(t_);
        o.update.UpdateMode = UpdateMode::upWhereAll;
        const ApplyResult all = ApplyChanges(*c_, ds, o);
        ASSERT_EQ(all.errors.size(), 1u) << Messages(all);
        EXPECT_EQ(all.errors[0].message, "update of table '" + t_ +
                                             "' found no row (id=2): the row was changed or deleted since it "
                                             "was read");
        o.update.UpdateMode = UpdateMode::upWhereKeyOnly;
        o.update.EnableInsert = false;
        ds.AppendRow({Variant(), "new", 1});
        EXPECT_EQ(Messages(ApplyChanges(*c_, ds, o)),
                  "inserting rows into table '" + t_ + "' is not allowed\n");
        Exec(*other_, "UPDATE " + t_ + " SET price = 20 WHERE id = 2");
    }
    for (const std::string& field : {std::string("nosuch"), "a`; DROP TABLE " + k_ + "; --"}) {
        SCOPED_TRACE(field);
        DataSet base = Items();
        std::vector<FieldDef> defs = base.Fields();
        defs.emplace_back(field, FieldType::ftWideString, 20);
        DataSet ds;
        ds.SetFields(defs);
        ds.AppendRow({7, "seven", 70, Variant(), "new", "x"});
        const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_NE(r.errors[0].message.find("Unknown column '" + field + "'"), std::string::npos)
            << r.errors[0].message;
    }
    EXPECT_EQ(Rows(t_), initial_);
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1"}));
}

TEST_F(MySqlApplyTest, ADeltaFromTheWireInsideTheCallersTransaction) {
    DataSet client = Items();
    client.SetValue(0, "note", "新");
    client.AppendRow({Variant(), "four", 40});
    const std::string wire =
        SaveDataSet(client, StorageFormat::sfXML, StoreItems{StoreItem::siMeta, StoreItem::siDelta});
    c_->StartTransaction();
    Exec(*c_, "INSERT INTO " + k_ + " VALUES (2)");
    DataSet bad = LoadDataSet(wire);
    bad.SetValue(1, "name", Variant());
    EXPECT_EQ(ApplyChanges(*c_, bad, For(t_)).errors.size(), 1u);
    ASSERT_TRUE(c_->InTransaction());
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Rows(t_), initial_);
    DataSet good = LoadDataSet(wire);
    ASSERT_TRUE(ApplyChanges(*c_, good, For(t_)).Ok());
    c_->Commit();
    EXPECT_EQ(Rows(t_).front(), "1:one:10:新:new");
    EXPECT_EQ(Rows(t_).size(), 4u);
}

}  // namespace
}  // namespace tessel::db
