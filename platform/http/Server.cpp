#include "platform/http/Server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>

#include <sched.h>

#include "platform/http/ServerDetail.h"

namespace tessel::http {

namespace {

constexpr std::size_t kIdleClosedPerShortage = 16;  // idle connections closed per failed accept

tcp::endpoint ListenEndpoint(const ServerOptions& o, std::uint16_t port) {
    const bool v6 = o.ipVersion == IpVersion::v6 || o.ipVersion == IpVersion::v6Preferred;
    if (!o.bindAddress.empty()) {
        beast::error_code ec;
        auto address = asio::ip::make_address(o.bindAddress, ec);
        if (ec) throw Error("invalid listen address \"" + o.bindAddress + "\": " + ec.message());
        return {address, port};
    }
    return {v6 ? tcp::endpoint(tcp::v6(), port) : tcp::endpoint(tcp::v4(), port)};
}

}  // namespace

unsigned UsableCpuCount() {
    // The affinity mask is what taskset and cgroup cpusets leave to the process; the machine may
    // have many more cores that this process never runs on.
    for (std::size_t cpus = CPU_SETSIZE;; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            if (n > 0) return static_cast<unsigned>(n);
            break;
        }
        CPU_FREE(set);
        if (errno != EINVAL || cpus >= (1u << 20)) break;  // EINVAL: the kernel's mask is larger
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Server::Impl ----------------------------------------------------------------------------------

void Server::Impl::ReportException(Connection* c, const std::string& message) noexcept {
    try {
        if (events.onException) events.onException(c, message);
    } catch (...) {
    }
}

void Server::Impl::ReportWarning(Connection* c, const std::string& message) noexcept {
    try {
        if (events.onWarning) events.onWarning(c, message);
    } catch (...) {
    }
}

void Server::Impl::ReportWarningOncePerMinute(std::atomic<std::int64_t>& last,
                                              const std::string& message) noexcept {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t seen = last.load();
    if (seen != 0 && now - seen < 60) return;
    if (!last.compare_exchange_strong(seen, now)) return;  // another thread reports it
    ReportWarning(nullptr, message);
}

std::size_t Server::Impl::CloseOldestIdle(std::size_t most) {
    std::vector<std::pair<std::int64_t, Connection::Ptr>> idle;
    {
        std::lock_guard lock(connMutex);
        for (auto& [id, weak] : connections) {
            auto c = weak.lock();
            if (!c) continue;
            const std::int64_t since = c->impl().idleSince.load();
            if (since != 0) idle.emplace_back(since, std::move(c));
        }
    }
    const std::size_t n = std::min(most, idle.size());
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i)
        asio::post(idle[i].second->impl().exec, [c = idle[i].second] { c->impl().Close(); });
    return n;
}

bool Server::Impl::EvictForNewClient() {
    Connection::Ptr victim;
    std::int64_t since = 0;
    {
        std::lock_guard lock(connMutex);
        for (auto& [id, weak] : connections) {
            auto c = weak.lock();
            if (!c || c->impl().evicted.load()) continue;
            const std::int64_t waiting = c->impl().awaitingFirstSince.load();
            if (waiting != 0 && (!victim || waiting < since)) {
                victim = std::move(c);
                since = waiting;
            }
        }
    }
    if (!victim || victim->impl().evicted.exchange(true)) return false;
    asio::post(victim->impl().exec, [c = victim] { c->impl().Close(); });
    return true;
}

void Server::Impl::RetryAcceptAfter(std::chrono::milliseconds delay) {
    if (!retryTimer) retryTimer = std::make_unique<asio::steady_timer>(*acceptStrand);
    retryTimer->expires_after(delay);
    retryTimer->async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->DoAccept();
    });
}

void Server::Impl::ReportListenError(const std::string& message) noexcept {
    try {
        if (events.onListenError) events.onListenError(message);
    } catch (...) {
    }
}

