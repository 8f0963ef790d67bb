#include "platform/http/Connection.h"

#include <malloc.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/http/RequestTarget.h"
#include "platform/http/ServerDetail.h"
#include "system/Utils.h"

namespace tessel::http {

namespace {

constexpr std::size_t kWsFilePiece = 32768;
// File pieces from this size on go from the file to the socket by sendfile; smaller ones are read
// into the answer, which then goes out in one write with its header.
constexpr std::size_t kDirectFileMin = 16384;
// What a plain connection reads of its next request while it waits for it. The read is queued
// straight away (readiness comes with it, no re-arm of the descriptor), so the wait holds a buffer
// of this size; a longer header is read on from there.
constexpr std::size_t kIdleReadSize = 256;

// The connection whose event runs on this thread (null outside events).
thread_local Connection::Impl* tlsEventOf = nullptr;
// True while an event runs on the network strand (it must not wait).
thread_local bool tlsOnNetwork = false;

// The bytes of an HTTP token (RFC 9110 tchar), one flag per byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool IsTokenChar(char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
}

void CheckHeaderName(std::string_view name) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
        throw Error("invalid response header name \"" + std::string(name) + "\"");
}

void CheckHeaderText(std::string_view name, std::string_view value) {
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            throw Error("response header \"" + std::string(name) + "\" holds a line break or NUL");
}

bool Bodyless(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string Hex(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

std::string PeerText(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

std::int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The read buffer holds at most a whole header block, one chunk-size line and one read more, so a
// client cannot make it grow with endless chunk lines or pipelined bytes.
std::size_t ReadBufferLimit(const ServerOptions& o) {
    return o.maxRequestLineSize + o.maxHeaderSize + o.maxChunkExtension + 64 * 1024;
}

std::string_view TrimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct FramingVerdict {
    int status = 0;  // 0: the request may be read
    const char* text = "";
};

// The message-framing rules the parser leaves to us (RFC 9112 sections 3.2, 6.1, 6.3): exactly one
// Host on HTTP/1.1; Transfer-Encoding only on HTTP/1.1 and only as exactly "chunked". The parser
// has already refused Transfer-Encoding together with Content-Length, and conflicting lengths.
// Every refusal closes the connection, so nothing pipelined behind the request is read.
template <class Header>
FramingVerdict CheckFraming(const Header& h) {
    int hosts = 0;
    std::vector<std::string_view> codings;
    bool te = false;
    for (const auto& f : h) {
        if (f.name() == bhttp::field::host) ++hosts;
        if (f.name() != bhttp::field::transfer_encoding) continue;
        te = true;
        std::string_view list(f.value().data(), f.value().size());
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = TrimOws(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            item = TrimOws(item.substr(0, item.find(';')));
            if (!item.empty()) codings.push_back(item);
        }
    }
    if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return {400, "Status 400: Bad Request"};
    if (!te) return {};
    // HTTP/1.0 has no transfer codings: a recipient cannot tell where such a body ends.
    if (h.version() < 11 || codings.empty()) return {400, "Status 400: Bad Request"};
    if (!SameText(codings.back(), "chunked")) return {400, "Status 400: Bad Request"};
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (SameText(codings[i], "chunked")) return {400, "Status 400: Bad Request"};
        return {501, "Status 501: Not Implemented"};  // a coding this server cannot undo
    }
    return {};
}

}  // namespace

bool InConnectionEvent() {
    return tlsEventOf != nullptr;
}

// ---- NameValueList ---------------------------------------------------------------------------------

std::string NameValueList::Get(std::string_view name) const {
    for (const auto& item : items_)
        if (SameText(item.name, name)) return item.value;
    return {};
}

bool NameValueList::Has(std::string_view name) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const NameValue& i) { return SameText(i.name, name); });
}

std::vector<std::string> NameValueList::GetAll(std::string_view name) const {
    std::vector<std::string> result;
    for (const auto& item : items_)
        if (SameText(item.name, name)) result.push_back(item.value);
    return result;
}

void NameValueList::Set(std::string_view name, std::string value) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const NameValue& i) { return SameText(i.name, name); });
    if (it == items_.end()) {
        items_.push_back({std::string(name), std::move(value)});
        return;
    }
    it->value = std::move(value);
    items_.erase(std::remove_if(std::next(it), items_.end(),
                                [&](const NameValue& i) { return SameText(i.name, name); }),
                 items_.end());
}

void NameValueList::Remove(std::string_view name) {
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [&](const NameValue& i) { return SameText(i.name, name); }),
                 items_.end());
}

// ---- Connection::Impl: construction and events ----------------------------------------------------------

Connection::Impl::Impl(std::shared_ptr<Server::Impl> srv, std::shared_ptr<asio::io_context> context,
                       NetStream netStream, std::uint64_t connectionId)
    : server(std::move(srv)),
      ioc(std::move(context)),
      pool(server->pool),
      id(connectionId),
      exec(netStream.get_executor()),
      stream(std::move(netStream)),
      buffer(ReadBufferLimit(server->options)),
      watchdog(exec),
      readTimer(exec),
      writeTimer(exec),
      drainTimer(exec),
      rateTimer(exec),
      closeTimer(exec) {
    chunkHeaderCheck = [limit = server->options.maxChunkExtension](std::uint64_t, beast::string_view ext,
                                                                   beast::error_code& ec) {
        if (ext.size() > limit) ec = bhttp::error::bad_chunk_extension;
    };
    beast::error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    if (!ec) {
        peerAddress = PeerText(remote.address());
        peerPort = remote.port();
    }
    awaitingFirstSince = SteadyNanos();
    auto local = stream.socket().local_endpoint(ec);
    if (!ec) localPort = local.port();
}

void Connection::Impl::PostEvent(Ev kind, std::function<void()> fn) {
    {
        std::lock_guard lock(evMutex);
        eventQueue.push_back({kind, std::move(fn)});
        if (eventRunning) return;
        eventRunning = true;
    }
    // Started on the strand, which hands it over to the pool at the first event that may block. A
    // post to the strand from its own thread runs there right after the current handler.
    auto c = self->shared_from_this();
    if (kind == Ev::Blocking)
        ToPool(std::move(c));
    else
        asio::post(exec, [c] { c->impl().DrainEvents(true); });
}

void Connection::Impl::RunEventHere(Ev kind, std::function<void()> fn) {
    {
        std::lock_guard lock(evMutex);
        eventQueue.push_back({kind, std::move(fn)});
        if (eventRunning) return;  // the running drain takes it in turn
        eventRunning = true;
    }
    DrainEvents(true);  // hands over to the pool by itself when the event may block
}

bool Connection::Impl::BeginEventNow(Ev kind) {
    std::lock_guard lock(evMutex);
    if (eventRunning || !eventQueue.empty() || EventMayBlock(kind)) return false;
    eventRunning = true;
    return true;
}

void Connection::Impl::RunBegunEvent(void (*call)(void*), void* fn) {
    tlsOnNetwork = true;
    RunEvent(call, fn);
    tlsOnNetwork = false;
    DrainEvents(true);  // what the event queued, and the end of the run
}

bool Connection::Impl::InOwnNetworkEvent() const {
    return tlsOnNetwork && tlsEventOf == this;
}

void Connection::Impl::ToPool(std::shared_ptr<Connection> c) {
    server->poolHandOffs.fetch_add(1, std::memory_order_relaxed);
    pool->Submit([c = std::move(c)] { c->impl().DrainEvents(false); });
}

void Connection::Impl::PostEventFront(Ev kind, std::function<void()> fn) {
    std::lock_guard lock(evMutex);
    eventQueue.push_front({kind, std::move(fn)});  // the running drain picks it up next
}

bool Connection::Impl::EventMayBlock(Ev kind) const {
    const auto& e = server->events;
    switch (kind) {
        case Ev::Pack:
            return false;
        case Ev::Connect:
            return e.onConnect && e.connectEventsMayBlock;
        case Ev::Check:
            // The providers' checks decide one by one (a blocking one moves the rest to the pool).
            return e.requestEventsMayBlock && (e.onRequestAccepted || e.onRequestNotAccepted);
        case Ev::Request:
            return provider && provider->MayBlock(*self, ProviderEvent::Request);
        case Ev::Sent:
            return provider && provider->MayBlock(*self, ProviderEvent::DataSent);
        case Ev::Disconnect:
            return (lastProvider && lastProvider->MayBlock(*self, ProviderEvent::Disconnect)) ||
                   (connectPassed && e.onDisconnect && e.connectEventsMayBlock);
        case Ev::WsConnected:
            return provider && provider->MayBlock(*self, ProviderEvent::WebSocketConnected);
        case Ev::WsReceived:
            return provider && provider->MayBlock(*self, ProviderEvent::WebSocketReceived);
        case Ev::WsSent:
            return provider && provider->MayBlock(*self, ProviderEvent::WebSocketSent);
        case Ev::Blocking:
            return true;
    }
    return true;
}

void Connection::Impl::DrainEvents(bool onNetwork) {
    // A bounded batch per turn, so that a busy connection leaves the threads to others.
    for (int i = 0; i < 32; ++i) {
        Event ev;
        {
            std::lock_guard lock(evMutex);
            if (eventQueue.empty()) {
                eventRunning = false;
                return;
            }
            // The events before this one have all run: the provider fields it reads are current.
            if (onNetwork && EventMayBlock(eventQueue.front().kind)) break;
            ev = std::move(eventQueue.front());
            eventQueue.pop_front();
        }
        tlsOnNetwork = onNetwork;
        RunEvent(ev.fn);
        tlsOnNetwork = false;
    }
    auto c = self->shared_from_this();
    bool toPool = !onNetwork;
    {
        std::lock_guard lock(evMutex);
        if (eventQueue.empty()) {
            eventRunning = false;
            return;
        }
        if (onNetwork && EventMayBlock(eventQueue.front().kind)) toPool = true;
    }
    if (toPool)
        ToPool(std::move(c));
    else
        asio::post(exec, [c] { c->impl().DrainEvents(true); });
}

