// WebSocket connections of the HTTP server: upgrade, frames both ways, ordered sends, a file
// streamed as one message in pieces, and closing from either side. The client is Beast's.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/beast/websocket.hpp>

#include "platform/http/Server.h"
#include "tests/platform/http/HttpTestSupport.h"

namespace tessel::http {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using test::Client;
using test::LambdaProvider;
using test::LoopbackOptions;
using test::WaitFor;

class WsClient {
  public:
    explicit WsClient(std::uint16_t port, const std::string& path = "/ws") : ws_(io_) {
        auto& sock = ws_.next_layer();
        sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        timeval tv{10, 0};
        ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_.handshake("127.0.0.1", path);
    }
    std::string Read(bool* text = nullptr) {
        boost::beast::flat_buffer b;
        ws_.read(b);
        if (text) *text = ws_.got_text();
        return boost::beast::buffers_to_string(b.data());
    }
    void SendText(const std::string& s) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(s));
    }
    void SendBinary(const std::string& s) {
        ws_.binary(true);
        ws_.write(boost::asio::buffer(s));
    }
    websocket::stream<test::tcp::socket>& Stream() { return ws_; }

  private:
    boost::asio::io_context io_;
    websocket::stream<test::tcp::socket> ws_;
};

// A client on a bare socket that reads the server's frames as they come (control frames among the
// data frames) and writes its own masked frames, to see exactly what goes over the wire.
class RawWsClient {
  public:
    struct Frame {
        bool fin = false;
        unsigned opcode = 0;
        std::string payload;
    };
    explicit RawWsClient(std::uint16_t port) : sock_(io_) {
        sock_.open(boost::asio::ip::tcp::v4());
        // Little room in the kernel, so that a flood stays queued in the server while this reads.
        sock_.set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
        sock_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        timeval tv{10, 0};
        ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string upgrade =
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        boost::asio::write(sock_, boost::asio::buffer(upgrade));
        const std::size_t end = boost::asio::read_until(sock_, boost::asio::dynamic_buffer(in_), "\r\n\r\n");
        EXPECT_EQ(in_.rfind("HTTP/1.1 101", 0), 0u) << in_;
        in_.erase(0, end);
    }
    // The next frame; false at the end of the stream.
    bool Read(Frame& f) {
        if (!Need(2)) return false;
        const auto b0 = static_cast<unsigned char>(in_[0]), b1 = static_cast<unsigned char>(in_[1]);
        EXPECT_EQ(b1 & 0x80, 0) << "a server frame is masked";
        std::uint64_t length = b1 & 0x7F;
        std::size_t head = 2;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (!Need(2 + bytes)) return false;
            length = 0;
            for (std::size_t k = 0; k < bytes; ++k) length = length << 8 | static_cast<unsigned char>(in_[2 + k]);
            EXPECT_EQ(length < (bytes == 2 ? 126u : 65536u), false) << "length not in its shortest form";
            head += bytes;
        }
        if (!Need(head + length)) return false;
        f.fin = (b0 & 0x80) != 0;
        f.opcode = b0 & 0x0F;
        f.payload = in_.substr(head, length);
        in_.erase(0, head + length);
        return true;
    }
    void Send(unsigned opcode, const std::string& payload) {
        const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
        std::string f{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
        f.append(reinterpret_cast<const char*>(key), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
        boost::asio::write(sock_, boost::asio::buffer(f));
    }

    void Close() {
        boost::beast::error_code ec;
        sock_.close(ec);
    }

  private:
    bool Need(std::size_t n) {
        while (in_.size() < n) {
            char buf[65536];
            boost::beast::error_code ec;
            const std::size_t got = sock_.read_some(boost::asio::buffer(buf), ec);
            if (ec) return false;
            in_.append(buf, got);
        }
        return true;
    }
    boost::asio::io_context io_;
    test::tcp::socket sock_;
    std::string in_;
};

// The i-th message of a flood: text or binary, its sizes on both sides of the header's length
// forms, its number first so that order and wholeness both show.
std::string FloodMessage(int i) {
    static const std::size_t sizes[] = {8, 125, 126, 127, 300, 65535, 65536};
    std::string m = std::to_string(i) + ":";
    m.resize(sizes[i % 7], static_cast<char>('a' + i % 26));
    return m;
}
bool FloodIsText(int i) { return i % 3 != 0; }
constexpr int kFlood = 600;  // about 11 MB, within the default queue bounds

void QueueFlood(Connection& c) {
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(FloodIsText(i) ? c.SendText(FloodMessage(i)) : c.SendBinary(FloodMessage(i))) << i;
}

// Reads `count` more of the flood's messages from number `next` on: in order, whole, each its own
// final frame; control frames between them are kept aside (pongs). Pings after each of the first
// `pings` messages. Returns the number of the next message.
int ReadFlood(RawWsClient& client, int next, int count, int pings, std::vector<std::string>& pongs) {
    RawWsClient::Frame f;
    for (const int end = next + count; next < end;) {
        if (!client.Read(f)) {
            ADD_FAILURE() << "the stream ended before message " << next;
            break;
        }
        if (f.opcode == 0xA) {
            pongs.push_back(f.payload);
            continue;
        }
        EXPECT_TRUE(f.fin) << next;
        EXPECT_EQ(f.opcode, FloodIsText(next) ? 1u : 2u) << next;
        EXPECT_EQ(f.payload, FloodMessage(next)) << "message " << next;
        ++next;
        if (next <= pings) client.Send(0x9, "p" + std::to_string(next));
    }
    return next;
}

// The frames up to the end of the stream; a close frame is answered with a close.
std::vector<RawWsClient::Frame> ReadToEnd(RawWsClient& client) {
    std::vector<RawWsClient::Frame> frames;
    RawWsClient::Frame f;
    while (client.Read(f)) {
        if (f.opcode == 0x8) client.Send(0x8, f.payload.substr(0, 2));
        frames.push_back(f);
    }
    client.Close();  // the server's teardown waits for this end too
    return frames;
}

// A provider like a chat room: takes "/ws", greets, echoes, remembers its open connections.
struct Room {
    std::shared_ptr<LambdaProvider> provider = std::make_shared<LambdaProvider>();
    std::mutex mu;
    std::vector<Connection::Ptr> open;
    std::vector<WebSocketProgress> progress;
    std::vector<std::string> progressNames;
    std::vector<std::string> progressFiles;  // the "fname" of each event's info record
    std::atomic<int> disconnects{0};

    Room() {
        provider->take = [](Connection& c) {
            if (c.Path() != "/ws") return false;
            if (c.IsWebSocketUpgrade())
                c.AcceptWebSocket();
            else
                c.Write("the page");
            return true;
        };
        provider->wsConnected = [this](Connection& c) {
            EXPECT_TRUE(c.IsWebSocket());
            {
                // Recorded before the greeting goes out: a test that has read "hello" may use it.
                std::lock_guard l(mu);
                open.push_back(c.shared_from_this());
            }
            EXPECT_TRUE(c.SendText("hello"));
        };
        provider->wsReceived = [](Connection& c, const WebSocketMessage& m) {
            if (m.text)
                c.SendText("echo:" + std::string(m.data));
            else
                c.SendBinary(std::string(m.data.rbegin(), m.data.rend()));
        };
        provider->wsSent = [this](Connection&, const WebSocketProgress& p) {
            std::lock_guard l(mu);
            progress.push_back(p);
            progressNames.emplace_back(p.name);
            progressFiles.push_back(p.info->AsString("fname"));
            if (p.first) p.info->SetInt("pieces", 0);
            p.info->SetInt("pieces", p.info->AsInt("pieces") + 1);
            if (p.complete && !p.name.empty()) {
                EXPECT_EQ(p.info->AsInt("pieces"), 4);
            }
        };
        provider->disconnected = [this](Connection& c) {
            EXPECT_TRUE(c.Closed());
            EXPECT_FALSE(c.SendText("too late"));
            ++disconnects;
        };
    }
    Connection::Ptr First() {
        std::lock_guard l(mu);
        return open.empty() ? nullptr : open.front();
    }
};

struct WsServer {
    explicit WsServer(ServerOptions o = LoopbackOptions()) : server(o) { server.Attach(room.provider, 900); }
    ~WsServer() { server.Stop(); }
    std::uint16_t Start() {
        EXPECT_TRUE(server.Start());
        return server.LocalPort();
    }
    Room room;
    Server server;
};

TEST(WebSocket, UpgradeGreetingAndEchoOfTextAndBinary) {
    WsServer s;
    auto port = s.Start();
    {
        Client plain(port);  // the same path without upgrade stays HTTP
        EXPECT_EQ(plain.Get("/ws").body(), "the page");
    }
    WsClient c(port);
    bool text = false;
    EXPECT_EQ(c.Read(&text), "hello");
    EXPECT_TRUE(text);
    c.SendText("你好");
    EXPECT_EQ(c.Read(&text), "echo:你好");
    EXPECT_TRUE(text);
    c.SendBinary(std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(c.Read(&text), std::string("\x03\x00\x02\x01", 4));
    EXPECT_FALSE(text);
}

// A client whose connection has opened is already among the provider's WebSockets, however long the
// provider takes to list it: a broadcast it asks for at once reaches it.
TEST(WebSocket, TheHandshakeIsAnsweredOnceTheProviderHasTakenTheConnection) {
    WsServer s;
    const auto listed = s.room.provider->wsConnected;
    s.room.provider->wsConnected = [listed](Connection& c) {
        std::this_thread::sleep_for(100ms);  // a slow provider, on the pool
        listed(c);
    };
    auto port = s.Start();
    WsClient c(port);
    EXPECT_NE(s.room.First(), nullptr) << "the handshake was answered before the provider took the connection";
    EXPECT_EQ(c.Read(), "hello") << "what the provider sent meanwhile follows the answer";
    c.SendText("x");
    EXPECT_EQ(c.Read(), "echo:x");
}

TEST(WebSocket, SendsFromManyThreadsArriveWholeAndInQueueOrder) {
    WsServer s;
    auto port = s.Start();
    WsClient c(port);
    EXPECT_EQ(c.Read(), "hello");
    auto conn = s.room.First();
    ASSERT_TRUE(conn);
    // One thread queues a numbered series while another adds large messages in between: the series
    // keeps its order and no message is torn.
    std::thread numbers([&] {
        for (int i = 0; i < 200; ++i) conn->SendText("n" + std::to_string(i));
    });
    std::thread blobs([&] {
        for (int i = 0; i < 10; ++i) conn->SendBinary(std::string(100000, static_cast<char>('a' + i)));
    });
    numbers.join();
    blobs.join();
    int nextNumber = 0, blobsSeen = 0;
    for (int i = 0; i < 210; ++i) {
        bool text = false;
        auto m = c.Read(&text);
        if (text) {
            EXPECT_EQ(m, "n" + std::to_string(nextNumber++));
        } else {
            ASSERT_EQ(m.size(), 100000u);
            EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos);
            ++blobsSeen;
        }
    }
    EXPECT_EQ(nextNumber, 200);
    EXPECT_EQ(blobsSeen, 10);
}

TEST(WebSocket, FileGoesOutAsOneMessageIn32KPieces) {
    const auto dir = std::filesystem::temp_directory_path() / ("ws_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "push.bin";
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 256);
    std::ofstream(file, std::ios::binary) << content;

    WsServer s;
    auto port = s.Start();
    WsClient c(port);
    EXPECT_EQ(c.Read(), "hello");
    auto conn = s.room.First();
    ASSERT_TRUE(conn);
    EXPECT_THROW(conn->SendFile(dir / "missing.bin"), Error);
    ASSERT_TRUE(conn->SendFile(file));
    ASSERT_TRUE(conn->SendText("after"));
    bool text = true;
    EXPECT_EQ(c.Read(&text), content);
    EXPECT_FALSE(text);
    EXPECT_EQ(c.Read(), "after");

    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard l(s.room.mu);
        return s.room.progress.size() >= 6;  // hello, 4 pieces, after
    }));
    std::lock_guard l(s.room.mu);
    std::vector<std::uint64_t> pieces;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < s.room.progress.size(); ++i) {
        if (s.room.progressNames[i] != "ws-file") continue;
        const auto& p = s.room.progress[i];
        EXPECT_EQ(p.total, 100000u);
        EXPECT_EQ(s.room.progressFiles[i], file.string());
        EXPECT_EQ(p.first, pieces.empty());
        pieces.push_back(p.sent - before);
        before = p.sent;
        EXPECT_EQ(p.complete, p.sent == p.total);
    }
    EXPECT_EQ(pieces, (std::vector<std::uint64_t>{32768, 32768, 32768, 1696}));
    std::filesystem::remove_all(dir);
}

