// The close check under a server-side Beast websocket stream, fed through an in-memory stream so
// that the client's bytes reach the server split exactly where the test says: every other frame
// must arrive as sent, and only a close whose reason is not UTF-8 becomes a close with 1007.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http/WebSocketCloseCheck.h"

namespace tessel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// One masked client frame.
std::string Frame(unsigned opcode, const std::string& payload, bool fin = true) {
    const unsigned char key[4] = {0xa1, 0x07, 0x5c, 0xe3};
    std::string f{static_cast<char>((fin ? 0x80 : 0) | opcode)};
    const std::size_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        f += '\xfe';
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += '\xff';
        for (int shift = 56; shift >= 0; shift -= 8)
            f += static_cast<char>((std::uint64_t{n} >> shift) & 0xFF);
    }
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

std::string Close(std::uint16_t code, const std::string& reason) {
    return Frame(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
}

struct Outcome {
    std::vector<std::string> messages;
    std::uint16_t code = 0;  // of the client's close, as the server's stream took it
    std::string answer;      // the server's bytes after its 101 response
};

// Serves one WebSocket whose client sends `bytes`, the first `split` of them before the rest;
// readSize (when not 0) also caps every read of the server.
Outcome Serve(const std::string& bytes, std::size_t split, std::size_t readSize = 0) {
    asio::io_context ioc;
    beast::test::stream server(ioc), client(ioc);
    server.connect(client);
    if (readSize > 0) server.read_size(readSize);
    websocket::stream<WebSocketCloseCheck<beast::test::stream&>> ws(server);
    ws.auto_fragment(false);
    Outcome out;
    beast::flat_buffer buffer;
    std::function<void(beast::error_code)> next = [&](beast::error_code ec) {
        if (ec) return;
        ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
            if (!e) out.messages.push_back(beast::buffers_to_string(buffer.data()));
            buffer.clear();
            next(e);
        });
    };
    websocket::request_type req{beast::http::verb::get, "/ws", 11};
    req.set(beast::http::field::host, "t");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::connection, "Upgrade");
    req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(beast::http::field::sec_websocket_version, "13");
    ws.async_accept(req, next);
    ioc.poll();
    asio::write(client, asio::buffer(bytes.data(), split));
    ioc.poll();
    asio::write(client, asio::buffer(bytes.data() + split, bytes.size() - split));
    ioc.poll();  // everything ready runs; a server still waiting for bytes simply stops here
    out.code = ws.reason().code;
    const std::string all = client.str();
    const auto end = all.find("\r\n\r\n");
    if (end != std::string::npos) out.answer = all.substr(end + 4);
    client.close();
    ioc.poll();
    return out;
}

const std::string kCloseAnswer1007{"\x88\x02\x03\xef", 4};
const std::string kCloseAnswer1000{"\x88\x02\x03\xe8", 4};

// Text (7-bit length), binary (16-bit), a fragmented text with a ping between its pieces.
std::string Traffic() {
    return Frame(1, "hi") + Frame(2, std::string(126, 'b')) + Frame(1, "ab", false) + Frame(9, "p") +
           Frame(0, "cd");
}

TEST(WebSocketCloseCheck, EveryFrameArrivesAsSentAndABadCloseReasonBecomes1007AtAnySplit) {
    struct Case {
        std::string close;
        std::uint16_t code;
        std::string answer;
    };
    const Case cases[] = {
        {Close(1000, "\xff\xfe"), 1007, kCloseAnswer1007},
        {Close(1000, "fine \xc3\xa9"), 1000, kCloseAnswer1000},
        {Close(999, "\xff"), 0, std::string("\x88\x02\x03\xea", 4)},  // a bad code stays 1002
    };
    for (const auto& c : cases) {
        const std::string bytes = Traffic() + c.close;
        // The first case is split at every byte, the others inside their close frame; reads of
        // one byte each split everywhere at once.
        const std::size_t first = &c == &cases[0] ? 0 : bytes.size() - c.close.size();
        for (std::size_t split = first; split <= bytes.size(); ++split) {
            for (std::size_t readSize : {0, 1}) {
                if (readSize == 1 && split != first) continue;
                SCOPED_TRACE("code " + std::to_string(c.code) + ", split at " + std::to_string(split) +
                             ", read size " + std::to_string(readSize));
                const Outcome o = Serve(bytes, split, readSize);
                const std::vector<std::string> want{"hi", std::string(126, 'b'), "abcd"};
                ASSERT_EQ(o.messages, want);
                EXPECT_EQ(o.code, c.code);
                ASSERT_EQ(o.answer.substr(o.answer.size() - 4), c.answer);  // after the pong
            }
        }
    }
}

TEST(WebSocketCloseCheck, LongFramesAndCloseLikePayloadsPassUntouched) {
    // A 64-bit length binary whose payload holds what looks like close frames, an empty close
    // reason, and the close reason check only after all of it.
    std::string body(70000, 'x');
    const std::string fake = Close(1000, "\xff\xfe");
    body.replace(1000, fake.size(), fake);
    const std::string bytes = Frame(2, body) + Frame(1, "") + Close(1000, "\xc0\x80");
    for (std::size_t readSize : {0, 7, 125, 126}) {
        SCOPED_TRACE("read size " + std::to_string(readSize));
        const Outcome o = Serve(bytes, bytes.size() / 2 + 3, readSize);
        ASSERT_EQ(o.messages.size(), 2u);
        EXPECT_TRUE(o.messages[0] == body);
        EXPECT_EQ(o.messages[1], "");
        EXPECT_EQ(o.code, 1007);
        EXPECT_EQ(o.answer, kCloseAnswer1007);
    }
    const Outcome plain = Serve(Close(1001, ""), 1);
    EXPECT_EQ(plain.code, 1001);
    EXPECT_EQ(plain.answer, std::string("\x88\x02\x03\xe9", 4));
}

TEST(WebSocketCloseCheck, HandsOnTheSameBytesIntoBuffersOfAnySize) {
    // Read straight from the layer: what Beast would get, with the bad close's payload rewritten
    // under the same mask key and nothing else changed.
    const std::string sent = Traffic() + Close(1000, "\xff\xfe\xfd") + Frame(1, "after");
    const std::string want = Traffic() + Close(1007, "   ") + Frame(1, "after");
    for (std::size_t room : {1, 2, 5, 64, 4096}) {
        SCOPED_TRACE("buffers of " + std::to_string(room));
        asio::io_context ioc;
        beast::test::stream server(ioc), client(ioc);
        server.connect(client);
        WebSocketCloseCheck<beast::test::stream&> layer(server);
        asio::write(client, asio::buffer(sent));
        client.close();
        std::string got;
        std::vector<char> buf(room);
        std::function<void()> next = [&] {
            layer.async_read_some(asio::buffer(buf), [&](beast::error_code ec, std::size_t n) {
                got.append(buf.data(), n);
                if (!ec) next();
            });
        };
        next();
        ioc.run();
        EXPECT_TRUE(got == want);
    }
}

}  // namespace
}  // namespace tessel::http
