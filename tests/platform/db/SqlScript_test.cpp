#include "platform/db/SqlScript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

SqlDialect MySql() {
    return ScriptDialectFor("MySQL");
}

struct SplitCase {
    const char* name;
    std::string script;
    SqlDialect dialect;
    std::vector<std::string> statements;
};
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitScriptTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitScriptTest, FindsTheStatements) {
    const SplitCase& c = GetParam();
    const ScriptSplit split = SplitSqlScript(c.script, c.dialect);
    ASSERT_FALSE(split.problem) << split.problem->what();
    std::vector<std::string> texts;
    for (const ScriptStatement& st : split.statements) {
        texts.push_back(st.text);
        // Every statement is a piece of the script, found where its position says.
        EXPECT_EQ(c.script.substr(st.position.offset, st.text.size()), st.text);
        EXPECT_EQ(PositionInText(c.script, st.position.offset), st.position);
    }
    EXPECT_EQ(texts, c.statements);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SplitScriptTest,
    ::testing::Values(
        SplitCase{"SemicolonInsideStrings",
                  "INSERT INTO t VALUES ('a;b', 'it''s;');SELECT 1",
                  {},
                  {"INSERT INTO t VALUES ('a;b', 'it''s;')", "SELECT 1"}},
        SplitCase{"SemicolonInsideQuotedNames",
                  "SELECT \"a;b\", `c;d` FROM t; SELECT 2",
                  {},
                  {"SELECT \"a;b\", `c;d` FROM t", "SELECT 2"}},
        SplitCase{"CommentsAroundAndBetween",
                  "-- first; line\nSELECT 1; /* a; b */ SELECT /* keep; */ 2 -- tail;\n;",
                  {},
                  {"SELECT 1", "SELECT /* keep; */ 2"}},
        SplitCase{"EmptyStatementsLeftOut", ";;  ;\n; SELECT 1;; \n -- only a comment\n;", {}, {"SELECT 1"}},
        SplitCase{"NothingButBlanksAndComments", " \n/* x */ -- y\n", {}, {}},
        SplitCase{
            "DollarQuotedBody",
            "CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql; SELECT f()",
            {},
            {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql", "SELECT f()"}},
        SplitCase{"NestedDollarTags",
                  "DO $outer$ BEGIN EXECUTE $inner$ SELECT 1; $inner$; END $outer$;\nSELECT 2",
                  {},
                  {"DO $outer$ BEGIN EXECUTE $inner$ SELECT 1; $inner$; END $outer$", "SELECT 2"}},
        SplitCase{
            "DelimiterSlashes",
            "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT '//'; END //\nDELIMITER ;\nCALL p();",
            MySql(),
            {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT '//'; END", "CALL p()"}},
        SplitCase{
            "DelimiterDollarsRightAfterAWord",
            "delimiter $$\nCREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END$$\n"
            "delimiter ;\nSELECT 1",
            {},
            {"CREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END", "SELECT 1"}},
        SplitCase{
            "SetTermCaret",
            "SET TERM ^ ;\nCREATE PROCEDURE p AS BEGIN INSERT INTO t VALUES (1); END^\nSET TERM ; ^\n"
            "SELECT 1 FROM rdb$database;",
            {},
            {"CREATE PROCEDURE p AS BEGIN INSERT INTO t VALUES (1); END", "SELECT 1 FROM rdb$database"}},
        SplitCase{"SetTermWithoutBlankBeforeTheOldTerminator",
                  "set term !!;\nSELECT 1!! SELECT 2!!",
                  {},
                  {"SELECT 1", "SELECT 2"}},
        SplitCase{"SetOtherThingsIsAStatement",
                  "SET NAMES utf8; SET TERMINAL = 1",
                  {},
                  {"SET NAMES utf8", "SET TERMINAL = 1"}},
        SplitCase{"BackslashEscapeOnlyForMySql",
                  "SELECT 'a\\';b'; SELECT 2",
                  MySql(),
                  {"SELECT 'a\\';b'", "SELECT 2"}},
        SplitCase{
            "BackslashIsPlainElsewhere", "SELECT 'a\\'; SELECT 'b'", {}, {"SELECT 'a\\'", "SELECT 'b'"}},
        SplitCase{"MySqlRunsExecutableComments",
                  "/*!40101 SET NAMES utf8mb4 */;\n/* plain */ SELECT 1 /*!50003 , 2 */",
                  MySql(),
                  {"/*!40101 SET NAMES utf8mb4 */", "SELECT 1 /*!50003 , 2 */"}},
        SplitCase{"ExecutableCommentsAreCommentsElsewhere",
                  "/*!40101 SET NAMES utf8mb4 */;\nSELECT 1",
                  {},
                  {"SELECT 1"}},
        SplitCase{"HashCommentForMySql", "# note; here\nSELECT 1", MySql(), {"SELECT 1"}},
        SplitCase{
            "ChineseText", "SELECT '中文;' AS 名称;\nSELECT 2", {}, {"SELECT '中文;' AS 名称", "SELECT 2"}},
        // Routine bodies stay whole without DELIMITER.
        SplitCase{"ProcedureBodyWithoutDelimiter",
                  "CREATE PROCEDURE p(IN n int) BEGIN DECLARE x int; IF n > 0 THEN SET x = CASE WHEN n > 9 "
                  "THEN 2 ELSE 1 END; END IF; lbl: LOOP LEAVE lbl; END LOOP lbl; CASE x WHEN 1 THEN SELECT 1; "
                  "ELSE BEGIN END; END CASE; END;\nCALL p(1);",
                  MySql(),
                  {"CREATE PROCEDURE p(IN n int) BEGIN DECLARE x int; IF n > 0 THEN SET x = CASE WHEN n > 9 "
                   "THEN 2 ELSE 1 END; END IF; lbl: LOOP LEAVE lbl; END LOOP lbl; CASE x WHEN 1 THEN SELECT 1; "
                   "ELSE BEGIN END; END CASE; END",
                   "CALL p(1)"}},
        SplitCase{"TriggerBodyWithoutDelimiter",
                  "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (1); DELETE FROM x; "
                  "END; SELECT 1",
                  {},
                  {"CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (1); DELETE FROM x; END",
                   "SELECT 1"}},
        SplitCase{"AnonymousBlockAndPlainTransactions",
                  "BEGIN NOT ATOMIC SELECT 1; SELECT 2; END; BEGIN; SELECT 3; COMMIT",
                  MySql(),
                  {"BEGIN NOT ATOMIC SELECT 1; SELECT 2; END", "BEGIN", "SELECT 3", "COMMIT"}},
        SplitCase{"ColumnsNamedLikeRoutinesAreNoBody",
                  "CREATE TABLE f (function int, trigger_at int); SELECT CASE WHEN 1 THEN 2 END; SELECT 3",
                  {},
                  {"CREATE TABLE f (function int, trigger_at int)", "SELECT CASE WHEN 1 THEN 2 END", "SELECT 3"}},
        SplitCase{"FunctionWithoutBodyEndsAtItsSemicolon",
                  "CREATE FUNCTION f(x int) RETURNS int RETURN x * 2; SELECT f(1)",
                  MySql(),
                  {"CREATE FUNCTION f(x int) RETURNS int RETURN x * 2", "SELECT f(1)"}},
        // T-SQL batches end at GO lines, and only there.
        SplitCase{"GoBatches",
                  "CREATE PROCEDURE p AS SELECT 1; SELECT 2\ngo\n  GO 3  -- three times\nSELECT 'x\nGO\n'; "
                  "SELECT [GO]\nGO",
                  ScriptDialectFor("MSSQL"),
                  {"CREATE PROCEDURE p AS SELECT 1; SELECT 2", "SELECT 'x\nGO\n'; SELECT [GO]"}}));

TEST(SqlScript, GoCountsRepeatTheirBatch) {
    const ScriptSplit split = SplitSqlScript("INSERT INTO t VALUES (1)\nGO 3\nSELECT 1\nGO\nGOTO x\n", {});
    ASSERT_FALSE(split.problem);
    ASSERT_EQ(split.statements.size(), 3u);
    EXPECT_EQ(split.statements[0].repeat, 3u);
    EXPECT_EQ(split.statements[1].repeat, 1u);
    EXPECT_EQ(split.statements[2].text, "GOTO x");
}

struct FaultCase {
    const char* name;
    std::string script;
    SqlDialect dialect;
    std::string what;  // part of the message
    ScriptPosition at;
    std::size_t statement;  // 0-based
};
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ScriptFaultTest, ValidationNamesThePlace) {
    const FaultCase& c = GetParam();
    SqlScript script(c.script, c.dialect);
    try {
        script.Validate();
        FAIL() << "validated";
    } catch (const SqlScriptError& e) {
        EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
        EXPECT_EQ(e.Position(), c.at) << e.what();
        EXPECT_EQ(e.StatementIndex(), c.statement);
        const std::string where =
            "line " + std::to_string(c.at.line) + ", column " + std::to_string(c.at.column);
        EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptFaultTest,
    ::testing::Values(
        FaultCase{"String", "SELECT 1;\nSELECT 'abc", {}, "unterminated string", {17, 2, 8}, 1},
        FaultCase{"DoubledQuoteIsNotAnEnd", "SELECT 'it''", {}, "unterminated string", {7, 1, 8}, 0},
        FaultCase{"Comment", "SELECT 1; /* never; closed", {}, "unterminated comment", {10, 1, 11}, 1},
        FaultCase{"QuotedName", "SELECT \"abc;", {}, "unterminated quoted name", {7, 1, 8}, 0},
        FaultCase{"DollarBody", "DO $x$ BEGIN; END $y$", {}, "unterminated $tag$", {3, 1, 4}, 0},
        FaultCase{"ColumnsCountCharacters", "SELECT '中', 'x", {}, "unterminated string", {14, 1, 13}, 0},
        FaultCase{"BackslashQuoteForMySql", "SELECT 'a\\'", MySql(), "unterminated string", {7, 1, 8}, 0},
        FaultCase{
            "DelimiterWithoutValue", "SELECT 1;\nDELIMITER  \n", {}, "DELIMITER without", {10, 2, 1}, 1},
        FaultCase{"TextAfterDelimiter", "DELIMITER // more", {}, "text after the DELIMITER", {13, 1, 14}, 0},
        FaultCase{"DelimiterWithQuote", "DELIMITER '", {}, "quote", {10, 1, 11}, 0},
        FaultCase{"DelimiterStartingAComment", "DELIMITER --", {}, "comment", {10, 1, 11}, 0},
        FaultCase{"SetTermNotEnded", "SET TERM ^ x", {}, "SET TERM not ended", {11, 1, 12}, 0},
        FaultCase{"GoCountTooLarge", "SELECT 1\nGO\nSELECT 2\nGO 1000000000\n", {}, "GO count 1000000000 outside 1..10000",
                  {21, 4, 1}, 1},
        FaultCase{"GoCountBeyondAnyNumber", "SELECT 1\nGO 99999999999999999999999999\n", {}, "GO count", {9, 2, 1}, 0},
        FaultCase{"GoCountZero", "SELECT 1\nGO 0", {}, "GO count 0 outside", {9, 2, 1}, 0},
        FaultCase{"UnterminatedUnderNewDelimiter",
                  "DELIMITER //\nSELECT 1 //\nSELECT 'x //",
                  {},
                  "unterminated string",
                  {32, 3, 8},
                  1}));

// Long scripts are read in pieces: every kind of statement must come out whole wherever a piece ends.
TEST(SqlScript, LongScriptsSplitTheSameEverywhere) {
    const std::string block =
        "INSERT INTO t VALUES ('a;b', 'it''s;');\n"
        "/* c; */ SELECT \"x;y\" FROM t -- d;\n;"
        "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END $body$ LANGUAGE sql;\n"
        "DELIMITER $$\nCREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END$$\n"
        "DELIMITER //\nSELECT 1 // SELECT '//' //\nDELIMITER ;\n"
        "SET TERM ^ ;\nEXECUTE BLOCK AS BEGIN END^\nSET TERM ; ^\n";
    const std::vector<std::string> once = {
        "INSERT INTO t VALUES ('a;b', 'it''s;')",
        "SELECT \"x;y\" FROM t",
        "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END $body$ LANGUAGE sql",
        "CREATE TRIGGER x BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END",
        "SELECT 1",
        "SELECT '//'",
        "EXECUTE BLOCK AS BEGIN END"};
    std::string script;
    std::vector<std::string> expected;
    // Blocks shifted by one more byte each time, so that piece ends fall on every kind of text.
    for (int i = 0; i < 400; ++i) {
        script += std::string(static_cast<std::size_t>(i % 7), ' ') + block;
        expected.insert(expected.end(), once.begin(), once.end());
    }
    script += "SELECT 'a long string at the end" + std::string(10000, ';') + "'";
    expected.push_back("SELECT 'a long string at the end" + std::string(10000, ';') + "'");
    const ScriptSplit split = SplitSqlScript(script);
    ASSERT_FALSE(split.problem) << split.problem->what();
    ASSERT_EQ(split.statements.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(split.statements[i].text, expected[i]) << "statement " << i;
        ASSERT_EQ(script.substr(split.statements[i].position.offset, expected[i].size()), expected[i]);
    }
    EXPECT_EQ(split.statements.back().position,
              PositionInText(script, split.statements.back().position.offset));
}

TEST(SqlScript, ParametersOfEveryStatementAreListedOnceAndKeepTheirValues) {
    SqlScript script;
    script.Parameters().FindOrAdd("ID").SetValue(std::int64_t{7});
    script.SetText(
        "INSERT INTO t VALUES (:id, :name); UPDATE t SET n = :Name WHERE id = :id; SELECT ':x', \"::y\"");
    ASSERT_EQ(script.Parameters().size(), 2u);
    EXPECT_EQ(script.Parameters()[0].Value(0).AsInt64(), 7);
    EXPECT_NE(script.Parameters().Find("name"), nullptr);
    EXPECT_EQ(script.Parameters().Find("x"), nullptr);
}

TEST(SqlScript, AccessSeesEveryStatementOfADelimiterScript) {
    SqlScript script("DELIMITER //\nSELECT 1 //\nDROP TABLE t //\nDELIMITER ;\n");
    EXPECT_TRUE(script.Access() & saDDL) << SqlAccessNames(script.Access());
    EXPECT_TRUE(script.Access() & saSelect);
    EXPECT_EQ(SqlScript("UPDATE t SET a = 1; SELECT 2").Access() & ~(saUpdate | saSelect), 0u);
}

// A fresh SQLite database in a temp folder with its own manager.
class SqlScriptRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("tessel-script-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        manager_.AddDefinition("DriverID=SQLite;Name=S;Database=" + (dir_ / "s.db").string());
        connection_ = std::make_unique<Connection>("S", &manager_);
        Run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT); CREATE TABLE log (id INTEGER)");
    }
    void TearDown() override {
        connection_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void Run(const std::string& text) {
        SqlScript s(text);
        s.Execute(*connection_);
    }
    std::int64_t Count(const std::string& table) {
        return dbtest::Scalar(*connection_, "SELECT COUNT(*) FROM " + table).AsInt64();
    }
    std::string Text(const std::string& sql) { return dbtest::Scalar(*connection_, sql).AsString(); }

    fs::path dir_;
    ConnectionManager manager_;
    std::unique_ptr<Connection> connection_;
};

TEST_F(SqlScriptRunTest, SharedParametersBindInEveryStatement) {
    SqlScript script(
        "INSERT INTO t VALUES (:id, :name);\n"
        "UPDATE t SET name = name || '+' || :name WHERE id = :id;\n"
        "INSERT INTO log VALUES (:missing)");
    script.Parameters().ParamByName("id").SetValue(std::int64_t{5});
    script.Parameters().ParamByName("name").SetValue(std::string("甲;'"));
    EXPECT_EQ(script.Execute(*connection_), 3);
    EXPECT_EQ(script.RowsAffected(), 3);
    EXPECT_EQ(Text("SELECT name FROM t WHERE id = 5"), "甲;'+甲;'");
    EXPECT_EQ(Text("SELECT COALESCE(id, 'null') FROM log"), "null");
}

TEST_F(SqlScriptRunTest, DelimiterScriptCreatesATriggerWithItsOwnSemicolons) {
    Run("DELIMITER //\n"
        "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.id); INSERT INTO log VALUES "
        "(-NEW.id); END//\n"
        "DELIMITER ;\n"
        "INSERT INTO t VALUES (1, 'a');");
    EXPECT_EQ(Count("log"), 2);
}

TEST_F(SqlScriptRunTest, ThirdStatementFailsAndTheCallersRollbackUndoesTheFirstTwo) {
    SqlScript script(
        "INSERT INTO t VALUES (1, 'a');\nINSERT INTO t VALUES (2, 'b');\n  INSERT INTO nope VALUES "
        "(3);\nINSERT INTO t VALUES (4, 'd')");
    connection_->StartTransaction();
    try {
        script.Execute(*connection_);
        FAIL() << "ran";
    } catch (const SqlScriptError& e) {
        EXPECT_EQ(e.StatementIndex(), 2u);
        EXPECT_EQ(e.Position(), (ScriptPosition{64, 3, 3}));
        const std::string m = e.what();
        EXPECT_NE(m.find("statement 3 of 4 (line 3, column 3)"), std::string::npos) << m;
        EXPECT_NE(m.find("no such table: nope"), std::string::npos) << m;
        EXPECT_EQ(e.DriverId(), "SQLite");
    }
    EXPECT_TRUE(connection_->InTransaction());  // the script leaves the transaction to its caller
    EXPECT_EQ(Count("t"), 2);
    connection_->Rollback();
    EXPECT_EQ(Count("t"), 0);
}

TEST_F(SqlScriptRunTest, ATriggerBodyNeedsNoDelimiterAndGoRepeatsABatch) {
    Run("CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.id); INSERT INTO log VALUES "
        "(-NEW.id); END;\nINSERT INTO t (name) VALUES ('a');");
    EXPECT_EQ(Count("log"), 2);
    Run("INSERT INTO t (name) VALUES ('b')\nGO 3\n");
    EXPECT_EQ(Count("t"), 4);
    EXPECT_EQ(Count("log"), 8);
    // A count past the limit: nothing of the script runs, the connection works on.
    SqlScript huge("INSERT INTO t (name) VALUES ('c')\nGO\nDELETE FROM log\nGO 1000000000\n");
    try {
        huge.Execute(*connection_);
        FAIL() << "ran";
    } catch (const SqlScriptError& e) {
        EXPECT_NE(std::string(e.what()).find("GO count 1000000000 outside 1..10000"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(Count("t"), 4);
    EXPECT_EQ(Count("log"), 8);
}

TEST_F(SqlScriptRunTest, AFaultyScriptRunsNothing) {
    SqlScript script("INSERT INTO t VALUES (1, 'a'); SELECT 'never closed");
    EXPECT_THROW(script.Execute(*connection_), SqlScriptError);
    EXPECT_EQ(Count("t"), 0);
}

TEST_F(SqlScriptRunTest, AnotherTextReplacesTheScript) {
    SqlScript script("INSERT INTO t VALUES (1, 'a')");
    script.Execute(*connection_);
    script.SetText("INSERT INTO log VALUES (9)");
    script.Execute(*connection_);
    EXPECT_EQ(Count("t"), 1);
    EXPECT_EQ(Count("log"), 1);
}

}  // namespace
}  // namespace tessel::db