void Connection::Impl::RunEvent(const std::function<void()>& fn) {
    RunEvent([](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
             const_cast<std::function<void()>*>(&fn));
}

void Connection::Impl::RunEvent(void (*call)(void*), void* fn) {
    tlsEventOf = this;
    std::string failure;
    try {
        call(fn);
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "exception without message";
    } catch (...) {
        failure = "unknown exception";
    }
    tlsEventOf = nullptr;
    if (!failure.empty()) {
        server->ReportException(self, failure);
        try {
            FailEvent(failure);
        } catch (...) {
        }
    }
}

void Connection::Impl::FailEvent(const std::string& message) {
    (void)message;
    provider = nullptr;  // the failed handler gets no further request events
    bool abort = false;
    {
        std::lock_guard lock(m);
        if (closed) return;
        if (isWebSocket || wsAccepted || headerQueued)
            abort = true;
        else
            QueueErrorLocked(500, "Status 500: Internal Server Error", true);
    }
    if (abort)
        asio::post(exec, [c = self->shared_from_this()] { c->impl().Close(); });
    else
        KickPump();
}

// Runs at the end of every request event: applies the framing rules, stops reading a body
// whose answer is already finished, and starts the next request once the answer is out.
void Connection::Impl::AfterHttpEvent() {
    if (blockingPending > 0) return;  // the RunBlocking work completes the answer
    bool end = false;
    {
        std::lock_guard lock(m);
        if (closed || isWebSocket || wsAccepted) return;
        if (bufferedWrite && !finished) FinishLocked();
        if (complete && !finished && !headerQueued) {
            if (respLength) {
                if (req.head || *respLength == 0 || Bodyless(status))
                    FinishLocked();
                else
                    QueueHeaderLocked();
            } else if (chunked) {
                QueueHeaderLocked();
            } else {
                FinishLocked();
            }
        }
        if (headerQueued && !finished && (req.head || Bodyless(status))) FinishLocked();
        if (finished && !complete) closeAfter = true;  // the rest of the body is not read
        if (finished && out.empty() && !writing && !dataSentPending && !endHandled &&
            (complete || closeAfter)) {
            endHandled = true;
            end = true;
        }
    }
    // On this connection's network thread the answer goes out, and the next request is awaited,
    // right here; from the pool the network thread is asked to.
    if (end) {
        if (InOwnNetworkEvent())
            EndOfResponse();
        else
            asio::post(exec, [c = self->shared_from_this()] { c->impl().EndOfResponse(); });
    } else if (InOwnNetworkEvent()) {
        Pump();
    } else {
        KickPump();
    }
}

// ---- network side ----------------------------------------------------------------------------------------

void Connection::Impl::Start() {
    PostEvent(Ev::Connect, [this] {
        bool refused = false;
        // A throwing connect handler refuses the client: reported, closed, no answer written.
        try {
            if (server->events.onConnect) server->events.onConnect(*self);
        } catch (const std::exception& e) {
            server->ReportException(self, e.what());
            refused = true;
        } catch (...) {
            server->ReportException(self, "unknown exception in the connect handler");
            refused = true;
        }
        {
            std::lock_guard lock(m);
            refused = refused || disconnectRequested || closed;
        }
        auto c = self->shared_from_this();
        if (refused) {
            asio::post(exec, [c] { c->impl().Close(); });
            return;
        }
        connectPassed = true;
        asio::post(exec, [c] { c->impl().ReadRequest(); });
    });
}

void Connection::Impl::ReadRequest() {
    // A close that started draining the socket (a Disconnect between two reads) owns the reads now.
    if (netClosed || draining) return;
    const auto& o = server->options;
    netReceived = 0;
    if (buffer.size() > 0) {  // pipelined: the next request is here already (in a turn of its own)
        asio::post(exec, [c = self->shared_from_this()] { c->impl().ReadHeader(); });
        return;
    }
    // Waiting for a request costs no thread and almost no memory: no read buffer and no parser
    // until the socket is readable, and only the idle timeout until its first byte (the header
    // timeout for a new connection).
    parser.reset();
    buffer.shrink_to_fit();
    // A new connection's header timeout runs from here on through its header.
    SetReadDeadline(firstRequest ? std::min(o.idleTimeout, o.headerTimeout) : o.idleTimeout);
    idleSince = SteadyNanos();
    reading = true;
    auto arriving = [c = self->shared_from_this()](beast::error_code ec, std::size_t n) {
        c->impl().RequestArriving(ec, n);
    };
    // TLS may hold the next request decrypted already (it came with the handshake's last flight),
    // which the socket would never signal: it reads through the TLS layer. A plain wait reads from
    // the socket itself: the stream's own operation (for its timeouts, unused here) costs memory.
    if (stream.Secure())
        stream.async_read_some(buffer.prepare(4096), std::move(arriving));
    else
        stream.socket().async_read_some(buffer.prepare(kIdleReadSize), std::move(arriving));
}

// The idle wait ended: the next request's first bytes (`got` of them read already), or a close.
void Connection::Impl::RequestArriving(beast::error_code ec, std::size_t got) {
    reading = false;
    idleSince = 0;
    if (ec || netClosed) {
        Close();
        return;
    }
    buffer.commit(got);
    ReadHeader();
}

void Connection::Impl::NewParser() {
    const auto& o = server->options;
    parser = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>();
    const std::uint64_t limit =
        std::min<std::uint64_t>(o.maxRequestLineSize + o.maxHeaderSize + 4, 0xFFFFFFF0u);
    parser->header_limit(static_cast<std::uint32_t>(limit));
    // The body limit is the accepting provider's, set when its body is read (StartBody).
    parser->body_limit(boost::none);
    parser->on_chunk_header(chunkHeaderCheck);
}

void Connection::Impl::ReadHeader() {
    if (netClosed || draining) return;
    NewParser();
    // A new connection's header timeout started at accept; later requests start it at their first byte.
    if (!firstRequest) SetReadDeadline(server->options.headerTimeout);
    firstRequest = false;
    std::size_t used = 0;
    if (buffer.size() > 0) {
        // A header that has arrived whole (the usual case) is parsed here, without a read and the
        // turn of the event loop that its completion would take.
        beast::error_code ec;
        parser->eager(false);
        used = parser->put(buffer.data(), ec);
        buffer.consume(used);
        if (ec != bhttp::error::need_more) {
            OnHeader(ec, used);
            return;
        }
    }
    reading = true;
    bhttp::async_read_header(stream, buffer, *parser,
                             [c = self->shared_from_this(), used](beast::error_code ec, std::size_t n) {
                                 c->impl().reading = false;
                                 c->impl().OnHeader(ec, used + n);
                             });
}

void Connection::Impl::OnHeader(beast::error_code ec, std::size_t n) {
    if (netClosed) return;
    readDeadline = 0;
    const auto& o = server->options;
    if (ec) {
        if (ec == bhttp::error::header_limit) {
            // The parser consumes the request line once it is whole: no target yet means the line
            // itself never ended within the limit.
            if (parser->get().target().empty())
                SendError(414, "Status 414: URI Too Long", true);
            else
                SendError(431, "Status 431: Request Header Fields Too Large", true);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
            SendError(400, "Status 400: Bad Request", true);
        } else {
            Close();
        }
        return;
    }
    if (server->events.onDataIn) {
        try {
            server->events.onDataIn(*self, n);
        } catch (...) {
        }
    }
    auto& h = parser->get();
    if (const FramingVerdict verdict = CheckFraming(h); verdict.status != 0) {
        SendError(verdict.status, verdict.text, true);
        return;
    }
    RequestData r;
    r.method = std::string(h.method_string());
    r.uri = std::string(h.target());
    r.versionMajor = static_cast<int>(h.version() / 10);
    r.versionMinor = static_cast<int>(h.version() % 10);
    r.requestLine = r.method + " " + r.uri + " HTTP/" + std::to_string(r.versionMajor) + "." +
                    std::to_string(r.versionMinor);
    if (r.uri.size() > o.maxRequestLineSize) {
        SendError(414, "Status 414: URI Too Long", true);
        return;
    }
    if (n > r.requestLine.size() + 2 && n - r.requestLine.size() - 2 > o.maxHeaderSize + 2) {
        SendError(431, "Status 431: Request Header Fields Too Large", true);
        return;
    }
    auto target = ParseRequestTarget(r.uri);
    if (!target) {
        SendError(400, "Status 400: Bad Request", true);
        return;
    }
    r.path = std::move(target->path);
    r.queryText = std::move(target->queryText);
    r.query = std::move(target->query);
    for (const auto& f : h) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.host = std::string(h[bhttp::field::host]);
    // A host with an optional port (the framing check has refused a missing or repeated one).
    if (!r.host.empty() && !IsValidHostHeader(r.host)) {
        SendError(400, "Status 400: Bad Request", true);
        return;
    }
    r.keepAlive = h.keep_alive();
    r.upgrade = websocket::is_upgrade(h);
    awaitingFirstSince = 0;  // a whole request has arrived: no longer a silent slot
    r.head = h.method() == bhttp::verb::head;
    if (parser->chunked())
        r.contentLength.reset();
    else
        r.contentLength = parser->content_length().value_or(0);
    netHead = r.head;
    netKeepAlive = r.keepAlive;
    netExpect100 = SameText(h[bhttp::field::expect], "100-continue");

    RunEventNow(Ev::Check, [this, r = std::move(r)]() mutable {
        {
            std::lock_guard lock(m);
            ResetResponseLocked();
        }
        req = std::move(r);
        requestInfo.Clear();
        piece.clear();
        bytesReceived = 0;
        complete = false;
        provider = nullptr;
        if (const std::uint64_t version = server->ChainVersion(); version != chainCacheVersion) {
            chainCache = server->Chain();
            chainCacheVersion = version;
        }
        CheckFrom(chainCache, 0);
    });
}

// Asks the providers of the chain from `from` on. On the network thread it stops at the first
// whose check may block and asks it and the rest on the worker pool, as the next event.
void Connection::Impl::CheckFrom(std::shared_ptr<const std::vector<Link>> chain, std::size_t from) {
    {
        inCheck = true;
        try {
            for (std::size_t i = from; i < chain->size(); ++i) {
                const auto& link = (*chain)[i];
                if (tlsOnNetwork && link.provider->CheckMayBlock()) {
                    inCheck = false;
                    PostEventFront(Ev::Blocking, [this, chain, i] { CheckFrom(chain, i); });
                    return;
                }
                if (link.provider->CheckRequest(*self)) {
                    provider = link.provider;
                    break;
                }
            }
        } catch (...) {
            inCheck = false;
            throw;
        }
        inCheck = false;
        if (!provider) {
            if (server->events.onRequestNotAccepted) server->events.onRequestNotAccepted(*self);
            const bool hasBody = !req.contentLength || *req.contentLength > 0;
            complete = !hasBody;
            std::lock_guard lock(m);
            QueueErrorLocked(404, "Status 404: Not Found", hasBody);
            KickPump();
            return;
        }
        lastProvider = provider;
        if (server->events.onRequestAccepted) server->events.onRequestAccepted(*self);
        std::uint64_t limit = provider->BodyLimit(*self);
        if (limit == 0) limit = server->options.maxBodySize;
        bool startBody = false, startWs = false;
        {
            std::lock_guard lock(m);
            if (wsAccepted) {
                startWs = true;
            } else {
                if (bufferedWrite && !finished) FinishLocked();
                if (!finished && limit != 0 && req.contentLength && *req.contentLength > limit) {
                    // Refused before a byte of it is read, and without "100 Continue".
                    provider = nullptr;
                    QueueErrorLocked(413, "Status 413: Payload Too Large", true);
                }
                if (finished) {
                    if (!req.contentLength || *req.contentLength > 0)
                        closeAfter = true;  // answered before the body: it is not read
                    else
                        complete = true;
                } else {
                    startBody = true;
                }
            }
        }
        auto c = self->shared_from_this();
        if (startWs)
            asio::post(exec, [c] { c->impl().DoWebSocketAccept(); });
        else if (startBody && InOwnNetworkEvent())
            StartBody(limit);
        else if (startBody)
            asio::post(exec, [c, limit] { c->impl().StartBody(limit); });
        else
            AfterHttpEvent();
    }
}

void Connection::Impl::StartBody(std::uint64_t limit) {
    if (netClosed) return;
    if (limit != 0)
        parser->body_limit(limit);  // a chunked body is cut there (body_limit)
    else
        parser->body_limit(boost::none);
    if (parser->is_done()) {
        RunEventNow(Ev::Request, [this] {
            piece.clear();
            complete = true;
            if (provider) provider->DataReceived(*self);
            AfterHttpEvent();
        });
        return;
    }
    if (netExpect100) {
        std::lock_guard lock(m);
        if (!headerQueued) out.push_back({"HTTP/1.1 100 Continue\r\n\r\n", false});
    }
    Pump();
    bodyActive = true;
    ArmRateWindow();
    ReadBody();
}

void Connection::Impl::SetReadDeadline(std::chrono::steady_clock::duration d) {
    readDeadline = SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (watchdogAt == 0 || readDeadline < watchdogAt) ArmWatchdog(readDeadline);
}

void Connection::Impl::SetWriteDeadline(std::chrono::steady_clock::duration d) {
    writeDeadline = SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (watchdogAt == 0 || writeDeadline < watchdogAt) ArmWatchdog(writeDeadline);
}

void Connection::Impl::ArmWatchdog(std::int64_t at) {
    watchdogAt = at;
    watchdog.expires_after(std::chrono::nanoseconds(std::max<std::int64_t>(0, at - SteadyNanos())));
    watchdog.async_wait([c = self->shared_from_this()](beast::error_code ec) {
        if (!ec) c->impl().OnWatchdog();  // a wait moved earlier ends aborted: the new one counts
    });
}

// The watchdog woke: a wait whose deadline has passed ends the connection; otherwise it sleeps
// until the earliest deadline there is now (none: it stays off until the next wait sets one).
void Connection::Impl::OnWatchdog() {
    watchdogAt = 0;
    if (netClosed) return;
    const std::int64_t now = SteadyNanos();
    if ((readDeadline != 0 && readDeadline <= now) || (writeDeadline != 0 && writeDeadline <= now)) {
        Close();
        return;
    }
    std::int64_t next = readDeadline;
    if (writeDeadline != 0 && (next == 0 || writeDeadline < next)) next = writeDeadline;
    if (next != 0) ArmWatchdog(next);
}

void Connection::Impl::ArmRateWindow() {
    const auto& o = server->options;
    windowBytes = 0;
    if (o.bodyMinRate == 0 || o.bodyRateWindow.count() <= 0) return;
    rateTimer.expires_after(o.bodyRateWindow);
    rateTimer.async_wait([c = self->shared_from_this()](beast::error_code ec) {
        if (!ec) c->impl().OnRateWindow();
    });
}

// End of a rate window. Only time spent waiting for the client counts against it: a window that
// ends while the body waits for a provider event or for the server's own throttle starts over.
void Connection::Impl::OnRateWindow() {
    if (netClosed || !bodyActive) return;
    const auto& o = server->options;
    const std::uint64_t need = static_cast<std::uint64_t>(o.bodyMinRate) *
                               static_cast<std::uint64_t>(o.bodyRateWindow.count()) / 1000;
    const std::uint32_t recv = server->recvRate;
    const bool throttledBelow = recv != 0 && static_cast<std::uint64_t>(recv) * 1024 < o.bodyMinRate;
    if (reading && !throttledBelow && windowBytes < need) {
        bodyActive = false;
        SendError(408, "Status 408: Request Timeout", true);  // then closes; the body is not read on
        return;
    }
    ArmRateWindow();
}

void Connection::Impl::ReadBody() {
    if (netClosed || draining || !bodyActive) return;
    auto& body = parser->get().body();
    // Start small; a client that fills the buffer gets a larger one next time, up to readPieceSize.
    // A slow client so costs a few KiB, not a piece-sized buffer.
    const std::size_t most = std::max<std::size_t>(1024, server->options.readPieceSize);
    if (bodyBuf.empty()) bodyBuf.resize(std::min<std::size_t>(4096, most));
    body.data = bodyBuf.data();
    body.size = bodyBuf.size();
    body.more = true;
    // The socket read goes through `buffer`, which an idle wait left without room: give it as much
    // as the body piece takes, or every read would be the parser's minimum of 512 bytes.
    if (buffer.capacity() - buffer.size() < bodyBuf.size()) buffer.reserve(buffer.size() + bodyBuf.size());
    SetReadDeadline(server->options.bodyTimeout);
    reading = true;
    bhttp::async_read_some(stream, buffer, *parser,
                           [c = self->shared_from_this()](beast::error_code ec, std::size_t n) {
                               c->impl().reading = false;
                               c->impl().OnBody(ec, n);
                           });
}

void Connection::Impl::OnBody(beast::error_code ec, std::size_t n) {
    if (netClosed) return;
    readDeadline = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
        bodyActive = false;
        bodyBuf = {};
        const bool framing = ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        if (ec == bhttp::error::body_limit)
            SendError(413, "Status 413: Payload Too Large", true);
        else if (framing)  // a malformed chunk size or line, an overlong extension
            SendError(400, "Status 400: Bad Request", true);
        else
            Close();
        return;
    }
    // With a full body buffer the parser reports need_buffer and may count nothing consumed.
    const std::size_t got = bodyBuf.size() - parser->get().body().size;
    windowBytes += n;
    n = std::max(n, got);
    if (n && server->events.onDataIn) {
        try {
            server->events.onDataIn(*self, n);
        } catch (...) {
        }
    }
    netReceived += got;
    const bool done = parser->is_done();
    std::string data(bodyBuf.data(), got);
    if (done) {
        bodyActive = false;
        rateTimer.cancel();
        bodyBuf = {};
    } else if (got == bodyBuf.size()) {
        bodyBuf.resize(
            std::min(bodyBuf.size() * 2, std::max<std::size_t>(1024, server->options.readPieceSize)));
    }
    if (got == 0 && !done) {
        Throttle(readTimer, n, server->recvRate, [this] { ReadBody(); });
        return;
    }
    PostEvent(Ev::Request, [this, data = std::move(data), total = netReceived, done, n]() mutable {
        piece = std::move(data);
        bytesReceived = total;
        complete = done;
        if (provider) provider->DataReceived(*self);
        piece.clear();
        if (!done) {
            bool stop;
            {
                std::lock_guard lock(m);
                stop = finished || closed || !provider;
                if (stop) closeAfter = true;
            }
            if (stop) asio::post(exec, [c = self->shared_from_this()] { c->impl().bodyActive = false; });
            if (!stop) {
                asio::post(exec, [c = self->shared_from_this(), n] {
                    auto& s = c->impl();
                    s.Throttle(s.readTimer, n, s.server->recvRate, [&s] { s.ReadBody(); });
                });
            }
        }
        AfterHttpEvent();
    });
}

