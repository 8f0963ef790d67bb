#include "platform/db/SqlParams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel::db {
namespace {

std::vector<std::string> MarkNames(const SqlParamList& p) {
    std::vector<std::string> r;
    for (const auto& m : p.marks) r.push_back(m.name);
    return r;
}

TEST(SqlParams, FindsNamesOnlyOutsideQuotesCommentsAndCasts) {
    struct Case {
        const char* sql;
        std::vector<std::string> marks;
    };
    const Case cases[] = {
        {"SELECT * FROM t WHERE a = :a AND b=:B_2", {"a", "B_2"}},
        {"INSERT INTO t VALUES(:x,:y,:x)", {"x", "y", "x"}},
        {"SELECT ':no', \":no\", `:no` FROM t -- :no\n WHERE c = :yes /* :no */", {"yes"}},
        {"SELECT a::int, b::text FROM t WHERE c = :c::int", {"c"}},
        {"SELECT arr[1:2], '10:30' FROM t WHERE t = 10:30", {}},
        {"SELECT $x$ :no $x$, E'\\' :no', :名前 FROM t", {"名前"}},
        {"SELECT 'it''s :no' || :v", {"v"}},
        {"DO $$ BEGIN x := 1; END $$; SELECT := 2", {}},
        {"SELECT :a", {"a"}},
        {"SELECT : a, :", {}},
        {"SELECT 'unterminated :no", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(MarkNames(ParseSqlParams(c.sql)), c.marks) << c.sql;
}

TEST(SqlParams, NamesAreDistinctWithoutCaseAndKeepTheFirstSpelling) {
    const auto p = ParseSqlParams("UPDATE t SET a=:Name, b=:ID WHERE c=:name OR d=:id");
    EXPECT_EQ(p.names, (std::vector<std::string>{"Name", "ID"}));
    ASSERT_EQ(p.marks.size(), 4u);
    EXPECT_EQ(p.marks[2].index, 0u);
    EXPECT_EQ(p.marks[3].index, 1u);
}

TEST(SqlParams, RewritesEveryStyleAndCopiesTheRest) {
    const std::string sql = "SELECT ':a', x::int FROM t WHERE a=:a AND b=:b OR c=:A";
    const auto p = ParseSqlParams(sql);
    EXPECT_EQ(RewriteSqlParams(sql, p, PlaceholderStyle::Question),
              "SELECT ':a', x::int FROM t WHERE a=? AND b=? OR c=?");
    EXPECT_EQ(RewriteSqlParams(sql, p, PlaceholderStyle::NumberedQuestion),
              "SELECT ':a', x::int FROM t WHERE a=?1 AND b=?2 OR c=?1");
    EXPECT_EQ(RewriteSqlParams(sql, p, PlaceholderStyle::Dollar),
              "SELECT ':a', x::int FROM t WHERE a=$1 AND b=$2 OR c=$1");
}

// The marks a driver takes over from the whole text are exactly the ones it would read from each
// statement, under its own reading too: taken where all of them lie inside the statement and the
// readings agree, read anew where a statement holds only some of them or a quote, $, # or [ could be
// read otherwise (MySQL's backslashes and # comments, SQL Server's [names], PostgreSQL's $$ quotes).
TEST(SqlParams, MarksOfAStatementAreTheOnesItsOwnReadingFinds) {
    SqlDialect mysql;
    mysql.backslashEscapes = true;
    mysql.dollarQuotes = false;
    mysql.hashComments = true;
    SqlDialect mssql;
    mssql.bracketIdentifiers = true;
    const char* texts[] = {
        "  SELECT * FROM t WHERE a = :a AND b = :B OR c = :A ;  ",
        "SELECT :a; SELECT :b, :a",
        "SELECT 1; UPDATE t SET x = :x WHERE id = :id",
        "SELECT 'it\\' :no' FROM t WHERE a = :a",
        "SELECT :a # :b\n, :c",
        "SELECT [x:y] FROM t WHERE z = :z",
        "SELECT $q$ :no $q$, :yes",
        "\tSELECT :only /* :no */ -- :no",
        "SELECT 1",
    };
    for (const char* text : texts) {
        const std::string_view whole(text);
        const SqlParamList marks = ParseSqlParams(whole);
        for (const SqlDialect& dialect : {SqlDialect{}, mysql, mssql}) {
            for (const std::string_view statement : SplitSqlStatements(whole, dialect)) {
                const SqlParamList expected = ParseSqlParams(statement, dialect);
                const SqlParamList got = SqlParamsOfStatement(whole, &marks, statement, dialect);
                EXPECT_EQ(got.names, expected.names) << text << " | " << statement;
                ASSERT_EQ(got.marks.size(), expected.marks.size()) << text << " | " << statement;
                for (std::size_t i = 0; i < got.marks.size(); ++i) {
                    EXPECT_EQ(got.marks[i].name, expected.marks[i].name) << text;
                    EXPECT_EQ(got.marks[i].offset, expected.marks[i].offset) << text;
                    EXPECT_EQ(got.marks[i].length, expected.marks[i].length) << text;
                    EXPECT_EQ(got.marks[i].index, expected.marks[i].index) << text;
                }
                EXPECT_EQ(MarkNames(SqlParamsOfStatement(whole, nullptr, statement, dialect)), MarkNames(expected));
            }
        }
    }
}

TEST(SqlParams, EveryPrefixParsesAndMarksLieInsideTheText) {
    const std::string sql = "SELECT :a, ':b' /* :c */ , $t$ :d $t$, x::y, :e -- :f\n, \"g:h\", :i";
    for (std::size_t n = 0; n <= sql.size(); ++n) {
        const std::string part = sql.substr(0, n);
        for (const auto& m : ParseSqlParams(part).marks) {
            ASSERT_LE(m.offset + m.length, part.size());
            EXPECT_EQ(part.substr(m.offset, m.length), ":" + m.name);
        }
    }
    EXPECT_EQ(MarkNames(ParseSqlParams(sql)), (std::vector<std::string>{"a", "e", "i"}));
}

}  // namespace
}  // namespace tessel::db
