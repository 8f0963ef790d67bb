// The remote-function module: body collection, format choice, function dispatch, session binding,
// compression.
#include "platform/http/RemoteFunctions.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/http/Connection.h"
#include "platform/http/Error.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/XmlRpc.h"
#include "system/Compression.h"
#include "system/Utils.h"

namespace tessel::http {

namespace {

constexpr std::string_view kContextKey = "tessel.remote.call";
constexpr std::string_view kBodyKey = "tessel.remote.body";

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (NamesEqual(hay.substr(i, needle.size()), needle)) return true;
    return false;
}

// The first address of X-Forwarded-For (the original client), "" without the header.
std::string ForwardedAddress(const Connection& c) {
    std::string h = c.Header("X-Forwarded-For");
    std::string_view v = h;
    auto comma = v.find(',');
    if (comma != std::string_view::npos) v = v.substr(0, comma);
    return std::string(Trim(v));
}

// Whether Accept-Encoding allows the coding (q=0 refuses it; "*" stands for any coding not named).
bool Accepts(std::string_view header, std::string_view coding) {
    bool star = false, starOk = false;
    while (!header.empty()) {
        auto comma = header.find(',');
        std::string_view item = Trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        std::string_view name = Trim(item.substr(0, item.find(';')));
        bool ok = true;
        auto q = item.find("q=");
        if (q == std::string_view::npos) q = item.find("Q=");
        if (q != std::string_view::npos) {
            std::string_view qv = Trim(item.substr(q + 2));
            ok = !(qv.empty() || qv.find_first_not_of("0.") == std::string_view::npos);
        }
        if (NamesEqual(name, coding)) return ok;
        if (name == "*") {
            star = true;
            starOk = ok;
        }
    }
    return star && starOk;
}

}  // namespace

struct RemoteFunctions::CallContext {
    RemoteFunctions* module = nullptr;
    SessionPeer peer;
    std::string headerSessionId;
    SessionHandle bound;                // the session of the running call
    std::vector<SessionHandle> others;  // further sessions looked up by the running call
    std::string answerSessionId;

    void EndCall() {
        bound.Reset();
        others.clear();
    }
};

namespace {

RemoteFunctions::CallContext& ContextOf(Connection& c) {
    auto ctx = c.RequestInfo().Object<RemoteFunctions::CallContext>(kContextKey);
    if (!ctx) throw Error("no remote-function call is running on this connection");
    return *ctx;
}

}  // namespace

RemoteFunctions::RemoteFunctions(std::shared_ptr<SessionStore> sessions) : sessions_(std::move(sessions)) {
    if (!sessions_) sessions_ = std::make_shared<MemorySessionStore>();
}

RemoteFunctions::~RemoteFunctions() = default;

void RemoteFunctions::SetOptions(RemoteFunctionsOptions options) {
    options_ = std::move(options);
}
void RemoteFunctions::SetEvents(RemoteFunctionsEvents events) {
    events_ = std::move(events);
}

void RemoteFunctions::SetSessions(std::shared_ptr<SessionStore> sessions) {
    sessions_ = sessions ? std::move(sessions) : std::make_shared<MemorySessionStore>();
}

void RemoteFunctions::Register(std::string name, RemoteHandler handler, bool mayBlock) {
    std::unique_lock lock(mutex_);
    std::string key = UpperCase(name);
    functions_[key] = Entry{std::move(name), std::move(handler), mayBlock};
}

bool RemoteFunctions::Unregister(std::string_view name) {
    std::unique_lock lock(mutex_);
    return functions_.erase(UpperCase(name)) > 0;
}

bool RemoteFunctions::Has(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return functions_.count(UpperCase(name)) > 0;
}

std::vector<std::string> RemoteFunctions::FunctionNames() const {
    std::vector<std::pair<std::string, std::string>> keyed;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [key, e] : functions_) keyed.emplace_back(key, e.name);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> names;
    for (auto& [k, n] : keyed) names.push_back(std::move(n));
    return names;
}

Session* RemoteFunctions::CurrentSession(Connection& connection) {
    return ContextOf(connection).bound.get();
}