TEST(WebSocket, ClosingFromEitherSide) {
    WsServer s;
    auto port = s.Start();
    {
        WsClient c(port);
        EXPECT_EQ(c.Read(), "hello");
        c.Stream().close(websocket::close_code::normal);
    }
    ASSERT_TRUE(WaitFor([&] { return s.room.disconnects.load() == 1; }));
    auto gone = s.room.First();
    EXPECT_TRUE(gone->Closed());
    EXPECT_FALSE(gone->SendText("x"));

    WsClient c2(port);
    EXPECT_EQ(c2.Read(), "hello");
    Connection::Ptr second;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard l(s.room.mu);
        if (s.room.open.size() < 2) return false;
        second = s.room.open[1];
        return true;
    }));
    second->SendText("bye soon");
    second->CloseWebSocket(4001, "done");
    EXPECT_FALSE(second->SendText("queued after close"));
    EXPECT_EQ(c2.Read(), "bye soon");
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    c2.Stream().read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c2.Stream().reason().code, 4001);
    EXPECT_EQ(std::string(c2.Stream().reason().reason.c_str()), "done");
    ASSERT_TRUE(WaitFor([&] { return s.room.disconnects.load() == 2; }));
}

TEST(WebSocket, OversizedIncomingMessageClosesWith1009) {
    auto o = LoopbackOptions();
    o.maxWebSocketMessage = 1000;
    WsServer s(o);
    auto port = s.Start();
    WsClient c(port);
    EXPECT_EQ(c.Read(), "hello");
    c.SendText(std::string(999, 'a'));
    EXPECT_EQ(c.Read(), "echo:" + std::string(999, 'a'));
    c.SendText(std::string(2000, 'b'));
    boost::beast::flat_buffer b;
    boost::beast::error_code ec;
    c.Stream().read(b, ec);
    // The server's close frame may be overtaken by the reset for the unread rest of the message.
    ASSERT_TRUE(ec);
    if (ec == websocket::error::closed) {
        EXPECT_EQ(c.Stream().reason().code, websocket::close_code::too_big);
    }
    ASSERT_TRUE(WaitFor([&] { return s.room.disconnects.load() == 1; }));
}

