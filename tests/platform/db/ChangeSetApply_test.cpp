/*
 * Checks how SQL names are quoted and how a DataSet's change log is written to a database by
 * ApplyChanges. The quoting tests call plain functions. The apply tests use a fixture with a
 * temporary SQLite file and two connections to it, c_ for the code under test and other_ for a
 * concurrent user. The usual path is to open a query into a DataSet, edit it so that the edits
 * land in its log, call ApplyChanges, then compare the result, the messages and the table as read
 * back. The edits must come after the query, because the values as first read are what conflicts
 * are judged by.
 */
#include "platform/db/ChangeSetApply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "platform/db/StorageFormat.h"
#include "tests/platform/db/ApplyTestSupport.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Exec;

namespace fs = std::filesystem;

// Only the closing quote character is special inside a quoted name. Doubling it keeps the text one
// identifier, so x]; becomes [x]];...] and the statement behind it never starts. Other dialects'
// quotes pass unchanged, as a"b does between backticks.
TEST(IdentifierQuoting, EveryNameIsQuotedAndItsQuotesDoubled) {
    const IdentifierQuote dq{'"', '"'}, bt{'`', '`'}, br{'[', ']'};
    struct Case {
        std::string name;
        IdentifierQuote quote;
        std::string quoted;
    } cases[] = {
        {"id", dq, "\"id\""},
        {"Order Date", dq, "\"Order Date\""},
        {"a\"; DROP TABLE t; --", dq, "\"a\"\"; DROP TABLE t; --\""},
        {"\"", dq, "\"\"\"\""},
        {"a`b", bt, "`a``b`"},
        {"a\"b", bt, "`a\"b`"},
        {"x]; DROP TABLE t; --", br, "[x]]; DROP TABLE t; --]"},
        {"名字", dq, "\"名字\""},
    };
    for (const Case& c : cases) EXPECT_EQ(QuoteIdentifier(c.name, c.quote), c.quoted) << c.name;
    EXPECT_THROW(QuoteIdentifier("", dq), ChangeSetError);
    // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it
    // would end after the a and be a valid name.
    EXPECT_THROW(QuoteIdentifier(std::string("a\0b", 3), dq), ChangeSetError);
}

// The optional second argument is the quote character a driver reports. A blank, which is ODBC's
// way of saying that it has none, falls back to the double quote, and an opening bracket is paired
// with its closing one.
TEST(IdentifierQuoting, DialectQuotesByDriver) {
    EXPECT_EQ(IdentifierQuoteFor("SQLite"), (IdentifierQuote{'"', '"'}));
    EXPECT_EQ(IdentifierQuoteFor("PG"), (IdentifierQuote{'"', '"'}));
    EXPECT_EQ(IdentifierQuoteFor("MySQL"), (IdentifierQuote{'`', '`'}));
    EXPECT_EQ(IdentifierQuoteFor("ODBC"), (IdentifierQuote{'"', '"'}));
    EXPECT_EQ(IdentifierQuoteFor("ODBC", ' '), (IdentifierQuote{'"', '"'}));
    EXPECT_EQ(IdentifierQuoteFor("ODBC", '`'), (IdentifierQuote{'`', '`'}));
    EXPECT_EQ(IdentifierQuoteFor("MSSQL", '['), (IdentifierQuote{'[', ']'}));
}