bool Server::Impl::OpenAcceptor(std::string& error) {
    const std::uint16_t wanted = options.port != 0 ? options.port : lastPort;
    const char* step = "address";
    try {
        const tcp::endpoint ep = ListenEndpoint(options, wanted);
        auto a = std::make_unique<tcp::acceptor>(*acceptStrand);
        step = "socket";
        a->open(ep.protocol());
        a->set_option(asio::socket_base::reuse_address(true));
        if (ep.address().is_v6()) a->set_option(asio::ip::v6_only(options.ipVersion == IpVersion::v6));
        step = "bind";
        a->bind(ep);
        step = "listen";
        a->listen(asio::socket_base::max_listen_connections);
        acceptor = std::move(a);
        lastPort = acceptor->local_endpoint().port();
        port = lastPort;
        listening = true;
        retryDelay = std::chrono::milliseconds(0);
        return true;
    } catch (const std::exception& e) {
        // The system's reason only ("Address already in use"), not the library's source location.
        const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
        error = "cannot listen on port " + std::to_string(wanted) +
                (options.bindAddress.empty() ? std::string() : " at " + options.bindAddress) + ": " + step +
                ": " + (system ? system->code().message() : std::string(e.what()));
        return false;
    }
}

std::chrono::milliseconds Server::Impl::NextRetryDelay() {
    const auto most = std::max(options.restartDelay, options.restartDelayMax);
    retryDelay = retryDelay.count() <= 0 ? options.restartDelay : std::min(retryDelay * 2, most);
    return retryDelay;
}

namespace {

// "; next attempt in 2 s" (or "in 250 ms" below a second).
std::string NextAttemptText(std::chrono::milliseconds delay) {
    const auto ms = delay.count();
    return "; next attempt in " +
           (ms >= 1000 && ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

}  // namespace

void Server::Impl::CloseAcceptor() {
    if (acceptor) {
        beast::error_code ec;
        acceptor->close(ec);
        acceptor.reset();
    }
    if (retryTimer) retryTimer->cancel();
    listening = false;
    port = 0;
}

void Server::Impl::ScheduleReopen(std::chrono::milliseconds delay) {
    if (!running) return;
    if (!retryTimer) retryTimer = std::make_unique<asio::steady_timer>(*acceptStrand);
    retryTimer->expires_after(delay);
    retryTimer->async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || !self->running) return;
        std::string error;
        if (self->OpenAcceptor(error)) {
            try {
                if (self->events.onListenStart) self->events.onListenStart(self->port);
            } catch (...) {
            }
            self->DoAccept();
        } else if (self->options.restartOnListenError) {
            const auto next = self->NextRetryDelay();
            self->ReportListenError(error + NextAttemptText(next));
            self->ScheduleReopen(next);
        } else {
            self->ReportListenError(error);
        }
    });
}