void Connection::Impl::KickPump() {
    asio::post(exec, [c = self->shared_from_this()] { c->impl().Pump(); });
}

void Connection::Impl::Pump() {
    if (netClosed || ws) return;
    std::vector<std::string> batch;
    std::unique_ptr<Out::FileRange> file;
    bool counts = false;
    bool fileNext = false, lastOfAnswer = false;
    {
        std::lock_guard lock(m);
        if (writing) return;
        if (out.empty()) {
            if (!disconnectRequested) return;
        } else if (out.front().file) {
            // A file range goes from the file to the socket on its own.
            file = std::move(out.front().file);
            counts = out.front().counts;
            out.pop_front();
            writing = true;
        } else {
            // Throttled: at most a tenth of a second's worth per write, so the waits pace the stream.
            const std::uint32_t rate = server->sendRate;
            std::size_t room =
                rate ? std::max<std::size_t>(1024, static_cast<std::size_t>(rate) * 1024 / 10) : SIZE_MAX;
            while (!out.empty() && room > 0 && !out.front().file) {
                auto& o = out.front();
                counts = counts || o.counts;
                if (o.data.size() <= room) {
                    room -= o.data.size();
                    batch.push_back(std::move(o.data));
                    out.pop_front();
                } else {
                    batch.push_back(o.data.substr(0, room));
                    o.data.erase(0, room);
                    room = 0;
                }
            }
            const bool direct = rate == 0 && !stream.Secure();
            fileNext = direct && !out.empty() && out.front().file;
            lastOfAnswer = direct && out.empty() && finished;
            writing = true;
        }
    }
    if (file) {
        SendFileRange(std::move(file), counts, 0);
        return;
    }
    if (batch.empty()) {
        GracefulClose();
        return;
    }
    // The end of an answer, or what comes ahead of a file range (the header of a file answer), goes
    // at once: without a turn of the event loop for its completion, and ahead of a file joined to
    // the file's first bytes on the wire. What the socket did not take goes the ordinary way.
    std::size_t early = 0;
    if ((fileNext || lastOfAnswer) && SendNow(batch, early, fileNext)) {
        Written(early, counts);
        return;
    }
    auto data = std::make_shared<std::vector<std::string>>(std::move(batch));
    std::vector<asio::const_buffer> buffers;
    for (const auto& d : *data) buffers.emplace_back(d.data(), d.size());
    SetWriteDeadline(server->options.sendTimeout);
    asio::async_write(stream, buffers,
                      [c = self->shared_from_this(), data, counts, early](beast::error_code ec, std::size_t n) {
                          auto& s = c->impl();
                          s.writeDeadline = 0;
                          if (ec) {
                              s.Close();
                              return;
                          }
                          s.Written(early + n, counts);
                      });
}

