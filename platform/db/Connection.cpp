#include "platform/db/Connection.h"

#include "platform/db/SqlTokenizer.h"
#include "platform/db/TraceHooks.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

// The traced connection this thread is working through right now (set around each driver call), so
// that messages a driver receives from its server reach that connection's trace.
struct WorkingLink {
    const MonitorLink* monitor = nullptr;  // null: the connection is not traced
    std::string_view objectName;
};
thread_local const WorkingLink* tlWorking = nullptr;
thread_local const AdaptUpdateTrace* tlAdapt = nullptr;

class WorkingScope {
  public:
    WorkingScope(const MonitorLink* monitor, std::string_view objectName) noexcept
        : outer_(tlWorking), link_{monitor, objectName} {
        tlWorking = &link_;
    }
    ~WorkingScope() { tlWorking = outer_; }
    WorkingScope(const WorkingScope&) = delete;
    WorkingScope& operator=(const WorkingScope&) = delete;

  private:
    const WorkingLink* outer_;
    WorkingLink link_;
};

bool IsCustomMonitor(const ConnectionParams& p) {
    return SameText(p.Get("MonitorBy"), "custom");
}

// ":name (ftInteger, int)" for every parameter of the first row: what was sent, without the value.
std::string DescribeParams(const Params& params, std::size_t row) {
    std::string out;
    for (const Param& p : params) {
        if (!out.empty()) out += ", ";
        out += ':';
        out += p.name;
        out += " (";
        out += FieldTypeName(p.dataType);
        out += ", ";
        if (row >= static_cast<std::size_t>(p.ArraySize())) {
            out += "no value)";
            continue;
        }
        const Variant& v = p.Value(row);
        out += VariantKindName(v.kind());
        if (v.kind() == Variant::Kind::Text || v.kind() == Variant::Kind::Bytes) {
            out += ' ';
            out += std::to_string(v.RawString().size());
            out += " bytes";
        }
        out += ")";
    }
    return out;
}

std::string_view ObjectName(const std::string& definition) {
    return definition.empty() ? std::string_view("(private)") : std::string_view(definition);
}

}  // namespace

AdaptUpdateTrace::AdaptUpdateTrace(const Connection& connection, std::string_view rowState) noexcept
    : connection_(&connection), rowState_(rowState), outer_(tlAdapt) {
    tlAdapt = this;
}

AdaptUpdateTrace::~AdaptUpdateTrace() {
    tlAdapt = outer_;
}

void ReportVendorMessage(std::string_view driverId, std::string_view message) noexcept {
    const WorkingLink* working = tlWorking;
    if (!working || !working->monitor || !working->monitor->Wants(MonitorEventKind::ekVendor)) return;
    try {
        std::string text(driverId);
        text += ": ";
        text += message;
        working->monitor->Notify(MonitorEventKind::ekVendor, "Connection", working->objectName, text);
    } catch (...) {
        // a trace must never break the driver call it happened in
    }
}

template <typename MakeMessage>
void Connection::Trace(MonitorEventKind kind, MakeMessage&& make) const {
    if (!monitor_ || !monitor_->Wants(kind)) return;
    const std::string message = make();
    monitor_->Notify(kind, "Connection", ObjectName(definition_), message);
}

template <typename Work>
auto Connection::Traced(MonitorEventKind kind, std::string_view what, std::string_view text, Work&& work) {
    Trace(kind, [&] { return std::string(what) + std::string(text); });
    try {
        return work();
    } catch (const std::exception& e) {
        Trace(MonitorEventKind::ekError, [&] {
            return std::string(what) + std::string(text) + " failed: " + ReplaceLineBreaks(e.what());
        });
        throw;
    }
}

Connection::Connection(std::string definition, ConnectionManager* manager)
    : manager_(manager ? manager : &ConnectionManager::Instance()), definition_(std::move(definition)) {
    autoReconnect_ = manager_->AutoReconnect();
}

Connection::~Connection() {
    Close();
}