void Server::Impl::DoAccept() {
    if (!acceptor || !running) return;
    // Each io_context is run by exactly one thread, so its plain executor already runs a
    // connection's handlers one at a time, in order: no strand (and no strand queue) is needed.
    auto connExec = iocs[nextIoc++ % iocs.size()]->get_executor();
    acceptor->async_accept(connExec, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (!self->running || !self->acceptor) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Per-connection failures and resource shortages leave the listener as it is.
            if (ec == asio::error::connection_aborted) {
                self->DoAccept();
                return;
            }
            // Compared by errno value: the category comparisons of the interop error categories are
            // not safe to call here.
            if (ec.value() == EMFILE || ec.value() == ENFILE) {
                // Out of descriptors: make room by closing the connections idle the longest, so that
                // the clients waiting in the backlog get answered; back off while nothing can go.
                const std::size_t freed = self->CloseOldestIdle(kIdleClosedPerShortage);
                self->ReportWarningOncePerMinute(self->lastDescriptorWarning,
                                                 "accepting on port " + std::to_string(self->port.load()) +
                                                     " failed: " + std::strerror(ec.value()) + " (" +
                                                     std::to_string(self->ConnectionTotal()) +
                                                     " connections open); closed " + std::to_string(freed) +
                                                     " idle keep-alive connections to make room");
                self->RetryAcceptAfter(std::chrono::milliseconds(freed ? 2 : 100));
                return;
            }
            if (ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                self->RetryAcceptAfter(std::chrono::milliseconds(100));
                return;
            }
            self->ReportListenError("listener on port " + std::to_string(self->port.load()) +
                                    " lost: " + ec.message());
            self->CloseAcceptor();
            try {
                if (self->events.onListenStop) self->events.onListenStop();
            } catch (...) {
            }
            if (self->options.restartOnListenLost) self->ScheduleReopen(self->NextRetryDelay());
            return;
        }
        std::size_t count, fromAddress = 0;
        beast::error_code peerError;
        const auto peer = socket.remote_endpoint(peerError);
        std::string address;  // as the connection names its peer (a v4-mapped address as IPv4)
        if (!peerError) {
            const auto a = peer.address();
            address = a.is_v6() && a.to_v6().is_v4_mapped()
                          ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                          : a.to_string();
        }
        {
            std::lock_guard lock(self->connMutex);
            count = self->connections.size();
            if (const auto it = self->perAddress.find(address); it != self->perAddress.end()) fromAddress = it->second;
        }
        const std::size_t addressCap = self->options.maxConnectionsPerAddress;
        bool refuse = false;
        if (addressCap != 0 && fromAddress >= addressCap) {
            refuse = true;
            self->ReportWarningOncePerMinute(self->lastAddressWarning,
                                             "refusing clients of " + address + " on port " +
                                                 std::to_string(self->port.load()) + ": it holds " +
                                                 std::to_string(fromAddress) +
                                                 " connections, the most one address may (MaxConnectionsPerAddress)");
        } else if (count >= self->options.maxConnections) {
            // Silence must not hold the slots: the connection waiting longest for its first whole
            // request makes room; when every one has sent a request the client is refused.
            if (self->EvictForNewClient()) {
                self->ReportWarningOncePerMinute(self->lastEvictWarning,
                                                 "port " + std::to_string(self->port.load()) + ": " +
                                                     std::to_string(count) +
                                                     " connections are open, the maximum (MaxConnectionNumber); "
                                                     "closing the one waiting longest for a request to admit a new client");
            } else {
                refuse = true;
                self->ReportWarningOncePerMinute(self->lastCapacityWarning,
                                                 "refusing clients on port " + std::to_string(self->port.load()) +
                                                     ": " + std::to_string(count) +
                                                     " connections are open, the maximum (MaxConnectionNumber)");
            }
        }
        if (refuse) {
            // Refused with an orderly close (FIN), not left waiting.
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        } else {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (self->options.socketSendBufferSize > 0)
                socket.set_option(asio::socket_base::send_buffer_size(self->options.socketSendBufferSize),
                                  ignored);
            if (self->options.socketReadBufferSize > 0)
                socket.set_option(asio::socket_base::receive_buffer_size(self->options.socketReadBufferSize),
                                  ignored);
            if (self->options.tls) {
                // The handshake's operations and the stream's timer run on the connection's own io
                // thread, like every later operation of the stream (a timeout's close included).
                auto exec = socket.get_executor();
                asio::post(exec, [self, socket = std::move(socket)]() mutable {
                    self->Handshake(std::move(socket));
                });
            } else
                self->Admit(NetStream(std::move(socket)));
        }
        self->DoAccept();
    });
}

std::shared_ptr<asio::io_context> Server::Impl::ContextOf(tcp::socket& socket) const {
    auto& context = asio::query(socket.get_executor(), asio::execution::context);
    for (const auto& c : iocs)
        if (c.get() == &context) return c;
    return ioc;
}

void Server::Impl::Admit(NetStream stream) {
    const std::uint64_t id = nextId++;
    auto context = ContextOf(stream.socket());
    auto impl = std::make_unique<Connection::Impl>(shared_from_this(), std::move(context), std::move(stream), id);
    if (impl->peerPort != 0) {  // the peer is still there
        auto c = std::make_shared<Connection>(std::move(impl));
        {
            std::lock_guard lock(connMutex);
            connections.emplace(id, c);
            connectionAddress.emplace(id, c->impl().peerAddress);
            ++perAddress[c->impl().peerAddress];
        }
        c->impl().Start();
    }
}

void Server::Impl::Handshake(tcp::socket socket) {
    if (!running) {  // stopped while this was queued: Stop has already closed the others
        beast::error_code ignored;
        socket.close(ignored);
        return;
    }
    // The slot is taken before it is checked: the handshakes of different io threads start at the
    // same time, and a check before the count would let each of them through.
    if (handshakes.fetch_add(1) >= options.maxHandshakes) {
        --handshakes;
        beast::error_code ignored;
        socket.close(ignored);
        ReportWarningOncePerMinute(lastHandshakeWarning,
                                   "refusing TLS clients on port " + std::to_string(port.load()) + ": " +
                                       std::to_string(options.maxHandshakes) + " handshakes are running");
        return;
    }
    const std::uint64_t key = nextId++;
    auto tls = std::make_shared<NetStream::Tls>(std::move(socket), options.tls->impl().context);
    {
        std::lock_guard lock(handshakeMutex);
        handshaking.emplace(key, tls);
    }
    // A client that stops in the middle of its handshake is cut off by the stream's timer; it
    // holds no worker meanwhile.
    beast::get_lowest_layer(*tls).expires_after(options.handshakeTimeout);
    tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), tls, key](beast::error_code ec) {
        --self->handshakes;
        {
            std::lock_guard lock(self->handshakeMutex);
            self->handshaking.erase(key);
        }
        if (ec || !self->running) {
            beast::error_code ignored;
            beast::get_lowest_layer(*tls).socket().close(ignored);
            return;
        }
        beast::get_lowest_layer(*tls).expires_never();
        self->Admit(NetStream(tls));
    });
}