// A masked client close frame with `code` and the raw reason bytes.
std::string ClientClose(std::uint16_t code, const std::string& reason) {
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string plain{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    plain += reason;
    std::string f{'\x88', static_cast<char>(0x80 | plain.size())};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < plain.size(); ++i) f += static_cast<char>(plain[i] ^ key[i % 4]);
    return f;
}

TEST(WebSocket, ACloseReasonThatIsNotUtf8IsAnsweredWith1007WholeOrSplitAtAnyByte) {
    WsServer s;
    auto port = s.Start();
    struct Case {
        std::uint16_t code;
        std::string reason;
        std::uint16_t answer;
    };
    const Case cases[] = {
        {1000, "\xff\xfe", 1007},
        {1001, "caf\xc3", 1007},                // a cut sequence
        {1000, "\xed\xa0\x80", 1007},           // a surrogate
        {1000, "bye \xc3\xa9t\xc3\xa9", 1000},  // valid UTF-8: echoed as sent
        {999, "\xff\xfe", 1002},                // a code no endpoint may send stays a protocol error
    };
    int connections = 0;
    for (const auto& c : cases) {
        const std::string frame = ClientClose(c.code, c.reason);
        // The first case also split at every byte (two writes; the layer's own test makes sure the
        // server's reads are split there too).
        const std::size_t splits = &c == &cases[0] ? frame.size() : 1;
        for (std::size_t split = 0; split < splits; ++split) {
            SCOPED_TRACE("close " + std::to_string(c.code) + " split at " + std::to_string(split));
            WsClient client(port);
            ASSERT_EQ(client.Read(), "hello");
            ++connections;
            auto& sock = client.Stream().next_layer();
            sock.set_option(boost::asio::ip::tcp::no_delay(true));
            if (split > 0) boost::asio::write(sock, boost::asio::buffer(frame.data(), split));
            boost::asio::write(sock, boost::asio::buffer(frame.data() + split, frame.size() - split));
            std::string answer;
            char buf[256];
            for (;;) {
                boost::beast::error_code ec;
                const std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
                answer.append(buf, n);
                if (ec) break;
            }
            // The server's close frame: unmasked, the code only.
            ASSERT_EQ(answer.size(), 4u);
            EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x88);
            EXPECT_EQ(answer[1], 2);
            EXPECT_EQ(static_cast<unsigned char>(answer[2]) << 8 | static_cast<unsigned char>(answer[3]),
                      c.answer);
        }
    }
    ASSERT_TRUE(WaitFor([&] { return s.room.disconnects.load() == connections; }));
}

