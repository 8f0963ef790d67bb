#include "platform/db/SqlParams.h"

#include <algorithm>

#include "system/Utils.h"

namespace tessel::db {

SqlParamList ParseSqlParams(std::string_view sql, const SqlDialect& dialect) {
    SqlParamList out;
    for (const SqlToken& t : TokenizeSql(sql, dialect)) {
        if (t.kind != SqlTokenKind::Parameter) continue;
        std::string name(t.text.substr(1));
        std::size_t index = 0;
        while (index < out.names.size() && !SameText(out.names[index], name)) ++index;
        if (index == out.names.size()) out.names.push_back(name);
        out.marks.push_back(SqlParamMark{std::move(name), t.offset, t.text.size(), index});
    }
    return out;
}

SqlParamList SqlParamsOfStatement(std::string_view whole, const SqlParamList* wholeMarks, std::string_view statement,
                                  const SqlDialect& dialect) {
    const SqlDialect plain;
    const bool sameReading = (dialect.backslashEscapes == plain.backslashEscapes &&
                              dialect.dollarQuotes == plain.dollarQuotes && dialect.hashComments == plain.hashComments &&
                              dialect.bracketIdentifiers == plain.bracketIdentifiers) ||
                             whole.find_first_of("'$#[") == std::string_view::npos;
    const bool inside = statement.data() >= whole.data() &&
                        statement.data() + statement.size() <= whole.data() + whole.size();
    if (wholeMarks && sameReading && inside) {
        const std::size_t begin = static_cast<std::size_t>(statement.data() - whole.data());
        const std::size_t end = begin + statement.size();
        const bool all = std::all_of(wholeMarks->marks.begin(), wholeMarks->marks.end(), [&](const SqlParamMark& m) {
            return m.offset >= begin && m.offset + m.length <= end;
        });
        if (all) {
            SqlParamList out = *wholeMarks;
            for (SqlParamMark& m : out.marks) m.offset -= begin;
            return out;
        }
    }
    return ParseSqlParams(statement, dialect);
}

std::string RewriteSqlParams(std::string_view sql, const SqlParamList& params, PlaceholderStyle style) {
    std::string out;
    out.reserve(sql.size() + params.marks.size() * 2);
    std::size_t at = 0;
    for (const SqlParamMark& m : params.marks) {
        out.append(sql.substr(at, m.offset - at));
        switch (style) {
            case PlaceholderStyle::Question:
                out += '?';
                break;
            case PlaceholderStyle::NumberedQuestion:
                out += '?';
                out += std::to_string(m.index + 1);
                break;
            case PlaceholderStyle::Dollar:
                out += '$';
                out += std::to_string(m.index + 1);
                break;
        }
        at = m.offset + m.length;
    }
    out.append(sql.substr(at));
    return out;
}

}  // namespace tessel::db