// Sends `batch` at once on a plain socket, as much as it takes without waiting; `more` (a file
// range follows) holds it back for the next write's bytes (MSG_MORE). True when all of it went;
// otherwise `batch` keeps what is left for the ordinary write and `sent` counts what went.
bool Connection::Impl::SendNow(std::vector<std::string>& batch, std::size_t& sent, bool more) {
    auto& socket = stream.socket();
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) return false;
    iovec iov[8];
    const std::size_t count = std::min<std::size_t>(batch.size(), 8);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {batch[i].data(), batch[i].size()};
        total += batch[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do {
        n = ::sendmsg(socket.native_handle(), &msg, (more ? MSG_MORE : 0) | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;  // EAGAIN, or a failure the ordinary write reports
    sent = static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) == total && count == batch.size()) return true;
    std::size_t left = static_cast<std::size_t>(n);
    std::size_t i = 0;
    while (i < batch.size() && left >= batch[i].size()) left -= batch[i++].size();
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(i));
    if (!batch.empty()) batch.front().erase(0, left);
    return false;
}

// Sends what is left of a file range with sendfile(2): as much as the socket takes now, then again
// once it is writable, within the send timeout. A file that ends early (it shrank) cannot give the
// promised length: the connection is closed.
void Connection::Impl::SendFileRange(std::unique_ptr<Out::FileRange> file, bool counts, std::size_t done) {
    if (netClosed) return;
    auto& socket = stream.socket();
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);  // set once
    while (!ec && file->length > 0) {
        off_t offset = static_cast<off_t>(file->offset);
        const ssize_t n = ::sendfile(socket.native_handle(), file->fd, &offset, file->length);
        if (n > 0) {
            file->offset += static_cast<std::uint64_t>(n);
            file->length -= static_cast<std::size_t>(n);
            done += static_cast<std::size_t>(n);
            std::lock_guard lock(m);
            fileUnsent -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            SetWriteDeadline(server->options.sendTimeout);  // the client takes nothing meanwhile: closed
            socket.async_wait(tcp::socket::wait_write, [c = self->shared_from_this(), file = std::move(file), counts,
                                                        done](beast::error_code e) mutable {
                auto& s = c->impl();
                s.writeDeadline = 0;
                if (e) {
                    s.Close();
                    return;
                }
                s.SendFileRange(std::move(file), counts, done);
            });
            return;
        }
        server->ReportWarning(self, "sending a file to " + peerAddress + ":" + std::to_string(peerPort) +
                                        " stopped with " + std::to_string(file->length) + " bytes left: " +
                                        (n == 0 ? std::string("the file ended early") : std::strerror(errno)));
        ec = asio::error::eof;
    }
    if (ec) {
        Close();
        return;
    }
    Written(done, counts);
}

// A write has gone out: counts it, paces the stream, raises DataSent once the queue is empty and
// goes on with what was queued meanwhile.
void Connection::Impl::Written(std::size_t n, bool counts) {
    if (server->events.onDataOut) {
        try {
            server->events.onDataOut(*self, n);
        } catch (...) {
        }
    }
    Throttle(writeTimer, n, server->sendRate, [this, counts] {
        bool drained;
        {
            std::lock_guard lock(m);
            writing = false;
            drained = out.empty();
            if (drained && counts) dataSentPending = true;
        }
        if (drained && counts) {
            RunEventNow(Ev::Sent, [this] {
                {
                    std::lock_guard lock(m);
                    dataSentPending = false;
                }
                if (provider) provider->DataSent(*self);
                AfterHttpEvent();
            });
        }
        Pump();
    });
}

void Connection::Impl::EndOfResponse() {
    if (netClosed) return;
    bool close;
    {
        std::lock_guard lock(m);
        close = closeAfter || !netKeepAlive || rawUntilClose || disconnectRequested;
    }
    if (close)
        GracefulClose();
    else
        ReadRequest();
}

// A pack-made error answer (pack limits, bad requests). Runs as an event so that it follows
// every event of the request before it.
void Connection::Impl::SendError(int code, const std::string& text, bool close) {
    PostEvent(Ev::Pack, [this, code, text, close] {
        provider = nullptr;
        complete = true;
        {
            std::lock_guard lock(m);
            if (closed) return;
            if (headerQueued && !finished) {
                disconnectRequested = true;
                closeAfter = true;
            } else {
                QueueErrorLocked(code, text, close);
            }
        }
        AfterHttpEvent();
    });
}

void Connection::Impl::GracefulClose() {
    // Both the end of an answer and the write pump may ask to close; a second drain would start a
    // second read on the socket.
    if (netClosed || draining) return;
    if (ws || reading) {
        Close();
        return;
    }
    // Half-close, then read and drop what the peer still sends for a moment, so that the answer is
    // not lost to a reset when unread request bytes are pending.
    draining = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        Close();
        return;
    }
    auto scratch = std::make_shared<std::array<char, 8192>>();
    auto left = std::make_shared<std::size_t>(1 << 20);
    stream.expires_after(std::chrono::seconds(2));
    auto step = std::make_shared<std::function<void()>>();
    *step = [c = self->shared_from_this(), scratch, left,
             weakStep = std::weak_ptr<std::function<void()>>(step)] {
        auto& s = c->impl();
        if (s.netClosed) return;
        s.stream.async_read_some(asio::buffer(*scratch),
                                 [c, scratch, left, weakStep](beast::error_code e, std::size_t n) {
                                     auto& s2 = c->impl();
                                     if (e || n >= *left) {
                                         s2.Close();
                                         return;
                                     }
                                     *left -= n;
                                     if (auto next = weakStep.lock())
                                         (*next)();
                                     else
                                         s2.Close();
                                 });
    };
    // Keep the step alive for the duration of the drain via the timer's handler.
    drainTimer.expires_after(std::chrono::seconds(3));
    drainTimer.async_wait([step, c = self->shared_from_this()](beast::error_code) { c->impl().Close(); });
    (*step)();
}

