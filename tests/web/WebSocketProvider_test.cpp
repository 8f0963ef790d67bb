// The WebSocket provider on a real loopback server with real WebSocket clients (Beast's): the
// page and time answers, greeting and closing notices, pushes of text and files, the log lines,
// and the data server's wiring.
#include "web/WebSocketProvider.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "config/Settings.h"
#include "platform/http/Connection.h"
#include "platform/http/Provider.h"
#include "platform/http/Server.h"
#include "server/DataServer.h"
#include "server/LogWriter.h"
#include "system/Classes.h"
#include "tests/server/LogTestSupport.h"

namespace tessel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& ACondition, std::chrono::milliseconds ATimeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + ATimeout;
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The index of the first line that ends with ASuffix, or -1.
int FindLine(const std::vector<std::string>& ALines, const std::string& ASuffix) {
    for (std::size_t i = 0; i < ALines.size(); ++i)
        if (ALines[i].size() >= ASuffix.size() &&
            ALines[i].compare(ALines[i].size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0)
            return static_cast<int>(i);
    return -1;
}

class TTempFolder {
  public:
    TTempFolder() {
        std::random_device random;
        FPath = std::filesystem::temp_directory_path() /
                ("nimbo-ws-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(FPath);
    }
    ~TTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    const std::filesystem::path& Path() const { return FPath; }
    std::filesystem::path Write(const std::string& AName, const std::string& AContent) const {
        const auto file = FPath / AName;
        std::ofstream(file, std::ios::binary) << AContent;
        return file;
    }

  private:
    std::filesystem::path FPath;
};

void SetReceiveTimeout(tcp::socket& ASocket) {
    timeval timeout{10, 0};
    ::setsockopt(ASocket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// One plain HTTP request on its own connection.
bhttp::response<bhttp::string_body> HttpGet(std::uint16_t APort, const std::string& ATarget,
                                            bhttp::verb AVerb = bhttp::verb::get) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), APort});
    SetReceiveTimeout(socket);
    bhttp::request<bhttp::empty_body> request(AVerb, ATarget, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(socket, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(AVerb == bhttp::verb::head);
    bhttp::read(socket, buffer, parser);
    return parser.release();
}

class TWsClient {
  public:
    explicit TWsClient(std::uint16_t APort, const std::string& APath = "/WebSocket") : FWs(FIo) {
        FWs.next_layer().connect({asio::ip::make_address("127.0.0.1"), APort});
        SetReceiveTimeout(FWs.next_layer());
        FWs.handshake("127.0.0.1", APath);
    }
    ~TWsClient() {
        beast::error_code ignored;
        if (FWs.is_open()) FWs.close(websocket::close_code::normal, ignored);
    }
    std::string Read(bool* AText = nullptr) {
        beast::flat_buffer buffer;
        FWs.read(buffer);
        if (AText) *AText = FWs.got_text();
        return beast::buffers_to_string(buffer.data());
    }
    void SendText(const std::string& AText) {
        FWs.text(true);
        FWs.write(asio::buffer(AText));
    }
    void SendBinary(const std::string& AData) {
        FWs.binary(true);
        FWs.write(asio::buffer(AData));
    }
    void Close() { FWs.close(websocket::close_code::normal); }
    // The close code the server sent (after a read failed because it closed).
    std::uint16_t CloseCode() const { return FWs.reason().code; }
    // "127.0.0.1:<port>" as the server sees this client.
    std::string Peer() { return "127.0.0.1:" + std::to_string(FWs.next_layer().local_endpoint().port()); }

  private:
    asio::io_context FIo;
    websocket::stream<tcp::socket> FWs;
};

// A WebSocket client on a bare socket that reads the server's frames one by one, so the tests see
// how a message is cut on the wire (Beast's client joins the fragments).
class TRawFrameReader {
  public:
    struct TFrame {
        bool Fin = false;
        int Opcode = 0;
        std::string Payload;
    };
    explicit TRawFrameReader(std::uint16_t APort, const std::string& APath = "/WebSocket") : FSocket(FIo) {
        FSocket.connect({asio::ip::make_address("127.0.0.1"), APort});
        SetReceiveTimeout(FSocket);
        const std::string request =
            "GET " + APath +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        asio::write(FSocket, asio::buffer(request));
        asio::read_until(FSocket, asio::dynamic_buffer(FBuffer), "\r\n\r\n");
        const std::size_t end = FBuffer.find("\r\n\r\n") + 4;
        if (FBuffer.compare(0, 12, "HTTP/1.1 101") != 0)
            throw std::runtime_error("no upgrade: " + FBuffer.substr(0, end));
        FBuffer.erase(0, end);
    }
    TFrame Read() {
        Need(2);
        TFrame frame;
        frame.Fin = (static_cast<unsigned char>(FBuffer[0]) & 0x80) != 0;
        frame.Opcode = static_cast<unsigned char>(FBuffer[0]) & 0x0F;
        std::uint64_t length = static_cast<unsigned char>(FBuffer[1]) & 0x7F;
        std::size_t header = 2;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            Need(2 + bytes);
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i)
                length = length << 8 | static_cast<unsigned char>(FBuffer[2 + i]);
            header += bytes;
        }
        Need(header + length);
        frame.Payload = FBuffer.substr(header, length);
        FBuffer.erase(0, header + length);
        return frame;
    }

  private:
    void Need(std::size_t ABytes) {
        while (FBuffer.size() < ABytes) {
            char piece[65536];
            const std::size_t n = FSocket.read_some(asio::buffer(piece));
            FBuffer.append(piece, n);
        }
    }
    asio::io_context FIo;
    tcp::socket FSocket;
    std::string FBuffer;
};

