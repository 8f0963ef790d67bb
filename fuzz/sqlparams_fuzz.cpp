// Fuzzes the SQL tokenizer, the :name parameter parser and rewriter, the statement splitter, the
// access classifier, the SELECT analysis and the definition-text parser with arbitrary text; checks the
// invariants callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/db/Driver.h"
#include "platform/db/SqlParams.h"
#include "platform/db/SqlTokenizer.h"

using namespace tessel::db;

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sql(reinterpret_cast<const char*>(data), size);
    for (int variant = 0; variant < 4; ++variant) {
        SqlDialect d;
        d.backslashEscapes = variant & 1;
        d.dollarQuotes = !(variant & 2);
        d.hashComments = variant == 1;
        d.bracketIdentifiers = variant == 3;
        // Tokens cover the text exactly, in order.
        std::size_t at = 0;
        for (const SqlToken& t : TokenizeSql(sql, d)) {
            Check(t.offset == at && !t.text.empty());
            Check(sql.substr(t.offset, t.text.size()) == t.text);
            at += t.text.size();
        }
        Check(at == sql.size());
        for (std::string_view piece : SplitSqlStatements(sql, d)) {
            Check(piece.data() >= sql.data() && piece.data() + piece.size() <= sql.data() + sql.size());
            Check(!piece.empty());
        }
        // Marks lie inside the text, name what they cover, and the rewrite keeps everything else.
        const SqlParamList params = ParseSqlParams(sql, d);
        std::size_t last = 0;
        for (const SqlParamMark& m : params.marks) {
            Check(m.offset >= last && m.offset + m.length <= sql.size());
            Check(sql.substr(m.offset, m.length) == ":" + m.name);
            Check(m.index < params.names.size());
            last = m.offset + m.length;
        }
        const std::string q = RewriteSqlParams(sql, params, PlaceholderStyle::Question);
        Check(q.size() == sql.size() - [&] {
            std::size_t removed = 0;
            for (const auto& m : params.marks) removed += m.length - 1;
            return removed;
        }());
        RewriteSqlParams(sql, params, PlaceholderStyle::Dollar);
    }
    // Definition texts: parsing what was written gives the same parameters again.
    const ConnectionParams params = ConnectionParams::Parse(sql);
    Check(ConnectionParams::Parse(params.ToString()) == params);
    Check(params.MaskedText().size() <= params.ToString().size() + 5 * params.Items().size());
    const SqlAccessSet access = ClassifySql(sql);
    Check(access < (1u << 8));
    Check(!SqlAccessNames(access).empty());
    AnalyzeSelect(sql);
    if (auto w = detail::WithRowWindow(sql, 5, 10, "ALL"))
        Check(w->find(" LIMIT 10 OFFSET 5") != std::string::npos);
    return 0;
}
