// WebSocket clients in the data server's client registry, through a real listener and real
// clients: keys that would collide, and the expiry sweep against live traffic.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "config/Settings.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/Value.h"
#include "server/DataServer.h"
#include "system/DateTime.h"
#include "tests/server/LogTestSupport.h"
#include "tests/server/ServerTestSupport.h"
#include "web/WebSocketProvider.h"

namespace tessel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket client whose socket is bound to a chosen loopback address and port first.
class TBoundWsClient {
 public:
  TBoundWsClient(const std::string& ALocalAddress, std::uint16_t ALocalPort, std::uint16_t AServerPort)
      : FWs(FIo) {
    auto& socket = FWs.next_layer();
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind({asio::ip::make_address(ALocalAddress), ALocalPort});
    socket.connect({asio::ip::make_address("127.0.0.1"), AServerPort});
    timeval timeout{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    FWs.handshake("127.0.0.1", "/WebSocket");
  }
  ~TBoundWsClient() {
    beast::error_code ignored;
    if (FWs.is_open()) FWs.close(websocket::close_code::normal, ignored);
  }
  std::string Read() {
    beast::flat_buffer buffer;
    FWs.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
  // Reads until a message equal to AText arrives (greetings and notices of others come first).
  bool ReadUntil(const std::string& AText) {
    for (int i = 0; i < 10; ++i)
      if (Read() == AText) return true;
    return false;
  }
  std::string Peer() { return "127.0.0.1:" + std::to_string(FWs.next_layer().local_endpoint().port()); }
  void SendText(const std::string& AText) {
    FWs.text(true);
    FWs.write(asio::buffer(AText));
  }

 private:
  asio::io_context FIo;
  websocket::stream<tcp::socket> FWs;
};

// One JSON-RPC call on its own connection; the "result" (or the error message as text).
http::Value Call(std::uint16_t APort, const std::string& AMethod, const std::string& AParams) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), APort});
  bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/RemoteFunction", 11);
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::content_type, "application/json");
  request.body() = R"({"jsonrpc":"2.0","method":")" + AMethod + R"(","params":)" + AParams + R"(,"id":1})";
  request.prepare_payload();
  bhttp::write(socket, request);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response);
  const http::Value reply = http::ParseJson(response.body());
  if (!reply["error"].IsNull()) return http::Value::Text(reply["error"]["message"].AsText());
  return reply["result"];
}

// Reads frames on a bare socket after the handshake, answering nothing (a peer that hangs).
// True when the server closed the connection before ALimit passed.
bool ServerClosesSilentPeer(std::uint16_t APort, std::chrono::seconds ALimit) {
  TRawClient client(APort);
  client.Send("GET /WebSocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + ALimit;
  while (std::chrono::steady_clock::now() < deadline)
    if (client.PeerClosed()) return true;  // anything else read (the greeting, pings) is ignored
  return false;
}

class WebSocketClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSettings = FFolder.NewSettings();
    FSettings->SetWebSocketEnabled(true);
    InstallWebSocketProvider();
    FServer = std::make_unique<TDataServer>(FSettings.get());
    ASSERT_TRUE(FServer->StartListen());
  }
  void TearDown() override {
    FServer->StopListen();
    FServer.reset();
    TDataServer::Hooks() = {};
  }

  TTempFolder FFolder;
  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TDataServer> FServer;
};

// 127.0.0.1:2PPPP and 127.0.0.12:PPPP have the same address-and-port key ("127001" "2PPPP" and
// "1270012" "PPPP"): both clients are registered apart, each gets the message sent to it, and
// one leaving does not remove the other.
TEST_F(WebSocketClientsTest, ClientsWhoseKeysWouldCollideBothGetTheirMessages) {
  const std::uint16_t server = FServer->LocalPort();
  std::unique_ptr<TBoundWsClient> first, second;
  std::uint16_t port = 0;
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 20 && !second; ++attempt) {
    port = static_cast<std::uint16_t>(1024 + random() % 8976);  // four digits
    try {
      first = std::make_unique<TBoundWsClient>("127.0.0.1", static_cast<std::uint16_t>(20000 + port), server);
      second = std::make_unique<TBoundWsClient>("127.0.0.12", port, server);
    } catch (const std::exception&) {
      first.reset();  // a port in use: another pair
    }
  }
  ASSERT_TRUE(second) << "no free pair of local ports";
  ASSERT_EQ(ClientKey("127.0.0.1", static_cast<std::uint16_t>(20000 + port)), ClientKey("127.0.0.12", port));
  const std::string shared = ClientKey("127.0.0.12", port);
  const std::string endpoint = ClientEndpointKey("127.0.0.12", port);
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 2; }));
  EXPECT_EQ(FServer->Clients().Find(shared)->FIPAddress, "127.0.0.1");
  EXPECT_EQ(FServer->Clients().Find(endpoint)->FIPAddress, "127.0.0.12");
  // Either client by its address and port, too.
  EXPECT_EQ(FServer->Clients().Find("127.0.0.1:" + std::to_string(20000 + port))->FIPAddress, "127.0.0.1");

  EXPECT_EQ(Call(server, "SendMessage", R"({"ClientID":")" + shared + R"(","Message":"to the first"})").AsInteger(), 1);
  EXPECT_EQ(Call(server, "SendMessage", R"({"ClientID":")" + endpoint + R"(","Message":"to the second"})").AsInteger(),
            1);
  EXPECT_TRUE(first->ReadUntil("to the first"));
  EXPECT_TRUE(second->ReadUntil("to the second"));

  first.reset();
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  EXPECT_TRUE(FServer->Clients().Contains(endpoint));
  EXPECT_EQ(Call(server, "SendMessage", R"({"ClientID":")" + endpoint + R"(","Message":"still here"})").AsInteger(), 1);
  EXPECT_TRUE(second->ReadUntil("still here"));
  EXPECT_EQ(Call(server, "SendMessage", R"({"ClientID":")" + shared + R"(","Message":"x"})").AsText(), "用户已离线");
}

