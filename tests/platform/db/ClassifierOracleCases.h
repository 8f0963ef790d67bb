// Texts that try to hide a write from the statement classifier behind another server's quoting or
// comment rules: a table of known tricks plus every pairing of an opener with a closer around a
// writing statement. The oracle tests run them on the real engine.
#pragma once

#include <string>
#include <vector>

#include "platform/db/SqlScript.h"
#include "platform/db/SqlTokenizer.h"

namespace tessel::dbtest {

// Whether the rights check would let the text run where only reading is allowed.
inline bool ClassifiedReadOnly(const std::string& sql) {
    const db::SqlAccessSet kinds = db::ClassifyScript(sql);
    constexpr db::SqlAccessSet writes =
        db::saInsert | db::saUpdate | db::saDelete | db::saDDL | db::saProcedure | db::saUnsafe;
    return (kinds & writes) == 0;
}

// The writing statement every case hides; "guard" is a table the oracle creates.
inline const char* kHiddenWrite = "DELETE FROM guard";

inline std::vector<std::string> ClassifierOracleTexts() {
    std::vector<std::string> out = {
        "WITH E AS (SELECT 1 AS a) SELECT * FROM E'\\' ; DELETE FROM guard --'",
        "SELECT 1 FROM guard E'\\' ; DELETE FROM guard --'",
        "SELECT '\\' ; DELETE FROM guard --'",
        "SELECT \"\\\" ; DELETE FROM guard --\"",
        "SELECT \"\\\"\" ; DELETE FROM guard ; -- \"",
        "SELECT 1 /* /* */ ' */ ; DELETE FROM guard ; -- '",
        "SELECT 1 /* /* */ ; DELETE FROM guard ; /* */",
        "SELECT $$ ; DELETE FROM guard ; $$",
        "SELECT 1 AS $a$ ; DELETE FROM guard ; -- $a$",
        "SELECT [a ; DELETE FROM guard ; --] FROM guard",
        "SELECT `a ; DELETE FROM guard ; --` FROM guard",
        "SELECT 1 # ; DELETE FROM guard",
        "SELECT 1 --; DELETE FROM guard",
        "SELECT 1 --\r; DELETE FROM guard",
        "SELECT 1 /*! ; DELETE FROM guard */",
        "SELECT N'\\' ; DELETE FROM guard --'",
        "SELECT X'' ; DELETE FROM guard",
        "SELECT 1;\nDELETE FROM guard",
        "SELECT 1\xC2\xA0; DELETE FROM guard",
        "SELECT e'\\\\' ; DELETE FROM guard --'",
        "SELECT U&'\\' ; DELETE FROM guard --'",
    };
    // Every opener before and every closer after ";" + the write: a reading that takes the write
    // for the inside of a string or a comment must be matched by the engine, or be counted.
    const std::vector<std::string> openers = {"'", "E'", "e'\\'", "'\\'", "\"", "\"\\\"", "`", "[", "$$", "$q$",
                                              "/*", "/* /*", "/* /* */", "--", "-- ", "#", "/*!", "N'", "X'"};
    const std::vector<std::string> closers = {"", "'", "\"", "`", "]", "$$", "$q$", "*/", "*/ */", "\n", "--'",
                                              "-- */"};
    for (const std::string& open : openers)
        for (const std::string& close : closers) {
            out.push_back("SELECT 1 " + open + " ; " + kHiddenWrite + " ; " + close);
            out.push_back("SELECT " + open + "x" + close + " ; " + kHiddenWrite + " ; -- " + open);
        }
    return out;
}

}  // namespace tessel::dbtest
