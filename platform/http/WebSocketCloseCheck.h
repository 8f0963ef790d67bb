// The read side of a server WebSocket under Beast's websocket stream. Beast fails a close frame
// whose reason is not UTF-8 with 1002; RFC 6455 wants 1007 for text that is not UTF-8. This layer
// follows the client's frames and rewrites such a close frame, before Beast sees it, into a close
// with code 1007 and a reason of spaces of the same length, which Beast then answers with 1007. Every
// other byte passes unchanged; only the payload of a close frame (at most 125 bytes) is ever held
// back, until it is whole.
//
// The write side is shared by two writers: Beast's own frames (the handshake answer, pongs, pings,
// the close frame) and the connection's batches of message frames, which it writes itself
// (BeginOwnWrite .. EndOwnWrite, straight to the next layer). The layer keeps them from
// interleaving: a Beast frame that comes while a batch is in flight waits for the batch's end, and
// a new batch waits (OwnMayWrite) while a Beast frame is waiting or partly written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tessel::http {

// Follows a client's frame stream (header, 7/16/64-bit length, mask key, payload) across reads
// split at any byte. Only a masked, final close frame with a reason is examined; its payload is
// rewritten when its code is one Beast accepts and its reason is not UTF-8.
class CloseFrameScanner {
  public:
    // Scans n bytes just read at p, rewriting whole close payloads in place. Returns how many of
    // them may go on now; when fewer than n, the rest is the start of a close payload, which the
    // scanner has copied into its hold (Holding() is then true).
    std::size_t Scan(unsigned char* p, std::size_t n) noexcept;
    // A close payload is unfinished: the next bytes from the client go to HoldSpace().
    bool Holding() const noexcept { return holding_; }
    // Exactly the rest of the held payload, so that no byte after it is read with it.
    boost::asio::mutable_buffer HoldSpace() noexcept {
        return {hold_ + have_, static_cast<std::size_t>(length_) - have_};
    }
    // n bytes were read into HoldSpace(); a whole payload is checked and becomes ready.
    void HoldFilled(std::size_t n) noexcept;
    // Bytes of a finished held payload that have not been handed on yet.
    bool HasReady() const noexcept { return readyBegin_ < readyEnd_; }
    std::size_t TakeReady(unsigned char* out, std::size_t room) noexcept;

  private:
    void HeaderDone() noexcept;
    void CheckClose(unsigned char* payload) const noexcept;

    unsigned char head_[14]{};
    std::size_t headHave_ = 0, headNeed_ = 2;
    std::uint64_t skip_ = 0;  // payload bytes of the current frame still to pass unexamined
    bool holding_ = false;    // in an examined close payload
    std::uint64_t length_ = 0;
    std::size_t have_ = 0;  // held bytes of that payload
    unsigned char key_[4]{};
    unsigned char hold_[125]{};
    std::size_t readyBegin_ = 0, readyEnd_ = 0;
};

// A read/write stream over NextLayer (beast::tcp_stream on the server) that runs the client's bytes
// through a CloseFrameScanner, and orders Beast's writes with the connection's own (see above).
template <class NextLayer>
class WebSocketCloseCheck {
  public:
    using next_layer_type = std::remove_reference_t<NextLayer>;
    using executor_type = typename next_layer_type::executor_type;

    template <class Arg>
    explicit WebSocketCloseCheck(Arg&& next) : next_(std::forward<Arg>(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, token, next_);
    }

