#include "platform/db/SqliteDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

// A fresh temp folder per test with its own manager, so that pools of different tests never meet.
class SqliteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("tessel-sqlite-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string File(const char* name) const { return (dir_ / name).string(); }
    // The default definition of the server, with the database moved into the temp folder.
    std::string DefaultDefinition(const std::string& name = "ORVA") const {
        return "DriverID=SQLite;Name=" + name + ";Database=" + File("ORVA.db") +
               ";Pooled=True;MonitorBy=Custom;StringFormat=Unicode;GUIDFormat=Binary;DateTimeFormat=Binary;"
               "SQLiteAdvanced=temp_store=MEMORY;CacheSize=1048576;JournalMode=Memory;EnableDelete=True;"
               "EnableUpdate=True;EnableInsert=True;EnableDDL=True;Available=True";
    }
    std::int64_t Scalar(Connection& c, const std::string& sql) {
        Query q(c);
        q.SetSQL(sql);
        q.Open();
        return q.Data().Value(0, 0).AsInt64();
    }
    std::string Text(Connection& c, const std::string& sql) {
        Query q(c);
        q.SetSQL(sql);
        q.Open();
        return q.Data().Value(0, 0).AsString();
    }

    fs::path dir_;
    ConnectionManager manager_;
};

TEST_F(SqliteTest, DefaultDefinitionKeysReachTheDatabase) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("orva", &manager_);  // names without case
    EXPECT_EQ(Text(c, "PRAGMA journal_mode"), "memory");
    EXPECT_EQ(Scalar(c, "PRAGMA temp_store"), 2);  // MEMORY
    EXPECT_EQ(Scalar(c, "PRAGMA cache_size"), 1048576);
    EXPECT_TRUE(fs::exists(File("ORVA.db")));
    EXPECT_GE(c.ServerVersion(), 3000000);
    EXPECT_EQ(c.DriverId(), "SQLite");
}

