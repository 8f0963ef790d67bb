// The HTTP/1.1 and WebSocket server: listener, provider chain, limits and listener events.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/Connection.h"
#include "platform/http/Error.h"
#include "platform/http/Provider.h"
#include "platform/http/Tls.h"

namespace tessel::http {

enum class IpVersion {
    v4 = 0,           // IPv4 only
    v4Preferred = 1,  // IPv4 (the operating system's default choice)
    v6 = 2,           // IPv6 only
    v6Preferred = 3,  // IPv6, also taking IPv4 clients (IPv4-mapped)
};

struct ServerOptions {
    std::string bindAddress;  // "" = every address of the chosen IP version
    std::uint16_t port = 0;   // 0 = any free port; see Server::LocalPort()
    IpVersion ipVersion = IpVersion::v4;
    unsigned ioThreads = 0;                   // network threads; 0 = UsableCpuCount()
    unsigned workerThreadsMax = 512;          // the provider-event pool grows up to this many threads
    // At the limit a new client is admitted by closing the connection that has waited longest
    // without sending a whole first request; when every connection has sent one, the new client
    // is closed at once.
    std::size_t maxConnections = 500000;
    // Connections one peer address may hold; a further client from it is closed at once. 0 = no cap.
    std::size_t maxConnectionsPerAddress = 0;
    std::size_t maxRequestLineSize = 128000;  // longer request line: 414
    std::size_t maxHeaderSize = 16000;        // larger header block: 431
    // Body limit of the providers that declare none (Provider::BodyLimit); larger bodies: 413 and
    // close, unread. 0 = no limit.
    std::uint64_t maxBodySize = 0;
    std::size_t maxChunkExtension = 4096;                // longer chunk extensions: 400 and close
    std::size_t maxWebSocketMessage = 16 * 1024 * 1024;  // larger incoming message closes (1009)
    // Bound of one WebSocket's outgoing queue (bytes of queued messages, number of messages). A
    // send past either closes the connection with 1008, frees its queue and raises OnWarning.
    std::size_t maxWebSocketQueueBytes = 16 * 1024 * 1024;
    std::size_t maxWebSocketQueueMessages = 1024;
    // How long a copy from Connection::SendTextToEach may wait for more to join its batch, on a
    // WebSocket that wrote less than that ago: the window starts at the first value and doubles,
    // up to the most, while copies keep coming; a quiet window brings it back to the first.
    std::chrono::milliseconds webSocketCoalesceFirst{20};
    std::chrono::milliseconds webSocketCoalesceMost{160};
    // Waiting for the next request of a keep-alive connection. A new connection's first request
    // must arrive whole within headerTimeout (counted from the accept).
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(3600)};
    // WebSocket: a ping after this long without a frame from the peer, and the connection closes
    // when the peer stays silent as long again (a live peer answers with a pong). 0: idleTimeout
    // is the WebSocket idle limit, with a ping at its half.
    std::chrono::milliseconds webSocketPingInterval{0};
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};  // first byte to whole header
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};    // between two body pieces
    // A body must also keep up this average rate (bytes per second) over every window of
    // bodyRateWindow while the server waits for it, or the request gets 408 and the connection
    // closes. 0 = no rate check. Off while recvKBytesPerSec throttles below it.
    std::uint32_t bodyMinRate = 1024;
    std::chrono::milliseconds bodyRateWindow{std::chrono::seconds(30)};
    std::chrono::milliseconds sendTimeout{std::chrono::seconds(60)};  // for one write to finish
    // Throttling per connection, in kilobytes (1024 bytes) per second; 0 = no limit. After n bytes
    // the connection waits n*1000/(rate*1024) ms before its next read or write; the wait is a timer,
    // no thread is held.
    std::uint32_t recvKBytesPerSec = 0;
    std::uint32_t sendKBytesPerSec = 0;
    std::size_t readPieceSize = 65536;  // most body bytes handed to one DataReceived
    int socketSendBufferSize = 0;       // SO_SNDBUF; 0 = system default
    int socketReadBufferSize = 0;       // SO_RCVBUF; 0 = system default
    bool restartOnListenLost = true;    // reopen the listener when accepting fails
    bool restartOnListenError = true;   // keep retrying when the port cannot be opened
    // The wait before reopening the listener; doubled after each failed attempt, up to
    // restartDelayMax.
    std::chrono::milliseconds restartDelay{1000};
    std::chrono::milliseconds restartDelayMax{60000};
    // Set: the listener speaks TLS. Each accepted connection finishes its handshake within
    // handshakeTimeout before it counts as connected (OnConnect); at most maxHandshakes run at
    // once, further clients are closed at once (a warning at most once a minute).
    std::shared_ptr<TlsContext> tls;
    std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
    std::size_t maxHandshakes = 256;
};