    // Beast's writes.
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, token, next_);
    }

    // The connection's own writes: true when one may start now. Otherwise the layer calls the
    // idle callback once Beast's frame has gone out.
    bool OwnMayWrite() const noexcept { return !beastWriting_ && !beastWaiting_ && !closeWritten_; }
    void BeginOwnWrite() noexcept { ownWriting_ = true; }
    // The batch is out (or failed): a Beast frame that waited for it goes now.
    void EndOwnWrite() {
        ownWriting_ = false;
        if (beastWaiting_ && parked_) parked_->cancel();
    }
    // Called (from a completion on the stream's executor) when a Beast frame is out and the
    // connection's writer may go on.
    void SetIdleCallback(std::function<void()> callback) { onIdle_ = std::move(callback); }
    // Beast has written its close frame: nothing may follow it.
    bool CloseWritten() const noexcept { return closeWritten_; }

  private:
    template <class ConstBuffers>
    struct WriteOp {
        WebSocketCloseCheck& s;
        ConstBuffers buffers;
        enum class State { Start, Waiting, Writing } state = State::Start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case State::Start:
                case State::Waiting:
                    if (s.ownWriting_) {  // again, or still: wait for the end of the batch
                        state = State::Waiting;
                        s.beastWaiting_ = true;
                        if (!s.parked_) s.parked_ = std::make_unique<boost::asio::steady_timer>(s.next_.get_executor());
                        s.parked_->expires_at(boost::asio::steady_timer::time_point::max());
                        s.parked_->async_wait(std::move(self));
                        return;
                    }
                    s.beastWaiting_ = false;
                    state = State::Writing;
                    s.beastWriting_ = true;
                    for (auto b : boost::beast::buffers_range_ref(buffers))
                        if (b.size() > 0) {
                            // 0x88: a final close frame (Beast never fragments control frames).
                            if (*static_cast<const unsigned char*>(b.data()) == 0x88) s.closeWritten_ = true;
                            break;
                        }
                    s.next_.async_write_some(buffers, std::move(self));
                    return;
                case State::Writing:
                    // A partial write: Beast comes back at once for the rest of the same frame.
                    s.beastWriting_ = !ec && n < boost::asio::buffer_size(buffers);
                    if (!s.beastWriting_ && s.onIdle_) s.onIdle_();
                    return self.complete(ec, n);
            }
        }
    };

    template <class MutableBuffers>
    struct ReadOp {
        WebSocketCloseCheck& s;
        MutableBuffers buffers;
        enum class State { Start, Posted, Direct, Hold } state = State::Start;

        template <class Self>
        void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
            boost::asio::mutable_buffer front;
            for (auto b : boost::beast::buffers_range_ref(buffers))
                if (b.size() > 0) {
                    front = b;
                    break;
                }
            auto* data = static_cast<unsigned char*>(front.data());
            switch (state) {
                case State::Direct: {
                    const std::size_t k = s.scanner_.Scan(data, n);
                    if (k > 0 || ec) return self.complete(ec, k);
                    break;  // all of it was the start of a close payload
                }
                case State::Hold:
                    if (ec) return self.complete(ec, 0);
                    s.scanner_.HoldFilled(n);
                    break;
                case State::Start:
                case State::Posted:
                    break;
            }
            if (s.scanner_.HasReady() || front.size() == 0) {
                if (state == State::Start) {  // never complete inside the initiating call
                    state = State::Posted;
                    return boost::asio::post(std::move(self));
                }
                return self.complete({}, s.scanner_.TakeReady(data, front.size()));
            }
            if (s.scanner_.Holding()) {
                state = State::Hold;
                s.next_.async_read_some(s.scanner_.HoldSpace(), std::move(self));
            } else {
                state = State::Direct;
                s.next_.async_read_some(front, std::move(self));
            }
        }
    };

    NextLayer next_;
    CloseFrameScanner scanner_;
    bool ownWriting_ = false;    // a batch of the connection is in flight
    bool beastWriting_ = false;  // a Beast frame is in flight (or partly written)
    bool beastWaiting_ = false;  // a Beast frame waits for the end of the batch
    bool closeWritten_ = false;
    std::unique_ptr<boost::asio::steady_timer> parked_;  // where that frame waits; made on first need
    std::function<void()> onIdle_;
};

// Beast closes a WebSocket through these (found by argument-dependent lookup); the layer has
// nothing of its own to tear down.
template <class NextLayer>
void teardown(boost::beast::role_type role, WebSocketCloseCheck<NextLayer>& s, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, WebSocketCloseCheck<NextLayer>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tessel::http