void Connection::Impl::Close() {
    if (netClosed) return;
    netClosed = true;
    {
        std::lock_guard lock(m);
        closed = true;
        out.clear();
        std::vector<WsOut>().swap(wsQueue);
        wsHead = 0;
        wsQueuedBytes = 0;
        wsInFlight = 0;
        wsUrgent = 0;
    }
    beast::error_code ec;
    bodyActive = false;
    watchdog.cancel();
    readTimer.cancel();
    writeTimer.cancel();
    drainTimer.cancel();
    rateTimer.cancel();
    closeTimer.cancel();
    wsFile.reset();
    if (ws) {
        // Stops the stream's ping/idle timer, which would otherwise keep the network threads busy.
        websocket::stream_base::timeout off{};
        off.handshake_timeout = websocket::stream_base::none();
        off.idle_timeout = websocket::stream_base::none();
        off.keep_alive_pings = false;
        ws->set_option(off);
    }
    tcp::socket& sock = ws ? beast::get_lowest_layer(*ws).socket() : stream.socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    server->Unregister(id);
    PostEvent(Ev::Disconnect, [this] {
        auto p = std::move(lastProvider);
        provider = nullptr;
        std::exception_ptr failure;
        try {
            if (p) p->Disconnect(*self);
        } catch (...) {
            failure = std::current_exception();
        }
        if (connectPassed && server->events.onDisconnect) server->events.onDisconnect(*self);
        if (failure) std::rethrow_exception(failure);
    });
}

template <class Timer>
void Connection::Impl::Throttle(Timer& timer, std::size_t bytes, std::uint32_t rate,
                                std::function<void()> next) {
    if (rate == 0 || bytes == 0) {
        next();
        return;
    }
    const std::uint64_t ms =
        static_cast<std::uint64_t>(bytes) * 1000 / (static_cast<std::uint64_t>(rate) * 1024);
    if (ms == 0) {
        next();
        return;
    }
    timer.expires_after(std::chrono::milliseconds(ms));
    timer.async_wait([c = self->shared_from_this(), next = std::move(next)](beast::error_code ec) {
        if (ec || c->impl().netClosed) return;
        next();
    });
}

// ---- response helpers (m held) -------------------------------------------------------------------------

void Connection::Impl::ResetResponseLocked() {
    status = 200;
    reason.clear();
    respHeaders.Clear();
    respLength.reset();
    chunked = false;
    rawUntilClose = false;
    headerQueued = false;
    finished = false;
    bufferedWrite = false;
    bytesWritten = 0;
    fileUnsent = 0;
    buffered.clear();
    endHandled = false;
    closeAfter = false;
    wsAccepted = false;
    wsProtocol.clear();
}

std::string Connection::Impl::BuildHeaderLocked() {
    const std::string_view reasonText =
        reason.empty() ? std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status)))
                       : std::string_view(reason);
    std::size_t size = 64 + reasonText.size();  // the status line and the framing lines
    for (const auto& f : respHeaders.Items()) size += f.name.size() + f.value.size() + 4;
    std::string h;
    h.reserve(size);
    char number[24];
    const auto append = [&](auto value) {
        const auto end = std::to_chars(number, number + sizeof number, value).ptr;
        h.append(number, static_cast<std::size_t>(end - number));
    };
    h += "HTTP/1.1 ";
    append(status);
    h += ' ';
    h += reasonText;
    h += "\r\n";
    // The framing headers are the pack's own (compared by length first: most names differ there).
    const auto framing = [](const std::string& n) {
        return (n.size() == 14 && SameText(n, "Content-Length")) ||
               (n.size() == 17 && SameText(n, "Transfer-Encoding")) || (n.size() == 10 && SameText(n, "Connection"));
    };
    for (const auto& f : respHeaders.Items()) {
        if (framing(f.name)) continue;
        h += f.name;
        h += ": ";
        h += f.value;
        h += "\r\n";
    }
    if (!Bodyless(status)) {
        if (respLength && !chunked) {
            h += "Content-Length: ";
            append(*respLength);
            h += "\r\n";
        } else if (req.versionMajor == 1 && req.versionMinor >= 1) {
            h += "Transfer-Encoding: chunked\r\n";
        } else {
            rawUntilClose = true;
        }
    }
    const bool keep = req.keepAlive && !closeAfter && !rawUntilClose && !disconnectRequested;
    if (!keep) {
        h += "Connection: close\r\n";
        closeAfter = true;
    } else if (req.versionMajor == 1 && req.versionMinor == 0) {
        h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    return h;
}

void Connection::Impl::QueueErrorLocked(int code, const std::string& text, bool close) {
    // The cross-origin headers a provider has set for the request stay, so that a page of an
    // allowed origin can read the error instead of seeing a blocked answer.
    std::vector<std::pair<std::string, std::string>> crossOrigin;
    for (const auto& f : respHeaders.Items())
        if (SameText(f.name, "Vary") || (f.name.size() > 15 && SameText(f.name.substr(0, 15), "Access-Control-")))
            crossOrigin.emplace_back(f.name, f.value);
    ResetResponseLocked();
    for (auto& [name, value] : crossOrigin) respHeaders.Set(name, std::move(value));
    status = code;
    respHeaders.Set("Content-Type", "text/plain; charset=utf-8");
    respLength = text.size();
    closeAfter = close;
    QueueHeaderLocked();
    if (!req.head) out.push_back({text, true});
    bytesWritten = text.size();
    finished = true;
}

bool Connection::Impl::DirectFileLocked() const {
    return respLength && !finished && !closed && !isWebSocket && !wsAccepted && !req.head && !Bodyless(status);
}

void Connection::Impl::QueueHeaderLocked() {
    if (headerQueued) return;
    out.push_back({BuildHeaderLocked(), true});
    headerQueued = true;
}

void Connection::Impl::FinishLocked() {
    if (finished) return;
    if (!headerQueued && !respLength && !chunked) respLength = buffered.size();
    QueueHeaderLocked();
    const bool noBody = req.head || Bodyless(status);
    if (chunked) {
        if (!noBody && !rawUntilClose) out.push_back({"0\r\n\r\n", true});
        if (rawUntilClose) closeAfter = true;
    } else {
        if (!buffered.empty() && !noBody) out.push_back({std::move(buffered), true});
        if (!noBody && respLength && bytesWritten < *respLength) closeAfter = true;  // cut short
    }
    buffered.clear();
    finished = true;
}

// ---- WebSocket -----------------------------------------------------------------------------------------

void Connection::Impl::DoWebSocketAccept() {
    if (netClosed || draining) return;
    std::string protocol;
    {
        std::lock_guard lock(m);
        protocol = wsProtocol;
    }
    const auto& o = server->options;
    stream.expires_never();
    readDeadline = writeDeadline = 0;  // the WebSocket stream keeps its own timeouts
    ws.emplace(std::move(stream));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = o.headerTimeout;
    t.idle_timeout = o.webSocketPingInterval.count() > 0 ? 2 * o.webSocketPingInterval : o.idleTimeout;
    t.keep_alive_pings = true;
    ws->set_option(t);
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) WsFrameReceived();
    });
    ws->read_message_max(o.maxWebSocketMessage);
    ws->auto_fragment(false);
    // A batch that waited for one of Beast's frames (a pong) goes on once that is out.
    ws->next_layer().SetIdleCallback([w = self->weak_from_this()] {
        if (auto c = w.lock()) asio::post(c->impl().exec, [c] { c->impl().WsPump(); });
    });
    ws->set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
        if (!protocol.empty()) res.set(bhttp::field::sec_websocket_protocol, protocol);
    }));
    // The provider hears of the WebSocket before the handshake's answer goes: a client that has
    // seen its connection open is already among the provider's clients (a broadcast it asks for at
    // once reaches it). What the provider sends meanwhile waits in the queue for the answer.
    {
        std::lock_guard lock(m);
        isWebSocket = true;
    }
    PostEvent(Ev::WsConnected, [this] {
        if (provider) provider->WebSocketConnected(*self);
        asio::post(exec, [c = self->shared_from_this()] { c->impl().WsAccept(); });
    });
}

void Connection::Impl::WsAccept() {
    if (netClosed || closed) return;
    ws->async_accept(parser->get(), [c = self->shared_from_this()](beast::error_code ec) {
        auto& s = c->impl();
        if (ec) {
            s.Close();
            return;
        }
        s.wsOpen = true;
        // The handshake's request and buffers are not needed again: an idle WebSocket holds only
        // the stream's own small state.
        s.parser.reset();
        if (s.buffer.size() == 0) s.buffer.shrink_to_fit();
        s.WsRead();
        s.WsPump();
    });
}

void Connection::Impl::WsRead() {
    if (netClosed) return;
    ws->async_read(wsBuffer, [c = self->shared_from_this()](beast::error_code ec, std::size_t n) {
        auto& s = c->impl();
        if (ec) {
            s.Close();
            return;
        }
        if (s.server->events.onDataIn) {
            try {
                s.server->events.onDataIn(*s.self, n);
            } catch (...) {
            }
        }
        s.WsFrameReceived();
        const bool text = s.ws->got_text();
        std::string data = beast::buffers_to_string(s.wsBuffer.data());
        s.wsBuffer.consume(s.wsBuffer.size());
        if (s.wsBuffer.capacity() > 4096) s.wsBuffer.shrink_to_fit();  // a large message's room goes
        s.PostEvent(Ev::WsReceived, [&s, text, data = std::move(data), n] {
            if (s.provider) s.provider->WebSocketReceived(*s.self, WebSocketMessage{text, data});
            asio::post(s.exec, [c = s.self->shared_from_this(), n] {
                auto& t = c->impl();
                t.Throttle(t.readTimer, n, t.server->recvRate, [&t] { t.WsRead(); });
            });
        });
    });
}

void Connection::Impl::WsFrameReceived() {
    if (!server->events.onWebSocketFrame) return;
    try {
        server->events.onWebSocketFrame(*self);
    } catch (...) {
    }
}