// Splitting also removes the quotes and halves doubled ones, so quoting the parts again gives a
// canonical name. Unquoted text is taken literally up to the next dot, which is why "t; DROP TABLE
// u" is a single part rather than an error.
TEST(IdentifierQuoting, QualifiedNamesSplitAtDotsOutsideQuotes) {
    const IdentifierQuote dq{'"', '"'};
    struct Case {
        std::string name;
        std::vector<std::string> parts;
        std::string quoted;
    } cases[] = {
        {"t", {"t"}, "\"t\""},
        {"main.t", {"main", "t"}, "\"main\".\"t\""},
        {"db.s.t", {"db", "s", "t"}, "\"db\".\"s\".\"t\""},
        {"\"my.schema\".\"t\"\"x\"", {"my.schema", "t\"x"}, "\"my.schema\".\"t\"\"x\""},
        {"t; DROP TABLE u", {"t; DROP TABLE u"}, "\"t; DROP TABLE u\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitQualifiedName(c.name, dq), c.parts) << c.name;
        EXPECT_EQ(QuoteQualifiedName(c.name, dq), c.quoted) << c.name;
    }
    // Malformed names are an empty whole or part, a quote left open, and text following a closing
    // quote before the next dot.
    for (const char* bad : {"", ".t", "s.", "a..b", "\"open", "\"a\"b.c"})
        EXPECT_THROW(SplitQualifiedName(bad, dq), ChangeSetError) << bad;
}

TEST(IdentifierQuoting, AnyPartsComeBackFromTheirQuotedName) {
    // Parts made of the characters that matter (quotes, dots, blanks, semicolons) survive quoting.
    const std::string alphabet = "a\".` ;-[]";
    // The fixed seed makes each run produce the same names, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const IdentifierQuote q :
         {IdentifierQuote{'"', '"'}, IdentifierQuote{'`', '`'}, IdentifierQuote{'[', ']'}}) {
        for (int round = 0; round < 500; ++round) {
            std::vector<std::string> parts(1 + rng() % 3);
            std::string quoted;
            for (std::string& part : parts) {
                // A part has 1 to 6 characters, never none, because QuoteIdentifier throws on an
                // empty name.
                for (std::size_t n = 1 + rng() % 6; n > 0; --n) part += alphabet[rng() % alphabet.size()];
                quoted += (quoted.empty() ? "" : ".") + QuoteIdentifier(part, q);
            }
            ASSERT_EQ(SplitQualifiedName(quoted, q), parts) << quoted;
            // Quoting a name that is already quoted must not change it; otherwise quotes would
            // pile up when a name passes through twice.
            ASSERT_EQ(QuoteQualifiedName(quoted, q), quoted);
        }
    }
}

