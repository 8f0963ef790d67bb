// Fuzzes the script splitter (delimiters, DELIMITER and SET TERM, faults with positions) with arbitrary
// text under each lexical dialect; checks the invariants the script runner relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/db/SqlScript.h"

using namespace tessel::db;

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
bool IsAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    for (const char* driver : {"SQLite", "MySQL", "MSSQL"}) {
        SqlDialect d = ScriptDialectFor(driver);
        const ScriptSplit split = SplitSqlScript(script, d);
        // Statements are non-empty pieces of the script, in order, apart, trimmed, placed where their
        // position says.
        std::size_t end = 0;
        for (const ScriptStatement& st : split.statements) {
            Check(!st.text.empty());
            Check(st.position.offset >= end && st.position.offset + st.text.size() <= script.size());
            Check(script.substr(st.position.offset, st.text.size()) == st.text);
            Check(!IsAsciiSpace(st.text.front()) && !IsAsciiSpace(st.text.back()));
            end = st.position.offset + st.text.size();
        }
        // Positions (checked at both ends: counting from the start for each is quadratic).
        if (!split.statements.empty()) {
            Check(PositionInText(script, split.statements.front().position.offset) ==
                  split.statements.front().position);
            Check(PositionInText(script, split.statements.back().position.offset) ==
                  split.statements.back().position);
        }
        if (split.problem) {
            const ScriptPosition& p = split.problem->Position();
            Check(p.offset >= end && p.offset <= script.size());
            Check(PositionInText(script, p.offset) == p);
            Check(split.problem->StatementIndex() == split.statements.size());
        }
        // Splitting is a function of the text.
        const ScriptSplit again = SplitSqlScript(script, d);
        Check(again.statements.size() == split.statements.size() &&
              bool(again.problem) == bool(split.problem));
        SqlScript s{std::string(script), d};
        Check(s.Access() < (saUnsafe << 1));
    }
    return 0;
}
