// The remote-function module: a provider that runs named functions called over JSON-RPC or XML-RPC.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/Cors.h"
#include "platform/http/Provider.h"
#include "platform/http/SessionStore.h"
#include "platform/http/Value.h"

namespace tessel::http {

class Connection;

// A remote function. params is the call's parameter record (a Record value); result starts null.
// Throw, or set result to an error value, to fail the call: the client receives the message as
// the call's error. Runs on the server's worker pool unless registered as never waiting (then on
// the network thread that read the call); many calls run at once.
using RemoteHandler = std::function<void(Connection& connection, const Value& params, Value& result)>;

struct RemoteFunctionsOptions {
    std::string modulePath = "/RemoteFunction";  // POST target, compared without case
    // Answers are compressed when the client accepts gzip or deflate: 0 off, 1 fastest, 2 default, 3 best.
    int compression = 0;
    std::size_t compressMinSize = 256;  // smaller answers go out as they are
    // Larger call bodies get 413 and close before they are read (Provider::BodyLimit); 0 = the
    // server's maxBodySize.
    std::uint64_t maxRequestSize = 0;
    std::size_t maxBatchCalls = 1000;  // a JSON-RPC batch of more calls: one -32600 answer; 0 = no limit
    SessionLock sessionLock = SessionLock::None;                      // for sessions opened by functions
    std::chrono::seconds sessionKeepAlive{std::chrono::minutes(10)};  // their default keep-alive
    // Expired sessions are swept from the store by the first call after this much time.
    std::chrono::seconds sessionSweepInterval{60};
    // Pages of these origins may call from a browser: their preflight is answered 204 and every
    // answer carries their Access-Control-Allow-Origin. Disabled by default (no CORS headers).
    CorsPolicy cors;
};

// Reports of the module (optional, may run on many threads at once). The message of a failed call
// is what the client receives; tokens and parameters are not part of it.
struct RemoteFunctionsEvents {
    std::function<void(Connection&, std::string_view function, std::string_view message)> onCallError;
};

// Request header that binds a call to a session, and that the answer carries when a call opened
// or bound one.
inline constexpr std::string_view kSessionHeader = "X-Session-Id";
// Parameter that binds a call to a session when the header is absent.
inline constexpr std::string_view kTokenParam = "Token";

// Who is asking, for the session address lock: the peer address and the first address of
// X-Forwarded-For ("" without the header).
SessionPeer PeerOf(const Connection& connection);

class RemoteFunctions : public Provider {
  public:
    explicit RemoteFunctions(std::shared_ptr<SessionStore> sessions = std::make_shared<MemorySessionStore>());
    ~RemoteFunctions() override;

    // Set before the server starts; not safe to change while calls run.
    void SetOptions(RemoteFunctionsOptions options);
    const RemoteFunctionsOptions& Options() const { return options_; }
    void SetEvents(RemoteFunctionsEvents events);

    // Names compare without case. Registering a name again replaces its handler. Thread-safe.
    // mayBlock false: the handler never waits (no database, file or network call, no long lock),
    // so a request whose calls are all such runs on the network thread without a hand-off. With a
    // shared session store that holds a fresh copy of the call's session this holds as well: such a
    // handler must not open or find other sessions, nor call the store's server itself.
    void Register(std::string name, RemoteHandler handler, bool mayBlock = true);
    bool Unregister(std::string_view name);
    bool Has(std::string_view name) const;
    std::vector<std::string> FunctionNames() const;  // as registered, sorted without case

    SessionStore& Sessions() { return *sessions_; }
    // Replaces the store (null: a fresh in-process one). Before the server starts only: calls
    // running meanwhile may still use the old one.
    void SetSessions(std::shared_ptr<SessionStore> sessions);

    // ---- for handlers, about the running call on this connection ----
    // The session bound to the call (by X-Session-Id or its Token), or null.
    static Session* CurrentSession(Connection& connection);
    // The live session with this exact id, held until the call ends: the bound one when the id is
    // its, otherwise looked up (address lock applied). Null when there is none.
    static Session* FindSession(Connection& connection, std::string_view id);
    // Opens a new session, binds it to the rest of the call and makes the answer carry its id.
    // Keep-alive and address lock come from the options.
    static Session& OpenSession(Connection& connection);
    // Throws Error when called outside a call of this module.

    // ---- Provider ----
    bool CheckMayBlock() const override { return false; }
    // Decided per request in DataReceived: calls that may block go to the pool (RunBlocking).
    bool MayBlock(Connection&, ProviderEvent) override { return false; }
    bool CheckRequest(Connection& connection) override;
    std::uint64_t BodyLimit(Connection& connection) override;
    void DataReceived(Connection& connection) override;

    // The work of one whole request body, without the network: for DataReceived and for tests.
    struct Answer {
        int status = 200;
        std::string contentType;
        std::string body;
        std::string sessionId;  // for the X-Session-Id header, "" when none
    };
    Answer Handle(Connection& connection, std::string_view contentType, std::string_view body);
    // The body read once: its protocol and its calls, for the blocking check and for the answer.
    struct ParsedBody;
    // Removes the expired sessions when the sweep interval has passed; answers how many went.
    std::size_t SweepSessionsIfDue();

    struct CallContext;  // the running calls of one request (internal)

  private:
    struct Entry {
        std::string name;
        RemoteHandler handler;
        bool mayBlock = true;
    };
    static std::shared_ptr<ParsedBody> Parse(std::string_view contentType, std::string_view body,
                                             std::size_t maxBatchCalls);
    Answer Handle(Connection& connection, ParsedBody& parsed);
    // Whether any call of the body may block (unknown names do not; an unreadable body does not).
    bool AnyCallMayBlock(Connection& connection, const ParsedBody& parsed) const;
    void Respond(Connection& connection, ParsedBody& parsed);

    Value RunCall(Connection& connection, CallContext& ctx, const std::string& method, const Record& params,
                  int& errorCode);
    void ReportError(Connection& connection, std::string_view method, std::string_view message) const;
    std::string CompressIfAccepted(Connection& connection, std::string body, std::string& encoding) const;

    std::shared_ptr<SessionStore> sessions_;
    RemoteFunctionsOptions options_;
    RemoteFunctionsEvents events_;
    std::atomic<std::int64_t> lastSweep_{0};            // steady-clock seconds of the last session sweep
    mutable std::shared_mutex mutex_;                   // guards functions_
    std::unordered_map<std::string, Entry> functions_;  // key: upper-cased name
};

}  // namespace tessel::http