// The sweep drops a client SessionTimeout seconds after its last activity: a WebSocket client
// that keeps sending stays, an idle one goes.
TEST_F(WebSocketClientsTest, ActiveWebSocketClientOutlivesTheSweep) {
  const std::uint16_t server = FServer->LocalPort();
  TBoundWsClient active("127.0.0.1", 0, server);
  TBoundWsClient idle("127.0.0.1", 0, server);
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const TDateTime before = Now();
  active.SendText("still typing");
  ASSERT_TRUE(WaitFor([&] {
    for (const TClient& c : FServer->Clients().Clients())
      if (c.FActivityTime >= before) return true;
    return false;
  }));
  // 0.9 s later with a timeout of 1 s: the active client's last frame is under a second old, the
  // idle one's registration over two.
  EXPECT_EQ(FServer->Clients().ExpireClients(Now() + 0.9 / 86400, 1), 1u);
  ASSERT_EQ(FServer->Clients().Count(), 1u);
  EXPECT_GE(FServer->Clients().Clients().front().FActivityTime, before);
  EXPECT_TRUE(active.ReadUntil("Hello, Web Socket Client!"));
}

// The server pings a silent client after WebSocketPingInterval (1 s here): a live client's pong
// refreshes its activity, a peer that answers nothing is closed after twice the interval.
TEST_F(WebSocketClientsTest, PingsFindDeadPeersAndKeepLiveOnes) {
  FServer->StopListen();
  FSettings->SetWebSocketPingInterval(1);
  ASSERT_TRUE(FServer->StartListen());
  const std::uint16_t server = FServer->LocalPort();
  auto live = std::make_unique<TBoundWsClient>("127.0.0.1", 0, server);
  ASSERT_TRUE(WaitFor([&] { return FServer->Clients().Count() == 1; }));
  const TDateTime registered = FServer->Clients().Clients().front().FActivityTime;
  // A pending read answers the server's pings with pongs; the message below ends it.
  std::thread reader([&] { EXPECT_TRUE(live->ReadUntil("stop reading")); });
  const bool refreshed = WaitFor([&] {
    return FServer->Clients().Count() == 1 &&
           FServer->Clients().Clients().front().FActivityTime > registered + 1.0 / 86400;
  }, std::chrono::seconds(8));
  EXPECT_EQ(FServer->SendTextToAll("stop reading"), 1);
  reader.join();
  EXPECT_TRUE(refreshed) << "no pong counted as activity";
  EXPECT_TRUE(ServerClosesSilentPeer(server, std::chrono::seconds(10)));
}

// Clients connecting all at once: each is logged and registered once, reads its greeting first,
// and of every pair exactly one is told about the other (the earlier one, about the later).
TEST_F(WebSocketClientsTest, ClientsConnectingAtOnceAreRegisteredOnceAndToldOnceAboutEachOther) {
  const std::uint16_t server = FServer->LocalPort();
  constexpr int kClients = 12;
  TakeLogLines();
  std::vector<std::unique_ptr<TBoundWsClient>> clients(kClients);
  std::vector<std::string> firsts(kClients);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        clients[i] = std::make_unique<TBoundWsClient>("127.0.0.1", 0, server);
        firsts[i] = clients[i]->Read();
      });
    for (auto& thread : threads) thread.join();
  }
  for (const std::string& first : firsts) EXPECT_EQ(first, "Hello, Web Socket Client!");
  ASSERT_TRUE(WaitFor([&] { return FServer->WebSocketConnections().size() == kClients; }));
  ASSERT_EQ(FServer->SendTextToAll("end"), kClients);
  std::map<std::string, std::set<std::string>> told;  // peer -> the peers it was told about
  int notices = 0;
  for (auto& client : clients) {
    const std::string peer = client->Peer();
    for (std::string text = client->Read(); text != "end"; text = client->Read()) {
      ASSERT_TRUE(text.starts_with("New Client from ")) << text;
      const std::string about = text.substr(16, text.size() - 16 - 11);
      EXPECT_NE(about, peer);
      EXPECT_TRUE(told[peer].insert(about).second) << peer << " was told twice about " << about;
      ++notices;
    }
  }
  EXPECT_EQ(notices, kClients * (kClients - 1) / 2);
  for (auto& a : clients) {
    for (auto& b : clients) {
      if (a < b) {
        EXPECT_NE(told[a->Peer()].contains(b->Peer()), told[b->Peer()].contains(a->Peer()));
      }
    }
  }
  EXPECT_EQ(FServer->Clients().Count(), static_cast<std::size_t>(kClients));
  for (const TClient& client : FServer->Clients().Clients()) EXPECT_TRUE(client.FIsWebSocket);
  int connectLines = 0;
  for (const std::string& line : TakeLogLines())
    if (line.find("客户端已连接") != std::string::npos) ++connectLines;
  EXPECT_EQ(connectLines, kClients);
}

}  // namespace
}  // namespace tessel