// A fresh SQLite file per test, with the table `items` (id, name, price, note) and three rows.
class ApplyTest : public ::testing::Test {
  protected:
    // The directory must exist before a connection creates its file there, and the definition must
    // be registered before the connections look it up by name.
    void SetUp() override {
        // The random directory name keeps test processes that run at the same time from sharing
        // one database file.
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("tessel-apply-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        manager_.AddDefinition("DriverID=SQLite;Name=APPLY;Database=" + (dir_ / "a.db").string());
        c_ = std::make_unique<Connection>("APPLY", &manager_);
        // The single row in keep is a witness: it disappears if text from a name or value is ever
        // run as SQL, and it shows whether work outside the apply is left alone.
        Exec(*c_,
             "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER, note TEXT);"
             "INSERT INTO items VALUES (1, 'one', 10, NULL), (2, 'two', 20, 'b'), (3, 'three', 30, 'c');"
             "CREATE TABLE keep (x INTEGER); INSERT INTO keep VALUES (1)");
        // A second link to the same file plays the other user.
        other_ = std::make_unique<Connection>("APPLY", &manager_);
    }
    void TearDown() override {
        // Both connections are closed before the directory is removed, since Windows does not
        // delete a file that is still open. The error_code overload keeps a failed removal from
        // throwing out of the teardown.
        c_.reset();
        other_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The rows are returned by value, so they stay usable after the query is destroyed here.
    static DataSet Open(Connection& c, const std::string& sql) {
        Query q(c);
        q.SetSQL(sql);
        q.Open();
        return q.Data();
    }
    // The table's rows as "id:name:price:note" texts, for whole-table comparisons.
    std::vector<std::string> Rows(const std::string& table = "items") {
        // Sorting by the first column makes the order predictable for the comparisons. The table
        // name goes into the SQL as it is, so pass plain names only.
        return dbtest::RowLines(Open(*c_, "SELECT * FROM " + table + " ORDER BY 1"));
    }
    // Sets nothing but the table name. With KeyFields left alone, the key comes from the data
    // set's own fields, as the "(id=2)" in the conflict messages shows.
    static ApplyOptions For(const std::string& table) {
        ApplyOptions o;
        o.update.UpdateTableName = table;
        return o;
    }
    static std::vector<std::string> Messages(const ApplyResult& r) {
        std::vector<std::string> out;
        for (const ChangeRowError& e : r.errors) out.push_back(e.message);
        return out;
    }

    fs::path dir_;
    // Declared before the connections, which hold a pointer to it: members are destroyed in
    // reverse order, so the manager outlives them even if TearDown has not reset them.
    ConnectionManager manager_;
    std::unique_ptr<Connection> c_;
    std::unique_ptr<Connection> other_;
    // A dash stands for NULL in these row texts.
    const std::vector<std::string> initial_{"1:one:10:-", "2:two:20:b", "3:three:30:c"};
};

TEST_F(ApplyTest, InsertUpdateDeleteBecomeOneStatementEachInChangeOrder) {
    DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
    // The edits are logged as update of id 2, delete of id 1, insert of id 1, and the statements
    // run in that order. An insert sent ahead of the delete would violate the primary key.
    ds.SetValue(1, "price", 21);
    ds.SetValue(1, "note", Variant());
    ds.DeleteRow(0);
    // The key of the deleted row is used again: the delete must come first.
    ds.AppendRow({1, "uno", 11, "x'); DROP TABLE keep; --"});
    const ApplyResult r = ApplyChanges(*c_, ds, For("items"));
    EXPECT_TRUE(r.Ok()) << ::testing::PrintToString(Messages(r));
    EXPECT_EQ(r.attempted, 3u);
    EXPECT_EQ(r.applied, 3u);
    // ApplyChanges opened its own transaction here, so it must also have ended it.
    EXPECT_FALSE(c_->InTransaction());
    EXPECT_EQ(Rows(),
              (std::vector<std::string>{"1:uno:11:x'); DROP TABLE keep; --", "2:two:21:-", "3:three:30:c"}));
    EXPECT_EQ(Rows("keep"), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(ds.HasChangeErrors());
    EXPECT_EQ(ds.ChangeCount(), 3u) << "the change log is the caller's to merge";

    DataSet again = Open(*c_, "SELECT * FROM items ORDER BY id");
    again.SetValue(2, "name", "drei");
    ApplyOptions o = For("items");
    // With this option a successful apply folds the edits into the base rows, so applying the same
    // data set again would send nothing.
    o.mergeOnSuccess = true;
    EXPECT_TRUE(ApplyChanges(*c_, again, o).Ok());
    EXPECT_EQ(again.ChangeCount(), 0u);
    EXPECT_EQ(Rows()[2], "3:drei:30:c");
}

// The mode decides which original values join the key in the WHERE clause: none, those of the
// edited fields, or those of all fields. Since name is edited here, another user's new name
// conflicts under upWhereChanged, while a new price goes unnoticed until upWhereAll. The "id = id"
// case writes the row without altering a value, which is no conflict.
TEST_F(ApplyTest, UpdateModeDecidesWhichConcurrentChangesConflict) {
    struct Case {
        UpdateMode mode;
        const char* otherChange;  // what the other user did meanwhile to row 2
        bool conflict;
    } cases[] = {
        {UpdateMode::upWhereKeyOnly, "price = 99", false},
        {UpdateMode::upWhereKeyOnly, "name = 'zwei'", false},
        {UpdateMode::upWhereChanged, "price = 99", false},
        {UpdateMode::upWhereChanged, "name = 'zwei'", true},
        {UpdateMode::upWhereAll, "price = 99", true},
        {UpdateMode::upWhereAll, "note = NULL", true},
        {UpdateMode::upWhereAll, "id = id", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(k.mode)) + " / " + k.otherChange);
        // Earlier cases may have committed their edits, so the rows are put back first.
        Exec(*c_, "DELETE FROM items; INSERT INTO items VALUES (1, 'one', 10, NULL), (2, 'two', 20, 'b')");
        // Read before the other user writes, so that the data set holds outdated values for row 2.
        DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
        Exec(*other_, std::string("UPDATE items SET ") + k.otherChange + " WHERE id = 2");
        // Taken after the other user's update, because a rollback must keep that change and undo
        // just the apply's own.
        const std::vector<std::string> before = Rows();
        ds.SetValue(1, "name", "mine");
        ds.SetValue(0, "price", 11);  // row 1 has a NULL note: where-all must compare it with IS NULL
        ApplyOptions o = For("items");
        o.update.UpdateMode = k.mode;
        const ApplyResult r = ApplyChanges(*c_, ds, o);
        if (k.conflict) {
            ASSERT_EQ(r.errors.size(), 1u);
            // The row is a zero-based index into the data set, so 1 means id 2. The seq identifies
            // the entry in the change log and is what ChangeError takes.
            EXPECT_EQ(r.errors[0].row, 1u);
            EXPECT_EQ(r.errors[0].message,
                      "update of table 'items' found no row (id=2): the row was changed or deleted since it "
                      "was read");
            EXPECT_EQ(ds.ChangeError(r.errors[0].seq), r.errors[0].message);
            EXPECT_EQ(Rows(), before) << "row 1 was written before the conflict and must be rolled back";
        } else {
            EXPECT_TRUE(r.Ok()) << ::testing::PrintToString(Messages(r));
            EXPECT_EQ(Rows()[0], "1:one:11:-");
            // Only the first seven characters, "2:mine:", are compared, since price and note
            // depend on what the other user wrote in each case.
            EXPECT_EQ(Rows()[1].substr(0, 7), "2:mine:");
        }
    }
}

// A refused row does not stop the run: the remaining rows are still tried, so the caller learns
// about all refusals at once. Then everything is rolled back.
TEST_F(ApplyTest, ForbiddenKindsAreRefusedOnTheirRowsAndNothingIsApplied) {
    struct Case {
        void (*forbid)(UpdateOptions&);
        std::vector<std::string> messages;
    } cases[] = {
        {[](UpdateOptions& u) { u.EnableInsert = false; },
         {"inserting rows into table 'items' is not allowed"}},
        {[](UpdateOptions& u) { u.EnableUpdate = false; }, {"updating rows of table 'items' is not allowed"}},
        {[](UpdateOptions& u) { u.EnableDelete = false; },
         {"deleting rows from table 'items' is not allowed"}},
        {[](UpdateOptions& u) { u.ReadOnly = true; },
         std::vector<std::string>(3, "changes to table 'items' are not allowed: it is read-only")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.messages[0]);
        DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
        ds.SetValue(1, "price", 22);  // update first, then delete, then insert
        ds.DeleteRow(2);
        ds.AppendRow({4, "four", 40});
        ApplyOptions o = For("items");
        k.forbid(o.update);
        const ApplyResult r = ApplyChanges(*c_, ds, o);
        EXPECT_EQ(Messages(r), k.messages);
        // Applied counts statements that succeeded even when they are rolled back later. With one
        // kind forbidden this is 2 + 1, and for a read-only table 0 + 3.
        EXPECT_EQ(r.applied + r.errors.size(), 3u);
        EXPECT_EQ(Rows(), initial_);
        EXPECT_FALSE(c_->InTransaction());
    }
}

// The connection's rights bound the apply whatever its options say: a limit set on the connection,
// and the definition text's own EnableX=False entries.
TEST_F(ApplyTest, TheConnectionsRightsBoundWhatTheOptionsAllow) {
    // A second definition for the same file, whose own text takes away the right to delete.
    manager_.AddDefinition("DriverID=SQLite;Name=NODELETE;EnableDelete=False;Database=" +
                           (dir_ / "a.db").string());
    Connection noDelete("NODELETE", &manager_);
    struct Case {
        Connection* connection;
        Connection::ChangeRights limit;
        std::vector<std::string> messages;
    } cases[] = {
        {c_.get(), {true, true, false}, {"deleting rows from table 'items' is not allowed"}},
        {c_.get(), {false, false, true},
         {"updating rows of table 'items' is not allowed", "inserting rows into table 'items' is not allowed"}},
        {&noDelete, {}, {"deleting rows from table 'items' is not allowed"}},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.messages[0]);
        k.connection->LimitChanges(k.limit);
        DataSet ds = Open(*k.connection, "SELECT * FROM items ORDER BY id");
        ds.SetValue(1, "price", 22);
        ds.DeleteRow(2);
        ds.AppendRow({4, "four", 40});
        ApplyOptions o = For("items");  // every kind switched on, as a client's stream may say
        const ApplyResult r = ApplyChanges(*k.connection, ds, o);
        EXPECT_EQ(Messages(r), k.messages);
        EXPECT_EQ(Rows(), initial_);
    }
    // The limit ends with the defaults (the next borrower of a pooled worker) or another definition.
    c_->RestoreDefaultOptions();
    EXPECT_EQ(c_->AllowedChanges(), Connection::ChangeRights{});
    // All three rights are withdrawn so that the switch below shows both effects: the limit is
    // dropped, and the new definition's missing delete right takes over.
    c_->LimitChanges({false, false, false});
    c_->SetDefinitionName("NODELETE");
    EXPECT_EQ(c_->AllowedChanges(), (Connection::ChangeRights{true, true, false}));
}

TEST_F(ApplyTest, RowsThatMatchNoRowOrSeveralAreConflicts) {
    // Two rows share the name 'dup', so name is not a unique key for them.
    Exec(*c_, "INSERT INTO items VALUES (4, 'dup', 1, NULL), (5, 'dup', 2, NULL)");
    const std::vector<std::string> before = Rows();
    {
        DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
        Exec(*other_, "DELETE FROM items WHERE id = 3");
        ds.DeleteRow(2);
        const ApplyResult r = ApplyChanges(*c_, ds, For("items"));
        EXPECT_EQ(Messages(r),
                  (std::vector<std::string>{
                      "delete of table 'items' found no row (id=3): the row was changed or deleted "
                      "since it was read"}));
        // The row is put back so that the later comparisons with the earlier snapshot still hold.
        Exec(*other_, "INSERT INTO items VALUES (3, 'three', 30, 'c')");
    }
    {
        // A key that does not name one row would change both: refused and undone.
        DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
        ds.SetValue(3, "price", 7);
        ApplyOptions o = For("items");
        // Index 3 is id 4, but the WHERE clause has just name='dup', which also matches id 5. The
        // count of 2 affected rows exposes this, and the update is undone.
        o.update.KeyFields = "name";
        const ApplyResult r = ApplyChanges(*c_, ds, o);
        EXPECT_EQ(Messages(r),
                  (std::vector<std::string>{"update of table 'items' matched 2 rows (name='dup') "
                                            "instead of one: the key does not name a single row"}));
        EXPECT_EQ(Rows(), before);
    }
    {
        ApplyOptions o = For("items");
        // Key fields are separated by semicolons. An unknown one is a mistake in the options
        // rather than in a row, so it is thrown instead of being collected in the result.
        o.update.KeyFields = "id;nosuch";
        DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
        ds.SetValue(0, "price", 1);
        EXPECT_THROW(ApplyChanges(*c_, ds, o), ChangeSetError);
        o.update.UpdateTableName.clear();
        EXPECT_THROW(ApplyChanges(*c_, ds, o), ChangeSetError);
        EXPECT_EQ(Rows(), before);
    }
}

TEST_F(ApplyTest, ARowThatCannotBeFoundByAnyFieldIsRefusedNotWrittenToTheWholeTable) {
    // Without a key the row would be searched by its other values, but large objects are not used
    // for that. A DELETE with no condition left would empty the table, hence the refusal.
    Exec(*c_, "CREATE TABLE blobs (data BLOB); INSERT INTO blobs VALUES (x'01'), (x'02')");
    DataSet ds = Open(*c_, "SELECT * FROM blobs");
    ds.DeleteRow(0);
    const ApplyResult r = ApplyChanges(*c_, ds, For("blobs"));
    EXPECT_EQ(Messages(r),
              (std::vector<std::string>{
                  "table 'blobs' has no field to find the row by (no key, and only large objects): "
                  "set KeyFields"}));
    EXPECT_EQ(Rows("blobs").size(), 2u);
}

TEST_F(ApplyTest, EveryFailingRowKeepsItsOwnMessageUpToTheLimit) {
    DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
    ds.SetValue(0, "name", Variant());  // NOT NULL
    ds.AppendRow({2, "dup key", 1});    // primary key taken
    ds.AppendRow({9, "fine", 1});       // would succeed
    ds.SetValue(2, "name", Variant());  // NOT NULL again
    // Errors are listed in the order the edits were made, not in row order, so the failure at
    // index 2 comes last. The insert of id 9 succeeds between the failures and is counted in
    // applied, yet it is rolled back with the rest.
    const ApplyResult all = ApplyChanges(*c_, ds, For("items"));
    ASSERT_EQ(all.errors.size(), 3u) << ::testing::PrintToString(Messages(all));
    EXPECT_NE(all.errors[0].message.find("NOT NULL constraint failed: items.name"), std::string::npos);
    EXPECT_NE(all.errors[1].message.find("UNIQUE constraint failed: items.id"), std::string::npos);
    EXPECT_NE(all.errors[2].message.find("NOT NULL constraint failed: items.name"), std::string::npos);
    EXPECT_EQ(all.applied, 1u);
    EXPECT_EQ(Rows(), initial_);
    for (const ChangeRowError& e : all.errors) EXPECT_EQ(ds.ChangeError(e.seq), e.message);

    ApplyOptions one = For("items");
    // The run stops once the limit is reached, so just the first edit is attempted. The same data
    // set can be used because a failed apply leaves its change log in place.
    one.maxErrors = 1;
    const ApplyResult first = ApplyChanges(*c_, ds, one);
    EXPECT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.attempted, 1u);
    EXPECT_EQ(Rows(), initial_);
}

