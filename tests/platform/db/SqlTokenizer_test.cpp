#include "platform/db/SqlTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::db {
namespace {

struct ClassifyCase {
    const char* sql;
    SqlAccessSet expected;
};
void PrintTo(const ClassifyCase& c, std::ostream* os) {
    *os << '"' << c.sql << '"';
}

class ClassifySqlTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifySqlTest, FindsWhatTheStatementReallyDoes) {
    const ClassifyCase& c = GetParam();
    EXPECT_EQ(SqlAccessNames(ClassifySql(c.sql)), SqlAccessNames(c.expected)) << c.sql;
}

// Statements whose first characters try to hide what they do, and the forms that write more than
// their first word says.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifySqlTest,
    ::testing::Values(
        ClassifyCase{"select * from t", saSelect}, ClassifyCase{"  UPDATE t SET a=1", saUpdate},
        ClassifyCase{"select 1; delete from t", saSelect | saDelete},
        // Each server's own quoting: E'' escapes only for PostgreSQL (SQLite ends the string at the
        // second quote), PostgreSQL and SQL Server nest block comments and PostgreSQL ends a line
        // comment at a lone CR, MySQL's "" strings take backslash escapes.
        ClassifyCase{"WITH E AS (SELECT 1 AS a) SELECT * FROM E'\\' ; DELETE FROM t --'", saSelect | saDelete},
        ClassifyCase{"SELECT 1 /* /* */ ' */ ; DELETE FROM t ; -- '", saSelect | saDelete},
        ClassifyCase{"SELECT 1 --\r; DELETE FROM t", saSelect | saDelete},
        ClassifyCase{"SELECT \"\\\"\" ; DELETE FROM t ; -- \"", saSelect | saDelete},
        ClassifyCase{"\tDELETE FROM t", saDelete}, ClassifyCase{"\r\n\nDELETE FROM t", saDelete},
        ClassifyCase{"\v\fDELETE FROM t", saDelete},
        ClassifyCase{"\xE3\x80\x80"
                     "DELETE FROM t",
                     saDelete},  // ideographic space
        ClassifyCase{"\xC2\xA0"
                     "DELETE FROM t",
                     saDelete},  // no-break space
        ClassifyCase{"\xEF\xBB\xBF"
                     "DELETE FROM t",
                     saDelete},  // byte order mark
        ClassifyCase{"/* note */DELETE FROM t", saDelete}, ClassifyCase{"-- note\nDELETE FROM t", saDelete},
        ClassifyCase{"# note\nDELETE FROM t", saDelete | saUnsafe},  // '#' is not a comment everywhere
        ClassifyCase{"(select 1) union (select 2)", saSelect}, ClassifyCase{"delete", saDelete},
        ClassifyCase{"DELETE\tFROM\tt", saDelete},
        ClassifyCase{"WITH x AS (SELECT id FROM a) DELETE FROM t WHERE id IN (SELECT id FROM x)",
                     saSelect | saDelete},
        ClassifyCase{"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", saSelect | saDelete},
        ClassifyCase{"with recursive r(n) as (select 1 union all select n+1 from r) select * from r",
                     saSelect},
        ClassifyCase{"WITH u AS (UPDATE t SET a=1 RETURNING id) INSERT INTO log SELECT id FROM u",
                     saSelect | saUpdate | saInsert},
        ClassifyCase{"REPLACE INTO t VALUES (1)", saInsert | saDelete},
        ClassifyCase{"INSERT OR REPLACE INTO t VALUES (1)", saInsert | saDelete},
        ClassifyCase{"UPDATE OR REPLACE t SET a=1", saUpdate | saInsert | saDelete},
        ClassifyCase{"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET a=2", saInsert | saUpdate},
        ClassifyCase{"INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", saInsert},
        ClassifyCase{"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a=2", saInsert | saUpdate},
        ClassifyCase{"UPSERT INTO t VALUES (1)", saInsert | saUpdate},
        ClassifyCase{"MERGE INTO t USING s ON t.id=s.id WHEN MATCHED THEN UPDATE SET a=s.a "
                     "WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id)",
                     saUpdate | saInsert},
        ClassifyCase{"MERGE INTO t USING s ON t.id=s.id WHEN MATCHED THEN DELETE", saDelete},
        ClassifyCase{"MERGE t USING s ON 1=1", saInsert | saUpdate | saDelete},
        ClassifyCase{"SELECT * FROM t FOR UPDATE", saSelect},
        ClassifyCase{"SELECT * FROM t FOR NO KEY UPDATE", saSelect},
        ClassifyCase{"SELECT replace(name, 'a', 'b'), truncate(x, 2) FROM t", saSelect},
        ClassifyCase{"SELECT t.delete, t.update FROM t", saSelect},
        ClassifyCase{"SELECT 'DELETE FROM t; DROP TABLE x' AS s", saSelect},
        ClassifyCase{"SELECT \"delete\" FROM t", saSelect},
        ClassifyCase{"SELECT * INTO copy FROM t", saSelect | saDDL | saInsert},
        ClassifyCase{"SELECT a INTO @v FROM t", saSelect},
        ClassifyCase{"SELECT 1 DELETE FROM t", saSelect | saDelete},  // a batch without ";"
        ClassifyCase{"CREATE TABLE t (id int REFERENCES p ON DELETE CASCADE ON UPDATE SET NULL)", saDDL},
        ClassifyCase{"CREATE OR REPLACE VIEW v AS SELECT 1", saDDL | saSelect},
        ClassifyCase{"drop table t", saDDL}, ClassifyCase{"ALTER TABLE t ADD c int", saDDL},
        ClassifyCase{"TRUNCATE TABLE t", saDDL | saDelete}, ClassifyCase{"GRANT ALL ON t TO u", saDDL | saUnsafe},
        ClassifyCase{"EXEC proc 1", saProcedure}, ClassifyCase{"execute stmt(1)", saUnsafe},
        ClassifyCase{"CALL p()", saProcedure},
        ClassifyCase{"DO $$ BEGIN DELETE FROM t; END $$", saUnsafe | saDelete | saOther},
        ClassifyCase{"EXEC('DELETE FROM t')", saUnsafe},
        ClassifyCase{"EXPLAIN ANALYZE DELETE FROM t", saSelect | saDelete},
        ClassifyCase{"COPY t FROM '/tmp/x.csv'", saUnsafe},
        ClassifyCase{"COPY (SELECT 1) TO STDOUT", saSelect | saUnsafe},
        ClassifyCase{"LOAD DATA INFILE 'x' INTO TABLE t", saUnsafe},
        ClassifyCase{"PRAGMA journal_mode=WAL", saUnsafe}, ClassifyCase{"SET search_path TO x", saOther},
        ClassifyCase{"", 0}, ClassifyCase{" ; ;", 0}, ClassifyCase{"/* only a comment */", 0},
        // Quoting rules of other servers must not hide a statement from the classifier.
        ClassifyCase{"SELECT 'a\\'; DELETE FROM t; -- '", saSelect | saDelete},
        ClassifyCase{"SELECT $$; DELETE FROM t; $$", saSelect | saDelete | saUnsafe},
        ClassifyCase{"SELECT 1 /*! ; DELETE FROM t */", saSelect | saDelete},
        ClassifyCase{"SELECT 1 --x\n; DELETE FROM t", saSelect | saDelete},
        ClassifyCase{"SELECT [a;b] FROM t; DELETE FROM u", saSelect | saDelete | saUnsafe}));