TEST_F(SqliteTest, BadPragmaValuesAndMissingFilesFailWithTheirName) {
    struct Case {
        std::string text;
        std::string needle;
    };
    const Case cases[] = {
        {"DriverID=SQLite;Name=A;Database=" + File("a.db") + ";JournalMode=WAL/**/DROP", "JournalMode"},
        {"DriverID=SQLite;Name=A;Database=" + File("a.db") + ";SQLiteAdvanced=temp_store=1,x=1 or 1",
         "SQLiteAdvanced"},
        {"DriverID=SQLite;Name=A;Database=" + File("a.db") + ";Password=secret", "Password"},
        {"DriverID=SQLite;Name=A;Database=" + File("missing/dir/a.db"), "missing/dir/a.db"},
        {"DriverID=SQLite;Name=A;Database=" + File("b.db") + ";OpenMode=ReadOnly", "b.db"},
        {"DriverID=FB;Name=A;Database=x", "database driver 'FB' is not available"},
        {"DriverID=ODBC;Name=A", "ODBCDriver"},
        {"Name=A;Database=x", "DriverID"},
    };
    for (const Case& c : cases) {
        manager_.AddDefinition(c.text);
        Connection conn("A", &manager_);
        try {
            conn.Open();
            ADD_FAILURE() << "opened: " << c.text;
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
}

TEST_F(SqliteTest, OpenDescribesFieldsAndBindsNamedParameters) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Query q(c);
    q.SetSQL(
        "CREATE TABLE item (id INTEGER PRIMARY KEY, code VARCHAR(20) NOT NULL, note TEXT, price "
        "DECIMAL(10,2), "
        "weight REAL, born DATE, seen DATETIME, photo BLOB, ok BOOLEAN)");
    q.Execute();
    q.SetSQL(
        "INSERT INTO item (code, note, price, weight, born, seen, photo, ok) "
        "VALUES (:code, :note, :price, :weight, :born, :seen, :photo, :ok)");
    ASSERT_EQ(q.Parameters().size(), 8u);
    q.Parameters().ParamByName("CODE").SetValue("A-1");  // names without case
    q.Parameters().ParamByName("note").SetValue(Variant("它's ':x'"));
    q.Parameters().ParamByName("price").SetValue(12.5);
    q.Parameters().ParamByName("weight").SetValue(0.25);
    q.Parameters().ParamByName("born").SetValue(Variant::DateTime(EncodeDateTime({2020, 2, 29})));
    q.Parameters().ParamByName("seen").SetValue(Variant::DateTime(EncodeDateTime({2021, 3, 4, 5, 6, 7, 8})));
    q.Parameters().ParamByName("photo").SetValue(Variant::Bytes(std::string("\0\x01\xff", 3)));
    q.Parameters().ParamByName("ok").SetValue(true);
    EXPECT_EQ(q.Execute(), 1);
    EXPECT_EQ(q.LastInsertId(), 1);

    q.SetSQL("SELECT i.*, price * 2 AS twice FROM item i WHERE code = :code");
    EXPECT_EQ(q.Parameters().ParamByName("code").Value().AsString(), "A-1");  // kept across SetSQL
    q.Open();
    const DataSet& ds = q.Data();
    struct Expect {
        const char* name;
        FieldType type;
        int size;
        bool required, readOnly, autoInc, key;
    };
    const Expect fields[] = {
        {"id", FieldType::ftLargeint, 0, false, false, true, true},
        {"code", FieldType::ftWideString, 20, true, false, false, false},
        {"note", FieldType::ftWideMemo, 0, false, false, false, false},
        {"price", FieldType::ftFMTBcd, 0, false, false, false, false},
        {"weight", FieldType::ftFloat, 0, false, false, false, false},
        {"born", FieldType::ftDate, 0, false, false, false, false},
        {"seen", FieldType::ftDateTime, 0, false, false, false, false},
        {"photo", FieldType::ftBlob, 0, false, false, false, false},
        {"ok", FieldType::ftBoolean, 0, false, false, false, false},
    };
    ASSERT_EQ(ds.FieldCount(), std::size(fields) + 1);
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const FieldDef& f = ds.Field(i);
        const Expect& e = fields[i];
        EXPECT_EQ(f.name, e.name);
        EXPECT_EQ(FieldTypeName(f.type), FieldTypeName(e.type)) << e.name;
        EXPECT_EQ(f.size, e.size) << e.name;
        EXPECT_EQ(f.required, e.required) << e.name;
        EXPECT_EQ(f.readOnly, e.readOnly) << e.name;
        EXPECT_EQ(f.autoIncrement, e.autoInc) << e.name;
        EXPECT_EQ(f.key, e.key) << e.name;
    }
    EXPECT_EQ(ds.Field(3).precision, 10);
    EXPECT_EQ(ds.Field(3).scale, 2);
    EXPECT_TRUE(ds.Field(9).readOnly);  // an expression
    ASSERT_EQ(ds.RowCount(), 1u);
    EXPECT_EQ(ds.Value(0, "note").AsString(), "它's ':x'");
    EXPECT_EQ(ds.Value(0, "price").AsString(), "12.5");
    EXPECT_DOUBLE_EQ(ds.Value(0, "weight").AsDouble(), 0.25);
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "born").AsDateTime()), "2020-02-29T00:00:00");
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "seen").AsDateTime()), "2021-03-04T05:06:07.008");
    EXPECT_EQ(ds.Value(0, "photo").RawString(), std::string("\0\x01\xff", 3));
    EXPECT_TRUE(ds.Value(0, "ok").AsBool());
    EXPECT_EQ(q.TableName(), "item");
    EXPECT_FALSE(q.ReadsSeveralTables());
}

// A text's marks are read when it is set and go with it to the driver; setting the same text again
// keeps them (and the kinds of work a rights check handed over), another text brings its own.
TEST_F(SqliteTest, MarksAndHandedKindsBelongToTheirText) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Query q(c);
    const auto value = [&] {
        q.Open();
        const std::int64_t v = q.Data().Value(0, 0).AsInt64();
        q.Close();
        return v;
    };
    q.SetSQL("SELECT :a * 10 + :b");
    q.SetKnownAccess(saSelect);
    q.Parameters().ParamByName("a").SetValue(1);
    q.Parameters().ParamByName("b").SetValue(2);
    EXPECT_EQ(value(), 12);
    q.SetSQL("SELECT :a * 10 + :b");
    EXPECT_EQ(q.KnownAccess(), std::optional<SqlAccessSet>(saSelect));
    EXPECT_EQ(value(), 12);
    q.SetSQL("SELECT 'x:a' || :b || :a, :b * 100 + :a");  // other marks at other places
    EXPECT_FALSE(q.KnownAccess());
    q.Open();
    EXPECT_EQ(q.Data().Value(0, 0).AsString(), "x:a21");
    EXPECT_EQ(q.Data().Value(0, 1).AsInt64(), 201);
}