TEST_F(ApplyTest, GeneratedKeysAndDefaultsAreReadBackIntoInsertedRows) {
    Exec(*c_,
         "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, item TEXT NOT NULL, qty INTEGER DEFAULT "
         "7, "
         "state TEXT DEFAULT 'new', total INTEGER GENERATED ALWAYS AS (qty * 2) VIRTUAL)");
    // The seed row takes id 1, so the two inserts below must get 2 and 3.
    Exec(*c_, "INSERT INTO orders (item) VALUES ('seed')");
    DataSet ds = Open(*c_, "SELECT * FROM orders");
    ASSERT_TRUE(ds.Field(0).autoIncrement);
    // Fields not given are left out of the INSERT, since an explicit NULL would suppress the
    // column's default. Here qty becomes 7 and the computed total 7 * 2 = 14.
    ds.AppendRow({Variant(), "pen"});
    ds.AppendRow({Variant(), "ink", 3, "paid"});
    const ApplyResult r = ApplyChanges(*c_, ds, For("orders"));
    ASSERT_TRUE(r.Ok()) << ::testing::PrintToString(Messages(r));
    EXPECT_EQ(ds.Value(1, "id").AsInt64(), 2);
    EXPECT_EQ(ds.Value(1, "qty").AsInt64(), 7);
    EXPECT_EQ(ds.Value(1, "state").AsString(), "new");
    EXPECT_EQ(ds.Value(1, "total").AsInt64(), 14);
    EXPECT_EQ(ds.Value(2, "id").AsInt64(), 3);
    EXPECT_EQ(ds.Value(2, "state").AsString(), "paid");
    EXPECT_EQ(ds.Value(2, "total").AsInt64(), 6);
    // Reading values back is not an edit: the row stays an inserted one until the log is merged.
    EXPECT_EQ(ds.State(1), RowState::rsInserted);
    // The names are gathered over all inserted rows. Both qty and state are listed although the
    // second row supplied its own values for them.
    EXPECT_EQ(r.generatedFields, (std::vector<std::string>{"id", "qty", "state", "total"}));
    EXPECT_EQ(Rows("orders"),
              (std::vector<std::string>{"1:seed:7:new:14", "2:pen:7:new:14", "3:ink:3:paid:6"}));

    ds.MergeChangeLog();
    // The result has one row for each row of the source, the seed included, reduced to the named
    // fields and without a change log of its own.
    DataSet gen = GeneratedValues(ds, {"id", "state"});
    ASSERT_EQ(gen.FieldCount(), 2u);
    EXPECT_EQ(gen.Field(0).type, ds.Field(0).type);
    EXPECT_FALSE(gen.Field(0).required);
    ASSERT_EQ(gen.RowCount(), 3u);
    EXPECT_EQ(gen.Value(2, 0).AsInt64(), 3);
    EXPECT_EQ(gen.ChangeCount(), 0u);

    // An update changes nothing the database generates.
    ds.SetValue(0, "item", "seed2");
    EXPECT_TRUE(ApplyChanges(*c_, ds, For("orders")).generatedFields.empty());

    // When a later row fails, the keys read back into the earlier rows are taken away again.
    DataSet bad = Open(*c_, "SELECT * FROM orders");
    bad.AppendRow({Variant(), "cap"});
    // The NULL item breaks the NOT NULL rule, after the row before it has already received its id
    // and default quantity.
    bad.AppendRow({Variant(), Variant()});
    const ApplyResult f = ApplyChanges(*c_, bad, For("orders"));
    ASSERT_EQ(f.errors.size(), 1u);
    // The rollback made that id meaningless, so a value left in the row would name a record that
    // does not exist.
    EXPECT_TRUE(bad.Value(3, "id").IsNull());
    EXPECT_TRUE(bad.Value(3, "qty").IsNull());
    EXPECT_TRUE(f.generatedFields.empty());
    EXPECT_EQ(Rows("orders").size(), 3u);
}

