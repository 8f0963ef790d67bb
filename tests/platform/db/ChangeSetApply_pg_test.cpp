// Change-set apply against a live PostgreSQL server: scripts/test-services.sh starts one and exports
// NIMBO_PG_*.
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
#include "platform/db/Query.h"
#include "platform/db/StorageFormat.h"
#include "system/Utils.h"
#include "tests/platform/db/ApplyTestSupport.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Env;
using dbtest::Exec;

class PgApplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_PG();
        manager_.AddDefinition("DriverID=PG;Name=PGA;" + dbtest::PgServerEntries() + ";CharacterSet=UTF8");
        c_ = std::make_unique<Connection>("PGA", &manager_);
        other_ = std::make_unique<Connection>("PGA", &manager_);
        ASSERT_NO_THROW(c_->Open()) << "PostgreSQL at " << Env("NIMBO_PG_HOST") << ":" << Env("NIMBO_PG_PORT")
                                    << " is unreachable";
        t_ = "apply_items_" + std::to_string(getpid());
        k_ = "apply_keep_" + std::to_string(getpid());
        Exec(*c_, "DROP TABLE IF EXISTS " + t_ + "; DROP TABLE IF EXISTS " + k_ + "; CREATE TABLE " + t_ +
                      " (id serial PRIMARY KEY, name text NOT NULL, price int, note text, "
                      "state text DEFAULT 'new'); CREATE TABLE " +
                      k_ + " (x int)");
        Exec(*c_, "INSERT INTO " + t_ +
                      " (name, price, note) VALUES ('one', 10, NULL), ('two', 20, 'b'), "
                      "('three', 30, 'c'); INSERT INTO " +
                      k_ + " VALUES (1)");
    }
    void TearDown() override {
        if (c_ && c_->Connected()) {
            try {
                c_->Rollback();
                Exec(*c_, "DROP TABLE IF EXISTS " + t_ + "; DROP TABLE IF EXISTS " + k_ +
                              "; DROP FUNCTION IF EXISTS " + t_ + "_kill()");
            } catch (...) {
            }
        }
    }
    DataSet Open(const std::string& sql) {
        Query q(*c_);
        q.SetSQL(sql);
        q.Open();
        return q.Data();
    }
    DataSet Items() { return Open("SELECT * FROM " + t_ + " ORDER BY id"); }
    std::vector<std::string> Rows(const std::string& table) {
        return dbtest::RowLines(Open("SELECT * FROM " + table + " ORDER BY 1"));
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

TEST_F(PgApplyTest, ChangesAreWrittenAndGeneratedValuesComeBackByReturning) {
    DataSet ds = Items();
    ASSERT_TRUE(ds.Field(0).autoIncrement);
    ds.SetValue(1, "price", 21);
    ds.SetValue(1, "note", Variant());
    ds.DeleteRow(0);
    ds.AppendRow({Variant(), "four", 40, "x'); DROP TABLE " + k_ + "; --"});
    // A bare table name in another case is the same table: PostgreSQL folds unquoted names.
    const std::string upper = UpperCase(t_);
    const ApplyResult r = ApplyChanges(*c_, ds, For(upper));
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_EQ(ds.Value(2, "id").AsInt64(), 4);
    EXPECT_EQ(ds.Value(2, "state").AsString(), "new");
    EXPECT_EQ(r.generatedFields, (std::vector<std::string>{"id", "state"}));
    EXPECT_EQ(Rows(t_), (std::vector<std::string>{"2:two:21:-:new", "3:three:30:c:new",
                                                  "4:four:40:x'); DROP TABLE " + k_ + "; --:new"}));
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(c_->InTransaction());

    // Quoted, the name keeps its case and names no table.
    DataSet again = Items();
    again.SetValue(0, "price", 1);
    const ApplyResult q = ApplyChanges(*c_, again, For("\"" + upper + "\""));
    ASSERT_EQ(q.errors.size(), 1u);
    EXPECT_NE(q.errors[0].message.find("does not exist"), std::string::npos) << q.errors[0].message;
}

TEST_F(PgApplyTest, AfterAFailedRowTheOthersStillGetTheirOwnMessages) {
    // An error aborts a PostgreSQL transaction: without a savepoint per row every later row would only
    // say "current transaction is aborted".
    DataSet ds = Items();
    ds.SetValue(0, "name", Variant());
    ds.AppendRow({2, "dup", 1});
    ds.AppendRow({Variant(), "fine", 1});
    ds.DeleteRow(2);
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
    ASSERT_EQ(r.errors.size(), 2u) << Messages(r);
    EXPECT_NE(r.errors[0].message.find("null value in column \"name\""), std::string::npos) << Messages(r);
    EXPECT_NE(r.errors[1].message.find("duplicate key value violates unique constraint"), std::string::npos)
        << Messages(r);
    EXPECT_EQ(r.applied, 2u);
    EXPECT_TRUE(ds.Value(3, "id").IsNull()) << "the key read back is taken away with the rollback";
    EXPECT_EQ(Rows(t_), initial_);
    EXPECT_FALSE(c_->InTransaction());

    ApplyOptions one = For(t_);
    one.maxErrors = 1;
    const ApplyResult first = ApplyChanges(*c_, ds, one);
    ASSERT_EQ(first.errors.size(), 1u) << Messages(first);
    EXPECT_NE(first.errors[0].message.find("null value in column \"name\""), std::string::npos)
        << Messages(first);
    EXPECT_EQ(Rows(t_), initial_);
}

TEST_F(PgApplyTest, ALinkLostMidwayStopsTheApplyAndWritesNothingOnANewLink) {
    // A trigger makes the server end this very session on the second row.
    Exec(*c_, "CREATE FUNCTION " + t_ +
                  "_kill() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "IF NEW.name = 'kill' THEN PERFORM pg_terminate_backend(pg_backend_pid()); END IF; "
                  "RETURN NEW; END $$; CREATE TRIGGER kill BEFORE INSERT ON " +
                  t_ + " FOR EACH ROW EXECUTE FUNCTION " + t_ + "_kill()");
    DataSet ds = Items();
    ds.AppendRow({Variant(), "first", 1});
    ds.AppendRow({Variant(), "kill", 2});
    ds.AppendRow({Variant(), "after", 3});
    EXPECT_THROW(ApplyChanges(*c_, ds, For(t_)), ConnectionLostError);
    EXPECT_FALSE(ds.ChangeError(ds.Changes()[1].seq).empty());
    EXPECT_TRUE(ds.ChangeError(ds.Changes()[2].seq).empty()) << "no row is tried after the link is gone";
    EXPECT_TRUE(ds.Value(3, "id").IsNull());
    EXPECT_EQ(Rows(t_), initial_);
    Exec(*c_, "DROP TABLE " + t_ + "; DROP FUNCTION " + t_ + "_kill(); CREATE TABLE " + t_ + " (id int)");
}

TEST_F(PgApplyTest, AFailureInTheMiddleOfABatchNamesItsRowAndAppliesNothing) {
    // Rows go to the server in batches of many statements: the row that fails is found among them
    // whether it is the first of a batch, inside one or the last of all, and whatever it fails on.
    constexpr int kRows = 1200;
    struct Case {
        const char* what;
        std::size_t bad;  // change index of the failing row
        std::string expected;
    };
    const std::string conflict =
        "update of table '" + t_ + "' found no row (id=2): the row was changed or deleted since it was read";
    for (const Case& k : {Case{"duplicate key", 1000, "duplicate key value violates unique constraint"},
                          Case{"duplicate key", 17, "duplicate key value violates unique constraint"},
                          Case{"null in a required field", kRows - 1, "null value in column \"name\""},
                          Case{"update conflict", 1034, conflict}}) {
        SCOPED_TRACE(std::string(k.what) + " at change " + std::to_string(k.bad));
        Exec(*other_, "UPDATE " + t_ + " SET price = 20 WHERE id = 2");
        DataSet ds = Items();
        for (int i = 0; i < kRows; ++i) {
            if (static_cast<std::size_t>(i) == k.bad && k.expected == conflict) {
                ds.SetValue(1, "note", "mine");  // row id=2, changed meanwhile by another session below
                continue;
            }
            const bool dup = static_cast<std::size_t>(i) == k.bad && k.what[0] == 'd';
            const bool nul = static_cast<std::size_t>(i) == k.bad && k.what[0] == 'n';
            ds.AppendRow({dup ? Variant(3) : Variant(), nul ? Variant() : Variant("r" + std::to_string(i)), i});
        }
        if (k.expected == conflict) Exec(*other_, "UPDATE " + t_ + " SET price = 21 WHERE id = 2");
        ApplyOptions o = For(t_);
        o.update.UpdateMode = UpdateMode::upWhereAll;
        // Every row tried (the second pass, row by row under savepoints) once; the others stop.
        for (const int maxErrors : {1, k.bad == 1000 ? -1 : 1}) {
            o.maxErrors = maxErrors;
            const ApplyResult r = ApplyChanges(*c_, ds, o);
            ASSERT_EQ(r.errors.size(), 1u) << Messages(r);
            EXPECT_EQ(r.errors[0].seq, ds.Changes()[k.bad].seq);
            EXPECT_NE(r.errors[0].message.find(k.expected), std::string::npos) << r.errors[0].message;
            EXPECT_EQ(r.attempted, maxErrors == 1 ? k.bad + 1 : static_cast<std::size_t>(kRows));
            EXPECT_EQ(r.applied, r.attempted - 1);
            EXPECT_TRUE(r.generatedFields.empty());
            // The keys read back before the failure are taken away with the rollback.
            for (std::size_t row = 3; row < ds.RowCount(); ++row)
                ASSERT_TRUE(ds.Value(row, "id").IsNull() || static_cast<int>(row - 3) == static_cast<int>(k.bad))
                    << "row " << row;
        }
        EXPECT_EQ(Rows(t_).size(), 3u);
        EXPECT_FALSE(c_->InTransaction());
    }
    // The same rows without the failure: every generated key comes back to its own row, in order.
    DataSet ds = Items();
    for (int i = 0; i < kRows; ++i) ds.AppendRow({Variant(), "r" + std::to_string(i), i});
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_EQ(r.applied, static_cast<std::size_t>(kRows));
    const DataSet stored = Open("SELECT id, name FROM " + t_ + " WHERE id > 3 ORDER BY id");
    ASSERT_EQ(stored.RowCount(), static_cast<std::size_t>(kRows));
    for (std::size_t i = 0; i < stored.RowCount(); ++i) {
        ASSERT_EQ(ds.Value(3 + i, "id"), stored.Value(i, 0)) << i;
        ASSERT_EQ(ds.Value(3 + i, "name"), stored.Value(i, 1)) << i;
        ASSERT_EQ(ds.Value(3 + i, "state").AsString(), "new") << i;
    }
}

TEST_F(PgApplyTest, UpdateModesAndConflicts) {
    struct Case {
        UpdateMode mode;
        const char* otherChange;
        bool conflict;
    } cases[] = {
        {UpdateMode::upWhereKeyOnly, "price = 99", false},
        {UpdateMode::upWhereChanged, "price = 99", false},
        {UpdateMode::upWhereChanged, "name = 'zwei'", true},
        {UpdateMode::upWhereAll, "price = 99", true},
        {UpdateMode::upWhereAll, "id = id", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(k.mode)) + " / " + k.otherChange);
        Exec(*c_, "UPDATE " + t_ + " SET name = 'two', price = 20 WHERE id = 2");
        DataSet ds = Items();
        Exec(*other_, "UPDATE " + t_ + " SET " + k.otherChange + " WHERE id = 2");
        ds.SetValue(1, "name", "mine");
        ds.SetValue(0, "price", 11);  // row 1's note is NULL: compared with IS NULL
        ApplyOptions o = For(t_);
        o.update.UpdateMode = k.mode;
        const std::vector<std::string> before = Rows(t_);
        const ApplyResult r = ApplyChanges(*c_, ds, o);
        if (k.conflict) {
            ASSERT_EQ(r.errors.size(), 1u) << Messages(r);
            EXPECT_EQ(r.errors[0].message, "update of table '" + t_ +
                                               "' found no row (id=2): the row was changed or deleted since "
                                               "it was read");
            EXPECT_EQ(Rows(t_), before);
        } else {
            EXPECT_TRUE(r.Ok()) << Messages(r);
            EXPECT_EQ(Rows(t_)[0], "1:one:11:-:new");
            Exec(*c_, "UPDATE " + t_ + " SET price = 10 WHERE id = 1");
        }
    }
}

