// The outgoing HTTP client against a one-shot loopback server that answers canned bytes.
#include "system/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tessel {
namespace {

// Accepts one connection on 127.0.0.1, reads the request (headers and a Content-Length body),
// writes AAnswer (or nothing, when AStall) and closes. Request() is what it read.
class TOneShotServer {
  public:
    explicit TOneShotServer(std::string AAnswer, bool AStall = false)
        : FAnswer(std::move(AAnswer)), FStall(AStall) {
        FListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(FListen, 1);
        socklen_t length = sizeof address;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FThread = std::thread([this] { Serve(); });
    }
    ~TOneShotServer() {
        FDone = true;
        FThread.join();
        close(FListen);
    }
    std::string Url(const std::string& APath = "/") const {
        return "http://127.0.0.1:" + std::to_string(FPort) + APath;
    }
    const std::string& Request() const { return FRequest; }

  private:
    void Serve() {
        pollfd waiting{FListen, POLLIN, 0};
        while (!FDone && poll(&waiting, 1, 50) == 0) {
        }
        if (FDone && !(waiting.revents & POLLIN)) return;
        const int peer = accept(FListen, nullptr, nullptr);
        if (peer < 0) return;
        char buffer[65536];
        for (;;) {
            const std::size_t end = FRequest.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::size_t at = FRequest.find("Content-Length: ");
                const std::size_t body = at == std::string::npos ? 0 : std::stoul(FRequest.substr(at + 16));
                if (FRequest.size() >= end + 4 + body) break;
            }
            pollfd readable{peer, POLLIN, 0};
            if (poll(&readable, 1, 2000) <= 0) break;
            const ssize_t got = read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            FRequest.append(buffer, static_cast<std::size_t>(got));
        }
        if (FStall) {
            while (!FDone) usleep(10000);
        } else {
            std::size_t sent = 0;
            while (sent < FAnswer.size()) {
                const ssize_t put = send(peer, FAnswer.data() + sent, FAnswer.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                sent += static_cast<std::size_t>(put);
            }
        }
        close(peer);
    }

    std::string FAnswer;
    bool FStall;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FDone{false};
    std::string FRequest;
    std::thread FThread;
};

std::string Answer(const std::string& AStatusLine, const std::string& ABody, const std::string& AExtra = {}) {
    return "HTTP/1.1 " + AStatusLine +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(ABody.size()) +
           "\r\nConnection: close\r\n" + AExtra + "\r\n" + ABody;
}

TEST(HttpClient, AnswersArriveWithStatusTypeAndBody) {
    TOneShotServer server(Answer("200 OK", R"({"ok":1})"));
    THttpRequest request;
    request.Method = "POST";
    request.Url = server.Url("/path?x=1");
    request.Headers = {"Content-Type: application/json", "User-Agent: test/1"};
    request.Body = R"({"a":"b"})";
    const THttpAnswer answer = HttpExchange(request);
    ASSERT_TRUE(answer.Arrived()) << answer.Error;
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.ContentType, "application/json");
    EXPECT_EQ(answer.Body, R"({"ok":1})");
    EXPECT_EQ(server.Request().rfind("POST /path?x=1 HTTP/1.1\r\n", 0), 0u) << server.Request();
    EXPECT_NE(server.Request().find("User-Agent: test/1\r\n"), std::string::npos);
    EXPECT_NE(server.Request().find("\r\n\r\n{\"a\":\"b\"}"), std::string::npos);
}

// A redirect is an answer like any other: the Location is not visited (it may be plain HTTP).
TEST(HttpClient, RedirectsAreNotFollowed) {
    TOneShotServer server(Answer("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"));
    THttpRequest request;
    request.Url = server.Url();
    const THttpAnswer answer = HttpExchange(request);
    ASSERT_TRUE(answer.Arrived()) << answer.Error;
    EXPECT_EQ(answer.Status, 302);
}

TEST(HttpClient, FailuresAreToldApart) {
    struct TCase {
        const char* Name;
        std::string ServerAnswer;  // empty: no server (a port nobody listens on)
        bool Stall;
        std::size_t Max;
        THttpFailure Expected;
    };
    const TCase cases[] = {
        {"answer over the cap (Content-Length)", Answer("200 OK", std::string(2048, 'x')), false, 1024,
         THttpFailure::hfTooLong},
        {"answer over the cap (no length)",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(4096, 'x'), false, 1024,
         THttpFailure::hfTooLong},
        {"answer exactly at the cap", Answer("200 OK", std::string(1024, 'x')), false, 1024,
         THttpFailure::hfNone},
        {"no answer within the timeout", "", true, 1024, THttpFailure::hfTimeout},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, 1024, THttpFailure::hfTransport},
    };
    for (const TCase& c : cases) {
        TOneShotServer server(c.ServerAnswer, c.Stall);
        THttpRequest request;
        request.Url = server.Url();
        request.Limits.MaxAnswerBytes = c.Max;
        request.Limits.Timeout = std::chrono::milliseconds(500);
        const THttpAnswer answer = HttpExchange(request);
        EXPECT_EQ(static_cast<int>(answer.Failure), static_cast<int>(c.Expected))
            << c.Name << ": " << answer.Error;
    }
    THttpRequest refused;
    {
        TOneShotServer closed(Answer("200 OK", ""));
        refused.Url = closed.Url();
        (void)HttpExchange(refused);  // the one-shot server is gone after this
    }
    EXPECT_EQ(HttpExchange(refused).Failure, THttpFailure::hfTransport);
    THttpRequest file;
    file.Url = "file:///etc/passwd";
    const THttpAnswer local = HttpExchange(file);
    EXPECT_EQ(local.Failure, THttpFailure::hfTransport);
    EXPECT_TRUE(local.Body.empty());
}

TEST(HttpClient, FilesTravelAsMultipartForm) {
    TOneShotServer server(Answer("200 OK", "{}"));
    THttpRequest request;
    request.Method = "POST";
    request.Url = server.Url("/media/upload?type=image");
    request.Files.push_back({"media", "a.png", "image/png", std::string("\x89PNG\0\1", 6)});
    ASSERT_TRUE(HttpExchange(request).Arrived());
    const std::string& sent = server.Request();
    EXPECT_NE(sent.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << sent;
    EXPECT_NE(sent.find("Content-Disposition: form-data; name=\"media\"; filename=\"a.png\""),
              std::string::npos);
    EXPECT_NE(sent.find(std::string("\x89PNG\0\1", 6)), std::string::npos);
}

}  // namespace
}  // namespace tessel