TEST_F(SqliteTest, BinaryGuidsAndJulianDatesRoundTrip) {
    manager_.AddDefinition(DefaultDefinition());  // GUIDFormat=Binary;DateTimeFormat=Binary
    Connection c("ORVA", &manager_);
    Query q(c);
    q.SetSQL("CREATE TABLE g (id GUID, at DATETIME)");
    q.Execute();
    q.SetSQL("INSERT INTO g VALUES (:id, :at)");
    q.Parameters().ParamByName("id").dataType = FieldType::ftGuid;
    q.Parameters().ParamByName("id").SetValue("{00112233-4455-6677-8899-AABBCCDDEEFF}");
    q.Parameters().ParamByName("at").SetValue(Variant::DateTime(EncodeDateTime({2001, 2, 3, 4, 5, 6})));
    q.Execute();
    q.SetSQL("SELECT id, hex(id), typeof(at), date(at), at FROM g");
    q.Open();
    EXPECT_EQ(q.Data().Value(0, 0).AsString(), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(q.Data().Value(0, 1).AsString(), "33221100554477668899AABBCCDDEEFF");
    EXPECT_EQ(q.Data().Value(0, 2).AsString(), "real");        // a Julian day number
    EXPECT_EQ(q.Data().Value(0, 3).AsString(), "2001-02-03");  // that SQLite's date functions read
    EXPECT_EQ(DateTimeToIso(q.Data().Value(0, 4).AsDateTime()), "2001-02-03T04:05:06");
}

TEST_F(SqliteTest, FetchWindowIsTheSameWhetherTheDatabaseOrTheFetchAppliesIt) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Command cmd(c);
    cmd.SetSQL(
        "CREATE TABLE n (v INTEGER); WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r "
        "WHERE x < 50) INSERT INTO n SELECT x FROM r");
    cmd.Execute();
    struct Case {
        int skip, max;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {20, 3, {21, 22, 23}}, {-1, 2, {1, 2}}, {48, 10, {49, 50}}, {60, 5, {}}, {0, 0, {}}};
    // A plain SELECT gets LIMIT/OFFSET; one ending in a comment still does; a text of two statements is
    // windowed while fetching, and the window applies to each result set.
    const char* texts[] = {"SELECT v FROM n ORDER BY v", "SELECT v FROM n ORDER BY v -- last line",
                           "SELECT v FROM n ORDER BY v; SELECT v FROM n ORDER BY v"};
    for (const char* text : texts) {
        for (const Case& k : cases) {
            Query q(c);
            q.SetSQL(text);
            q.Options().fetch.RecsSkip = k.skip;
            q.Options().fetch.RecsMax = k.max;
            q.Open();
            do {
                std::vector<int> got;
                for (std::size_t r = 0; r < q.Data().RowCount(); ++r)
                    got.push_back(static_cast<int>(q.Data().Value(r, 0).AsInt64()));
                EXPECT_EQ(got, k.expected) << text << " skip " << k.skip << " max " << k.max;
            } while (q.NextRecordSet());
        }
    }
}

TEST_F(SqliteTest, ArrayDmlSeveralResultSetsAndRowsAffected) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Command cmd(c);
    cmd.SetSQL("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    cmd.Execute();
    cmd.SetSQL("INSERT INTO t (id, name) VALUES (:id, :name)");
    cmd.Parameters().SetArraySize(4);
    for (int i = 0; i < 4; ++i) {
        cmd.Parameters().ParamByName("id").SetValue(i + 1, static_cast<std::size_t>(i));
        cmd.Parameters().ParamByName("name").SetValue("n" + std::to_string(i + 1),
                                                      static_cast<std::size_t>(i));
    }
    EXPECT_EQ(cmd.Execute(4, 1), 3);  // rows 2, 3, 4
    EXPECT_EQ(cmd.Execute(1), 1);     // once, with the first values
    EXPECT_THROW(cmd.Execute(6), DatabaseError);

    Query q(c);
    q.SetSQL("SELECT count(*) FROM t; SELECT name FROM t ORDER BY id; UPDATE t SET name = name || '!'");
    q.Open();
    ASSERT_EQ(q.ResultSets().size(), 2u);
    EXPECT_EQ(q.Data().Value(0, 0).AsInt64(), 4);
    ASSERT_TRUE(q.NextRecordSet());
    EXPECT_EQ(q.Data().RowCount(), 4u);
    EXPECT_EQ(q.Data().Value(0, 0).AsString(), "n1");
    EXPECT_FALSE(q.NextRecordSet());
    EXPECT_EQ(q.RowsAffected(), 4);

    // Repeated result names stay apart (a data set needs distinct names); an empty text has no sets.
    q.SetSQL("SELECT a.id, b.id, a.id AS ID_1, 2 FROM t a JOIN t b ON b.id = a.id WHERE a.id = 1");
    q.Open();
    std::vector<std::string> names;
    for (const FieldDef& f : q.Data().Fields()) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "id_1", "ID_1_1", "2"}));
    EXPECT_TRUE(q.ReadsSeveralTables());
    q.SetSQL(" -- nothing\n ; ");
    q.OpenOrExecute();
    EXPECT_FALSE(q.Active());
    EXPECT_THROW(q.Data(), DatabaseError);
}