// Quoting turns a hostile name into one unknown identifier, so the database rejects it instead of
// running it. A dot still separates: "main.items; DROP TABLE keep" is looked up as the table
// "items; DROP TABLE keep" in schema main.
TEST_F(ApplyTest, NamesThatDoNotExistFailWithTheDatabasesMessage) {
    struct Case {
        std::string table;
        std::string extraField;  // a field of the change set that the table lacks
        std::string message;     // part of the database's message on every row
    } cases[] = {
        {"items", "nosuch", "no column named nosuch"},
        {"nosuch", "", "no such table: nosuch"},
        {"items", "a\"; DROP TABLE keep; --", "no column named a\"; DROP TABLE keep; --"},
        {"items; DROP TABLE keep; --", "", "no such table: items; DROP TABLE keep; --"},
        {"main.items; DROP TABLE keep", "", "no such table: main.items; DROP TABLE keep"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.table + " / " + k.extraField);
        DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
        if (!k.extraField.empty()) {
            // The extra field is added by building a new set from the extended definitions. It
            // holds one inserted row, with "x" as the value for that field.
            DataSet wide;
            std::vector<FieldDef> defs = ds.Fields();
            defs.emplace_back(k.extraField, FieldType::ftWideString, 20);
            wide.SetFields(defs);
            wide.AppendRow({7, "seven", 70, Variant(), "x"});
            ds = std::move(wide);
        } else {
            ds.AppendRow({7, "seven", 70});
            // An update joins the insert so that both kinds of statement have to report the
            // missing table.
            ds.SetValue(0, "price", 1);
        }
        const ApplyResult r = ApplyChanges(*c_, ds, For(k.table));
        // Without this check the loop below would pass on an empty list.
        ASSERT_FALSE(r.errors.empty());
        for (const ChangeRowError& e : r.errors)
            EXPECT_NE(e.message.find(k.message), std::string::npos) << e.message;
        EXPECT_EQ(Rows(), initial_);
        EXPECT_EQ(Rows("keep"), (std::vector<std::string>{"1"}));
    }
}

