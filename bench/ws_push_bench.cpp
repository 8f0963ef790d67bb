// Memory of a large WebSocket file push: a data server with the WebSocket provider pushes a 1 GiB
// file (sparse, so its pages cost nothing) to one client, which reads it piece by piece and
// throws it away. The peak resident set of the process (server and client) is the figure:
//   ws_push_1gib_rss_mib   MiB; target below 64
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "config/Settings.h"
#include "server/DataServer.h"
#include "web/WebSocketProvider.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kFileSize = 1ull << 30;

double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "nimbo-ws-push-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path folder = pattern;
    int status = 0;
    try {
        const fs::path file = folder / "push.bin";
        { std::ofstream(file, std::ios::binary); }
        fs::resize_file(file, kFileSize);

        tessel::TSettings settings((folder / "NimboBench.ini").string());
        settings.SetPort(0);
        settings.SetLogSaveTypes(0);
        settings.SetUploadFolder((folder / "www" / "Downloads").string());
        settings.SetDocumentRootFolder((folder / "www").string());
        settings.SetWebSocketEnabled(true);
        tessel::InstallWebSocketProvider();
        tessel::TDataServer server(&settings);
        if (!server.StartListen()) throw std::runtime_error("the server does not listen");

        std::atomic<std::uint64_t> received{0};
        std::atomic<bool> connected{false};
        std::thread client([&] {
            asio::io_context io;
            websocket::stream<tcp::socket> ws(io);
            ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.LocalPort()});
            ws.read_message_max(0);
            ws.handshake("127.0.0.1", tessel::GetWebSocketProvider().WebSocketModuleFileName());
            beast::flat_buffer greeting;
            ws.read(greeting);  // "Hello, Web Socket Client!"
            connected = true;
            char piece[65536];
            do {
                received += ws.read_some(asio::buffer(piece));
            } while (!ws.is_message_done());
            beast::error_code ignored;
            ws.close(websocket::close_code::normal, ignored);
        });
        while (!connected || server.WebSocketConnections().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto start = std::chrono::steady_clock::now();
        if (server.SendFileToAll(file) != 1) throw std::runtime_error("the push reached no client");
        client.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (received != kFileSize)
            throw std::runtime_error("the client got " + std::to_string(received.load()) + " bytes");
        std::fprintf(stderr, "# ws_push_1gib: %.2f s, %.0f MiB/s\n", seconds, 1024.0 / seconds);
        std::printf("ws_push_1gib_rss_mib %.1f MiB\n", PeakRssMiB());
        server.StopListen();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "# ws_push_1gib_rss_mib failed: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