// Row counts on one link: a statement that writes nothing (DDL, a read, a prepare) counts 0 even
// after an insert of 3 on the same link; RETURNING counts the rows it wrote.
TEST_F(SqliteTest, StatementsThatWriteNoRowsCountZero) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Command cmd(c);
    const struct {
        const char* Sql;
        std::int64_t Rows;
    } cases[] = {
        {"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", 0},
        {"INSERT INTO t (a) VALUES (1), (2), (3)", 3},
        {"CREATE INDEX t_a ON t (a)", 0},
        {"INSERT INTO t (a) VALUES (4), (5), (6)", 3},
        {"ALTER TABLE t ADD COLUMN b INTEGER", 0},
        {"UPDATE t SET b = 1 WHERE a < 3", 2},
        {"SELECT * FROM t", 0},
        {"DELETE FROM t WHERE a > 4 RETURNING id", 2},
        {"DROP INDEX t_a", 0},
        {"PRAGMA user_version = 3", 0},
        {"CREATE TABLE u AS SELECT * FROM t", 0},
        {"DROP TABLE u", 0},
        {"UPDATE t SET b = 2 WHERE 0", 0},
    };
    for (const auto& k : cases) {
        cmd.SetSQL(k.Sql);
        EXPECT_EQ(cmd.Execute(), k.Rows) << k.Sql;
    }
    cmd.SetSQL("INSERT INTO t (a) VALUES (7), (8), (9)");
    EXPECT_EQ(cmd.Execute(), 3);
    cmd.SetSQL("SELECT * FROM t WHERE a = :a");
    cmd.Prepare();
    EXPECT_EQ(cmd.RowsAffected(), 0);
    EXPECT_EQ(cmd.LastInsertId(), std::nullopt);
}

TEST_F(SqliteTest, ArrayInsertsKeepEveryValueAndAFailingRowLeavesNothingBehind) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Command cmd(c);
    cmd.SetSQL("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB, score REAL)");
    cmd.Execute();
    // Every 7th name and every 5th blob NULL; texts with quotes, blobs with zero bytes.
    const auto name = [](int i) { return "O'Brien \"" + std::to_string(i) + "\" \\ ;"; };
    const auto blob = [](int i) { return std::string("\0\xff'", 3) + std::to_string(i); };
    constexpr int kRows = 3000;
    cmd.SetSQL("INSERT INTO t (id, name, data, score) VALUES (:id, :name, :data, :score)");
    Params& p = cmd.Parameters();
    p.SetArraySize(kRows);
    for (int i = 0; i < kRows; ++i) {
        const auto row = static_cast<std::size_t>(i);
        p.ParamByName("id").SetValue(i + 1, row);
        if (i % 7 != 3) p.ParamByName("name").SetValue(name(i), row);
        if (i % 5 != 1) p.ParamByName("data").SetValue(Variant::Bytes(blob(i)), row);
        p.ParamByName("score").SetValue(i * 0.5, row);
    }
    EXPECT_EQ(cmd.Execute(kRows), kRows);
    EXPECT_EQ(cmd.LastInsertId().value_or(0), kRows);
    EXPECT_FALSE(c.InTransaction());
    Query q(c);
    q.SetSQL("SELECT id, name, data, score FROM t ORDER BY id");
    q.Open();
    ASSERT_EQ(q.Data().RowCount(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i) {
        const auto row = static_cast<std::size_t>(i);
        ASSERT_EQ(q.Data().Value(row, 0).AsInt64(), i + 1);
        if (i % 7 == 3) {
            ASSERT_TRUE(q.Data().Value(row, 1).IsNull()) << i;
        } else {
            ASSERT_EQ(q.Data().Value(row, 1).AsString(), name(i)) << i;
        }
        if (i % 5 == 1) {
            ASSERT_TRUE(q.Data().Value(row, 2).IsNull()) << i;
        } else {
            ASSERT_EQ(q.Data().Value(row, 2).RawString(), blob(i)) << i;
        }
        ASSERT_DOUBLE_EQ(q.Data().Value(row, 3).AsDouble(), i * 0.5) << i;
    }

    // Row 1501 repeats a key of the table: outside a transaction none of the rows stay; inside one,
    // the caller's transaction stays open for the caller to end.
    Command clear(c);
    clear.SetSQL("DELETE FROM t WHERE id > 1");
    clear.Execute();
    for (int i = 0; i < kRows; ++i) p.ParamByName("id").SetValue(i + 2, static_cast<std::size_t>(i));
    p.ParamByName("id").SetValue(1, 1500);
    for (const bool outer : {false, true}) {
        if (outer) c.StartTransaction();
        try {
            cmd.Execute(kRows);
            FAIL() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), "row 1501: UNIQUE constraint failed: t.id");
        }
        EXPECT_EQ(c.InTransaction(), outer);
        if (outer) {
            EXPECT_EQ(Scalar(c, "SELECT count(*) FROM t"), 1 + 1500);  // the rows before the failing one
            c.Rollback();
        }
        EXPECT_EQ(Scalar(c, "SELECT count(*) FROM t"), 1);
    }
}