Session* RemoteFunctions::FindSession(Connection& connection, std::string_view id) {
    CallContext& ctx = ContextOf(connection);
    if (id.empty()) return nullptr;
    if (ctx.bound && ctx.bound->Id() == id) return ctx.bound.get();
    for (auto& h : ctx.others)
        if (h && h->Id() == id) return h.get();
    SessionHandle h = ctx.module->sessions_->Find(id, ctx.peer);
    if (!h) return nullptr;
    ctx.others.push_back(std::move(h));
    return ctx.others.back().get();
}

SessionPeer PeerOf(const Connection& connection) {
    return SessionPeer{connection.PeerAddress(), ForwardedAddress(connection)};
}

Session& RemoteFunctions::OpenSession(Connection& connection) {
    CallContext& ctx = ContextOf(connection);
    ctx.bound.Reset();
    ctx.bound = ctx.module->sessions_->Open(ctx.peer, ctx.module->options_.sessionLock,
                                            ctx.module->options_.sessionKeepAlive);
    ctx.answerSessionId = ctx.bound->Id();
    return *ctx.bound;
}

Value RemoteFunctions::RunCall(Connection& connection, CallContext& ctx, const std::string& method,
                               const Record& params, int& errorCode) {
    errorCode = 0;
    RemoteHandler handler;
    {
        std::shared_lock lock(mutex_);
        auto it = functions_.find(UpperCase(method));
        if (it != functions_.end()) handler = it->second.handler;
    }
    Value result;
    if (!handler) {
        errorCode = kRpcMethodNotFound;
        result = Value::Error("unknown remote function \"" + method + "\"");
    } else {
        try {
            std::string id = !ctx.headerSessionId.empty() ? ctx.headerSessionId : params.AsText(kTokenParam);
            if (!id.empty()) {
                ctx.bound = sessions_->Find(id, ctx.peer);
                if (ctx.bound) ctx.answerSessionId = ctx.bound->Id();
            }
            Value paramValue = Value::NewRecord(params);
            handler(connection, paramValue, result);
            if (result.IsError()) errorCode = kRpcServerError;
        } catch (const std::exception& e) {
            errorCode = kRpcServerError;
            result = Value::Error(e.what());
        } catch (...) {
            errorCode = kRpcServerError;
            result = Value::Error("remote function \"" + method + "\" failed with an unknown exception");
        }
    }
    // A session the call closed is not announced in the answer.
    if (ctx.bound && ctx.bound->Closed() && ctx.answerSessionId == ctx.bound->Id())
        ctx.answerSessionId.clear();
    for (const auto& h : ctx.others)
        if (h && h->Closed() && ctx.answerSessionId == h->Id()) ctx.answerSessionId.clear();
    ctx.EndCall();
    if (errorCode != 0) ReportError(connection, method, result.ErrorMessage());
    return result;
}

void RemoteFunctions::ReportError(Connection& connection, std::string_view method,
                                  std::string_view message) const {
    if (!events_.onCallError) return;
    try {
        events_.onCallError(connection, method, message);
    } catch (...) {
        // a failing reporter must not change the answer
    }
}

std::size_t RemoteFunctions::SweepSessionsIfDue() {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t last = lastSweep_.load();
    if (last != 0 && now - last < options_.sessionSweepInterval.count()) return 0;
    if (!lastSweep_.compare_exchange_strong(last, now)) return 0;  // another call sweeps
    if (last == 0) return 0;                                       // the first call only starts the interval
    return sessions_->Sweep();
}

struct RemoteFunctions::ParsedBody {
    bool xml = false;
    XmlRpcCall xmlCall;
    std::string xmlError;  // the XML-RPC body could not be read
    JsonRpcRequest json;
    std::exception_ptr failure;  // reading the body failed otherwise: raised when it is answered
};