void Connection::Impl::WsKick() {
    asio::post(exec, [c = self->shared_from_this()] { c->impl().WsPump(); });
}

namespace {

// A burst of WebSocket messages (a connect storm: every client told of every other) queues and
// frees a great many small copies and queue entries, whose pages the allocator keeps for the
// process. After such a burst the first writer that finds its queue empty gives the free pages
// back, at most once a second (one that comes sooner has it done a second after the last), so that
// the memory of a server after a storm is what its connections hold. Ordinary traffic never comes
// near the burst size and never trims.
constexpr std::size_t kWsBurstMessages = 20000;
std::atomic<std::size_t> wsMessagesSinceTrim{0};
std::atomic<std::int64_t> wsLastTrim{0};
std::atomic<bool> wsTrimPending{false};

void TrimNow() {
    wsLastTrim.store(SteadyNanos(), std::memory_order_relaxed);
    wsMessagesSinceTrim.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
}

void ReturnPagesAfterBurst(const asio::any_io_executor& exec) {
    if (wsMessagesSinceTrim.load(std::memory_order_relaxed) < kWsBurstMessages) return;
    if (wsTrimPending.exchange(true)) return;
    const std::int64_t wait = wsLastTrim.load(std::memory_order_relaxed) + 1'000'000'000 - SteadyNanos();
    if (wait <= 0) {
        TrimNow();
        wsTrimPending = false;
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(exec, std::chrono::nanoseconds(wait));
    timer->async_wait([timer](beast::error_code) {
        TrimNow();
        wsTrimPending = false;
    });
}

constexpr std::size_t kWsBatchMessages = 256;      // most messages in one write
constexpr std::size_t kWsBatchBytes = 64 * 1024;   // payload bytes after which a batch is closed
// Payloads up to this size are copied behind their frame header into the batch's own bytes, so
// that consecutive small messages leave as one buffer.
constexpr std::size_t kWsCopyPayload = 1024;

// A server frame's header (never masked): FIN, the opcode, the payload length in 7, 16 or 64 bits.
std::size_t PutFrameHeader(unsigned char* out, bool fin, unsigned opcode, std::uint64_t length) {
    out[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | opcode);
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<unsigned char>(length >> (56 - 8 * k));
    return 10;
}

}  // namespace

std::size_t WsOut::QueuedSize() const {
    return kind == File ? kWsFilePiece : Payload().size();
}

std::shared_ptr<WsBatch> Connection::Impl::TakeWsBatchLocked() {
    auto batch = std::make_shared<WsBatch>();
    if (!wsFile && wsQueue[wsHead].kind == WsOut::File) {
        wsFile = std::move(wsQueue[wsHead++]);
        ++wsInFlight;
        --wsUrgent;
    }
    if (wsFile) {
        batch->filePiece = true;
    } else {
        std::size_t bytes = 0;
        while (wsHead < wsQueue.size() && batch->messages.size() < kWsBatchMessages && bytes < kWsBatchBytes) {
            WsOut& next = wsQueue[wsHead];
            if (next.kind != WsOut::Text && next.kind != WsOut::Binary) break;
            bytes += next.Payload().size();
            if (!next.mayWait) --wsUrgent;
            batch->messages.push_back(std::move(next));
            ++wsHead;
        }
        wsInFlight += batch->messages.size();
    }
    if (wsHead == wsQueue.size()) {
        // Drained: the room goes, so that an idle WebSocket holds none.
        wsHead = 0;
        std::vector<WsOut>().swap(wsQueue);
    } else if (wsHead >= 64 && 2 * wsHead >= wsQueue.size()) {
        wsQueue.erase(wsQueue.begin(), wsQueue.begin() + static_cast<std::ptrdiff_t>(wsHead));
        wsHead = 0;
    }
    return batch;
}

// Messages go out as whole frames of their own (never fragmented, never masked, no compression),
// as many as the batch holds in one gather write; a file message as one fragment per piece.
void Connection::Impl::WsPump() {
    if (netClosed || !ws || !wsOpen || wsWriting) return;
    auto& layer = ws->next_layer();
    if (!layer.OwnMayWrite()) return;  // Beast's frame goes first; its end calls the pump again
    std::shared_ptr<WsBatch> batch;
    std::optional<WsOut> close;
    {
        std::lock_guard lock(m);
        if (!isWebSocket) return;
        if (!wsFile && wsHead == wsQueue.size()) {
            wsWriterAwake = false;
            wsCorkEnded = false;
            ReturnPagesAfterBurst(exec);
            return;
        }
        if (!wsFile && wsQueue[wsHead].kind == WsOut::Close) {
            close = std::move(wsQueue[wsHead]);
            wsQueue.clear();  // nothing is queued behind a close (QueueWs refuses it)
            wsHead = 0;
            wsQueuedBytes = 0;
            wsUrgent = 0;
        } else {
            // A connection that wrote less than its window ago lets copies of broadcasts wait until
            // then, so that a burst of them (every connect notifying every client) goes out in few
            // writes. The window doubles each time such a wait ends, up to its most, and is back at
            // the first once the connection has been quiet for a window. Anything else queued for
            // the connection, or a full batch, ends the wait (QueueWs wakes the writer).
            const auto now = std::chrono::steady_clock::now();
            const auto& o = server->options;
            if (wsCoalesce == std::chrono::steady_clock::duration{}) wsCoalesce = o.webSocketCoalesceFirst;
            const bool recent = now - wsLastWrite < wsCoalesce;
            if (!wsFile && !wsCorkEnded && wsUrgent == 0 && recent &&
                wsQueue.size() - wsHead < kWsBatchMessages && wsQueuedBytes < kWsBatchBytes) {
                if (!wsCorked) {
                    wsCorked = true;
                    writeTimer.expires_after(wsCoalesce - (now - wsLastWrite));
                    writeTimer.async_wait([c = self->shared_from_this()](beast::error_code) {
                        auto& s = c->impl();
                        {
                            std::lock_guard lock(s.m);
                            s.wsCorked = false;
                        }
                        s.wsCorkEnded = true;  // what has gathered goes now
                        s.WsPump();
                    });
                }
                return;
            }
            if (!recent)
                wsCoalesce = o.webSocketCoalesceFirst;
            else if (wsCorkEnded)
                wsCoalesce = std::min<std::chrono::steady_clock::duration>(
                    2 * wsCoalesce, std::max(o.webSocketCoalesceFirst, o.webSocketCoalesceMost));
            wsCorkEnded = false;
            wsLastWrite = now;
            batch = TakeWsBatchLocked();
        }
    }
    wsWriting = true;
    auto c = self->shared_from_this();
    if (close) {
        ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(close->closeCode),
                                                close->Payload()),
                        [c](beast::error_code ec) {
                            auto& s = c->impl();
                            s.wsWriting = false;
                            if (ec) s.Close();
                            // otherwise the pending read sees the peer's close answer and closes
                        });
        return;
    }
    if (batch->filePiece) {
        WsOut::Extra& file = *wsFile->extra;
        const std::uint64_t left = file.total - file.sent;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kWsFilePiece, left));
        batch->piece.resize(size);
        if (size > 0) file.file.read(batch->piece.data(), static_cast<std::streamsize>(size));
        if (size > 0 && static_cast<std::size_t>(file.file.gcount()) != size) {
            // The file shrank or failed under us: a short message must not pass for the file.
            server->ReportException(self, "cannot read \"" + file.path.string() + "\" at offset " +
                                              std::to_string(file.sent) + " while sending it");
            ws->async_close(websocket::close_reason(websocket::close_code::internal_error),
                            [c](beast::error_code) { c->impl().Close(); });
            return;
        }
        batch->lastPiece = file.sent + size == file.total;
        // The first piece opens a binary message, the others continue it.
        batch->headers.resize(10);
        const std::size_t h =
            PutFrameHeader(batch->headers.data(), batch->lastPiece, file.sent == 0 ? 0x2 : 0x0, size);
        batch->buffers = {asio::const_buffer(batch->headers.data(), h), asio::buffer(batch->piece)};
        batch->payloadBytes = size;
    } else {
        std::size_t room = 0;
        for (const WsOut& msg : batch->messages) {
            const std::size_t size = msg.Payload().size();
            room += 10 + (size <= kWsCopyPayload ? size : 0);
        }
        batch->headers.resize(room);
        unsigned char* out = batch->headers.data();
        unsigned char* run = out;  // the bytes from here to out are not in a buffer yet
        for (const WsOut& msg : batch->messages) {
            const std::string& payload = msg.Payload();
            out += PutFrameHeader(out, true, msg.kind == WsOut::Text ? 0x1 : 0x2, payload.size());
            if (payload.size() <= kWsCopyPayload) {
                if (!payload.empty()) std::memcpy(out, payload.data(), payload.size());
                out += payload.size();
            } else {
                batch->buffers.emplace_back(run, static_cast<std::size_t>(out - run));
                batch->buffers.emplace_back(payload.data(), payload.size());
                run = out;
            }
            batch->payloadBytes += payload.size();
        }
        if (out != run) batch->buffers.emplace_back(run, static_cast<std::size_t>(out - run));
    }
    WsWriteBatch(std::move(batch));
}

