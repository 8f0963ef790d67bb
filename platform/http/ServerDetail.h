// Private to the server pack: the Asio/Beast state behind Server and Connection. Include only from
// this folder's .cpp files.
#pragma once

#include <atomic>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http/Connection.h"
#include "platform/http/Server.h"
#include "platform/http/TlsDetail.h"
#include "platform/http/WebSocketCloseCheck.h"
#include "platform/http/WorkerPool.h"

namespace tessel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// True on a worker thread while it runs a connection's event.
bool InConnectionEvent();

struct Link {
    std::shared_ptr<Provider> provider;
    int order = 0;
    std::uint64_t seq = 0;  // attach sequence: later first among equal orders
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    ServerOptions options;
    ServerEvents events;
    std::atomic<std::uint32_t> recvRate{0};
    std::atomic<std::uint32_t> sendRate{0};

    mutable std::mutex chainMutex;
    std::shared_ptr<const std::vector<Link>> chain = std::make_shared<std::vector<Link>>();
    std::uint64_t attachSeq = 0;
    std::atomic<std::uint64_t> chainVersion{0};  // changed with every Attach/Detach

    std::mutex runMutex;  // Start/Stop
    // One io_context per network thread: a connection lives on one of them (given out in turn at
    // accept), so the threads never contend for one shared queue. ioc is the first (the listener's).
    std::shared_ptr<asio::io_context> ioc;
    std::vector<std::shared_ptr<asio::io_context>> iocs;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
    std::size_t nextIoc = 0;  // acceptStrand only
    std::vector<std::thread> ioThreads;
    std::shared_ptr<WorkerPool> pool;
    std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
    std::unique_ptr<tcp::acceptor> acceptor;         // used on acceptStrand only
    std::unique_ptr<asio::steady_timer> retryTimer;  // acceptStrand only
    std::atomic<bool> running{false};
    std::atomic<bool> listening{false};
    std::atomic<std::uint16_t> port{0};
    std::uint16_t lastPort = 0;               // acceptStrand only: kept across a restart of an ephemeral port
    std::chrono::milliseconds retryDelay{0};  // acceptStrand only: the last wait before reopening
    // Steady-clock seconds of the last warning of each kind (at most one a minute).
    std::atomic<std::int64_t> lastDescriptorWarning{0}, lastCapacityWarning{0}, lastEvictWarning{0},
        lastAddressWarning{0};
    std::atomic<std::uint64_t> poolHandOffs{0};  // event drains handed to the worker pool

    mutable std::mutex connMutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
    std::unordered_map<std::uint64_t, std::string> connectionAddress;  // connMutex
    std::unordered_map<std::string, std::size_t> perAddress;           // connMutex: open connections
    std::atomic<std::uint64_t> nextId{1};

    std::shared_ptr<Server::Impl> chainOwner;  // set: the providers are that server's (ShareProviders)
    std::atomic<std::size_t> handshakes{0};     // TLS handshakes running
    std::atomic<std::int64_t> lastHandshakeWarning{0};
    std::mutex handshakeMutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<NetStream::Tls>> handshaking;  // closed by Stop

    std::uint64_t ChainVersion() const {
        return chainOwner ? chainOwner->chainVersion.load() : chainVersion.load();
    }
    std::shared_ptr<const std::vector<Link>> Chain() const {
        if (chainOwner) return chainOwner->Chain();
        std::lock_guard lock(chainMutex);
        return chain;
    }
    void ReportException(Connection* c, const std::string& message) noexcept;
    void ReportListenError(const std::string& message) noexcept;
    void ReportWarning(Connection* c, const std::string& message) noexcept;
    // ReportWarning, unless one of this kind went out less than a minute ago.
    void ReportWarningOncePerMinute(std::atomic<std::int64_t>& last, const std::string& message) noexcept;

    // Listener, on acceptStrand.
    bool OpenAcceptor(std::string& error);
    void DoAccept();
    // The wait before the next attempt to open the listener: restartDelay, doubled after every
    // failed attempt up to restartDelayMax; back to restartDelay once the listener is open.
    std::chrono::milliseconds NextRetryDelay();
    void ScheduleReopen(std::chrono::milliseconds delay);
    // Out of descriptors: closes up to `most` of the connections idle the longest; how many.
    std::size_t CloseOldestIdle(std::size_t most);
    // At the connection maximum: closes the connection waiting longest for its first whole
    // request; false when there is none.
    bool EvictForNewClient();
    void RetryAcceptAfter(std::chrono::milliseconds delay);
    void CloseAcceptor();
    void Unregister(std::uint64_t id);
    // The shared io_context that an accepted socket runs on.
    std::shared_ptr<asio::io_context> ContextOf(tcp::socket& socket) const;
    // An accepted connection: registered and started (plain at once, TLS after its handshake).
    void Admit(NetStream stream);
    // Runs on the socket's own io thread (the acceptor posts it there).
    void Handshake(tcp::socket socket);
    std::size_t ConnectionTotal() const {
        std::lock_guard lock(connMutex);
        return connections.size();
    }
};