TEST(WebSocket, PlainConnectionsRefuseFrameSendsAndUpgradeMisuse) {
    Server server(LoopbackOptions());
    std::atomic<int> checked{0};
    auto p = std::make_shared<LambdaProvider>();
    p->take = [&](Connection& c) {
        EXPECT_FALSE(c.SendText("not a websocket"));
        EXPECT_THROW(c.AcceptWebSocket(), Error);  // no upgrade was asked for
        ++checked;
        return true;
    };
    p->received = [](Connection& c) {
        EXPECT_THROW(c.AcceptWebSocket(), Error);  // only in the request check
        c.Write("plain");
    };
    server.Attach(p, 1000);
    ASSERT_TRUE(server.Start());
    Client c(server.LocalPort());
    EXPECT_EQ(c.Get("/").body(), "plain");
    EXPECT_EQ(checked.load(), 1);
    server.Stop();
}

TEST(WebSocket, AClientThatNeverReadsIsClosedAtTheQueueBoundAndOthersGoOn) {
    auto o = LoopbackOptions();
    o.socketSendBufferSize = 64 * 1024;  // so the kernel holds little of what the reader refuses
    o.maxWebSocketQueueBytes = 1024 * 1024;
    o.maxWebSocketQueueMessages = 64;
    std::mutex mu;
    std::vector<std::string> warnings;
    ServerEvents e;
    e.onWarning = [&](Connection*, const std::string& m) {
        std::lock_guard l(mu);
        warnings.push_back(m);
    };
    WsServer s(o);
    s.server.SetEvents(e);
    auto port = s.Start();
    WsClient stuck(port);
    EXPECT_EQ(stuck.Read(), "hello");
    auto conn = s.room.First();
    ASSERT_TRUE(conn);
    WsClient reader(port);
    EXPECT_EQ(reader.Read(), "hello");

    const std::string big(256 * 1024, 'm');
    int queued = 0;
    while (queued < 400 && conn->SendText(big)) ++queued;
    EXPECT_LT(queued, 400) << "the queue never filled";
    EXPECT_TRUE(WaitFor([&] { return conn->Closed(); })) << "the non-reader stays connected";
    EXPECT_EQ(conn->QueuedMessages(), 0u);
    EXPECT_FALSE(conn->SendText("more"));
    {
        std::lock_guard l(mu);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("closed with 1008"), std::string::npos) << warnings[0];
    }
    reader.SendText("still here");
    EXPECT_EQ(reader.Read(), "echo:still here");
}