TEST(SqlTokenizer, TokensGiveTheTextBackWholeAtEveryLength) {
    const std::string sql =
        "SELECT a::int, E'x\\'y', $q$ ; $q$, \"c\"\"d\", `e`, 1.5e3 /* c */ -- d\n FROM t WHERE x=:p;";
    for (std::size_t n = 0; n <= sql.size(); ++n) {
        const std::string part = sql.substr(0, n);
        std::string back;
        for (const SqlToken& t : TokenizeSql(part)) {
            EXPECT_EQ(part.substr(t.offset, t.text.size()), t.text);
            back += t.text;
        }
        EXPECT_EQ(back, part);
    }
}

TEST(SqlTokenizer, SplitsAtSemicolonsOutsideQuotesAndComments) {
    const auto parts = SplitSqlStatements(
        "  insert into t values ('a;b');\n\t-- x;y\nupdate t set \"c;d\"=1 /* ; */ ;; select $$;$$ ;  /* end "
        "*/ ");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "insert into t values ('a;b')");
    EXPECT_EQ(parts[1], "-- x;y\nupdate t set \"c;d\"=1 /* ; */");
    EXPECT_EQ(parts[2], "select $$;$$");
}

TEST(SqlTokenizer, AnalyzeSelectFindsTheTableAndJoins) {
    struct Case {
        const char* sql;
        const char* table;
        bool several;
    };
    const Case cases[] = {
        {"SELECT * FROM Customers WHERE id = 1", "Customers", false},
        {"select a from main.\"Order Items\" o order by a", "main.Order Items", false},
        {"SELECT (SELECT max(x) FROM z), y FROM t", "t", false},
        {"SELECT * FROM a, b", "a", true},
        {"SELECT * FROM a JOIN b ON a.id=b.id", "a", true},
        {"SELECT * FROM a LEFT OUTER JOIN b USING (id)", "a", true},
        {"SELECT * FROM a UNION SELECT * FROM b", "a", true},
        {"SELECT * FROM (SELECT 1) s", "", false},
        {"SELECT * FROM generate_series(1, 3)", "", false},
        {"SELECT 1", "", false},
        {"UPDATE t SET a = 1", "", false},
        {"select * from [dbo].[T] where x in (select y from u, v)", "dbo.T", false},
    };
    for (const Case& c : cases) {
        const SqlSelectSource s = AnalyzeSelect(c.sql);
        EXPECT_EQ(s.tableName, c.table) << c.sql;
        EXPECT_EQ(s.severalTables, c.several) << c.sql;
    }
}

}  // namespace
}  // namespace tessel::db