// Answers "/plain" and keeps the connection, so the tests hold a connection that is no WebSocket.
struct TPlainProvider : http::Provider {
    std::mutex Lock;
    http::Connection::Ptr Last;
    bool CheckRequest(http::Connection& AConnection) override {
        if (AConnection.Path() != "/plain") return false;
        AConnection.Write("plain");
        std::lock_guard lock(Lock);
        Last = AConnection.shared_from_this();
        return true;
    }
};

http::ServerOptions LoopbackOptions() {
    http::ServerOptions options;
    options.bindAddress = "127.0.0.1";
    options.ioThreads = 2;
    options.workerThreadsMax = 16;
    options.restartOnListenError = false;
    return options;
}

class WebSocketProviderTest : public ::testing::Test {
  protected:
    void SetUp() override { TakeLogLines(); }
    void TearDown() override {
        FPlain->Last.reset();  // a connection keeps its server alive: break the cycle
        FServer.reset();
    }

    std::uint16_t Start(http::ServerOptions AOptions = LoopbackOptions()) {
        FServer = std::make_unique<http::Server>(AOptions);
        FProvider.Attach(*FServer);
        FServer->Attach(FPlain, 1000);
        EXPECT_TRUE(FServer->Start());
        return FServer->LocalPort();
    }
    // The client connects and the provider has registered it.
    std::unique_ptr<TWsClient> Connect(std::uint16_t APort) {
        const std::size_t before = FProvider.WebSocketCount();
        auto client = std::make_unique<TWsClient>(APort);
        EXPECT_EQ(client->Read(), "Hello, Web Socket Client!");
        EXPECT_TRUE(WaitFor([&] { return FProvider.WebSocketCount() == before + 1; }));
        return client;
    }
    http::Connection::Ptr PlainConnection(std::uint16_t APort) {
        EXPECT_EQ(HttpGet(APort, "/plain").body(), "plain");
        std::lock_guard lock(FPlain->Lock);
        return FPlain->Last;
    }

    TTempFolder FFolder;
    TWebSocketProvider FProvider{"/WebSocket", FFolder.Path() / "websocket.html"};
    std::shared_ptr<TPlainProvider> FPlain = std::make_shared<TPlainProvider>();
    std::unique_ptr<http::Server> FServer;
};

// ---- plain HTTP answers ----------------------------------------------------------------------------