std::shared_ptr<RemoteFunctions::ParsedBody> RemoteFunctions::Parse(std::string_view contentType,
                                                                     std::string_view body,
                                                                     std::size_t maxBatchCalls) {
    auto parsed = std::make_shared<ParsedBody>();
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    // A body starting with '<' cannot be JSON: it is XML-RPC whatever the Content-Type says. An XML
    // Content-Type picks XML-RPC unless the body plainly is JSON.
    const char lead = first == std::string_view::npos ? '\0' : body[first];
    parsed->xml = lead == '<' || (ContainsNoCase(contentType, "xml") && lead != '{' && lead != '[');
    try {
        if (!parsed->xml) {
            parsed->json = ParseJsonRpcRequest(body, maxBatchCalls);
        } else {
            try {
                parsed->xmlCall = ParseXmlRpcCall(body);
            } catch (const XmlRpcError& e) {
                parsed->xmlError = e.what();
            }
        }
    } catch (...) {
        parsed->failure = std::current_exception();
    }
    return parsed;
}

RemoteFunctions::Answer RemoteFunctions::Handle(Connection& connection, std::string_view contentType,
                                                std::string_view body) {
    return Handle(connection, *Parse(contentType, body, options_.maxBatchCalls));
}

RemoteFunctions::Answer RemoteFunctions::Handle(Connection& connection, ParsedBody& parsed) {
    if (parsed.failure) std::rethrow_exception(parsed.failure);
    SweepSessionsIfDue();
    CallContext ctx;
    ctx.module = this;
    ctx.peer = PeerOf(connection);
    ctx.headerSessionId = std::string(Trim(connection.Header(kSessionHeader)));
    // The context lives on this stack frame; the record only points at it while the calls run.
    connection.RequestInfo().SetObject(kContextKey, std::shared_ptr<void>(&ctx, [](void*) {}));
    struct Unset {
        Connection& c;
        ~Unset() { c.RequestInfo().Remove(kContextKey); }
    } unset{connection};

    Answer answer;
    const bool xml = parsed.xml;
    if (xml) {
        answer.contentType = "text/xml; charset=utf-8";
        if (!parsed.xmlError.empty()) {
            WriteXmlRpcFault(answer.body, kRpcParseError, parsed.xmlError);
            ReportError(connection, "", parsed.xmlError);
            return answer;
        }
        const XmlRpcCall& call = parsed.xmlCall;
        int code = 0;
        Value result = RunCall(connection, ctx, call.method, call.params, code);
        try {
            if (code != 0)
                WriteXmlRpcFault(answer.body, code, result.ErrorMessage());
            else
                WriteXmlRpcResult(answer.body, result);
        } catch (const XmlRpcError& e) {
            WriteXmlRpcFault(answer.body, kRpcServerError, e.what());
        }
    } else {
        answer.contentType = "application/json; charset=utf-8";
        JsonRpcRequest& req = parsed.json;
        std::vector<std::string> parts;
        for (JsonRpcCall& call : req.calls) {
            std::string part;
            if (call.errorCode != 0) {
                WriteJsonRpcError(part, call.id, call.errorCode, call.errorMessage);
                ReportError(connection, call.method, call.errorMessage);
            } else {
                int code = 0;
                Value result = RunCall(connection, ctx, call.method, call.params, code);
                if (call.notification) continue;
                try {
                    if (code != 0)
                        WriteJsonRpcError(part, call.id, code, result.ErrorMessage());
                    else
                        WriteJsonRpcResult(part, call.id, result);
                } catch (const JsonError& e) {
                    WriteJsonRpcError(part, call.id, kRpcServerError, e.what());
                }
            }
            parts.push_back(std::move(part));
        }
        if (parts.empty()) {
            answer.status = 204;  // only notifications: nothing to answer
            answer.contentType.clear();
        } else if (req.batch) {
            answer.body.assign(1, '[');
            for (std::size_t i = 0; i < parts.size(); ++i) {
                if (i) answer.body += ',';
                answer.body += parts[i];
            }
            answer.body += ']';
        } else {
            answer.body = std::move(parts.front());
        }
    }
    answer.sessionId = ctx.answerSessionId;
    return answer;
}

std::string RemoteFunctions::CompressIfAccepted(Connection& connection, std::string body,
                                                std::string& encoding) const {
    encoding.clear();
    if (options_.compression <= 0 || body.size() < options_.compressMinSize) return body;
    std::string accept = connection.Header("Accept-Encoding");
    TCompressionAlgorithm algorithm;
    if (Accepts(accept, "gzip")) {
        algorithm = caGZip;
        encoding = "gzip";
    } else if (Accepts(accept, "deflate")) {
        algorithm = caDeflate;
        encoding = "deflate";
    } else {
        return body;
    }
    try {
        return CompressBytes(body, algorithm, {}, CompressionLevelFromInt(options_.compression));
    } catch (const std::exception&) {
        encoding.clear();  // send it plain rather than fail the call
        return body;
    }
}

