#include "platform/db/Connection.h"

#include "platform/db/SqlTokenizer.h"

namespace tessel::db {

Connection::Connection(std::string definition, ConnectionManager* manager)
    : manager_(manager ? manager : &ConnectionManager::Instance()), definition_(std::move(definition)) {
  autoReconnect_ = manager_->AutoReconnect();
}

Connection::~Connection() { Close(); }

void Connection::SetDefinitionName(std::string name) {
  if (name == definition_ && !private_) return;
  Close();
  private_.reset();
  definition_ = std::move(name);
}

void Connection::SetParams(ConnectionParams params) {
  if (private_ && *private_ == params) return;
  Close();
  private_ = std::move(params);
}

ConnectionParams Connection::CurrentParams() const {
  if (private_) return *private_;
  if (definition_.empty()) throw DatabaseError("the connection names no connection definition");
  return manager_->Definition(definition_);
}

std::string Connection::DriverId() const {
  if (lease_.link) return std::string(lease_.link->DriverId());
  return CurrentParams().Get("DriverID");
}

void Connection::Open() {
  if (lease_.link) return;
  if (private_) {
    PooledLink lease;
    lease.link = FindDriver(private_->Get("DriverID"))->Open(*private_);
    lease_ = std::move(lease);
    return;
  }
  if (definition_.empty()) throw DatabaseError("the connection names no connection definition");
  lease_ = manager_->Acquire(definition_);
}

void Connection::Close() noexcept {
  if (!lease_.link) return;
  bool reusable = true;
  if (lease_.link->InTransaction()) {
    try {
      lease_.link->Rollback();
    } catch (...) {
      reusable = false;
    }
  }
  if (private_ || lease_.definition.empty()) {
    lease_ = PooledLink{};
    return;
  }
  manager_->Release(std::move(lease_), reusable);
  lease_ = PooledLink{};
}

void Connection::DropLink() noexcept {
  if (!lease_.link) return;
  if (private_ || lease_.definition.empty()) {
    lease_ = PooledLink{};
    return;
  }
  manager_->Release(std::move(lease_), false);
  lease_ = PooledLink{};
}

template <typename Fn>
auto Connection::Use(Fn&& fn, bool retryAfterLoss) {
  Open();
  const bool inTransaction = lease_.link->InTransaction();
  try {
    return fn(*lease_.link);
  } catch (const ConnectionLostError& e) {
    DropLink();
    if (!autoReconnect_ || !retryAfterLoss || inTransaction) {
      if (inTransaction)
        throw ConnectionLostError(std::string(e.what()) + " (the open transaction was rolled back by the server)",
                                  e.DriverId(), e.NativeCode(), e.SqlState());
      throw;
    }
    Open();
    try {
      return fn(*lease_.link);
    } catch (const ConnectionLostError&) {
      DropLink();
      throw;
    }
  }
}

void Connection::StartTransaction() {
  Use([](DriverConnection& c) { c.StartTransaction(); }, true);
}

void Connection::Commit() {
  if (!lease_.link) throw DatabaseError("cannot commit: the connection is not open");
  Use([](DriverConnection& c) { c.Commit(); }, false);
}

void Connection::Rollback() {
  if (!lease_.link) return;
  Use([](DriverConnection& c) { c.Rollback(); }, false);
}

bool Connection::InTransaction() const noexcept { return lease_.link && lease_.link->InTransaction(); }

std::int64_t Connection::ServerVersion() {
  return Use([](DriverConnection& c) { return c.ServerVersion(); }, true);
}

std::string Connection::ServerVersionText() {
  return Use([](DriverConnection& c) { return c.ServerVersionText(); }, true);
}

std::vector<std::string> Connection::TableNames(std::string_view catalog, std::string_view schema,
                                                std::string_view pattern) {
  return Use([&](DriverConnection& c) { return c.TableNames(catalog, schema, pattern); }, true);
}

std::vector<std::string> Connection::FieldNames(std::string_view catalog, std::string_view schema,
                                                std::string_view table, std::string_view pattern) {
  return Use([&](DriverConnection& c) { return c.FieldNames(catalog, schema, table, pattern); }, true);
}

std::vector<std::string> Connection::KeyFieldNames(std::string_view catalog, std::string_view schema,
                                                   std::string_view table) {
  return Use([&](DriverConnection& c) { return c.KeyFieldNames(catalog, schema, table); }, true);
}

ProcedureInfo Connection::DescribeProcedure(std::string_view package, std::string_view name, int overload) {
  return Use([&](DriverConnection& c) { return c.DescribeProcedure(package, name, overload); }, true);
}

ExecResult Connection::ExecProcedure(const ProcedureInfo& routine, Params& params) {
  return Use([&](DriverConnection& c) { return c.ExecProcedure(routine, params); }, false);
}

ExecResult Connection::Execute(const ExecRequest& request) {
  // Only a statement text that does nothing but read may run twice.
  const bool readOnly = ClassifySql(request.sql) == saSelect;
  return Use([&](DriverConnection& c) { return c.Execute(request); }, readOnly);
}

void Connection::Prepare(std::string_view sql) {
  Use([&](DriverConnection& c) { c.Prepare(sql); }, true);
}

}  // namespace tessel::db
