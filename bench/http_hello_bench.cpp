// Throughput of the HTTP server: small answers under wrk (keep-alive, 50 connections, 5 s) and a
// large streamed answer read over one loopback connection.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "platform/http/Server.h"

namespace {

using namespace tessel::http;

struct Hello : Provider {
    bool CheckRequest(Connection&) override { return true; }
    void DataReceived(Connection& c) override {
        if (!c.Complete()) return;
        if (c.Path() == "/big") {
            c.SetContentLength(kBig);
            Next(c);
        } else {
            c.SetContentType("text/plain");
            c.Write("Hello, World!");
        }
    }
    void DataSent(Connection& c) override { Next(c); }
    void Next(Connection& c) {
        if (c.Path() != "/big" || c.BytesSent() >= kBig) return;
        c.Write(std::string(std::min<std::uint64_t>(kPiece, kBig - c.BytesSent()), 'x'));
    }
    static constexpr std::uint64_t kBig = 256ull << 20, kPiece = 64240;
};

double StreamedMegabytesPerSecond(std::uint16_t port) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string req = "GET /big HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    const auto start = std::chrono::steady_clock::now();
    std::size_t total = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        boost::system::error_code ec;
        total += s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return total / (1024.0 * 1024.0) / secs;
}

}  // namespace

int main() {
    ServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    o.workerThreadsMax = 32;
    o.restartOnListenError = false;
    Server server(o);
    server.Attach(std::make_shared<Hello>(), 1000);
    if (!server.Start()) {
        std::fprintf(stderr, "http_hello: the server did not start\n");
        return 1;
    }
    const auto port = server.LocalPort();
    int status = 0;
    if (::access("/usr/bin/wrk", X_OK) == 0) {
        const std::string cmd =
            "/usr/bin/wrk -t2 -c50 -d5s --timeout 5s http://127.0.0.1:" + std::to_string(port) + "/";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char line[512];
            double rps = -1;
            while (std::fgets(line, sizeof line, p))
                if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
            while (std::fgets(line, sizeof line, p)) {
            }
            ::pclose(p);
            if (rps >= 0)
                std::printf("http_hello_requests %.0f req/s\n", rps);
            else
                status = 1;
        }
    } else {
        std::fprintf(stderr, "http_hello: /usr/bin/wrk not found, small-answer figure skipped\n");
    }
    std::printf("http_stream_download %.0f MB/s\n", StreamedMegabytesPerSecond(port));
    server.Stop();
    return status;
}
