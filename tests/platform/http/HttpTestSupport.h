// Loopback clients and small providers shared by the server pack's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/Server.h"

namespace tessel::http::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Reads and writes straight on a blocking descriptor, so that its SO_RCVTIMEO and SO_SNDTIMEO bound
// every call: asio's own blocking calls, once the kernel reports "would block", wait in poll()
// without a limit. A read that times out fails with asio::error::timed_out.
class TimedStream {
  public:
    explicit TimedStream(int fd) : fd_(fd) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer b(*it);
            if (b.size() != 0) return Transfer(::recv(fd_, b.data(), b.size(), 0), ec);
        }
        ec = {};
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    void write(std::string_view data, beast::error_code& ec) {
        ec = {};
        while (!data.empty() && !ec) data.remove_prefix(Transfer(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ec));
    }

  private:
    std::size_t Transfer(ssize_t n, beast::error_code& ec) {
        if (n > 0) {
            ec = {};
            return static_cast<std::size_t>(n);
        }
        if (n == 0)
            ec = asio::error::eof;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            ec = asio::error::timed_out;
        else
            ec = beast::error_code(errno, boost::system::system_category());
        return 0;
    }
    int fd_;
};

// A blocking loopback client socket whose reads and writes give up after `timeout` (so no test
// hangs).
class Client {
  public:
    explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    const char* host = "127.0.0.1")
        : socket_(io_) {
        socket_.connect({asio::ip::make_address(host), port});
        timeval tv{};
        tv.tv_sec = timeout.count() / 1000;
        tv.tv_usec = (timeout.count() % 1000) * 1000;
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    // Throws on a closed connection or timeout.
    void Send(const std::string& raw) {
        beast::error_code ec;
        Stream().write(raw, ec);
        if (ec) throw beast::system_error(ec);
    }

    // Reads one response; throws on a closed connection or timeout.
    bhttp::response<bhttp::string_body> Read(bool head = false) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(head);
        TimedStream stream = Stream();
        bhttp::read(stream, buffer_, parser);
        return parser.release();
    }

    bhttp::response<bhttp::string_body> Get(const std::string& target, const std::string& extra = {}) {
        Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n");
        return Read();
    }

    // True when the server closed the connection (end of stream) before the timeout.
    bool ClosedByPeer() {
        char c;
        beast::error_code ec;
        std::size_t n = Stream().read_some(asio::buffer(&c, 1), ec);
        return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    }

    // The same without waiting: true when the close has already arrived.
    bool ClosedByPeerNow() {
        char c;
        const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Everything until the server closes (or the timeout).
    std::string ReadAll() {
        std::string all = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        char buf[65536];
        for (;;) {
            beast::error_code ec;
            std::size_t n = Stream().read_some(asio::buffer(buf), ec);
            all.append(buf, n);
            if (ec) break;
        }
        return all;
    }

    tcp::socket& Socket() { return socket_; }

  private:
    TimedStream Stream() { return TimedStream(socket_.native_handle()); }

    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

// A provider assembled from lambdas: take(c) decides, the other hooks are optional.
struct LambdaProvider : Provider {
    std::function<bool(Connection&)> take;
    std::function<void(Connection&)> received, sent, disconnected, wsConnected;
    std::function<void(Connection&, const WebSocketMessage&)> wsReceived;
    std::function<void(Connection&, const WebSocketProgress&)> wsSent;
    bool mayBlock = true;  // false: every event (and the check) runs on the network thread

    bool CheckMayBlock() const override { return mayBlock; }
    bool MayBlock(Connection&, ProviderEvent) override { return mayBlock; }
    bool CheckRequest(Connection& c) override { return take && take(c); }
    void DataReceived(Connection& c) override {
        if (received) received(c);
    }
    void DataSent(Connection& c) override {
        if (sent) sent(c);
    }
    void Disconnect(Connection& c) override {
        if (disconnected) disconnected(c);
    }
    void WebSocketConnected(Connection& c) override {
        if (wsConnected) wsConnected(c);
    }
    void WebSocketReceived(Connection& c, const WebSocketMessage& m) override {
        if (wsReceived) wsReceived(c, m);
    }
    void WebSocketSent(Connection& c, const WebSocketProgress& p) override {
        if (wsSent) wsSent(c, p);
    }
};

// A provider that answers `body` to every request whose path starts with `prefix`.
inline std::shared_ptr<LambdaProvider> Answer(std::string prefix, std::string body) {
    auto p = std::make_shared<LambdaProvider>();
    p->take = [prefix](Connection& c) { return c.Path().rfind(prefix, 0) == 0; };
    p->received = [body](Connection& c) {
        if (c.Complete()) c.Write(body);
    };
    return p;
}

// A provider that answers GET /file with `declared` bytes queued by Connection::WriteFile from
// the file at `path`, in pieces of the given sizes (the last piece takes what is left), each
// queued once the one before has gone out.
inline std::shared_ptr<LambdaProvider> FilePieces(const std::string& path, std::vector<std::size_t> pieces,
                                                  std::uint64_t declared) {
    auto p = std::make_shared<LambdaProvider>();
    p->mayBlock = false;
    p->take = [](Connection& c) { return c.Path() == "/file"; };
    auto next = [path, pieces, declared](Connection& c) {
        const std::uint64_t at = c.BytesSent();
        if (at >= declared) return;
        auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), [](int* f) {
            if (*f >= 0) ::close(*f);
            delete f;
        });
        std::size_t index = 0;
        for (std::uint64_t sum = 0; index + 1 < pieces.size() && sum + pieces[index] <= at; ++index)
            sum += pieces[index];
        const std::uint64_t want = index + 1 < pieces.size() ? pieces[index] : declared - at;
        c.WriteFile(*fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(want, declared - at)), fd);
    };
    p->received = [declared, next](Connection& c) {
        if (!c.Complete()) return;
        c.SetContentLength(declared);
        next(c);
    };
    p->sent = next;
    return p;
}

inline ServerOptions LoopbackOptions() {
    ServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    o.ioThreads = 2;
    o.workerThreadsMax = 16;
    o.restartOnListenError = false;
    return o;
}

// Polls `done` every few milliseconds until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tessel::http::test