void Server::Impl::Unregister(std::uint64_t id) {
    std::lock_guard lock(connMutex);
    connections.erase(id);
    if (const auto it = connectionAddress.find(id); it != connectionAddress.end()) {
        if (const auto count = perAddress.find(it->second); count != perAddress.end() && --count->second == 0)
            perAddress.erase(count);
        connectionAddress.erase(it);
    }
}

// ---- Server ------------------------------------------------------------------------------------------

Server::Server(ServerOptions options, ServerEvents events) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->events = std::move(events);
    impl_->recvRate = impl_->options.recvKBytesPerSec;
    impl_->sendRate = impl_->options.sendKBytesPerSec;
}

Server::~Server() {
    try {
        Stop();
    } catch (...) {
    }
}

void Server::SetOptions(ServerOptions options) {
    std::lock_guard lock(impl_->runMutex);
    if (impl_->running) throw Error("server options cannot change while the server runs");
    impl_->options = std::move(options);
    impl_->recvRate = impl_->options.recvKBytesPerSec;
    impl_->sendRate = impl_->options.sendKBytesPerSec;
}

const ServerOptions& Server::Options() const {
    return impl_->options;
}

void Server::SetEvents(ServerEvents events) {
    std::lock_guard lock(impl_->runMutex);
    if (impl_->running) throw Error("server events cannot change while the server runs");
    impl_->events = std::move(events);
}

void Server::SetRateLimits(std::uint32_t recvKBytesPerSec, std::uint32_t sendKBytesPerSec) {
    impl_->recvRate = recvKBytesPerSec;
    impl_->sendRate = sendKBytesPerSec;
}

void Server::Attach(std::shared_ptr<Provider> provider, int checkOrder) {
    if (!provider) throw Error("cannot attach an empty provider");
    auto& o = impl_->chainOwner ? *impl_->chainOwner : *impl_;
    std::lock_guard lock(o.chainMutex);
    auto next = std::make_shared<std::vector<Link>>();
    for (const auto& l : *o.chain)
        if (l.provider != provider) next->push_back(l);
    next->push_back({std::move(provider), checkOrder, ++o.attachSeq});
    std::stable_sort(next->begin(), next->end(), [](const Link& a, const Link& b) {
        return a.order != b.order ? a.order < b.order : a.seq > b.seq;
    });
    o.chain = std::move(next);
    ++o.chainVersion;
}

void Server::ShareProviders(Server& owner) {
    std::lock_guard lock(impl_->chainMutex);
    impl_->chainOwner = owner.impl_;
}

void Server::Detach(const Provider& provider) {
    auto& o = impl_->chainOwner ? *impl_->chainOwner : *impl_;
    std::lock_guard lock(o.chainMutex);
    auto next = std::make_shared<std::vector<Link>>();
    for (const auto& l : *o.chain)
        if (l.provider.get() != &provider) next->push_back(l);
    o.chain = std::move(next);
    ++o.chainVersion;
}

bool Server::IsAttached(const Provider& provider) const {
    auto chain = impl_->Chain();
    return std::any_of(chain->begin(), chain->end(),
                       [&](const Link& l) { return l.provider.get() == &provider; });
}