// A text queued to many connections at once (spread over both network threads) reaches each open
// WebSocket once, after what each had queued before; closed ones are not counted.
TEST(WebSocket, OneTextSentToEachReachesEveryOpenWebSocketInItsQueueOrder) {
    WsServer s;
    auto port = s.Start();
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<WsClient>(port));
        EXPECT_EQ(clients.back()->Read(), "hello");
    }
    std::vector<Connection::Ptr> open;
    {
        std::lock_guard l(s.room.mu);
        open = s.room.open;
    }
    ASSERT_EQ(open.size(), 5u);
    clients.back()->Stream().close(websocket::close_code::normal);
    ASSERT_TRUE(WaitFor([&] { return open.back()->Closed(); }));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(open[i]->SendText("own " + std::to_string(i)));
    const auto shared = std::make_shared<const std::string>("to each");
    EXPECT_EQ(Connection::SendTextToEach(open, shared), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(clients[i]->Read(), "own " + std::to_string(i));
        EXPECT_EQ(clients[i]->Read(), "to each");
    }
    // Right after a write a copy waits for others to join its batch: alone it still goes out, and
    // a message of the connection's own ends the wait, behind it.
    open.resize(1);
    EXPECT_EQ(Connection::SendTextToEach(open, shared), 1u);
    EXPECT_EQ(clients[0]->Read(), "to each");
    EXPECT_EQ(Connection::SendTextToEach(open, std::make_shared<const std::string>("waits")), 1u);
    EXPECT_TRUE(open[0]->SendText("ends the wait"));
    EXPECT_EQ(clients[0]->Read(), "waits");
    EXPECT_EQ(clients[0]->Read(), "ends the wait");
}