TEST_F(WebSocketProviderTest, PlainRequestsGetThePageTheTimeOrFallThrough) {
    const auto port = Start();
    const std::string page = "<html><body>ws 页面</body></html>";
    FFolder.Write("websocket.html", page);
    const std::regex time("Date & Time: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
    struct TCase {
        std::string Target;
        int Status;
        std::string Body;  // "time" = the time pattern
    } cases[] = {
        {"/WebSocket", 200, page},     {"/websocket", 200, page},
        {"/WEBSOCKET?x=1", 200, page}, {"/Web%53ocket", 200, page},  // the decoded path counts
        {"/time", 200, "time"},        {"/TIME", 200, "time"},
        {"/WebSocket/more", 404, ""},  {"/times", 404, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Target);
        const auto answer = HttpGet(port, c.Target);
        EXPECT_EQ(answer.result_int(), c.Status);
        if (c.Status != 200) continue;
        if (c.Body == "time")
            EXPECT_TRUE(std::regex_match(answer.body(), time)) << answer.body();
        else
            EXPECT_EQ(answer.body(), c.Body);
    }
    // A HEAD answer carries the page's length and no body.
    const auto head = HttpGet(port, "/WebSocket", bhttp::verb::head);
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[bhttp::field::content_length], std::to_string(page.size()));

    // Without the page file the answer is empty, not an error.
    std::filesystem::remove(FFolder.Path() / "websocket.html");
    const auto empty = HttpGet(port, "/WebSocket");
    EXPECT_EQ(empty.result_int(), 200);
    EXPECT_EQ(empty.body(), "");
}

TEST_F(WebSocketProviderTest, DefaultPageFileIsReadFromTheCurrentFolder) {
    TWebSocketProvider provider("/ws");
    http::Server server(LoopbackOptions());
    provider.Attach(server);
    ASSERT_TRUE(server.Start());
    FFolder.Write("websocket.html", "from the current folder");
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(FFolder.Path());
    const auto answer = HttpGet(server.LocalPort(), "/WS");
    std::filesystem::current_path(before);
    EXPECT_EQ(answer.body(), "from the current folder");
    EXPECT_EQ(provider.WebSocketModuleFileName(), "/ws");
}

// ---- greeting, closing notices, received messages -----------------------------------------------

TEST_F(WebSocketProviderTest, NewClientIsGreetedAndTheOthersAreTold) {
    const auto port = Start();
    auto first = Connect(port);
    auto second = Connect(port);
    EXPECT_EQ(first->Read(), "New Client from " + second->Peer() + " Connected!");
    auto third = Connect(port);
    EXPECT_EQ(first->Read(), "New Client from " + third->Peer() + " Connected!");
    EXPECT_EQ(second->Read(), "New Client from " + third->Peer() + " Connected!");
    // Nothing else was queued for the first: the next message is the push.
    EXPECT_EQ(FProvider.SendTextToAll("next"), 3);
    EXPECT_EQ(first->Read(), "next");
    EXPECT_EQ(third->Read(), "next");  // the new client was not told about itself
}

TEST_F(WebSocketProviderTest, ClosingOneOfThreeGivesTheOthersBothNoticesInOrder) {
    const auto port = Start();
    auto a = Connect(port);
    auto b = Connect(port);
    auto c = Connect(port);
    EXPECT_EQ(a->Read(), "New Client from " + b->Peer() + " Connected!");
    EXPECT_EQ(a->Read(), "New Client from " + c->Peer() + " Connected!");
    EXPECT_EQ(b->Read(), "New Client from " + c->Peer() + " Connected!");

    const std::string gone = "Client from " + b->Peer() + " Disconnected!";
    b->Close();
    for (TWsClient* other : {a.get(), c.get()}) {
        EXPECT_EQ(other->Read(), gone);
        EXPECT_EQ(other->Read(), "Now, there is one less Client to talk to :P");
    }
    EXPECT_TRUE(WaitFor([&] { return FProvider.WebSocketCount() == 2; }));
    // A plain request that ends tells nobody anything.
    PlainConnection(port);
    HttpGet(port, "/time");
    EXPECT_EQ(FProvider.SendTextToAll("only this"), 2);
    EXPECT_EQ(a->Read(), "only this");
    EXPECT_EQ(c->Read(), "only this");
}

TEST_F(WebSocketProviderTest, ReceivedTextIsLoggedSafelyAndBinaryIsNot) {
    const auto port = Start();
    auto client = Connect(port);
    client->SendText("你好, server");
    client->SendBinary("binary bytes");
    client->SendText("line\r\nforged line\x01");
    std::vector<std::string> lines;
    const std::string prefix = client->Peer() + " WebSocketReceived: ";
    ASSERT_TRUE(WaitFor([&] {
        for (auto& line : TakeLogLines()) lines.push_back(std::move(line));
        return FindLine(lines, "forged line\\x01") >= 0;
    }));
    const int first = FindLine(lines, prefix + "你好, server");
    const int second = FindLine(lines, prefix + "line\\r\\nforged line\\x01");
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("WebSocketReceived") != std::string::npos; }),
        2);
}