TEST_F(ApplyTest, ChangeSetsSurviveEveryStorageFormatBeforeApply) {
    // sfAuto stands for the XML data packet of older clients here.
    for (StorageFormat format :
         {StorageFormat::sfBinary, StorageFormat::sfJSON, StorageFormat::sfXML, StorageFormat::sfAuto}) {
        SCOPED_TRACE(static_cast<int>(format));
        Exec(*c_,
             "DELETE FROM items; INSERT INTO items VALUES (1, 'one', 10, NULL), (2, 'two', 20, 'b'), "
             "(3, 'three', 30, 'c')");
        DataSet client = Open(*c_, "SELECT * FROM items ORDER BY id");
        client.SetValue(0, "note", "新");
        client.DeleteRow(1);
        // The id is left to the database. With rows 1 and 3 present, SQLite picks the highest plus
        // one, 4, on each pass, because items has no AUTOINCREMENT that would remember earlier
        // ids.
        client.AppendRow({Variant(), "four", 40, "d\"'\n"});
        // The client sends only the delta; the server loads it without knowing the format.
        const std::string wire =
            format == StorageFormat::sfAuto
                ? SaveDataPacket(client)
                : SaveDataSet(client, format, StoreItems{StoreItem::siMeta, StoreItem::siDelta});
        DataSet delta = LoadDataSet(wire);
        ApplyOptions o = For("items");
        // The strictest mode makes the original values matter: the update finds row 1 only if its
        // name, price and NULL note survived the trip along with the new note.
        o.update.UpdateMode = UpdateMode::upWhereAll;
        const ApplyResult r = ApplyChanges(*c_, delta, o);
        EXPECT_TRUE(r.Ok()) << ::testing::PrintToString(Messages(r));
        EXPECT_EQ(Rows(), (std::vector<std::string>{"1:one:10:新", "3:three:30:c", "4:four:40:d\"'\n"}));
    }
}

