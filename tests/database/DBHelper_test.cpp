// The database worker on real SQLite files: defaults restored between borrowers, key fields, row
// counts, update error texts, generated values and scripts.
#include "database/DBHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <filesystem>

#include "platform/db/ChangeSetApply.h"
#include "platform/db/ConnectionManager.h"
#include "database/ParamsOptionsHelper.h"
#include "platform/db/StorageFormat.h"
#include "platform/http/Value.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

class DBHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> serial{0};
        FFolder = fs::temp_directory_path() /
                  ("nimbo_dbhelper_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
        fs::create_directories(FFolder);
        FManager.AddDefinition("Name=WORK;DriverID=SQLite;Pooled=True;Database=" + (FFolder / "work.db").string());
        FWorker = std::make_unique<TDBHelper>("WORK", &FManager);
    }
    void TearDown() override {
        FWorker.reset();
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }

    void Exec(const std::string& ASQL) {
        FWorker->Command().SetSQL(ASQL);
        FWorker->Command().Execute();
    }
    int64_t Scalar(const std::string& ASQL) {
        db::Query& q = FWorker->Query();
        q.SetSQL(ASQL);
        q.Open();
        return q.Data().Value(0, std::size_t{0}).AsInt64();
    }
    void FillNumbers(int ACount) {
        Exec("CREATE TABLE nums (id INTEGER PRIMARY KEY, grp INT, name TEXT)");
        for (int i = 1; i <= ACount; ++i) {
            Exec("INSERT INTO nums (id, grp, name) VALUES (" + std::to_string(i) + ", " + std::to_string(i % 3) +
                 ", 'n" + std::to_string(i) + "')");
        }
    }

    fs::path FFolder;
    db::ConnectionManager FManager;
    std::unique_ptr<TDBHelper> FWorker;
};

TEST_F(DBHelperTest, ObjectsAreBuiltOnceAndWorkOnTheWorkersConnection) {
    EXPECT_EQ(&FWorker->Query(), &FWorker->Query());
    EXPECT_EQ(&FWorker->StoredProc(), &FWorker->StoredProc());
    EXPECT_EQ(&FWorker->Command(), &FWorker->Command());
    EXPECT_EQ(&FWorker->Script(), &FWorker->Script());
    EXPECT_EQ(&FWorker->Query().GetConnection(), &FWorker->Connection());
    EXPECT_EQ(&FWorker->StoredProc().GetConnection(), &FWorker->Connection());
    EXPECT_EQ(FWorker->Query().Options().fetch.Mode, db::FetchMode::fmAll);
    EXPECT_EQ(FWorker->StoredProc().Options().fetch.Mode, db::FetchMode::fmAll);
    EXPECT_TRUE(FWorker->Connection().AutoReconnect());
    EXPECT_FALSE(FWorker->Connection().Connected());  // opened by first use only

    TDBHelper unnamed;
    EXPECT_EQ(unnamed.ConnectionDefName(), "");
}