TEST_F(SqliteTest, DatabaseErrorsCarryTheDriverMessage) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Query q(c);
    q.SetSQL("SELECT * FROM nope");
    try {
        q.Open();
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: nope");
        EXPECT_EQ(e.DriverId(), "SQLite");
        EXPECT_NE(e.NativeCode(), 0);
    }
    q.SetSQL("CREATE TABLE t (a INTEGER)");
    EXPECT_THROW(q.Open(), DatabaseError);  // no result set
    q.SetSQL("SELECT 1 FROM t WHERE");
    EXPECT_THROW(q.Prepare(), DatabaseError);
    try {
        c.DescribeProcedure("", "calc");
        FAIL() << "SQLite has no procedures";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("'calc'"), std::string::npos) << e.what();
    }
}

// A text run again uses the statement kept from its last run: schema changes made on the same link
// or on another one in between, new parameter values and an earlier failure must all show.
TEST_F(SqliteTest, KeptStatementsFollowSchemaChangesAndFreshValues) {
    manager_.AddDefinition(DefaultDefinition());
    manager_.AddDefinition(DefaultDefinition("OTHER"));  // a second link to the same file
    Connection c("ORVA", &manager_);
    Connection other("OTHER", &manager_);
    Query q(c);
    Query w(other);
    auto run = [&](Query& query, const std::string& sql) {
        query.SetSQL(sql);
        query.Execute();
    };
    run(q, "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)");
    run(q, "INSERT INTO t (a) VALUES ('one'), ('two')");
    const std::string all = "SELECT * FROM t ORDER BY id";
    auto open = [&]() -> const DataSet& {
        q.SetSQL(all);
        q.Open();
        return q.Data();
    };
    {
        const DataSet& ds = open();
        ASSERT_EQ(ds.FieldCount(), 2u);
        EXPECT_TRUE(ds.Field(0).key);
        EXPECT_TRUE(ds.Field(0).autoIncrement);
        EXPECT_FALSE(ds.Field(1).hasDefault);
        EXPECT_EQ(ds.RowCount(), 2u);
    }
    // Another link replaces the table: two key columns (no rowid key any more) and a default.
    run(w, "DROP TABLE t");
    run(w, "CREATE TABLE t (id INTEGER NOT NULL, k INTEGER NOT NULL, a TEXT DEFAULT 'x', PRIMARY KEY (id, k))");
    run(w, "INSERT INTO t (id, k) VALUES (7, 1)");
    {
        const DataSet& ds = open();
        ASSERT_EQ(ds.FieldCount(), 3u);
        EXPECT_EQ(ds.Field(1).name, "k");
        EXPECT_TRUE(ds.Field(0).key);
        EXPECT_FALSE(ds.Field(0).autoIncrement);
        EXPECT_TRUE(ds.Field(0).required);
        EXPECT_TRUE(ds.Field(2).hasDefault);
        ASSERT_EQ(ds.RowCount(), 1u);
        EXPECT_EQ(ds.Value(0, "a").AsString(), "x");
    }
    // The same link adds a column.
    run(q, "ALTER TABLE t ADD COLUMN b REAL");
    EXPECT_EQ(open().FieldCount(), 4u);
    EXPECT_EQ(open().Field(3).name, "b");

    // Values bound for one run never reach the next.
    run(q, "INSERT INTO t (id, k, a) VALUES (8, 1, 'eight')");
    q.SetSQL("SELECT a FROM t WHERE id = :id");
    for (const auto& [id, expected] : {std::pair{8, "eight"}, std::pair{7, "x"}, std::pair{8, "eight"}}) {
        q.Parameters().ParamByName("id").SetValue(id);
        q.Open();
        ASSERT_EQ(q.Data().RowCount(), 1u) << id;
        EXPECT_EQ(q.Data().Value(0, 0).AsString(), expected);
    }
    q.Parameters().ParamByName("id").SetValue(Variant());
    q.Open();
    EXPECT_EQ(q.Data().RowCount(), 0u);

    // A failing run leaves the text usable; a dropped table fails as it would on a fresh statement.
    const std::string insert = "INSERT INTO t (id, k) VALUES (:id, 1)";
    q.SetSQL(insert);
    q.Parameters().ParamByName("id").SetValue(9);
    EXPECT_EQ(q.Execute(), 1);
    EXPECT_THROW(q.Execute(), DatabaseError);  // the key exists
    q.Parameters().ParamByName("id").SetValue(10);
    EXPECT_EQ(q.Execute(), 1);
    run(w, "DROP TABLE t");
    try {
        open();
        FAIL() << "the table is gone";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "no such table: t");
    }
}