TEST_F(PgApplyTest, RefusedKindsUnknownAndHostileNamesApplyNothing) {
    {
        DataSet ds = Items();
        ds.SetValue(1, "price", 22);
        ds.DeleteRow(2);
        ApplyOptions o = For(t_);
        o.update.EnableDelete = false;
        const ApplyResult r = ApplyChanges(*c_, ds, o);
        EXPECT_EQ(Messages(r), "deleting rows from table '" + t_ + "' is not allowed\n");
    }
    for (const std::string& field : {std::string("nosuch"), "a\"; DROP TABLE " + k_ + "; --"}) {
        SCOPED_TRACE(field);
        DataSet base = Items();
        std::vector<FieldDef> defs = base.Fields();
        defs.emplace_back(field, FieldType::ftWideString, 20);
        DataSet ds;
        ds.SetFields(defs);
        ds.AppendRow({7, "seven", 70, Variant(), "new", "x"});
        const ApplyResult r = ApplyChanges(*c_, ds, For(t_));
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_NE(r.errors[0].message.find("column \"" + field + "\" of relation"), std::string::npos)
            << r.errors[0].message;
    }
    DataSet ds = Items();
    ds.SetValue(0, "price", 1);
    const ApplyResult r = ApplyChanges(*c_, ds, For(t_ + "; DROP TABLE " + k_));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].message.find("does not exist"), std::string::npos) << r.errors[0].message;
    EXPECT_EQ(Rows(t_), initial_);
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1"}));
}