TEST_F(DBHelperTest, RestoreDefaultsRollsBackClosesAndForgetsTheCall) {
    Exec("CREATE TABLE t (a INT)");
    FWorker->StartTransaction();
    Exec("INSERT INTO t VALUES (1)");
    FWorker->Connection().DefaultOptions().update.EnableDelete = false;
    db::Query& q = FWorker->Query();
    q.SetSQL("SELECT * FROM t WHERE a = :a");
    q.Parameters().ParamByName("a").SetValue(db::Variant(1LL));
    q.Options().fetch.RecsSkip = 3;
    q.Options().format.ADOCompatibility = true;
    q.Open();
    TDBStoredProc& sp = FWorker->StoredProc();
    sp.StoredProcName = "calc";
    sp.PackageName = "pkg";
    sp.Overload = 2;
    sp.Parameters().Add("x").SetValue(db::Variant(5LL));
    FWorker->Command().Options().update.ReadOnly = true;
    TDBScript& script = FWorker->Script();
    script.SetSQL("DELETE FROM t");
    script.Parameters().Add("secret").SetValue(db::Variant("from the last caller"));
    script.Options().resource.CmdExecTimeout = 1000;

    FWorker->RestoreDefaults();

    EXPECT_FALSE(FWorker->Connection().InTransaction());
    EXPECT_FALSE(FWorker->Connection().Connected());
    EXPECT_TRUE(FWorker->Connection().DefaultOptions().update.EnableDelete);
    EXPECT_FALSE(q.Active());
    EXPECT_EQ(q.SQL(), "");
    EXPECT_TRUE(q.Parameters().empty());
    EXPECT_EQ(q.Options().fetch.RecsSkip, -1);
    EXPECT_FALSE(q.Options().format.ADOCompatibility);
    EXPECT_EQ(q.Options().fetch.Mode, db::FetchMode::fmAll);
    EXPECT_EQ(sp.StoredProcName, "");
    EXPECT_EQ(sp.PackageName, "");
    EXPECT_EQ(sp.Overload, 0);
    EXPECT_TRUE(sp.Parameters().empty());
    EXPECT_FALSE(FWorker->Command().Options().update.ReadOnly);
    EXPECT_EQ(script.SQL(), "");
    EXPECT_TRUE(script.Parameters().empty());
    EXPECT_EQ(script.Options().resource.CmdExecTimeout, 1000);  // script options carry over
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t"), 0);             // the insert was rolled back

    // Restoring a fresh worker, or twice, is harmless.
    TDBHelper fresh("WORK", &FManager);
    fresh.RestoreDefaults();
    fresh.RestoreDefaults();
    EXPECT_FALSE(fresh.Connection().Connected());
}

TEST_F(DBHelperTest, KeyFieldNamesOfTheTableTheSelectReads) {
    Exec("CREATE TABLE orders (region TEXT, no INT, note TEXT, PRIMARY KEY (region, no))");
    Exec("CREATE TABLE notes (body TEXT)");
    struct Case {
        const char* sql;
        const char* keys;
    };
    for (const Case& c : {Case{"SELECT * FROM orders", "region;no"},
                          Case{"select note from orders where no > 3 order by no", "region;no"},
                          Case{"SELECT * FROM notes", ""},
                          Case{"SELECT * FROM nosuch", ""}}) {
        try {
            EXPECT_EQ(FWorker->GetKeyFieldNames(c.sql), c.keys) << c.sql;
        } catch (const std::exception& e) {
            // An unknown table may be reported by the database instead of answering nothing.
            EXPECT_STREQ(c.sql, "SELECT * FROM nosuch") << e.what();
        }
    }
    // Without a nameable table the database is not asked: this worker's definition does not exist.
    TDBHelper nowhere("NOT_REGISTERED", &FManager);
    for (const char* sql : {"SELECT 1", "select * from (select 1 as x) s", "DELETE FROM orders", ""}) {
        EXPECT_EQ(nowhere.GetKeyFieldNames(sql), "") << sql;
    }
    EXPECT_FALSE(nowhere.Connection().Connected());
    EXPECT_THROW(nowhere.GetKeyFieldNames("SELECT * FROM orders"), std::exception);
}

TEST_F(DBHelperTest, ServerVersionComesFromTheConnection) {
    EXPECT_GT(FWorker->GetServerVersion(), 3000000u);  // SQLite 3.x.y as 3xxyyyy
}

