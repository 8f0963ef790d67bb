#include "platform/db/Query.h"

#include "platform/db/SqlTokenizer.h"

namespace tessel::db {

void Query::Open() {
    OpenOrExecute();
    if (!active_) {
        std::string head = SQL().substr(0, 80);
        throw DatabaseError("the statement returned no result set: " + head);
    }
}

void Query::OpenOrExecute() {
    Close();
    const std::int64_t skip = options_.fetch.RecsSkip > 0 ? options_.fetch.RecsSkip : 0;
    const std::int64_t max = options_.fetch.RecsMax >= 0 ? options_.fetch.RecsMax : -1;
    ExecResult r = Run(0, 1, skip, max);
    sets_ = std::move(r.sets);
    current_ = 0;
    active_ = !sets_.empty();
}

void Query::Close() noexcept {
    sets_.clear();
    current_ = 0;
    active_ = false;
}

DataSet& Query::Data() {
    if (!active_) throw DatabaseError("the query is not open");
    return sets_[current_];
}

bool Query::NextRecordSet() noexcept {
    if (!active_ || current_ + 1 >= sets_.size()) return false;
    ++current_;
    return true;
}

std::string Query::TableName() const {
    return AnalyzeSelect(SQL()).tableName;
}

std::vector<std::string> Query::KeyFieldNames() {
    const std::string table = TableName();
    if (table.empty()) return {};
    return connection_->KeyFieldNames({}, {}, table);
}

bool Query::ReadsSeveralTables() const {
    return AnalyzeSelect(SQL()).severalTables;
}

}  // namespace tessel::db