// ---- pushes -------------------------------------------------------------------------------------------

TEST_F(WebSocketProviderTest, TextPushesReachWebSocketsOnly) {
    const auto port = Start();
    EXPECT_EQ(FProvider.SendTextToAll("nobody"), 0);
    const auto plain = PlainConnection(port);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(FProvider.SendText(*plain, "not a WebSocket"));

    auto a = Connect(port);
    auto b = Connect(port);
    EXPECT_EQ(a->Read(), "New Client from " + b->Peer() + " Connected!");
    const auto connections = FProvider.WebSocketConnections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_TRUE(FProvider.SendText(*connections[1], "to the second"));
    EXPECT_EQ(FProvider.SendTextToAll("to all"), 2);
    bool text = false;
    EXPECT_EQ(b->Read(&text), "to the second");
    EXPECT_TRUE(text);
    EXPECT_EQ(b->Read(), "to all");
    EXPECT_EQ(a->Read(), "to all");
}

TEST_F(WebSocketProviderTest, FilePushArrivesAsOneBinaryMessageAndIsLogged) {
    const auto port = Start();
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    const auto file = FFolder.Write("push.bin", content);

    auto a = Connect(port);
    auto b = Connect(port);
    EXPECT_EQ(a->Read(), "New Client from " + b->Peer() + " Connected!");
    TakeLogLines();
    const auto connections = FProvider.WebSocketConnections();
    ASSERT_EQ(connections.size(), 2u);

    // A missing file fails before anything is queued.
    EXPECT_THROW(FProvider.SendFile(*connections[0], FFolder.Path() / "missing.bin"), EInOutError);
    EXPECT_THROW(FProvider.SendFileToAll(FFolder.Path() / "missing.bin"), EInOutError);
    const auto plain = PlainConnection(port);
    EXPECT_FALSE(FProvider.SendFile(*plain, file));

    ASSERT_TRUE(FProvider.SendFile(*connections[0], file));
    EXPECT_EQ(FProvider.SendFileToAll(file), 2);
    EXPECT_EQ(FProvider.SendTextToAll("after"), 2);
    bool text = true;
    for (int i = 0; i < 2; ++i) {
        const std::string got = a->Read(&text);
        EXPECT_FALSE(text);
        EXPECT_EQ(got.size(), content.size());
        EXPECT_TRUE(got == content);
    }
    EXPECT_EQ(a->Read(), "after");
    const std::string got = b->Read(&text);
    EXPECT_FALSE(text);
    EXPECT_TRUE(got == content);
    EXPECT_EQ(b->Read(), "after");

    // Per push: "OUT Complete" before "<--- OUT!", each with the receiving peer.
    std::vector<std::string> lines;
    ASSERT_TRUE(WaitFor([&] {
        for (auto& line : TakeLogLines()) lines.push_back(std::move(line));
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.find("<--- OUT!") != std::string::npos;
               }) == 3;
    }));
    const int complete = FindLine(lines, b->Peer() + " OUT Complete, 100000 bytes.");
    const int out = FindLine(lines, b->Peer() + " <--- OUT! 100000/100000 bytes.");
    EXPECT_GE(complete, 0);
    EXPECT_GT(out, complete);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("OUT Complete, 100000 bytes.") != std::string::npos;
                            }),
              3);
}