TEST_F(PgApplyTest, ADeltaFromTheWireInsideTheCallersTransaction) {
    DataSet client = Items();
    client.SetValue(0, "note", "新");
    client.AppendRow({Variant(), "four", 40});
    const std::string wire =
        SaveDataSet(client, StorageFormat::sfJSON, StoreItems{StoreItem::siMeta, StoreItem::siDelta});
    c_->StartTransaction();
    Exec(*c_, "INSERT INTO " + k_ + " VALUES (2)");
    DataSet delta = LoadDataSet(wire);
    delta.SetValue(1, "name", Variant());  // fails: only the apply's own work is undone
    EXPECT_EQ(ApplyChanges(*c_, delta, For(t_)).errors.size(), 1u);
    ASSERT_TRUE(c_->InTransaction());
    EXPECT_EQ(Rows(k_), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Rows(t_), initial_);

    DataSet good = LoadDataSet(wire);
    const ApplyResult r = ApplyChanges(*c_, good, For(t_));
    ASSERT_TRUE(r.Ok()) << Messages(r);
    EXPECT_TRUE(c_->InTransaction());
    c_->Commit();
    // The failed insert used up ids: sequences are not rolled back. The row holds the id it got.
    const std::string id = good.Value(1, "id").AsString();
    EXPECT_GT(good.Value(1, "id").AsInt64(), 4);
    EXPECT_EQ(Rows(t_), (std::vector<std::string>{"1:one:10:新:new", "2:two:20:b:new", "3:three:30:c:new",
                                                  id + ":four:40:-:new"}));
}

}  // namespace
}  // namespace tessel::db