TEST(DBHelperRowCountSQL, CountStatementForms) {
    struct Case {
        const char* sql;
        const char* count;
    };
    const Case cases[] = {
        {"SELECT * FROM t", "SELECT COUNT(*) FROM t"},
        {"SELECT a, b FROM t WHERE a > 1 ORDER BY b", "SELECT COUNT(*) FROM t WHERE a > 1"},
        {"select a\nfrom t\nwhere b = :b\norder by a", "SELECT COUNT(*) from t where b = :b"},
        {"SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a", "SELECT COUNT(*) FROM (SELECT a, COUNT(*) FROM t GROUP BY a) A"},
        {"SELECT * FROM t, u WHERE t.id = u.id", "SELECT COUNT(*) FROM (SELECT * FROM t, u WHERE t.id = u.id) A"},
        {"SELECT * FROM t JOIN u ON t.id = u.id", "SELECT COUNT(*) FROM (SELECT * FROM t JOIN u ON t.id = u.id) A"},
        {"SELECT * FROM (SELECT 1 AS x) s", "SELECT COUNT(*) FROM (SELECT * FROM (SELECT 1 AS x) s) A"},
        // where counting over the FROM clause would count other rows than the statement returns
        {"SELECT DISTINCT grp FROM t", "SELECT COUNT(*) FROM (SELECT DISTINCT grp FROM t) A"},
        {"SELECT grp FROM t\tGROUP BY grp", "SELECT COUNT(*) FROM (SELECT grp FROM t\tGROUP BY grp) A"},
        {"SELECT a FROM t UNION SELECT a FROM u", "SELECT COUNT(*) FROM (SELECT a FROM t UNION SELECT a FROM u) A"},
        {"SELECT a FROM t LIMIT 5", "SELECT COUNT(*) FROM (SELECT a FROM t LIMIT 5) A"},
        // FROM and ORDER inside brackets belong to the sub-query
        {"SELECT (SELECT MAX(b) FROM u) AS m, a FROM t", "SELECT COUNT(*) FROM t"},
        {"SELECT a, ROW_NUMBER() OVER (ORDER BY a) AS r FROM t ORDER BY r",
         "SELECT COUNT(*) FROM t"},
        {"SELECT * FROM t WHERE name = ' ORDER ' ORDER BY name", "SELECT COUNT(*) FROM t WHERE name = ' ORDER '"},
        // a line comment must not swallow the rest once line feeds are blanks; literals keep theirs
        {"SELECT * FROM t -- every row\nWHERE a = 1", "SELECT COUNT(*) FROM t   WHERE a = 1"},
        {"SELECT * FROM t WHERE s = 'a\nb'\nORDER BY s", "SELECT COUNT(*) FROM t WHERE s = 'a\nb'"},
    };
    for (const Case& c : cases) EXPECT_EQ(TDBHelper::RowCountSQL(c.sql), c.count) << c.sql;
}

TEST_F(DBHelperTest, RowCountCountsWhatTheStatementReturns) {
    FillNumbers(25);
    struct Case {
        const char* sql;
        int64_t rows;
    };
    for (const Case& c : {Case{"SELECT * FROM nums ORDER BY id DESC", 25},
                          Case{"SELECT name FROM nums WHERE grp = 1 ORDER BY name", 9},
                          Case{"SELECT grp, COUNT(*) FROM nums GROUP BY grp ORDER BY grp", 3},
                          Case{"SELECT DISTINCT grp FROM nums", 3},
                          Case{"SELECT * FROM nums WHERE id > 100", 0},
                          Case{"SELECT name FROM nums -- group one only\nWHERE grp = 1\nORDER BY name", 9}}) {
        FWorker->Query().SetSQL(c.sql);
        EXPECT_EQ(FWorker->GetRowCount(), c.rows) << c.sql;
    }

    // A page window asked by the call does not shrink the count, and stays for the page itself.
    db::Query& q = FWorker->Query();
    q.SetSQL("SELECT * FROM nums ORDER BY id");
    q.Options().fetch.RecsSkip = 20;
    q.Options().fetch.RecsMax = 10;
    EXPECT_EQ(FWorker->GetRowCount(), 25);
    EXPECT_EQ(q.Options().fetch.RecsSkip, 20);
    EXPECT_EQ(q.Options().fetch.RecsMax, 10);
    q.SetSQL("SELECT * FROM nums ORDER BY id");
    q.Open();
    ASSERT_EQ(q.Data().RowCount(), 5u);
    EXPECT_EQ(q.Data().Value(0, "id").AsInt64(), 21);
}

