// Helpers of the change-set apply tests: rows and failures as texts, for whole comparisons.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/db/ChangeSetApply.h"
#include "platform/db/DataSet.h"

namespace tessel::dbtest {

// Every row as "v1:v2:...", a NULL shown as "-".
inline std::vector<std::string> RowLines(const db::DataSet& ds) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < ds.RowCount(); ++r) {
        std::string line;
        for (std::size_t f = 0; f < ds.FieldCount(); ++f)
            line += (f ? ":" : "") + (ds.Value(r, f).IsNull() ? std::string("-") : ds.Value(r, f).AsString());
        out.push_back(line);
    }
    return out;
}

// The message of every failed row, each followed by "\n".
inline std::string ApplyMessages(const db::ApplyResult& r) {
    std::string out;
    for (const db::ChangeRowError& e : r.errors) out += e.message + "\n";
    return out;
}

}  // namespace tessel::dbtest