// A failed apply must undo its own statements without ending a transaction it did not start. The
// row added to keep beforehand therefore stays, while the price change made by the apply is gone.
TEST_F(ApplyTest, InsideTheCallersTransactionOnlyItsOwnWorkIsUndone) {
    c_->StartTransaction();
    Exec(*c_, "INSERT INTO keep VALUES (2)");
    DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
    ds.SetValue(0, "price", 12);
    ds.AppendRow({2, "taken", 1});
    EXPECT_EQ(ApplyChanges(*c_, ds, For("items")).errors.size(), 1u);
    EXPECT_TRUE(c_->InTransaction());
    EXPECT_EQ(Rows(), initial_);
    EXPECT_EQ(Rows("keep"), (std::vector<std::string>{"1", "2"}));

    DataSet ok = Open(*c_, "SELECT * FROM items ORDER BY id");
    ok.SetValue(0, "price", 12);
    EXPECT_TRUE(ApplyChanges(*c_, ok, For("items")).Ok());
    EXPECT_TRUE(c_->InTransaction()) << "the caller's transaction is the caller's to end";
    // The successful apply was never committed, so the caller's rollback removes it together with
    // the row in keep.
    c_->Rollback();
    EXPECT_EQ(Rows(), initial_);
    EXPECT_EQ(Rows("keep"), (std::vector<std::string>{"1"}));
}

TEST_F(ApplyTest, AnEmptyChangeLogTouchesNothing) {
    DataSet ds = Open(*c_, "SELECT * FROM items ORDER BY id");
    // Any statement sent to this table would fail because it does not exist, so success shows that
    // none was sent.
    const ApplyResult r = ApplyChanges(*c_, ds, For("nosuch"));
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.attempted, 0u);
    // A modified row whose values are back to the original writes nothing either.
    ds.SetValue(0, "price", 11);
    ds.SetValue(0, "price", 10);
    const ApplyResult same = ApplyChanges(*c_, ds, For("items"));
    EXPECT_TRUE(same.Ok());
    EXPECT_EQ(Rows(), initial_);
}

}  // namespace
}  // namespace tessel::db