TEST_F(DBHelperTest, RowCountTakesTheCallsParameters) {
    FillNumbers(12);
    db::Params params;
    params.Add("g").SetValue(db::Variant(2LL));
    http::Record call;
    call.SetStream("Params", TFDParamsHelper::SaveToStream(params));
    FWorker->Query().SetSQL("SELECT * FROM nums WHERE grp = :g ORDER BY id");
    EXPECT_EQ(FWorker->GetRowCount(&call), 4);
}

TEST_F(DBHelperTest, UpdateErrorTextJoinsAtMostFiveRowMessagesOnOneLine) {
    FillNumbers(8);
    db::Query& q = FWorker->Query();
    q.SetSQL("SELECT * FROM nums ORDER BY id");
    q.Open();
    EXPECT_EQ(FWorker->GetUpdateException(), "未知的原因导致更新失败");

    db::DataSet& data = q.Data();
    for (std::size_t row = 0; row < 7; ++row) data.SetValue(row, "name", db::Variant("changed"));
    const auto changes = data.Changes();
    ASSERT_EQ(changes.size(), 7u);
    data.SetChangeError(changes[0].seq, "first\r\nline two");
    for (std::size_t i = 2; i < 7; ++i) data.SetChangeError(changes[i].seq, "row " + std::to_string(i));
    EXPECT_EQ(FWorker->GetUpdateException(), "first  line two;row 2;row 3;row 4;row 5");
    EXPECT_EQ(FWorker->GetUpdateException(2), "first  line two;row 2");
}

TEST_F(DBHelperTest, GeneratedValuesOfTheQuery) {
    Exec("CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, pic BLOB)");
    Exec("INSERT INTO items (name) VALUES ('a')");
    Exec("INSERT INTO items (name) VALUES ('b')");
    db::Query& q = FWorker->Query();
    q.SetSQL("SELECT * FROM items ORDER BY id");
    q.Open();
    ASSERT_TRUE(FWorker->HasAutoGenerateField());
    const db::DataSet generated = db::LoadDataSet(FWorker->SaveAutoGenerateValueToStream());
    ASSERT_EQ(generated.FieldCount(), 1u);
    EXPECT_EQ(generated.Field(0).name, "id");
    EXPECT_FALSE(generated.Field(0).required);
    ASSERT_EQ(generated.RowCount(), 2u);
    EXPECT_EQ(generated.Value(0, std::size_t{0}).AsInt64(), 1);
    EXPECT_EQ(generated.Value(1, std::size_t{0}).AsInt64(), 2);

    q.SetSQL("SELECT name, pic FROM items");
    q.Open();
    EXPECT_FALSE(FWorker->HasAutoGenerateField());

    // A column DEFAULT is a value the database supplies as well.
    Exec("CREATE TABLE stamped (code TEXT PRIMARY KEY, made TEXT DEFAULT 'today', note TEXT)");
    Exec("INSERT INTO stamped (code) VALUES ('a')");
    q.SetSQL("SELECT * FROM stamped");
    q.Open();
    ASSERT_TRUE(FWorker->HasAutoGenerateField());
    const db::DataSet stamped = db::LoadDataSet(FWorker->SaveAutoGenerateValueToStream());
    ASSERT_EQ(stamped.FieldCount(), 1u);
    EXPECT_EQ(stamped.Field(0).name, "made");
    EXPECT_EQ(stamped.Value(0, std::size_t{0}).AsString(), "today");

    struct Case {
        db::FieldType type;
        bool autoIncrement;
        bool generated;
        bool hasDefault = false;
    };
    for (const Case& c : {Case{db::FieldType::ftInteger, true, true}, Case{db::FieldType::ftInteger, false, false},
                          Case{db::FieldType::ftBlob, true, false}, Case{db::FieldType::ftOraClob, true, false},
                          Case{db::FieldType::ftStream, true, false}, Case{db::FieldType::ftGraphic, true, false},
                          Case{db::FieldType::ftDateTime, false, true, true},
                          Case{db::FieldType::ftBlob, false, false, true}}) {
        db::FieldDef f("x", c.type);
        f.autoIncrement = c.autoIncrement;
        f.hasDefault = c.hasDefault;
        EXPECT_EQ(TDBHelper::IsAutoGenerateField(f), c.generated) << static_cast<int>(c.type);
    }
}

