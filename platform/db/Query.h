// Query: a Command that opens its result sets into in-memory data sets.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/DataSet.h"

namespace tessel::db {

class Query : public Command {
  public:
    using Command::Command;

    // Runs the text and keeps every result set it returns (the first one is current). The fetch
    // window of Options().fetch (RecsSkip rows skipped, at most RecsMax kept; -1 = none) applies to each
    // result set: as LIMIT/OFFSET when the text is one plain SELECT, by skipping rows otherwise.
    // Throws DatabaseError when the text returns no result set.
    void Open();
    // Opens when the text returns rows, executes otherwise; never fails for want of a result set.
    void OpenOrExecute();
    void Close() noexcept;
    bool Active() const noexcept { return active_; }

    // The current result set. Throws DatabaseError when the query is not open.
    DataSet& Data();
    const DataSetList& ResultSets() const noexcept { return sets_; }
    std::size_t ResultSetIndex() const noexcept { return current_; }
    // Moves to the next result set; false (and nothing changes) when there is none.
    bool NextRecordSet() noexcept;

    // The table that the SELECT text reads ("" when it cannot be named), and whether it reads several.
    std::string TableName() const;
    bool ReadsSeveralTables() const;
    // The primary-key field names of TableName()'s table, from the database; empty (and the database
    // is not asked) when the text names no table.
    std::vector<std::string> KeyFieldNames();

  private:
    DataSetList sets_;
    std::size_t current_ = 0;
    bool active_ = false;
};

}  // namespace tessel::db