// The outgoing WebSocket queue entry, 40 bytes: a broadcast queues one per recipient, all of them
// sharing the payload's bytes. Names, files and progress records live in the rarely made Extra.
struct WsOut {
    enum Kind : std::uint8_t { Text, Binary, File, Close } kind = Text;
    bool mayWait = false;  // one of many connections' copies (a notice): may wait to join a batch
    std::uint16_t closeCode = 1000;
    std::shared_ptr<const std::string> bytes;  // Text, Binary: the payload; Close: the reason
    struct Extra {
        std::string name;
        std::uint64_t total = 0;  // File: the size
        std::uint64_t sent = 0;   // File: payload bytes gone out
        bool reported = false;    // File: a progress report has been raised
        std::ifstream file;
        std::filesystem::path path;
        std::unique_ptr<InfoRecord> info;  // made for the first progress report (or by SendFile)
    };
    std::shared_ptr<Extra> extra;  // shared with the progress events of a file message

    const std::string& Payload() const {
        static const std::string none;
        return bytes ? *bytes : none;
    }
    std::string_view Name() const { return extra ? std::string_view(extra->name) : std::string_view(); }
    std::uint64_t Total() const { return kind == File ? extra->total : Payload().size(); }
    // What it counts against the queue bound: a file message holds one piece at a time.
    std::size_t QueuedSize() const;
};

// Messages written together in one gather write: each frame's header and its payload.
// A batch of a few messages (the usual case: a notice or two) needs no allocation beyond its own.
struct WsBatch {
    boost::container::small_vector<WsOut, 4> messages;
    // Frame headers, and the payloads of small messages copied behind theirs, so that a batch of
    // notices is one buffer (one system call) rather than two buffers a message.
    boost::container::small_vector<unsigned char, 40> headers;
    boost::container::small_vector<asio::const_buffer, 8> buffers;
    std::string piece;            // a file message's piece
    std::size_t payloadBytes = 0;
    bool filePiece = false;  // messages[0] is the file message being sent (it stays in wsFile)
    bool lastPiece = false;
};

// A timer made at its first use: most connections never throttle, drain or overflow, and an idle
// connection should not carry the timers for it.
class LazyTimer {
  public:
    explicit LazyTimer(const asio::any_io_executor& exec) : exec_(exec) {}
    asio::steady_timer& get() {
        if (!timer_) timer_ = std::make_unique<asio::steady_timer>(exec_);
        return *timer_;
    }
    void expires_after(asio::steady_timer::duration d) { get().expires_after(d); }
    template <class Handler>
    void async_wait(Handler&& handler) {
        get().async_wait(std::forward<Handler>(handler));
    }
    void cancel() {
        if (timer_) timer_->cancel();
    }

  private:
    const asio::any_io_executor& exec_;  // the connection's, which outlives the timer
    std::unique_ptr<asio::steady_timer> timer_;
};

// The request as the events see it; built on the network side and installed by the check event.
struct RequestData {
    std::string requestLine, method, uri, path, queryText, host;
    NameValueList query, headers;
    int versionMajor = 1, versionMinor = 1;
    bool keepAlive = true, upgrade = false, head = false;
    std::optional<std::uint64_t> contentLength;
};

struct Connection::Impl {
    Impl(std::shared_ptr<Server::Impl> server, std::shared_ptr<asio::io_context> ioc, NetStream stream,
         std::uint64_t id);

    // ---- fixed at construction --------------------------------------------------------------------
    std::shared_ptr<Server::Impl> server;
    std::shared_ptr<asio::io_context> ioc;  // kept alive while any connection object lives
    std::shared_ptr<WorkerPool> pool;
    std::uint64_t id;
    std::string peerAddress;
    std::uint16_t peerPort = 0, localPort = 0;
    Connection* self = nullptr;  // set by Connection's constructor

