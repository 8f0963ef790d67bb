// The `:name` parameters of an SQL text: where they are, their names, and the text rewritten for a driver.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/SqlTokenizer.h"

namespace tessel::db {

// One `:name` in the text. Marks are found outside strings, quoted names and comments; "::" (a cast)
// and a colon right after a name or number (a[1:2], 10:30) are not marks.
struct SqlParamMark {
    std::string name;    // without the colon, as written
    std::size_t offset;  // of the colon
    std::size_t length;  // colon included
    std::size_t index;   // position of the name in SqlParamList::names
};

struct SqlParamList {
    std::vector<SqlParamMark> marks;  // in text order; a name may be marked several times
    std::vector<std::string> names;   // distinct names (compared without case) in order of first use,
                                      // spelled as first written
};

SqlParamList ParseSqlParams(std::string_view sql, const SqlDialect& dialect = {});

// The marks of `statement`, one statement cut out of `whole` (a view into it) under `dialect`,
// given the marks of the whole text under the default dialect (ExecRequest::marks; may be null).
// When every mark of the whole lies inside the statement, and `dialect` reads the text as the
// default one does (it equals it, or the text holds none of the quotes, $, # and [ where they
// differ), they are the statement's and are taken from there; otherwise the statement is read.
SqlParamList SqlParamsOfStatement(std::string_view whole, const SqlParamList* wholeMarks, std::string_view statement,
                                  const SqlDialect& dialect = {});

// How a driver writes its placeholders.
enum class PlaceholderStyle {
    Question,          // ?            (one per mark, bound in mark order)
    NumberedQuestion,  // ?1, ?2     (SQLite: one number per distinct name)
    Dollar,            // $1, $2       (PostgreSQL: one number per distinct name)
};

// The text with every mark replaced by a placeholder of the style; the rest is copied byte for byte.
std::string RewriteSqlParams(std::string_view sql, const SqlParamList& params, PlaceholderStyle style);

}  // namespace tessel::db