bool Server::Start() {
    // A file piece goes out by sendfile(2), which has no MSG_NOSIGNAL: a client that went away must
    // fail that write with EPIPE instead of ending the process.
    static const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeIgnored;
    std::lock_guard lock(impl_->runMutex);
    auto& s = *impl_;
    if (s.running) return s.listening;
    const unsigned n = s.options.ioThreads ? s.options.ioThreads : UsableCpuCount();
    s.iocs.clear();
    s.works.clear();
    for (unsigned i = 0; i < n; ++i) {
        s.iocs.push_back(std::make_shared<asio::io_context>(1));  // run by one thread
        s.works.push_back(asio::make_work_guard(*s.iocs.back()));
    }
    s.ioc = s.iocs.front();
    s.nextIoc = 0;
    s.pool = std::make_shared<WorkerPool>(s.options.workerThreadsMax);
    s.acceptStrand.emplace(asio::make_strand(*s.ioc));
    s.lastPort = 0;
    s.running = true;
    for (const auto& ioc : s.iocs) s.ioThreads.emplace_back([ioc] { ioc->run(); });

    // Open the listener on its strand so that it never races a retry.
    struct Opened {
        bool ok = false;
        std::string error;
        std::chrono::milliseconds next{0};
    };
    std::promise<Opened> opened;
    auto result = opened.get_future();
    asio::post(*s.acceptStrand, [&s, &opened] {
        Opened o;
        s.retryDelay = std::chrono::milliseconds(0);
        o.ok = s.OpenAcceptor(o.error);
        if (!o.ok && s.options.restartOnListenError) o.next = s.NextRetryDelay();
        opened.set_value(std::move(o));
    });
    auto [ok, error, next] = result.get();
    if (ok) {
        try {
            if (s.events.onListenStart) s.events.onListenStart(s.port);
        } catch (...) {
        }
        asio::post(*s.acceptStrand, [self = impl_] { self->DoAccept(); });
    } else if (s.options.restartOnListenError) {
        s.ReportListenError(error + NextAttemptText(next));
        asio::post(*s.acceptStrand, [self = impl_, delay = next] { self->ScheduleReopen(delay); });
    } else {
        s.ReportListenError(error);
    }
    return ok;
}

void Server::Stop() {
    // Stopping waits for the connections' events and joins the pool: impossible from inside one.
    if (InConnectionEvent()) throw Error("Server::Stop called from a connection event");
    std::lock_guard lock(impl_->runMutex);
    auto& s = *impl_;
    if (!s.running) return;
    s.running = false;
    std::promise<bool> closed;
    auto wasListening = closed.get_future();
    asio::post(*s.acceptStrand, [&s, &closed] {
        const bool was = s.listening;
        s.CloseAcceptor();
        s.retryTimer.reset();
        closed.set_value(was);
    });
    const bool was = wasListening.get();
    {
        // TLS handshakes still running end now instead of at their timeout.
        std::lock_guard l(s.handshakeMutex);
        for (auto& [key, weak] : s.handshaking)
            if (auto tls = weak.lock())
                asio::post(beast::get_lowest_layer(*tls).get_executor(),
                           [tls] { beast::get_lowest_layer(*tls).close(); });
    }

    // Close every connection on its own strand, then wait (bounded) until their close events ran.
    std::vector<Connection::Ptr> open;
    {
        std::lock_guard l(s.connMutex);
        for (auto& [id, weak] : s.connections)
            if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) asio::post(c->impl().exec, [c] { c->impl().Close(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool busy = false;
        {
            std::lock_guard l(s.connMutex);
            busy = !s.connections.empty();
        }
        for (auto& c : open) {
            std::lock_guard l(c->impl().evMutex);
            busy = busy || c->impl().eventRunning || !c->impl().eventQueue.empty();
        }
        if (!busy || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    open.clear();
    s.pool->Stop();
    // With every socket closed the network threads run out of work and return by themselves; a
    // handler that still waits after the grace time is cut off.
    s.works.clear();
    const auto ioDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto allStopped = [&s] {
        return std::all_of(s.iocs.begin(), s.iocs.end(), [](const auto& c) { return c->stopped(); });
    };
    while (!allStopped() && std::chrono::steady_clock::now() < ioDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (const auto& c : s.iocs) c->stop();
    for (auto& t : s.ioThreads) t.join();
    s.ioThreads.clear();
    s.acceptStrand.reset();
    {
        std::lock_guard l(s.connMutex);
        s.connections.clear();
    }
    if (was) {
        try {
            if (s.events.onListenStop) s.events.onListenStop();
        } catch (...) {
        }
    }
}

bool Server::IsListening() const {
    return impl_->listening;
}
bool Server::IsRunning() const {
    return impl_->running;
}
std::uint16_t Server::LocalPort() const {
    return impl_->port;
}

std::size_t Server::ConnectionCount() const {
    std::lock_guard lock(impl_->connMutex);
    return impl_->connections.size();
}

std::uint64_t Server::PoolHandOffs() const {
    return impl_->poolHandOffs.load(std::memory_order_relaxed);
}

}  // namespace tessel::http