    // ---- network side (strand only) ------------------------------------------------------------------
    asio::any_io_executor exec;
    NetStream stream;  // plain or TLS
    std::optional<websocket::stream<WebSocketCloseCheck<NetStream>>> ws;
    beast::flat_buffer buffer;
    beast::flat_buffer wsBuffer;
    std::unique_ptr<bhttp::request_parser<bhttp::buffer_body>> parser;  // only while a request is read
    // Refuses chunk extensions longer than maxChunkExtension (the parser keeps a reference).
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeaderCheck;
    std::vector<char> bodyBuf;  // grows with the client's pace up to readPieceSize; freed after the body
    // The idle, header, body and send timeouts: each wait stores its deadline (steady-clock
    // nanoseconds, 0 = none) and one timer per connection wakes at the earliest. A deadline that
    // moves later costs nothing; the timer is moved only when one comes before its wake-up, so a
    // keep-alive request arms no timer of its own.
    asio::steady_timer watchdog;
    std::int64_t readDeadline = 0, writeDeadline = 0;
    std::int64_t watchdogAt = 0;  // when the pending watchdog wait ends; 0 = none pending
    LazyTimer readTimer;           // receive throttling
    LazyTimer writeTimer;          // send throttling
    LazyTimer drainTimer;          // the last reads of a graceful close
    LazyTimer rateTimer;           // the body's minimum-rate window
    LazyTimer closeTimer;          // hard close of a WebSocket that overflowed its queue
    bool netHead = false, netKeepAlive = true, netExpect100 = false;
    bool firstRequest = true;  // no request has been read yet: the header timeout runs from accept
    bool bodyActive = false;   // a body is being read (the rate window applies)
    std::uint64_t netReceived = 0;
    std::uint64_t windowBytes = 0;  // body bytes of the current rate window
    // Steady-clock nanoseconds since when the connection waits for a request; 0 = busy. Read by the
    // listener when descriptors run out.
    std::atomic<std::int64_t> idleSince{0};
    // Steady-clock nanoseconds of the accept while no whole request header has arrived; 0 after
    // the first one. Read by the listener when the connections are at their maximum.
    std::atomic<std::int64_t> awaitingFirstSince{0};
    std::atomic<bool> evicted{false};  // the listener has chosen it to make room
    bool writing = false;    // an HTTP write is in flight (guarded by m)
    bool reading = false;    // an HTTP read is in flight
    bool wsWriting = false;  // a WebSocket batch or Beast's close is in flight
    bool wsOpen = false;     // the handshake's answer has gone: frames may follow (network thread)
    std::optional<WsOut> wsFile;  // the file message being sent, piece by piece
    std::chrono::steady_clock::time_point wsLastWrite{};  // when the last batch started
    // How long broadcast copies may wait for the next batch: it doubles while they keep coming
    // faster than they go out and falls back once the connection has been quiet that long.
    std::chrono::steady_clock::duration wsCoalesce{};
    bool wsCorkEnded = false;  // the wait just ended: what has gathered goes now
    bool netClosed = false;
    bool draining = false;   // GracefulClose has half-closed the socket and reads what is left

    // ---- event side (worker pool, one event at a time) -------------------------------------------
    RequestData req;
    std::string piece;
    std::uint64_t bytesReceived = 0;
    bool complete = false;
    InfoRecord requestInfo, connectionInfo;
    std::shared_ptr<Provider> provider;      // the provider of the current request
    std::shared_ptr<Provider> lastProvider;  // gets Disconnect
    bool inCheck = false;
    bool connectPassed = false;
    // The chain as last read: connections read the shared one again only after it changed, so
    // requests do not meet at its lock.
    std::shared_ptr<const std::vector<Link>> chainCache;
    std::uint64_t chainCacheVersion = ~std::uint64_t{0};

    // The serial event queue. Each event says where it may run; the queue is drained on the
    // network strand while the events at its front may run there, and hands over to the worker pool
    // at the first that may block.
    enum class Ev : std::uint8_t {
        Pack,
        Connect,
        Check,
        Request,
        Sent,
        Disconnect,
        WsConnected,
        WsReceived,
        WsSent,
        Blocking
    };
    struct Event {
        Ev kind;
        std::function<void()> fn;
    };
    std::mutex evMutex;
    std::list<Event> eventQueue;  // lists: an idle connection holds no empty deque blocks
    bool eventRunning = false;
    int blockingPending = 0;  // RunBlocking work queued and not yet run (event side)

    // ---- shared between the event side and the network side (guarded by m) ------------------------
    mutable std::mutex m;
    int status = 200;
    std::string reason;
    NameValueList respHeaders;
    std::optional<std::uint64_t> respLength;
    bool chunked = false;
    bool rawUntilClose = false;  // HTTP/1.0 answer of unknown length: ends with the connection
    bool headerQueued = false, finished = false, bufferedWrite = false;
    std::uint64_t bytesWritten = 0;
    std::uint64_t fileUnsent = 0;  // of bytesWritten: file bytes queued for sendfile and not yet sent
    std::string buffered;
    struct Out {
        std::string data;
        bool counts = true;  // a DataSent follows when the queue drains
        struct FileRange {
            int fd;
            std::uint64_t offset;
            std::size_t length;
            std::shared_ptr<const void> owner;  // keeps fd open
        };
        std::unique_ptr<FileRange> file{};  // set: sent from the file instead of data
    };
    std::list<Out> out;
    bool dataSentPending = false;
    bool endHandled = false;
    bool closeAfter = false;
    bool disconnectRequested = false;
    bool wsAccepted = false;
    std::string wsProtocol;
    bool isWebSocket = false;
    bool wsClosing = false;
    // True from the first message of a burst until the writer has found the queue empty: only that
    // first message wakes the connection's thread.
    bool wsWriterAwake = false;
    // The queue is wsQueue[wsHead..]; its storage goes once it has drained, so an idle WebSocket
    // holds none.
    std::vector<WsOut> wsQueue;
    std::size_t wsHead = 0;
    std::size_t wsQueuedBytes = 0;  // queued and in flight, against the bound
    std::size_t wsInFlight = 0;     // messages taken by the writer and not yet out
    std::size_t wsUrgent = 0;       // queued messages that may not wait (all but mayWait ones)
    bool wsCorked = false;          // the writer waits for more messages to join the next batch
    std::atomic<bool> closed{false};