// Reports of the server. Every callback is optional. OnConnect, OnDisconnect, OnRequestAccepted,
// OnRequestNotAccepted run in the connection's event order, on the worker pool unless the flags
// below say they never wait; OnDataIn/OnDataOut run on a network thread and must be quick (counting
// only); the listen events and OnException may run on any thread.
struct ServerEvents {
    // False: onConnect and onDisconnect never wait and may run on the network thread.
    bool connectEventsMayBlock = true;
    // False: onRequestAccepted and onRequestNotAccepted never wait and may run on the network
    // thread (a request whose provider does not block then never leaves it).
    bool requestEventsMayBlock = true;
    // A client connected; no request has been read yet. Call connection.Disconnect() or throw to
    // refuse it (a throw is reported through OnException); either way no request is read.
    std::function<void(Connection&)> onConnect;
    // Raised once per connection that passed OnConnect, after it closed.
    std::function<void(Connection&)> onDisconnect;
    std::function<void(std::uint16_t port)> onListenStart;
    std::function<void()> onListenStop;
    std::function<void(const std::string& message)> onListenError;
    // A provider or event handler threw; connection is null when no connection was involved.
    std::function<void(Connection* connection, const std::string& message)> onException;
    // Something an operator should know that is not a fault of the code: descriptors ran out
    // (at most once a minute), a client refused beyond maxConnections (at most once a minute), a
    // WebSocket closed for a full send queue. connection is null when none is involved.
    std::function<void(Connection* connection, const std::string& message)> onWarning;
    std::function<void(Connection&)> onRequestAccepted;
    std::function<void(Connection&)> onRequestNotAccepted;
    std::function<void(Connection&, std::size_t bytes)> onDataIn;
    std::function<void(Connection&, std::size_t bytes)> onDataOut;
    // Every frame received on a WebSocket: a whole message, a ping or a pong (network thread, quick).
    std::function<void(Connection&)> onWebSocketFrame;
};

// The CPUs this process may run on (its affinity mask, as taskset or a cgroup cpuset sets it), at
// least 1.
unsigned UsableCpuCount();

class Server {
  public:
    explicit Server(ServerOptions options = {}, ServerEvents events = {});
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Options and events may be changed while stopped; they take effect at the next Start().
    void SetOptions(ServerOptions options);
    const ServerOptions& Options() const;
    void SetEvents(ServerEvents events);
    // The throttling rates may also change while listening (applies to the next wait).
    void SetRateLimits(std::uint32_t recvKBytesPerSec, std::uint32_t sendKBytesPerSec);

    // Providers are asked in ascending check order; among equal orders the one attached last is
    // asked first. Attaching a provider that is attached already moves it to its new order.
    // Allowed while listening (applies to the next request).
    void Attach(std::shared_ptr<Provider> provider, int checkOrder);
    // From now on this server asks the providers of `owner` (its Attach/Detach apply to both);
    // for a second listener that serves the same as the first. `owner` must outlive this server.
    void ShareProviders(Server& owner);
    void Detach(const Provider& provider);
    bool IsAttached(const Provider& provider) const;

    // Opens the listener and starts the threads. Returns whether it is listening; a failure is
    // reported through OnListenError (and retried in the background when restartOnListenError).
    bool Start();
    // Closes the listener and every connection, waits for running events, joins the threads.
    // OnListenStop is raised when it was listening. Must not be called from a provider event.
    void Stop();
    bool IsListening() const;
    bool IsRunning() const;           // started and not stopped (listening or retrying)
    std::uint16_t LocalPort() const;  // the bound port, 0 when not listening
    std::size_t ConnectionCount() const;
    // How often events were handed from the network threads to the worker pool since the server
    // was made (one hand-off may run several events of a connection). A request of providers that
    // never block adds nothing.
    std::uint64_t PoolHandOffs() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tessel::http