void Connection::Impl::WsWriteBatch(std::shared_ptr<WsBatch> batch) {
    auto& layer = ws->next_layer();
    layer.BeginOwnWrite();
    asio::async_write(layer.next_layer(), batch->buffers,
                      [c = self->shared_from_this(), batch](beast::error_code ec, std::size_t n) {
                          auto& s = c->impl();
                          s.ws->next_layer().EndOwnWrite();
                          if (ec || s.netClosed) {
                              s.wsWriting = false;
                              s.Close();
                              return;
                          }
                          s.WsBatchDone(batch, n);
                      });
}

void Connection::Impl::WsBatchDone(const std::shared_ptr<WsBatch>& batch, std::size_t written) {
    if (batch->payloadBytes && server->events.onDataOut) {
        try {
            server->events.onDataOut(*self, batch->payloadBytes);
        } catch (...) {
        }
    }
    if (batch->filePiece) {
        WsOut::Extra& file = *wsFile->extra;
        const bool first = !file.reported;
        file.reported = true;
        file.sent += batch->piece.size();
        PostEvent(Ev::WsSent, [this, extra = wsFile->extra, sent = file.sent, first, done = batch->lastPiece] {
            if (!provider) return;
            WebSocketProgress p;
            p.name = extra->name;
            p.sent = sent;
            p.total = extra->total;
            p.first = first;
            p.complete = done;
            if (!extra->info) extra->info = std::make_unique<InfoRecord>();
            p.info = extra->info.get();
            provider->WebSocketSent(*self, p);
        });
        if (batch->lastPiece) {
            wsFile.reset();
            std::lock_guard lock(m);
            wsQueuedBytes -= kWsFilePiece;
            --wsInFlight;
        }
    } else {
        std::size_t bytes = 0;
        for (const WsOut& msg : batch->messages) bytes += msg.QueuedSize();
        wsMessagesSinceTrim.fetch_add(batch->messages.size(), std::memory_order_relaxed);
        {
            std::lock_guard lock(m);
            wsQueuedBytes -= bytes;
            wsInFlight -= batch->messages.size();
        }
        // One event reports every message of the batch, each as whole.
        PostEvent(Ev::WsSent, [this, batch] {
            if (!provider) return;
            InfoRecord scratch;  // a whole message's record lives as long as its one report
            for (const WsOut& msg : batch->messages) {
                WebSocketProgress p;
                p.name = msg.Name();
                p.sent = p.total = msg.Payload().size();
                p.first = p.complete = true;
                scratch.Clear();
                p.info = &scratch;
                provider->WebSocketSent(*self, p);
            }
        });
    }
    Throttle(writeTimer, written, server->sendRate, [this] {
        wsWriting = false;
        WsPump();
    });
}

// ---- Connection -----------------------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
}
Connection::~Connection() = default;

std::uint64_t Connection::Id() const {
    return impl_->id;
}
const std::string& Connection::PeerAddress() const {
    return impl_->peerAddress;
}
std::uint16_t Connection::PeerPort() const {
    return impl_->peerPort;
}
std::uint16_t Connection::LocalPort() const {
    return impl_->localPort;
}
InfoRecord& Connection::Info() {
    return impl_->connectionInfo;
}

const std::string& Connection::RequestLine() const {
    return impl_->req.requestLine;
}
const std::string& Connection::Method() const {
    return impl_->req.method;
}
const std::string& Connection::Uri() const {
    return impl_->req.uri;
}
const std::string& Connection::Path() const {
    return impl_->req.path;
}
const std::string& Connection::QueryText() const {
    return impl_->req.queryText;
}
const NameValueList& Connection::Query() const {
    return impl_->req.query;
}
const NameValueList& Connection::Headers() const {
    return impl_->req.headers;
}
std::string Connection::Header(std::string_view name) const {
    return impl_->req.headers.Get(name);
}
const std::string& Connection::Host() const {
    return impl_->req.host;
}
int Connection::VersionMajor() const {
    return impl_->req.versionMajor;
}
int Connection::VersionMinor() const {
    return impl_->req.versionMinor;
}
bool Connection::KeepAlive() const {
    return impl_->req.keepAlive;
}
bool Connection::IsWebSocketUpgrade() const {
    return impl_->req.upgrade;
}
std::optional<std::uint64_t> Connection::ContentLength() const {
    return impl_->req.contentLength;
}
std::uint64_t Connection::BytesReceived() const {
    return impl_->bytesReceived;
}
const std::string& Connection::Piece() const {
    return impl_->piece;
}
bool Connection::Complete() const {
    return impl_->complete;
}
InfoRecord& Connection::RequestInfo() {
    return impl_->requestInfo;
}

void Connection::SetStatus(int code, std::string reason) {
    if (code < 100 || code > 999) throw Error("invalid HTTP status " + std::to_string(code));
    CheckHeaderText("status reason", reason);
    std::lock_guard lock(impl_->m);
    if (impl_->headerQueued)
        throw Error("status " + std::to_string(code) + " set after the response header went out");
    impl_->status = code;
    impl_->reason = std::move(reason);
}

int Connection::Status() const {
    std::lock_guard lock(impl_->m);
    return impl_->status;
}

void Connection::SetHeader(std::string_view name, std::string value) {
    CheckHeaderName(name);
    CheckHeaderText(name, value);
    std::lock_guard lock(impl_->m);
    if (impl_->headerQueued)
        throw Error("response header \"" + std::string(name) + "\" set after the response header went out");
    impl_->respHeaders.Set(name, std::move(value));
}

void Connection::AddHeader(std::string name, std::string value) {
    CheckHeaderName(name);
    CheckHeaderText(name, value);
    std::lock_guard lock(impl_->m);
    if (impl_->headerQueued)
        throw Error("response header \"" + name + "\" added after the response header went out");
    impl_->respHeaders.Add(std::move(name), std::move(value));
}

std::string Connection::ResponseHeader(std::string_view name) const {
    std::lock_guard lock(impl_->m);
    return impl_->respHeaders.Get(name);
}

const NameValueList& Connection::ResponseHeaders() const {
    return impl_->respHeaders;
}

void Connection::SetContentLength(std::uint64_t length) {
    std::lock_guard lock(impl_->m);
    if (impl_->headerQueued || impl_->bufferedWrite)
        throw Error("Content-Length set after the response body was started");
    impl_->respLength = length;
    impl_->chunked = false;
}

std::optional<std::uint64_t> Connection::ResponseContentLength() const {
    std::lock_guard lock(impl_->m);
    return impl_->respLength;
}

void Connection::SetChunked() {
    std::lock_guard lock(impl_->m);
    if (impl_->headerQueued || impl_->bufferedWrite)
        throw Error("chunked framing chosen after the response body was started");
    impl_->chunked = true;
    impl_->respLength.reset();
}

void Connection::Write(std::string_view piece) {
    Write(std::string(piece));
}

void Connection::Write(std::string&& piece) {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.m);
        if (s.closed) return;
        if (s.isWebSocket || s.wsAccepted)
            throw Error("Write on a WebSocket connection; use SendText/SendBinary");
        if (s.finished)
            throw Error("Write of " + std::to_string(piece.size()) +
                        " bytes after the response was finished");
        const std::size_t n = piece.size();
        const bool noBody = s.req.head || Bodyless(s.status);
        if (s.respLength) {
            if (s.bytesWritten + n > *s.respLength)
                throw Error("response body goes past its Content-Length of " + std::to_string(*s.respLength) +
                            " bytes (" + std::to_string(s.bytesWritten) + " written, piece of " +
                            std::to_string(n) + ")");
            s.QueueHeaderLocked();
            if (n && !noBody) s.out.push_back({std::move(piece), true});
            s.bytesWritten += n;
            if (s.bytesWritten == *s.respLength) s.FinishLocked();
        } else if (s.chunked) {
            s.QueueHeaderLocked();
            if (n && !noBody) {
                if (s.rawUntilClose)
                    s.out.push_back({std::move(piece), true});
                else
                    s.out.push_back({Hex(n) + "\r\n" + piece + "\r\n", true});
            }
            s.bytesWritten += n;
        } else {
            // The first piece is taken as it is: a body written whole is not copied once more.
            if (s.buffered.empty())
                s.buffered = std::move(piece);
            else
                s.buffered += piece;
            s.bytesWritten += n;
            s.bufferedWrite = true;
            return;  // goes out when the event returns
        }
    }
    if (tlsEventOf != impl_.get()) s.KickPump();
}

bool Connection::SendsFileDirectly(std::size_t length) const {
    const auto& s = *impl_;
    // Small pieces, TLS, chunk framing and throttled streams take the bytes through memory.
    if (length < kDirectFileMin || s.stream.Secure() || s.server->sendRate != 0) return false;
    std::lock_guard lock(s.m);
    return s.DirectFileLocked();
}

void Connection::WriteFile(int fd, std::uint64_t offset, std::size_t length, std::shared_ptr<const void> owner) {
    auto& s = *impl_;
    bool direct = length >= kDirectFileMin && !s.stream.Secure() && s.server->sendRate == 0;
    if (direct) {
        std::lock_guard lock(s.m);
        if (s.closed) return;
        direct = s.DirectFileLocked();
        if (direct) {
            if (s.bytesWritten + length > *s.respLength)
                throw Error("response body goes past its Content-Length of " + std::to_string(*s.respLength) +
                            " bytes (" + std::to_string(s.bytesWritten) + " written, file piece of " +
                            std::to_string(length) + ")");
            s.QueueHeaderLocked();
            Impl::Out o;
            o.file = std::make_unique<Impl::Out::FileRange>(Impl::Out::FileRange{fd, offset, length, std::move(owner)});
            s.out.push_back(std::move(o));
            s.bytesWritten += length;
            s.fileUnsent += length;
            if (s.bytesWritten == *s.respLength) s.FinishLocked();
        }
    }
    if (direct) {
        if (tlsEventOf != impl_.get()) s.KickPump();
        return;
    }
    std::string piece(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, piece.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw Error("cannot read " + std::to_string(length) + " bytes of a file at offset " +
                        std::to_string(offset) + ": " + (n == 0 ? std::string("it ends early") : std::strerror(errno)));
        got += static_cast<std::size_t>(n);
    }
    Write(std::move(piece));
}