    // event plumbing
    void PostEvent(Ev kind, std::function<void()> fn);
    void PostEventFront(Ev kind, std::function<void()> fn);  // from an event: runs next
    bool EventMayBlock(Ev kind) const;                       // event side
    void DrainEvents(bool onNetwork);
    void ToPool(std::shared_ptr<Connection> c);  // continues the drain on the worker pool
    // From this connection's network thread: queues the event and, when no event of the
    // connection runs, drains the queue here at once instead of in a later turn.
    void RunEventHere(Ev kind, std::function<void()> fn);
    // RunEventHere for an event of the network thread: when no event is queued or running and
    // this one may not block, it runs at once, without being wrapped and queued.
    template <class F>
    void RunEventNow(Ev kind, F&& fn) {
        if (BeginEventNow(kind))
            RunBegunEvent(&CallEvent<std::remove_reference_t<F>>, &fn);
        else
            RunEventHere(kind, std::function<void()>(std::forward<F>(fn)));
    }
    bool BeginEventNow(Ev kind);  // true: nothing queued or running and the event may not block
    void RunBegunEvent(void (*call)(void*), void* fn);
    template <class F>
    static void CallEvent(void* fn) {
        (*static_cast<F*>(fn))();
    }
    bool InOwnNetworkEvent() const;  // an event of this connection runs here, on its network thread
    void RunEvent(const std::function<void()>& fn);
    void RunEvent(void (*call)(void*), void* fn);
    void AfterHttpEvent();
    void FailEvent(const std::string& message);
    void CheckFrom(std::shared_ptr<const std::vector<Link>> chain, std::size_t from);

    // network steps (strand)
    void Start();
    void ReadRequest();
    void RequestArriving(beast::error_code ec, std::size_t got);
    void NewParser();
    void ReadHeader();
    void OnHeader(beast::error_code ec, std::size_t bytes);
    void StartBody(std::uint64_t limit);
    void SetReadDeadline(std::chrono::steady_clock::duration d);
    void SetWriteDeadline(std::chrono::steady_clock::duration d);
    void ArmWatchdog(std::int64_t at);
    void OnWatchdog();
    bool SendNow(std::vector<std::string>& batch, std::size_t& sent, bool more);
    void ArmRateWindow();
    void OnRateWindow();
    void ReadBody();
    void OnBody(beast::error_code ec, std::size_t bytes);
    void Pump();
    void KickPump();  // from any thread
    void SendFileRange(std::unique_ptr<Out::FileRange> file, bool counts, std::size_t done);
    void Written(std::size_t n, bool counts);  // a write went out
    void EndOfResponse();
    void SendError(int code, const std::string& text, bool close);
    void GracefulClose();
    void Close();
    template <class Timer>  // asio::steady_timer or LazyTimer
    void Throttle(Timer& timer, std::size_t bytes, std::uint32_t rate,
                  std::function<void()> next);
    void DoWebSocketAccept();
    void WsRead();
    void WsPump();
    void WsAccept();  // sends the handshake's answer once the provider has taken the WebSocket
    void WsKick();
    // The next batch from the queue (m held); empty when there is nothing to write.
    std::shared_ptr<WsBatch> TakeWsBatchLocked();
    void WsWriteBatch(std::shared_ptr<WsBatch> batch);
    void WsBatchDone(const std::shared_ptr<WsBatch>& batch, std::size_t written);
    void WsFrameReceived();  // raises onWebSocketFrame

    // response helpers (m held)
    void QueueHeaderLocked();
    bool DirectFileLocked() const;  // a file piece of this answer may go by sendfile
    // Replaces the answer by a pack-made one (status, plain-text body) and finishes it.
    void QueueErrorLocked(int code, const std::string& text, bool close);
    void FinishLocked();
    void ResetResponseLocked();
    std::string BuildHeaderLocked();
};

}  // namespace tessel::http
