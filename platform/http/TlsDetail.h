// Private to the server pack: the OpenSSL context behind TlsContext and NetStream, the byte stream
// of a connection (plain TCP, or TLS over TCP). Include only from this folder's .cpp files.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http/Tls.h"

namespace tessel::http {

struct TlsContext::Impl {
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
    std::string subject;
};

// The stream the connection code reads and writes: plain, or TLS after a finished handshake. The
// timeouts and the socket are those of the TCP stream below either way.
class NetStream {
  public:
    using Tcp = boost::beast::tcp_stream;
    using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using executor_type = Tcp::executor_type;

    explicit NetStream(boost::asio::ip::tcp::socket socket) : plain_(std::make_unique<Tcp>(std::move(socket))) {}
    explicit NetStream(std::shared_ptr<Tls> tls) : tls_(std::move(tls)) {}
    NetStream(NetStream&&) = default;
    NetStream& operator=(NetStream&&) = default;

    bool Secure() const noexcept { return tls_ != nullptr; }
    Tcp& Lowest() noexcept { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }

    executor_type get_executor() noexcept { return Lowest().get_executor(); }
    boost::asio::ip::tcp::socket& socket() noexcept { return Lowest().socket(); }
    template <class Duration>
    void expires_after(Duration d) {
        Lowest().expires_after(d);
    }
    void expires_never() { Lowest().expires_never(); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) tls_->async_read_some(buffers, std::forward<Handler>(handler));
        else plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) tls_->async_write_some(buffers, std::forward<Handler>(handler));
        else plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }

    // The WebSocket closing handshake's last step on this stream (found by argument lookup).
    friend void teardown(boost::beast::role_type role, NetStream& s, boost::beast::error_code& ec) {
        using boost::beast::websocket::teardown;
        if (s.tls_) teardown(role, *s.tls_, ec);
        else teardown(role, s.plain_->socket(), ec);
    }
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, NetStream& s, Handler&& handler) {
        using boost::beast::websocket::async_teardown;
        if (s.tls_) async_teardown(role, *s.tls_, std::forward<Handler>(handler));
        else async_teardown(role, s.plain_->socket(), std::forward<Handler>(handler));
    }
    friend void beast_close_socket(NetStream& s) { s.Lowest().close(); }

  private:
    std::unique_ptr<Tcp> plain_;
    std::shared_ptr<Tls> tls_;  // shared with the listener while the handshake runs
};

}  // namespace tessel::http