void Connection::Finish() {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.m);
        if (s.closed || s.finished || s.isWebSocket) return;
        s.FinishLocked();
    }
    if (tlsEventOf != impl_.get()) s.KickPump();
}

std::uint64_t Connection::BytesSent() const {
    std::lock_guard lock(impl_->m);
    return impl_->bytesWritten - impl_->fileUnsent;
}

bool Connection::ResponseStarted() const {
    std::lock_guard lock(impl_->m);
    return impl_->headerQueued;
}

bool Connection::ResponseDone() const {
    std::lock_guard lock(impl_->m);
    return impl_->finished;
}

void Connection::Disconnect() {
    auto& s = *impl_;
    bool isWs;
    {
        std::lock_guard lock(s.m);
        if (s.closed) return;
        s.disconnectRequested = true;
        s.closeAfter = true;
        isWs = s.isWebSocket;
    }
    if (isWs) {
        asio::post(s.exec, [c = shared_from_this()] { c->impl().Close(); });
        return;
    }
    if (tlsEventOf != impl_.get()) s.KickPump();
}

void Connection::RunBlocking(std::function<void()> work) {
    auto& s = *impl_;
    if (tlsEventOf != impl_.get()) {
        s.PostEvent(Impl::Ev::Blocking, std::move(work));
        return;
    }
    ++s.blockingPending;
    // Runs next, before any event queued meanwhile; finishes the answer as the event would have.
    s.PostEventFront(Impl::Ev::Blocking, [&s, work = std::move(work)] {
        --s.blockingPending;
        work();  // a throw is handled as any event's (500 or close)
        s.AfterHttpEvent();
    });
}

bool Connection::Closed() const {
    return impl_->closed;
}

void Connection::AcceptWebSocket(std::string subprotocol) {
    auto& s = *impl_;
    if (!s.inCheck) throw Error("AcceptWebSocket outside the request check");
    if (!s.req.upgrade)
        throw Error("AcceptWebSocket on a request without WebSocket upgrade: " + s.req.requestLine);
    CheckHeaderText("Sec-WebSocket-Protocol", subprotocol);
    std::lock_guard lock(s.m);
    s.wsAccepted = true;
    s.wsProtocol = std::move(subprotocol);
}

bool Connection::IsWebSocket() const {
    std::lock_guard lock(impl_->m);
    return impl_->isWebSocket;
}

namespace {

// Queues msg; *wake tells whether the caller must wake the connection's writer (WsKick), which
// QueueWs does itself when wake is null.
bool QueueWs(Connection::Impl& s, WsOut msg, bool* wake = nullptr) {
    std::string overflow;
    bool kick = false;
    {
        std::lock_guard lock(s.m);
        if (!s.isWebSocket || s.closed || s.wsClosing) return false;
        const auto& o = s.server->options;
        const std::size_t size = msg.QueuedSize();
        const std::size_t queued = s.wsQueue.size() - s.wsHead + s.wsInFlight;
        // A reader that does not keep up: past the bound (a lone message of any size still passes)
        // the connection is closed rather than the server holding ever more for it.
        if (msg.kind != WsOut::Close && queued > 0 &&
            (queued + 1 > o.maxWebSocketQueueMessages || s.wsQueuedBytes + size > o.maxWebSocketQueueBytes)) {
            overflow = "WebSocket client " + s.peerAddress + ":" + std::to_string(s.peerPort) +
                       " does not read its messages: " + std::to_string(queued) + " messages (" +
                       std::to_string(s.wsQueuedBytes) + " bytes) are queued, the limit is " +
                       std::to_string(o.maxWebSocketQueueMessages) + " messages or " +
                       std::to_string(o.maxWebSocketQueueBytes) + " bytes; closed with 1008";
            // What the writer has taken may be on its way out; everything still queued goes.
            for (std::size_t k = s.wsHead; k < s.wsQueue.size(); ++k) s.wsQueuedBytes -= s.wsQueue[k].QueuedSize();
            std::vector<WsOut>().swap(s.wsQueue);
            s.wsHead = 0;
            s.wsUrgent = 0;
            msg = WsOut{};
            msg.kind = WsOut::Close;
            msg.closeCode = 1008;  // policy violation
            static const auto kFull = std::make_shared<const std::string>("send queue full");
            msg.bytes = kFull;
        }
        if (msg.kind == WsOut::Close) s.wsClosing = true;
        s.wsQueuedBytes += msg.QueuedSize();
        // While the writer is awake it finds this message itself: only the first message of a
        // burst wakes the connection's thread, or one that may not wait while the writer does.
        kick = !s.wsWriterAwake ||
               (s.wsCorked && (!msg.mayWait || s.wsQueue.size() - s.wsHead + 1 >= kWsBatchMessages ||
                               s.wsQueuedBytes >= kWsBatchBytes));
        if (!msg.mayWait) ++s.wsUrgent;
        s.wsQueue.push_back(std::move(msg));
        s.wsWriterAwake = true;
    }
    if (!overflow.empty()) {
        s.server->ReportWarning(s.self, overflow);
        // A peer that reads nothing never lets the close frame out either: cut it off soon.
        asio::post(s.exec, [c = s.self->shared_from_this()] {
            auto& t = c->impl();
            if (t.netClosed) return;
            t.closeTimer.expires_after(std::chrono::seconds(2));
            t.closeTimer.async_wait([c](beast::error_code ec) {
                if (!ec) c->impl().Close();
            });
        });
    }
    if (wake && overflow.empty())
        *wake = kick;
    else if (kick)
        s.WsKick();
    return overflow.empty();
}

bool QueueBytes(Connection::Impl& s, WsOut::Kind kind, Connection::SharedBytes bytes, std::string name) {
    WsOut msg;
    msg.kind = kind;
    msg.bytes = std::move(bytes);
    if (!name.empty()) {
        msg.extra = std::make_shared<WsOut::Extra>();
        msg.extra->name = std::move(name);
    }
    return QueueWs(s, std::move(msg));
}

}  // namespace

bool Connection::SendText(std::string text, std::string name) {
    return QueueBytes(*impl_, WsOut::Text, std::make_shared<const std::string>(std::move(text)),
                      std::move(name));
}

bool Connection::SendBinary(std::string data, std::string name) {
    return QueueBytes(*impl_, WsOut::Binary, std::make_shared<const std::string>(std::move(data)),
                      std::move(name));
}

bool Connection::SendText(SharedBytes text, std::string name) {
    return QueueBytes(*impl_, WsOut::Text, std::move(text), std::move(name));
}

bool Connection::SendBinary(SharedBytes data, std::string name) {
    return QueueBytes(*impl_, WsOut::Binary, std::move(data), std::move(name));
}

std::size_t Connection::SendTextToEach(const std::vector<Ptr>& connections, SharedBytes text) {
    // The writers to wake, by the network thread (io_context) they run on.
    std::vector<std::pair<asio::io_context*, std::vector<Ptr>>> wake;
    std::size_t reached = 0;
    for (const Ptr& c : connections) {
        if (!c) continue;
        WsOut msg;
        msg.kind = WsOut::Text;
        msg.mayWait = true;
        msg.bytes = text;
        bool kick = false;
        if (!QueueWs(c->impl(), std::move(msg), &kick)) continue;
        ++reached;
        if (!kick) continue;
        asio::io_context* ioc = c->impl().ioc.get();
        auto group = std::find_if(wake.begin(), wake.end(), [ioc](const auto& g) { return g.first == ioc; });
        if (group == wake.end()) group = wake.insert(wake.end(), {ioc, {}});
        group->second.push_back(c);
    }
    for (auto& group : wake) {
        const asio::any_io_executor exec = group.second.front()->impl().exec;
        asio::post(exec, [writers = std::move(group.second)] {
            for (const Ptr& c : writers) c->impl().WsPump();
        });
    }
    return reached;
}

bool Connection::SendFile(const std::filesystem::path& file, std::string name) {
    if (!IsWebSocket() || Closed()) return false;
    WsOut msg;
    msg.kind = WsOut::File;
    msg.extra = std::make_shared<WsOut::Extra>();
    auto& extra = *msg.extra;
    extra.path = file;
    extra.name = std::move(name);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw Error("cannot read the size of \"" + file.string() + "\": " + ec.message());
    extra.file.open(file, std::ios::binary);
    if (!extra.file) throw Error("cannot open \"" + file.string() + "\" for sending");
    extra.total = size;
    extra.info = std::make_unique<InfoRecord>();
    extra.info->SetString("fname", file.string());
    return QueueWs(*impl_, std::move(msg));
}

void Connection::CloseWebSocket(std::uint16_t code, std::string reason) {
    WsOut msg;
    msg.kind = WsOut::Close;
    msg.closeCode = code;
    msg.bytes = std::make_shared<const std::string>(std::move(reason));
    QueueWs(*impl_, std::move(msg));
}

std::size_t Connection::QueuedMessages() const {
    std::lock_guard lock(impl_->m);
    return impl_->wsQueue.size() - impl_->wsHead + impl_->wsInFlight;
}

}  // namespace tessel::http