bool RemoteFunctions::CheckRequest(Connection& connection) {
    if (!NamesEqual(connection.Path(), options_.modulePath)) return false;
    options_.cors.Apply(connection);
    return true;
}

std::uint64_t RemoteFunctions::BodyLimit(Connection&) {
    return options_.maxRequestSize;
}

void RemoteFunctions::DataReceived(Connection& connection) {
    InfoRecord& info = connection.RequestInfo();
    if (connection.Method() != "POST") {
        if (connection.Complete() && options_.cors.IsPreflight(connection)) {
            options_.cors.AnswerPreflight(connection, "POST, OPTIONS");
        } else if (connection.Complete()) {
            connection.SetStatus(405);
            connection.SetHeader("Allow", "POST");
            connection.SetContentType("text/plain; charset=utf-8");
            connection.Write(std::string_view("remote functions are called with POST\n"));
        }
        return;
    }
    auto body = info.Object<std::string>(kBodyKey);
    if (!body) {
        // Grows with what has arrived: a declared length is a claim, not memory to set aside.
        body = std::make_shared<std::string>();
        info.SetObject(kBodyKey, body);
    }
    body->append(connection.Piece());
    if (!connection.Complete()) return;
    info.Remove(kBodyKey);
    // Read once, here: the calls it names tell where they run, and they run from what was read.
    std::shared_ptr<ParsedBody> parsed = Parse(connection.Header("Content-Type"), *body, options_.maxBatchCalls);
    body.reset();
    if (AnyCallMayBlock(connection, *parsed)) {
        connection.RunBlocking([this, &connection, parsed] { Respond(connection, *parsed); });
        return;
    }
    Respond(connection, *parsed);
}

bool RemoteFunctions::AnyCallMayBlock(Connection& connection, const ParsedBody& parsed) const {
    if (parsed.failure) return false;  // answered with an error, no function runs
    std::vector<const std::string*> methods;
    std::vector<const Record*> params;
    if (parsed.xml) {
        if (parsed.xmlError.empty()) {
            methods.push_back(&parsed.xmlCall.method);
            params.push_back(&parsed.xmlCall.params);
        }
    } else {
        for (const JsonRpcCall& call : parsed.json.calls)
            if (call.errorCode == 0) {
                methods.push_back(&call.method);
                params.push_back(&call.params);
            }
    }
    // A shared store waits on its server for a call whose session it holds no fresh copy of.
    // (Functions that open sessions, or find others, are registered as blocking.)
    if (!methods.empty() && sessions_->MayBlock()) {
        const std::string header(Trim(connection.Header(kSessionHeader)));
        for (const Record* p : params)
            if (sessions_->WouldBlock(header.empty() ? p->AsText(kTokenParam) : header)) return true;
    }
    std::shared_lock lock(mutex_);
    for (const std::string* method : methods) {
        auto it = functions_.find(UpperCase(*method));
        if (it != functions_.end() && it->second.mayBlock) return true;
    }
    return false;
}

void RemoteFunctions::Respond(Connection& connection, ParsedBody& parsed) {
    Answer answer = Handle(connection, parsed);
    connection.SetStatus(answer.status);
    if (!answer.sessionId.empty()) connection.SetHeader(kSessionHeader, answer.sessionId);
    if (answer.status == 204) return;
    connection.SetContentType(answer.contentType);
    std::string encoding;
    std::string out = CompressIfAccepted(connection, std::move(answer.body), encoding);
    if (options_.compression > 0) {
        const std::string vary = connection.ResponseHeader("Vary");
        connection.SetHeader("Vary", vary.empty() ? std::string("Accept-Encoding") : vary + ", Accept-Encoding");
    }
    if (!encoding.empty()) connection.SetHeader("Content-Encoding", encoding);
    connection.SetContentLength(out.size());
    connection.Write(std::move(out));
}

}  // namespace tessel::http