TEST_F(SqliteTest, TransactionsRollBackAndCloseRollsBackWhatIsLeftOpen) {
    manager_.AddDefinition(DefaultDefinition());
    {
        Connection c("ORVA", &manager_);
        Command cmd(c);
        cmd.SetSQL("CREATE TABLE t (a INTEGER)");
        cmd.Execute();
        c.StartTransaction();
        cmd.SetSQL("INSERT INTO t VALUES (1)");
        cmd.Execute();
        EXPECT_TRUE(c.InTransaction());
        c.Rollback();
        EXPECT_FALSE(c.InTransaction());
        c.StartTransaction();
        cmd.Execute();
        c.Commit();
        c.StartTransaction();
        cmd.Execute();
        c.Close();  // left open: rolled back before the link goes back to the pool
    }
    Connection c("ORVA", &manager_);
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM t"), 1);
    EXPECT_FALSE(c.InTransaction());
}

TEST_F(SqliteTest, MetadataListsTablesFieldsAndKeys) {
    manager_.AddDefinition(DefaultDefinition());
    Connection c("ORVA", &manager_);
    Command cmd(c);
    cmd.SetSQL(
        "CREATE TABLE b (x INTEGER, y TEXT, z TEXT, PRIMARY KEY (z, x)); CREATE TABLE a (id INTEGER); "
        "CREATE VIEW v AS SELECT * FROM a; CREATE TEMP TABLE tmp (q INTEGER)");
    cmd.Execute();
    EXPECT_EQ(c.TableNames(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c.TableNames("", "", "b%"), (std::vector<std::string>{"b"}));
    EXPECT_EQ(c.FieldNames("", "", "b"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(c.KeyFieldNames("", "", "b"), (std::vector<std::string>{"z", "x"}));
    EXPECT_TRUE(c.KeyFieldNames("", "", "a").empty());
    EXPECT_EQ(c.KeyFieldNames("", "", "main.b"), (std::vector<std::string>{"z", "x"}));
    EXPECT_THROW(c.FieldNames("", "", ""), DatabaseError);
    Query q(c);
    q.SetSQL("SELECT * FROM b WHERE x > 1 ORDER BY y");
    EXPECT_EQ(q.KeyFieldNames(), (std::vector<std::string>{"z", "x"}));
    c.Close();
    q.SetSQL("SELECT 1 + 1");  // no table: the database is not even opened
    EXPECT_TRUE(q.KeyFieldNames().empty());
    EXPECT_FALSE(c.Connected());
}

TEST_F(SqliteTest, PoolLendsIdleLinksAndHonoursItsLimits) {
    manager_.SetAcquireWait(std::chrono::milliseconds(200));
    manager_.AddDefinition(DefaultDefinition() + ";POOL_MaximumItems=2");
    PooledLink a = manager_.Acquire("ORVA");
    DriverConnection* first = a.link.get();
    manager_.Release(std::move(a), true);
    EXPECT_EQ(manager_.StateOf("ORVA").idle, 1u);
    PooledLink b = manager_.Acquire("orva");
    EXPECT_EQ(b.link.get(), first);  // the idle link again
    PooledLink c = manager_.Acquire("ORVA");
    EXPECT_EQ(manager_.StateOf("ORVA").lent, 2u);
    try {
        manager_.Acquire("ORVA");
        FAIL() << "a third link beyond POOL_MaximumItems=2";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("exhausted"), std::string::npos) << e.what();
    }
    // A waiting borrower gets the link that comes back; it may wait long on a loaded machine.
    manager_.SetAcquireWait(std::chrono::seconds(30));
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        manager_.Release(std::move(c), true);
    });
    PooledLink d = manager_.Acquire("ORVA");
    giver.join();
    EXPECT_NE(d.link, nullptr);
    // Closing the definition's links: idle ones now, lent ones when they return.
    manager_.Release(std::move(d), true);
    manager_.CloseDefinition("ORVA");
    EXPECT_EQ(manager_.StateOf("ORVA").idle, 0u);
    manager_.Release(std::move(b), true);
    EXPECT_EQ(manager_.StateOf("ORVA").idle, 0u);
    EXPECT_EQ(manager_.StateOf("ORVA").lent, 0u);
}

