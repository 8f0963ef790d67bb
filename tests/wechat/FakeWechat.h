// The fake official-account API (tests/e2e/wechat_fake.py) as a child process of a test, steered
// over its /fake/ control paths.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/http/JsonRpc.h"
#include "system/HttpClient.h"
#include "wechat/Request.h"

namespace tessel::test {

inline constexpr const char* kTestAppId = "wx-test-app";
inline constexpr const char* kTestAppSecret = "test-app-secret";

class TFakeWechat {
  public:
    explicit TFakeWechat(int AFollowers = 5) {
        const std::string script = std::string(NIMBO_SOURCE_DIR) + "/tests/e2e/wechat_fake.py";
        const std::string followers = std::to_string(AFollowers);
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        FPid = fork();
        if (FPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its fake along
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", script.c_str(), "0", followers.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* lines = fdopen(out[0], "r");
        char line[512] = {};
        const bool read = fgets(line, sizeof line, lines) != nullptr;
        fclose(lines);
        const std::string text = line;
        const std::size_t at = text.find("http://");
        if (!read || at == std::string::npos)
            throw std::runtime_error("the fake WeChat API did not start: " + text);
        FApiBase = text.substr(at, text.find_last_not_of("\r\n") + 1 - at);
        FUrl = FApiBase.substr(0, FApiBase.size() - std::string("/cgi-bin/").size());
    }
    ~TFakeWechat() {
        kill(FPid, SIGTERM);
        waitpid(FPid, nullptr, 0);
    }
    TFakeWechat(const TFakeWechat&) = delete;
    TFakeWechat& operator=(const TFakeWechat&) = delete;

    const std::string& ApiBase() const { return FApiBase; }
    const std::string& Url() const { return FUrl; }
    // A transport to this fake, with a short whole-call timeout.
    TWechatTransport Transport(std::chrono::milliseconds ATimeout = std::chrono::milliseconds(3000)) const {
        TWechatTransport t;
        t.ApiBase = FApiBase;
        t.QRCodeUrl = FUrl + "/showqrcode";
        t.Timeout = ATimeout;
        return t;
    }
    // POST /fake/<AName> with the JSON text; the fake's state after it.
    http::Value Control(const std::string& AName, const std::string& AJson = "{}") const {
        THttpRequest request;
        request.Method = "POST";
        request.Url = FUrl + "/fake/" + AName;
        request.Body = AJson;
        const THttpAnswer answer = HttpExchange(request);
        if (!answer.Arrived()) throw std::runtime_error("fake control failed: " + answer.Error);
        return http::ParseJson(answer.Body);
    }
    http::Value State() const { return Control("state"); }
    int TokenCalls() const { return State()["token_calls"].AsInteger(); }
    // The API paths called so far (the token call excluded).
    std::vector<std::string> Calls() const {
        std::vector<std::string> out;
        const http::Value state = State();
        for (const http::Value& c : state["calls"].AsArray()) out.push_back(c.AsText());
        return out;
    }

  private:
    pid_t FPid = -1;
    std::string FApiBase;
    std::string FUrl;
};

}  // namespace tessel::test