TEST_F(WebSocketProviderTest, FilePushGoesOutInPiecesOf32768Bytes) {
    const auto port = Start();
    std::string content(100000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    const auto file = FFolder.Write("pieces.bin", content);
    TRawFrameReader client(port);
    EXPECT_EQ(client.Read().Payload, "Hello, Web Socket Client!");
    ASSERT_TRUE(WaitFor([&] { return FProvider.WebSocketCount() == 1; }));
    ASSERT_EQ(FProvider.SendFileToAll(file), 1);

    std::vector<std::size_t> pieces;
    std::string joined;
    for (int i = 0; i < 8; ++i) {
        const auto frame = client.Read();
        EXPECT_EQ(frame.Opcode, pieces.empty() ? 2 : 0);  // binary, then continuations
        pieces.push_back(frame.Payload.size());
        joined += frame.Payload;
        if (frame.Fin) break;
    }
    EXPECT_EQ(pieces, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
    EXPECT_TRUE(joined == content);
}

TEST_F(WebSocketProviderTest, SlowFilePushLogsItsProgressAtMostOnceASecond) {
    // 24 KB/s: every 32768-byte piece is followed by a wait of about 1.33 s.
    http::ServerOptions options = LoopbackOptions();
    options.sendKBytesPerSec = 24;
    const auto port = Start(options);
    const std::string content(70000, 'x');
    const auto file = FFolder.Write("slow.bin", content);
    auto client = Connect(port);
    TakeLogLines();
    ASSERT_EQ(FProvider.SendFileToAll(file), 1);
    EXPECT_TRUE(client->Read() == content);

    std::vector<std::string> lines;
    ASSERT_TRUE(WaitFor([&] {
        for (auto& line : TakeLogLines()) lines.push_back(std::move(line));
        return FindLine(lines, "<--- OUT! 70000/70000 bytes.") >= 0;
    }));
    const std::string peer = client->Peer() + " ";
    const int sent = FindLine(lines, peer + "SENT 65536/70000 bytes.");
    const int complete = FindLine(lines, peer + "OUT Complete, 70000 bytes.");
    const int out = FindLine(lines, peer + "<--- OUT! 70000/70000 bytes.");
    EXPECT_GE(sent, 0);
    EXPECT_GT(complete, sent);
    EXPECT_GT(out, complete);
    EXPECT_EQ(FindLine(lines, "SENT 32768/70000 bytes."), -1);  // the first piece is no progress line
}

// ---- the data server's wiring -----------------------------------------------------------------------

TEST(WebSocketProviderDataServer, StartListenAttachesOrDetachesAndGreetsThroughTheDataServer) {
    TTempFolder folder;
    TSettings settings((folder.Path() / "NimboTest.ini").string());
    settings.SetPort(0);
    settings.SetUploadFolder((folder.Path() / "www" / "Downloads").string());
    settings.SetDocumentRootFolder((folder.Path() / "www").string());
    settings.SetWebSocketEnabled(true);
    InstallWebSocketProvider();
    TWebSocketProvider& provider = GetWebSocketProvider();
    {
        TDataServer server(&settings);
        ASSERT_TRUE(server.StartListen());
        EXPECT_TRUE(provider.IsAttached(server.HttpServer()));
        const auto port = server.LocalPort();
        {
            TWsClient first(port, provider.WebSocketModuleFileName());
            EXPECT_EQ(first.Read(), "Hello, Web Socket Client!");
            TWsClient second(port, provider.WebSocketModuleFileName());
            EXPECT_EQ(second.Read(), "Hello, Web Socket Client!");
            EXPECT_EQ(first.Read(), "New Client from " + second.Peer() + " Connected!");
            ASSERT_TRUE(WaitFor([&] { return server.WebSocketConnections().size() == 2; }));
            EXPECT_EQ(server.SendTextToAll("from the data server"), 2);
            EXPECT_EQ(provider.SendTextToAll("from the provider"), 2);
            for (TWsClient* client : {&first, &second}) {
                EXPECT_EQ(client->Read(), "from the data server");
                EXPECT_EQ(client->Read(), "from the provider");
            }
        }
        server.StopListen();

        // Switched off: the next start unlinks the provider, so the path is nobody's.
        settings.SetWebSocketEnabled(false);
        ASSERT_TRUE(server.StartListen());
        EXPECT_FALSE(provider.IsAttached(server.HttpServer()));
        EXPECT_EQ(HttpGet(server.LocalPort(), "/time").result_int(), 404);
        server.StopListen();
    }
    TDataServer::Hooks() = {};
}

TEST_F(WebSocketProviderTest, FileThatShrinksDuringThePushClosesInsteadOfSendingAShortMessage) {
    http::ServerOptions options = LoopbackOptions();
    options.sendKBytesPerSec = 24;  // about 1.33 s after the first piece
    const auto port = Start(options);
    const auto file = FFolder.Write("shrinks.bin", std::string(70000, 'y'));
    auto client = Connect(port);
    ASSERT_EQ(FProvider.SendFileToAll(file), 1);
    std::this_thread::sleep_for(200ms);  // the first piece has gone out, the second waits
    std::filesystem::resize_file(file, 1000);
    try {
        const std::string got = client->Read();
        ADD_FAILURE() << "a message of " << got.size() << " bytes arrived";
    } catch (const beast::system_error&) {
        EXPECT_EQ(client->CloseCode(), static_cast<std::uint16_t>(websocket::close_code::internal_error));
    }
}

}  // namespace
}  // namespace tessel
