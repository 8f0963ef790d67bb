// The TLS listener: handshakes bounded in number and time, and the connection code unchanged over TLS.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "HttpTestSupport.h"
#include "platform/http/Server.h"
#include "platform/http/Tls.h"

namespace tessel::http::test {
namespace {

namespace ssl = boost::asio::ssl;

class TlsServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("nimbo-tls-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-days 2 -subj /CN=127.0.0.1 -keyout '" +
                                    (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
                                    "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::shared_ptr<TlsContext> Context() const {
        TlsConfig config;
        config.certChainFile = (dir_ / "cert.pem").string();
        config.keyFile = (dir_ / "key.pem").string();
        return TlsContext::Load(config);
    }

    // One GET over TLS (certificate not verified: the test made it); the answer's body.
    static std::string TlsGet(std::uint16_t port, const std::string& target) {
        asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        ssl::stream<tcp::socket> stream(io, context);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        stream.handshake(ssl::stream_base::client);
        bhttp::request<bhttp::empty_body> request(bhttp::verb::get, target, 11);
        request.set(bhttp::field::host, "test");
        bhttp::write(stream, request);
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> response;
        bhttp::read(stream, buffer, response);
        return response.body();
    }

    std::filesystem::path dir_;
};

TEST_F(TlsServerTest, StalledHandshakesAreBoundedTimedOutAndNeverConnect) {
    ServerOptions options = LoopbackOptions();
    options.ioThreads = 4;  // handshakes start on several threads at once: the bound must still hold
    options.tls = Context();
    options.maxHandshakes = 2;
    options.handshakeTimeout = std::chrono::seconds(4);  // outlasts the refusals on a loaded machine
    std::atomic<int> connects{0}, warnings{0};
    ServerEvents events;
    events.onConnect = [&](Connection&) { ++connects; };
    events.onWarning = [&](Connection*, const std::string& message) {
        if (message.find("handshakes are running") != std::string::npos) ++warnings;
    };
    Server server(options, events);
    server.Attach(Answer("/", "over tls"), 10);
    ASSERT_TRUE(server.Start());

    // Ten clients that never say hello: two take the handshake slots, the other eight are closed at
    // once, whichever threads their handshakes start on.
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 10; ++i) stalled.push_back(std::make_unique<Client>(server.LocalPort()));
    const auto closedNow = [&] {
        return std::count_if(stalled.begin(), stalled.end(), [](const auto& c) { return c->ClosedByPeerNow(); });
    };
    EXPECT_TRUE(WaitFor([&] { return closedNow() >= 8; }, std::chrono::seconds(3)));
    EXPECT_EQ(closedNow(), 8) << "exactly maxHandshakes handshakes run";
    // The refusal's warning follows the close on the network thread: wait for it, then count.
    EXPECT_TRUE(WaitFor([&] { return warnings.load() > 0; }));
    EXPECT_EQ(warnings.load(), 1) << "one warning a minute";
    // Their handshake time runs out; then a real client gets through.
    for (const auto& c : stalled) EXPECT_TRUE(c->ClosedByPeer());
    EXPECT_EQ(TlsGet(server.LocalPort(), "/x"), "over tls");
    // Plain HTTP on the TLS port: no answer, only a close.
    Client plain(server.LocalPort());
    plain.Send("GET /x HTTP/1.1\r\nHost: test\r\n\r\n");
    EXPECT_EQ(plain.ReadAll().find("over tls"), std::string::npos);
    EXPECT_EQ(connects.load(), 1) << "only the finished handshake became a connection";
    server.Stop();
}

// Over TLS a file piece cannot go from the file to the socket: it is read into the answer.
TEST_F(TlsServerTest, FilePiecesGoThroughTheTlsLayer) {
    const auto path = dir_ / "piece.bin";
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
    { std::ofstream(path, std::ios::binary) << content; }
    ServerOptions options = LoopbackOptions();
    options.tls = Context();
    Server server(options);
    server.Attach(FilePieces(path.string(), {100000}, content.size()), 10);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(TlsGet(server.LocalPort(), "/file") == content);
    server.Stop();
}

TEST_F(TlsServerTest, StopEndsHandshakesStillRunning) {
    ServerOptions options = LoopbackOptions();
    options.tls = Context();
    options.handshakeTimeout = std::chrono::hours(1);
    options.maxHandshakes = 1;
    options.ioThreads = 1;  // handshakes start in the order the clients came: the probe never takes the slot
    Server server(options);
    ASSERT_TRUE(server.Start());
    Client stalled(server.LocalPort());
    // Taken by the listener once a second client finds the only handshake slot in use.
    ASSERT_TRUE(WaitFor([&] {
        Client probe(server.LocalPort(), std::chrono::milliseconds(200));
        return probe.ClosedByPeer();
    }));
    server.Stop();
    EXPECT_TRUE(stalled.ClosedByPeer()) << "Stop closes the socket of a running handshake";
}

TEST_F(TlsServerTest, TheSecondListenerAsksTheFirstOnesProviders) {
    Server plain(LoopbackOptions());
    ServerOptions options = LoopbackOptions();
    options.tls = Context();
    Server tls(options);
    tls.ShareProviders(plain);
    plain.Attach(Answer("/a", "first"), 10);
    ASSERT_TRUE(plain.Start());
    ASSERT_TRUE(tls.Start());
    EXPECT_EQ(TlsGet(tls.LocalPort(), "/a"), "first");
    tls.Attach(Answer("/b", "second"), 5);  // changes the shared chain
    Client client(plain.LocalPort());
    EXPECT_EQ(client.Get("/b").body(), "second");
    EXPECT_EQ(TlsGet(tls.LocalPort(), "/b"), "second");
    tls.Stop();
    plain.Stop();
}

}  // namespace
}  // namespace tessel::http::test
