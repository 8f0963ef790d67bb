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