// A client's UpdateOptions stream cannot switch on what the definition forbids.
TEST_F(DBHelperTest, ChangeSetsKeepTheDefinitionsRightsWhateverTheClientsOptionsSay) {
    FillNumbers(3);
    TConnectionDef def;
    def.EnableDelete = false;
    def.EnableInsert = false;
    FWorker->ApplyConnectionDefRights(def);
    db::Query& q = FWorker->Query();
    db::UpdateOptions fromClient;
    fromClient.EnableDelete = fromClient.EnableInsert = fromClient.EnableUpdate = true;
    fromClient.UpdateTableName = "nums";
    http::Record call;
    call.SetStream("UpdateOptions", TPersistentHelper::SaveToStream(fromClient));
    TFDAdaptedDataSetHelper::LoadOptionsFromStream(q.Options(), call);
    q.SetSQL("SELECT * FROM nums ORDER BY id");
    q.Open();
    db::DataSet& data = q.Data();
    data.SetValue(0, "name", db::Variant("kept"));
    data.DeleteRow(1);
    data.AppendRow({9, 0, "new"});
    db::ApplyOptions apply;
    apply.update = q.Options().update;
    const db::ApplyResult r = db::ApplyChanges(FWorker->Connection(), data, apply);
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].message, "deleting rows from table 'nums' is not allowed");
    EXPECT_EQ(r.errors[1].message, "inserting rows into table 'nums' is not allowed");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM nums WHERE name = 'kept' OR id = 9"), 0);

    // The next borrower starts with the rights of its own definition.
    FWorker->RestoreDefaults();
    EXPECT_EQ(FWorker->Connection().AllowedChanges(), db::Connection::ChangeRights{});
}

TEST_F(DBHelperTest, DataSetsIntoTheResultRecord) {
    FillNumbers(3);
    FWorker->Query().SetSQL("SELECT * FROM nums");
    FWorker->Query().Open();
    http::Record result;
    FWorker->SaveToRtcStream(result, false);
    ASSERT_TRUE(result.Has("DataSet"));
    const db::DataSet back = db::LoadDataSet(result.AsRecord("DataSet").AsStream("0"));
    EXPECT_EQ(back.RowCount(), 3u);
    EXPECT_TRUE(db::IsDataPacket(FWorker->SaveToVariantStream()));
}

