#include "platform/db/Command.h"

#include "platform/db/SqlParams.h"

namespace tessel::db {

Command::Command(Connection& connection) : connection_(&connection), options_(connection.DefaultOptions()) {}

void Command::SetSQL(std::string sql) {
    if (sql != sql_) {  // the text it holds already is not read again
        marks_ = ParseSqlParams(sql);
        access_.reset();
    }
    Params rebuilt;
    for (const std::string& name : marks_.names) {
        if (const Param* old = params_.Find(name)) {
            Param kept = *old;
            rebuilt.Add(std::move(kept));
        } else {
            rebuilt.Add(name, FieldType::ftUnknown, options_.resource.DefaultParamType);
        }
    }
    params_ = std::move(rebuilt);
    sql_ = std::move(sql);
}

void Command::Prepare() {
    // A prepare writes no rows: the count of an earlier run on this command does not carry over.
    rowsAffected_ = 0;
    lastInsertId_.reset();
    connection_->Prepare(sql_, &params_);
}

ExecResult Command::Run(std::size_t firstRow, std::size_t rowCount, std::int64_t skip, std::int64_t max) {
    ExecRequest req;
    req.sql = sql_;
    req.params = &params_;
    req.firstRow = firstRow;
    req.rowCount = rowCount;
    req.skip = skip;
    req.max = max;
    req.describeFields = options_.fetch.Items.Has(FetchItem::fiMeta);
    req.timeoutMs = options_.resource.ExecTimeoutMs();
    req.marks = &marks_;
    req.access = access_;
    rowsAffected_ = 0;
    lastInsertId_.reset();
    ExecResult r = connection_->Execute(req);
    rowsAffected_ = r.rowsAffected;
    lastInsertId_ = r.lastInsertId;
    detail::WriteBackOutputs(params_, r, firstRow, rowCount);
    return r;
}

std::int64_t Command::Execute() {
    Run(0, 1, 0, -1);
    return rowsAffected_;
}

std::int64_t Command::Execute(std::int32_t times, std::int32_t offset) {
    if (times < 2) return Execute();
    if (offset < 0 || offset >= times)
        throw DatabaseError("array execution: offset " + std::to_string(offset) + " is outside 0.." +
                            std::to_string(times - 1));
    Run(static_cast<std::size_t>(offset), static_cast<std::size_t>(times - offset), 0, -1);
    return rowsAffected_;
}

}  // namespace tessel::db