void Connection::SetDefinitionName(std::string name) {
    if (name == definition_ && !private_) return;
    Close();
    private_.reset();
    definition_ = std::move(name);
    limit_ = ChangeRights{};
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

Connection::ChangeRights Connection::AllowedChanges() const {
    const DefinitionRights granted = DefinitionRights::Of(CurrentParams());
    return ChangeRights{granted.insert && limit_.insert, granted.update && limit_.update,
                        granted.del && limit_.del};
}

std::string Connection::DriverId() const {
    if (lease_.link) return std::string(lease_.link->DriverId());
    return CurrentParams().Get("DriverID");
}

void Connection::Open() {
    if (lease_.link) return;
    const ConnectionParams params = CurrentParams();
    monitor_ = IsCustomMonitor(params) ? &manager_->CustomMonitor() : nullptr;
    try {
        if (private_) {
            PooledLink lease;
            lease.link = FindDriver(private_->Get("DriverID"))->Open(*private_);
            lease_ = std::move(lease);
        } else {
            lease_ = manager_->Acquire(definition_);
        }
    } catch (const ConnectFailedError& e) {
        Trace(MonitorEventKind::ekError, [&] { return "Open failed: " + ReplaceLineBreaks(e.LogText()); });
        if (private_ || definition_.empty()) throw;
        // Callers learn the definition they named, never where its database lives.
        throw ConnectFailedError(e.DriverId() + ": cannot connect through the connection definition '" +
                                     definition_ + "': " + e.Reason(),
                                 e.LogText() + " (connection definition '" + definition_ + "')", e.Reason(),
                                 e.DriverId(), e.NativeCode(), e.SqlState());
    } catch (const std::exception& e) {
        Trace(MonitorEventKind::ekError, [&] { return "Open failed: " + ReplaceLineBreaks(e.what()); });
        throw;
    }
    Trace(MonitorEventKind::ekLiveCycle,
          [&] { return std::string(lease_.pooled ? "Link taken from the pool" : "Link opened"); });
    Trace(MonitorEventKind::ekConnConnect, [&] { return "Open: driver " + params.Get("DriverID"); });
}

void Connection::Close() noexcept {
    if (!lease_.link) return;
    bool reusable = true;
    if (lease_.link->InTransaction()) {
        try {
            lease_.link->Rollback();
            Trace(MonitorEventKind::ekConnTransact,
                  [] { return std::string("Rollback (left open at close)"); });
        } catch (...) {
            reusable = false;
        }
    }
    try {
        Trace(MonitorEventKind::ekConnConnect, [] { return std::string("Close"); });
    } catch (...) {
    }
    const bool backToPool = reusable && lease_.pooled;
    if (private_ || lease_.definition.empty())
        lease_ = PooledLink{};
    else
        manager_->Release(std::move(lease_), reusable);
    lease_ = PooledLink{};
    try {
        Trace(MonitorEventKind::ekLiveCycle,
              [&] { return std::string(backToPool ? "Link given back to the pool" : "Link closed"); });
    } catch (...) {
    }
}

void Connection::DropLink() noexcept {
    if (!lease_.link) return;
    if (private_ || lease_.definition.empty())
        lease_ = PooledLink{};
    else
        manager_->Release(std::move(lease_), false);
    lease_ = PooledLink{};
    try {
        Trace(MonitorEventKind::ekLiveCycle, [] { return std::string("Link closed (lost)"); });
    } catch (...) {
    }
}

template <typename Fn>
auto Connection::Use(Fn&& fn, bool retryAfterLoss) {
    Open();
    const bool inTransaction = lease_.link->InTransaction();
    const WorkingScope working(monitor_, ObjectName(definition_));
    try {
        return fn(*lease_.link);
    } catch (const ConnectionLostError& e) {
        DropLink();
        const bool retry = autoReconnect_ && retryAfterLoss && !inTransaction;
        Trace(MonitorEventKind::ekConnService, [&] {
            return "Link lost: " + ReplaceLineBreaks(e.what()) +
                   (retry ? "; reopening and running again" : "; not repeated");
        });
        if (!retry) {
            if (inTransaction)
                throw ConnectionLostError(
                    std::string(e.what()) + " (the open transaction was rolled back by the server)",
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
    if (!lease_.link) Open();  // first, so that the trace of a closed connection's first use is not lost
    Traced(MonitorEventKind::ekConnTransact, "StartTransaction", {},
           [&] { Use([](DriverConnection& c) { c.StartTransaction(); }, true); });
}

void Connection::Commit() {
    if (!lease_.link) throw DatabaseError("cannot commit: the connection is not open");
    Traced(MonitorEventKind::ekConnTransact, "Commit", {},
           [&] { Use([](DriverConnection& c) { c.Commit(); }, false); });
}

void Connection::Rollback() {
    if (!lease_.link) return;
    Traced(MonitorEventKind::ekConnTransact, "Rollback", {},
           [&] { Use([](DriverConnection& c) { c.Rollback(); }, false); });
}

bool Connection::InTransaction() const noexcept {
    return lease_.link && lease_.link->InTransaction();
}

std::int64_t Connection::ServerVersion() {
    return Use([](DriverConnection& c) { return c.ServerVersion(); }, true);
}

std::string Connection::DbmsName() {
    return Use([](DriverConnection& c) { return c.DbmsName(); }, true);
}

std::string Connection::ServerVersionText() {
    return Use([](DriverConnection& c) { return c.ServerVersionText(); }, true);
}

char Connection::IdentifierQuoteChar() {
    return Use([](DriverConnection& c) { return c.IdentifierQuoteChar(); }, true);
}

bool Connection::BindsDefaults() {
    return Use([](DriverConnection& c) { return c.BindsDefaults(); }, true);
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

namespace {
// The driver's cancellation of a call that ran past its limit, as the timeout it is.
template <typename Work>
auto WithTimeout(std::int64_t timeoutMs, Work&& work) {
    try {
        return work();
    } catch (const ConnectionLostError&) {
        throw;
    } catch (const DatabaseError& e) {
        if (timeoutMs <= 0 || !detail::IsCancellation(e)) throw;
        throw StatementTimeoutError(e.DriverId() + ": the statement ran longer than CmdExecTimeout (" +
                                        std::to_string(timeoutMs) + " ms) and was cancelled (" + e.what() + ")",
                                    e.DriverId(), e.NativeCode(), e.SqlState());
    }
}
}  // namespace

ExecResult Connection::ExecProcedure(const ProcedureInfo& routine, Params& params, std::int64_t timeoutMs) {
    if (!lease_.link) Open();
    Trace(MonitorEventKind::ekCmdDataIn, [&] { return "Parameters: " + DescribeParams(params, 0); });
    ExecResult r = Traced(MonitorEventKind::ekCmdExecute, "Execute procedure ", routine.qualifiedName, [&] {
        return WithTimeout(timeoutMs, [&] {
            return Use([&](DriverConnection& c) { return c.ExecProcedure(routine, params, timeoutMs); }, false);
        });
    });
    TraceResult(r);
    return r;
}

ExecResult Connection::Execute(const ExecRequest& given) {
    // Read once here when the caller did not: the driver takes the kinds from the request.
    ExecRequest request = given;
    if (!request.access) request.access = ClassifySql(request.sql);
    // Only a statement text that does nothing but read may run twice.
    const bool readOnly = *request.access == saSelect;
    if (!lease_.link) Open();
    if (tlAdapt && &tlAdapt->Target() == this)
        Trace(MonitorEventKind::ekAdaptUpdate, [&] {
            return "Apply " + std::string(tlAdapt->RowState()) + " row: " + std::string(request.sql);
        });
    if (request.params && !request.params->empty())
        Trace(MonitorEventKind::ekCmdDataIn, [&] {
            std::string m = "Parameters: " + DescribeParams(*request.params, request.firstRow);
            if (request.rowCount > 1) m += " (" + std::to_string(request.rowCount) + " rows)";
            return m;
        });
    ExecResult r = Traced(MonitorEventKind::ekCmdExecute, "Execute: ", request.sql, [&] {
        return WithTimeout(request.timeoutMs, [&] {
            return Use([&](DriverConnection& c) { return c.Execute(request); }, readOnly);
        });
    });
    TraceResult(r);
    return r;
}

BatchResult Connection::ExecuteBatch(std::span<const ExecRequest> requests,
                                     std::span<const std::string_view> adaptRowStates) {
    if (!lease_.link) Open();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ExecRequest& request = requests[i];
        if (i < adaptRowStates.size())
            Trace(MonitorEventKind::ekAdaptUpdate, [&] {
                return "Apply " + std::string(adaptRowStates[i]) + " row: " + std::string(request.sql);
            });
        if (request.params && !request.params->empty())
            Trace(MonitorEventKind::ekCmdDataIn, [&] {
                std::string m = "Parameters: " + DescribeParams(*request.params, request.firstRow);
                if (request.rowCount > 1) m += " (" + std::to_string(request.rowCount) + " rows)";
                return m;
            });
        Trace(MonitorEventKind::ekCmdExecute, [&] { return "Execute: " + std::string(request.sql); });
    }
    BatchResult r;
    try {
        Use(
            [&](DriverConnection& c) {
                r = c.ExecuteBatch(requests);
                // A lost link is Use's to handle (dropped, never run again): thrown to it.
                if (r.error) try {
                        std::rethrow_exception(r.error);
                    } catch (const ConnectionLostError&) {
                        throw;
                    } catch (...) {
                    }
            },
            false);
    } catch (const ConnectionLostError&) {
        r.error = std::current_exception();  // as Use words it (an open transaction is gone)
    }
    for (const ExecResult& one : r.results) TraceResult(one);
    if (r.error) {
        try {
            std::rethrow_exception(r.error);
        } catch (const std::exception& e) {
            const std::size_t at = r.results.size();
            Trace(MonitorEventKind::ekError, [&] {
                return "Execute: " +
                       std::string(at < requests.size() ? requests[at].sql : std::string_view()) +
                       " failed: " + ReplaceLineBreaks(e.what());
            });
        } catch (...) {
        }
    }
    return r;
}

void Connection::TraceResult(const ExecResult& r) const {
    Trace(MonitorEventKind::ekCmdDataOut, [&] {
        std::size_t rows = 0;
        for (const DataSet& ds : r.sets) rows += ds.RowCount();
        return "Result: " + std::to_string(r.sets.size()) + " result set(s), " + std::to_string(rows) +
               " row(s) fetched, " + std::to_string(r.rowsAffected) + " row(s) affected";
    });
}

void Connection::Prepare(std::string_view sql, Params* params) {
    if (!lease_.link) Open();
    Traced(MonitorEventKind::ekCmdPrepare, "Prepare: ", sql, [&] {
        Use(
            [&](DriverConnection& c) {
                if (params)
                    c.DescribeParams(sql, *params);
                else
                    c.Prepare(sql);
            },
            true);
    });
}

}  // namespace tessel::db