TEST(WebSocket, CopiesWaitingForTheirBatchGoOnceItIsFullOrTheConnectionSendsItsOwn) {
    auto o = LoopbackOptions();
    o.webSocketCoalesceFirst = o.webSocketCoalesceMost = std::chrono::minutes(1);  // past the read timeout
    WsServer s(o);
    auto port = s.Start();
    WsClient client(port);
    EXPECT_EQ(client.Read(), "hello");
    const std::vector<Connection::Ptr> one{s.room.First()};
    ASSERT_TRUE(one[0]);
    // Right after the greeting every copy waits for more; the 256th fills the batch and it goes.
    for (int i = 0; i < 256; ++i) {
        const auto copy = std::make_shared<const std::string>("copy " + std::to_string(i));
        ASSERT_EQ(Connection::SendTextToEach(one, copy), 1u);
    }
    for (int i = 0; i < 256; ++i) ASSERT_EQ(client.Read(), "copy " + std::to_string(i));
    EXPECT_EQ(Connection::SendTextToEach(one, std::make_shared<const std::string>("waits")), 1u);
    EXPECT_TRUE(one[0]->SendText("own"));
    EXPECT_EQ(client.Read(), "waits");
    EXPECT_EQ(client.Read(), "own");
}

TEST(WebSocket, AFloodGoesOutWholeAndInOrderWithPongsBetweenItsFramesAndTheQueuedCloseLast) {
    auto o = LoopbackOptions();
    o.socketSendBufferSize = 64 * 1024;  // the flood stays queued in the server, not in the kernel
    WsServer s(o);
    auto port = s.Start();
    RawWsClient client(port);
    RawWsClient::Frame f;
    ASSERT_TRUE(client.Read(f));
    EXPECT_EQ(f.payload, "hello");
    auto conn = s.room.First();
    ASSERT_TRUE(conn);
    std::thread flood([&] {
        QueueFlood(*conn);
        conn->CloseWebSocket(4001, "done");
    });
    // The pings go out while most of the flood is still queued: the pongs come between its frames.
    std::vector<std::string> pongs;
    EXPECT_EQ(ReadFlood(client, 0, kFlood, 5, pongs), kFlood);
    flood.join();
    EXPECT_EQ(pongs, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
    const auto rest = ReadToEnd(client);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].opcode, 8u);
    EXPECT_EQ(rest[0].payload, std::string("\x0f\xa1", 2) + "done");  // 4001
    ASSERT_TRUE(WaitFor([&] { return s.room.disconnects.load() == 1; }));
}

TEST(WebSocket, AClientCloseDuringAFloodIsAnsweredAndNothingFollowsTheAnswer) {
    auto o = LoopbackOptions();
    o.socketSendBufferSize = 64 * 1024;
    WsServer s(o);
    auto port = s.Start();
    RawWsClient client(port);
    RawWsClient::Frame f;
    ASSERT_TRUE(client.Read(f));
    auto conn = s.room.First();
    ASSERT_TRUE(conn);
    QueueFlood(*conn);
    std::vector<std::string> pongs;
    int next = ReadFlood(client, 0, 5, 0, pongs);
    client.Send(0x8, "\x03\xe8");  // 1000
    // What was already on its way may still come, whole and in order; then the close answer, last.
    const auto rest = ReadToEnd(client);
    ASSERT_FALSE(rest.empty());
    for (std::size_t k = 0; k + 1 < rest.size(); ++k, ++next) {
        EXPECT_TRUE(rest[k].fin);
        EXPECT_EQ(rest[k].payload, FloodMessage(next)) << "message " << next;
    }
    EXPECT_LT(next, kFlood) << "the whole flood went out after the client's close";
    EXPECT_EQ(rest.back().opcode, 8u);
    EXPECT_EQ(rest.back().payload, "\x03\xe8");
    ASSERT_TRUE(WaitFor([&] { return s.room.disconnects.load() == 1; }));
    EXPECT_FALSE(conn->SendText("after the close"));
}

}  // namespace
}  // namespace tessel::http