TEST_F(SqliteTest, ManyThreadsShareABoundedPool) {
    manager_.AddDefinition(DefaultDefinition() + ";POOL_MaximumItems=3;JournalMode=WAL");
    {
        Connection c("ORVA", &manager_);
        Command cmd(c);
        cmd.SetSQL("CREATE TABLE hits (t INTEGER)");
        cmd.Execute();
    }
    std::atomic<int> failures = 0;
    std::atomic<std::size_t> mostLent = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                try {
                    Connection c("ORVA", &manager_);
                    Command cmd(c);
                    cmd.SetSQL("INSERT INTO hits VALUES (:t)");
                    cmd.Parameters()[0].SetValue(t);
                    cmd.Execute();
                    const std::size_t lent = manager_.StateOf("ORVA").lent;
                    for (std::size_t seen = mostLent;
                         lent > seen && !mostLent.compare_exchange_weak(seen, lent);) {
                    }
                } catch (const std::exception& e) {
                    ++failures;
                    ADD_FAILURE() << e.what();
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(mostLent.load(), 3u);
    EXPECT_EQ(manager_.StateOf("ORVA").lent, 0u);
    EXPECT_LE(manager_.StateOf("ORVA").idle, 3u);
    Connection c("ORVA", &manager_);
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM hits"), 8 * 25);
}

TEST_F(SqliteTest, IdleLinksExpireAndUnpooledLinksClose) {
    manager_.AddDefinition(DefaultDefinition("P") + ";POOL_ExpireTimeout=30;POOL_CleanupTimeout=10");
    manager_.AddDefinition("DriverID=SQLite;Name=U;Database=" + File("u.db"));
    manager_.Release(manager_.Acquire("P"), true);
    manager_.Release(manager_.Acquire("U"), true);
    EXPECT_EQ(manager_.StateOf("U").idle, 0u);
    for (int i = 0; i < 1000 && manager_.StateOf("P").idle > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(manager_.StateOf("P").idle, 0u);
}

TEST_F(SqliteTest, DefinitionsAreNamedWithoutCaseAndValidated) {
    EXPECT_EQ(manager_.AddDefinition("DriverID=SQLite;Name=Sales;Database=x.db"), "Sales");
    EXPECT_TRUE(manager_.HasDefinition("SALES"));
    EXPECT_EQ(manager_.DefinitionNames(), (std::vector<std::string>{"Sales"}));
    EXPECT_FALSE(manager_.PoolSettingsOf("sales")->pooled);
    EXPECT_EQ(manager_.PoolSettingsOf("sales")->maximumItems, 200);
    EXPECT_THROW(manager_.AddDefinition("DriverID=SQLite;Database=x.db"), DatabaseError);
    EXPECT_THROW(manager_.AddDefinition("Name=B;Pooled=maybe"), DatabaseError);
    EXPECT_THROW(manager_.AddDefinition("Name=B;POOL_MaximumItems=ten"), DatabaseError);
    EXPECT_TRUE(manager_.RemoveDefinition("sales"));
    EXPECT_FALSE(manager_.RemoveDefinition("sales"));
    Connection c("Sales", &manager_);
    EXPECT_THROW(c.Open(), DatabaseError);
}

TEST_F(SqliteTest, CustomMonitorTracesWorkButNeverParameterValues) {
    std::mutex lock;
    std::vector<std::pair<MonitorEventKind, std::string>> seen;
    MonitorLink& link = manager_.CustomMonitor();
    link.SetOutput(
        [&](MonitorEventKind kind, std::string_view, std::string_view object, std::string_view message) {
            std::lock_guard guard(lock);
            seen.emplace_back(kind, std::string(object) + " " + std::string(message));
        });
    manager_.AddDefinition(DefaultDefinition());  // MonitorBy=Custom
    manager_.AddDefinition("DriverID=SQLite;Name=QUIET;Database=" + File("q.db"));
    auto run = [&](const char* definition) {
        Connection c(definition, &manager_);
        Command cmd(c);
        cmd.SetSQL("CREATE TABLE IF NOT EXISTS u (name TEXT, pw TEXT)");
        cmd.Execute();
        c.StartTransaction();
        cmd.SetSQL("INSERT INTO u VALUES (:name, :pw)");
        cmd.Parameters().ParamByName("name").SetValue("ann");
        cmd.Parameters().ParamByName("pw").SetValue("TopSecret%s");
        cmd.Execute();
        c.Commit();
        cmd.SetSQL("SELECT * FROM nope");
        EXPECT_THROW(cmd.Execute(), DatabaseError);
    };
    auto kinds = [&] {
        std::set<MonitorEventKind> k;
        for (const auto& [kind, text] : seen) {
            k.insert(kind);
            EXPECT_EQ(text.find("TopSecret"), std::string::npos) << text;
        }
        return k;
    };

    run("ORVA");  // tracing is off until switched on
    EXPECT_TRUE(seen.empty());

    link.SetTracing(true);
    link.SetEventKinds(0xFFF);
    run("ORVA");
    EXPECT_EQ(kinds(),
              (std::set<MonitorEventKind>{MonitorEventKind::ekLiveCycle, MonitorEventKind::ekError,
                                          MonitorEventKind::ekConnConnect,
                                          MonitorEventKind::ekConnTransact, MonitorEventKind::ekCmdExecute,
                                          MonitorEventKind::ekCmdDataIn, MonitorEventKind::ekCmdDataOut}));
    bool sawParams = false, sawError = false;
    for (const auto& [kind, text] : seen) {
        sawParams =
            sawParams ||
            text == "ORVA Parameters: :name (ftUnknown, Text 3 bytes), :pw (ftUnknown, Text 11 bytes)";
        sawError = sawError || (kind == MonitorEventKind::ekError &&
                                text.find("no such table: nope") != std::string::npos);
    }
    EXPECT_TRUE(sawParams);
    EXPECT_TRUE(sawError);

    seen.clear();
    link.SetEventKinds(1u << static_cast<unsigned>(MonitorEventKind::ekError));
    run("ORVA");
    EXPECT_EQ(kinds(), (std::set<MonitorEventKind>{MonitorEventKind::ekError}));

    seen.clear();
    link.SetEventKinds(0xFFF);
    run("QUIET");  // no MonitorBy=Custom: not traced
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(MonitorEventKindName(MonitorEventKind::ekCmdDataOut), "ekCmdDataOut");
}

TEST(ConnectionParams, ParsesMasksAndConverts) {
    const auto p =
        ConnectionParams::Parse("DriverID=PG;Server=db;Password=s3cr=t;pooled=1;Bad;=x;Port=5432;port=6543");
    EXPECT_EQ(p.Get("driverid"), "PG");
    EXPECT_EQ(p.Get("Password"), "s3cr=t");  // value is everything after the first "="
    EXPECT_TRUE(p.GetBool("Pooled", false));
    EXPECT_EQ(p.GetInt("Port", 0), 6543);  // the later entry wins
    EXPECT_FALSE(p.Has("Bad"));
    EXPECT_EQ(p.MaskedText(), "DriverID=PG;Server=db;Password=*****;pooled=1;Port=6543");
    struct BoolCase {
        const char* text;
        bool value;
    };
    for (const BoolCase& c : {BoolCase{"True", true}, BoolCase{"false", false}, BoolCase{"0", false},
                              BoolCase{"-1", true}, BoolCase{"TRUE", true}})
        EXPECT_EQ(ConnectionParams::Parse(std::string("Pooled=") + c.text).GetBool("Pooled", !c.value),
                  c.value)
            << c.text;
    EXPECT_THROW(ConnectionParams::Parse("Pooled=T").GetBool("Pooled", false), DatabaseError);
    EXPECT_THROW(ConnectionParams::Parse("Pooled=yes").GetBool("Pooled", false), DatabaseError);
    EXPECT_THROW(ConnectionParams::Parse("N=1x").GetInt("N", 0), DatabaseError);
}

TEST(RowWindow, AppendsLimitOnlyToOnePlainSelect) {
    struct Case {
        const char* sql;
        const char* expected;  // nullptr: applied while fetching
    };
    const Case cases[] = {
        {"SELECT * FROM t", "SELECT * FROM t LIMIT 5 OFFSET 10"},
        {"  select a from t order by a -- note\n", "select a from t order by a LIMIT 5 OFFSET 10"},
        {"SELECT * FROM t;", "SELECT * FROM t LIMIT 5 OFFSET 10"},
        {"(SELECT 1) UNION (SELECT 2)", "(SELECT 1) UNION (SELECT 2) LIMIT 5 OFFSET 10"},
        {"SELECT * FROM t LIMIT 3", nullptr},
        {"SELECT * FROM t FOR UPDATE", nullptr},
        {"SELECT * INTO x FROM t", nullptr},
        {"WITH a AS (SELECT 1) SELECT * FROM a", nullptr},
        {"SELECT 1; SELECT 2", nullptr},
        {"PRAGMA table_info(t)", nullptr},
        {"SELECT (SELECT 1 LIMIT 1) FROM t", "SELECT (SELECT 1 LIMIT 1) FROM t LIMIT 5 OFFSET 10"},
    };
    for (const Case& c : cases) {
        const auto got = detail::WithRowWindow(c.sql, 10, 5, "ALL");
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.sql;
            EXPECT_EQ(*got, c.expected);
        } else {
            EXPECT_FALSE(got.has_value()) << c.sql << " -> " << got.value_or("");
        }
    }
    EXPECT_EQ(detail::WithRowWindow("SELECT 1", 3, -1, "ALL"), "SELECT 1 LIMIT ALL OFFSET 3");
}

}  // namespace
}  // namespace tessel::db