TEST_F(DBHelperTest, StoredProcedureErrorsNameTheRoutineAndLeaveTheObjectClosed) {
    TDBStoredProc& sp = FWorker->StoredProc();
    sp.StoredProcName = "calc_total";
    sp.Parameters().Add("x").SetValue(db::Variant(1LL));
    for (const auto& run : std::vector<std::function<void()>>{[&] { sp.Prepare(); }, [&] { sp.ExecProc(); },
                                                            [&] { sp.Open(); }}) {
        try {
            run();
            ADD_FAILURE() << "SQLite ran a stored procedure";
        } catch (const db::DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("calc_total"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(sp.Active());
        EXPECT_THROW(sp.Data(), db::DatabaseError);
    }
    EXPECT_EQ(sp.Parameters().size(), 1u);  // a failed call leaves the caller's parameters alone
}

TEST_F(DBHelperTest, ScriptRunsItsStatementsInOrderAndStopsAtTheFirstFailure) {
    TDBScript& script = FWorker->Script();
    script.SetSQL("CREATE TABLE s (a INT, b TEXT);\n INSERT INTO s VALUES (:a, 'x;y');\n"
                  "-- a comment; not a statement\nINSERT INTO s VALUES (2, :b)");
    script.Parameters().Add("a").SetValue(db::Variant(1LL));
    script.Parameters().Add("b").SetValue(db::Variant("two"));
    script.Validate();
    EXPECT_EQ(script.ExecuteAll(), 2);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM s WHERE b IN ('x;y', 'two')"), 2);

    // Inside a transaction a failing third statement leaves nothing of the first two.
    script.SetSQL("INSERT INTO s VALUES (3, 'c'); INSERT INTO s VALUES (4, 'd'); INSERT INTO nosuch VALUES (1)");
    FWorker->StartTransaction();
    EXPECT_THROW(script.ExecuteAll(), std::exception);
    FWorker->Rollback();
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM s"), 2);

    for (const char* bad : {"", " ; ;", "INSERT INTO s VALUES (5, 'open", "SELECT 1; /* never closed"}) {
        script.SetSQL(bad);
        EXPECT_THROW(script.Validate(), std::runtime_error) << bad;
    }
}

std::vector<std::string> StatementTexts(TDBScript& AScript) {
    std::vector<std::string> texts;
    for (const db::ScriptStatement& st : AScript.Statements()) texts.push_back(st.text);
    return texts;
}

TEST_F(DBHelperTest, ScriptSemicolonsInsideQuotesAndCommentsDoNotEndAStatement) {
    Exec("CREATE TABLE q (id INT, \"a;b\" TEXT)");
    TDBScript& script = FWorker->Script();
    script.SetSQL("INSERT INTO q (id, \"a;b\") VALUES (1, 'x;y');  -- one; two\n"
                  "/* three; four */ INSERT INTO q VALUES (2, 'it''s; fine');\n"
                  "UPDATE q SET \"a;b\" = \"a;b\" || ';' /* five; */ WHERE id = 2;");
    EXPECT_EQ(StatementTexts(script),
              (std::vector<std::string>{"INSERT INTO q (id, \"a;b\") VALUES (1, 'x;y')",
                                        "INSERT INTO q VALUES (2, 'it''s; fine')",
                                        "UPDATE q SET \"a;b\" = \"a;b\" || ';' /* five; */ WHERE id = 2"}));
    script.Validate();
    EXPECT_EQ(script.ExecuteAll(), 3);
    EXPECT_EQ(script.RowsAffected(), 3);
    db::Query& q = FWorker->Query();
    q.SetSQL("SELECT \"a;b\" FROM q ORDER BY id");
    q.Open();
    ASSERT_EQ(q.Data().RowCount(), 2u);
    EXPECT_EQ(q.Data().Value(0, std::size_t{0}).AsString(), "x;y");
    EXPECT_EQ(q.Data().Value(1, std::size_t{0}).AsString(), "it's; fine;");

    // A script without statements: Validate refuses it, running it does nothing.
    script.SetSQL(" -- nothing ;\n ; ");
    EXPECT_THROW(script.Validate(), std::runtime_error);
    EXPECT_EQ(script.ExecuteAll(), 0);
}

TEST_F(DBHelperTest, ScriptWithUnterminatedTextFailsValidationWithItsLineAndColumnAndRunsNothing) {
    Exec("CREATE TABLE s (a INT, b TEXT)");
    struct Case {
        const char* script;
        std::size_t statement;  // 0-based
        std::size_t line;
        std::size_t column;
        const char* what;
    };
    for (const Case& c : {
             Case{"INSERT INTO s VALUES (1, 'a');\nINSERT INTO s VALUES (2, 'open);", 1, 2, 26, "unterminated string"},
             Case{"INSERT INTO s VALUES (1, '中文');\n  /* never closed; INSERT INTO s VALUES (2, 'b')", 1, 2, 3,
                  "unterminated comment"},
             Case{"INSERT INTO s VALUES (1, '中'); SELECT \"b FROM s", 1, 1, 39, "unterminated quoted name"},
         }) {
        TDBScript& script = FWorker->Script();
        script.SetSQL(c.script);
        for (int run = 0; run < 2; ++run) {
            try {
                if (run == 0) {
                    script.Validate();
                } else {
                    script.ExecuteAll();
                }
                ADD_FAILURE() << "accepted: " << c.script;
            } catch (const db::SqlScriptError& e) {
                EXPECT_EQ(e.StatementIndex(), c.statement) << c.script;
                EXPECT_EQ(e.Position().line, c.line) << c.script;
                EXPECT_EQ(e.Position().column, c.column) << c.script;
                const std::string where = std::string(c.what) + " at line " + std::to_string(c.line) +
                                          ", column " + std::to_string(c.column);
                EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM s"), 0) << "a statement before the fault ran: " << c.script;
    }
}

TEST_F(DBHelperTest, ScriptFailureNamesTheStatementItsPositionAndTheDatabaseMessage) {
    TDBScript& script = FWorker->Script();
    script.SetSQL("CREATE TABLE s (a INT);\nINSERT INTO s VALUES (1);\n  INSERT INTO nosuch VALUES (2);\n"
                  "INSERT INTO s VALUES (3)");
    FWorker->StartTransaction();
    try {
        script.ExecuteAll();
        ADD_FAILURE() << "the insert into a missing table ran";
    } catch (const db::SqlScriptError& e) {
        EXPECT_EQ(e.StatementIndex(), 2u);
        EXPECT_EQ(e.Position(), (db::ScriptPosition{52, 3, 3}));
        const std::string message = e.what();
        EXPECT_NE(message.find("statement 3 of 4 (line 3, column 3)"), std::string::npos) << message;
        EXPECT_NE(message.find("no such table: nosuch"), std::string::npos) << message;
    }
    EXPECT_TRUE(FWorker->Connection().InTransaction());  // the caller's transaction is left to the caller
    FWorker->Rollback();
    EXPECT_THROW(Scalar("SELECT COUNT(*) FROM s"), std::exception);  // the CREATE was undone too
}

TEST_F(DBHelperTest, ScriptSplitsByTheRulesOfItsConnectionsDriver) {
    // Never opened: the rules come from the definition's driver id.
    FManager.AddDefinition("Name=MY;DriverID=MySQL;Server=127.0.0.1;Port=1;Database=none");
    TDBHelper worker("MY", &FManager);
    TDBScript& script = worker.Script();
    script.SetSQL("DELIMITER //\n"
                  "CREATE PROCEDURE p()\nBEGIN\n  SELECT 'a\\'; b'; # c; d\n  SELECT 1;\nEND //\n"
                  "DELIMITER ;\n"
                  "CALL p(); # done; really\nSELECT 2");
    EXPECT_NO_THROW(script.Validate());
    EXPECT_EQ(StatementTexts(script),
              (std::vector<std::string>{"CREATE PROCEDURE p()\nBEGIN\n  SELECT 'a\\'; b'; # c; d\n  SELECT 1;\nEND",
                                        "CALL p()", "SELECT 2"}));
    EXPECT_EQ(script.Statements()[1].position, (db::ScriptPosition{97, 8, 1}));

    // The pool binds a worker to another definition between calls: the rules follow it.
    struct Case {
        const char* definition;
        std::vector<std::string> statements;
    };
    script.SetSQL("SELECT 1 # x; y");
    for (const Case& c : {Case{"WORK", {"SELECT 1 # x", "y"}}, Case{"MY", {"SELECT 1"}}}) {
        worker.SetConnectionDefName(c.definition);
        EXPECT_EQ(StatementTexts(script), c.statements) << c.definition;
    }

    // An unknown definition does not stop SetSQL; checking the script names it.
    worker.SetConnectionDefName("NOSUCH");
    script.SetSQL("SELECT 1");
    try {
        script.Validate();
        ADD_FAILURE() << "validated against an unknown definition";
    } catch (const db::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("NOSUCH"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tessel
