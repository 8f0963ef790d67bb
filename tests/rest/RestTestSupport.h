// Helpers of the REST tests: a listening data server with a plugin registry and the REST provider
// attached, and a raw HTTP client that reads whole answers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/Settings.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/SessionStore.h"
#include "platform/http/Value.h"
#include "rest/PluginManager.h"
#include "rest/RestProvider.h"
#include "server/DataServer.h"
#include "system/Utils.h"
#include "tests/server/LogTestSupport.h"
#include "tests/server/ServerTestSupport.h"

namespace tessel {

// One HTTP answer.
struct TReply {
  int Status = 0;
  std::string Head;  // the header block, lower-cased names and values as sent
  std::string Body;

  // The value of a response header ("" when absent); names compared without case.
  std::string Header(const std::string& AName) const {
    const std::string lower = LowerCase(Head);
    const std::string key = "\r\n" + LowerCase(AName) + ":";
    const auto at = lower.find(key);
    if (at == std::string::npos) return {};
    const auto start = Head.find_first_not_of(' ', at + key.size());
    return Head.substr(start, Head.find("\r\n", start) - start);
  }
  http::Value Json() const { return http::ParseJson(Body); }
};

inline TReply ParseReply(const std::string& AResponse) {
  TReply reply;
  if (AResponse.size() < 12) return reply;
  reply.Status = std::stoi(AResponse.substr(9, 3));
  const auto end = AResponse.find("\r\n\r\n");
  reply.Head = AResponse.substr(0, end);
  reply.Body = AResponse.substr(end + 4);
  return reply;
}

inline bool HasLine(const std::vector<std::string>& ALines, const std::string& APart) {
  return std::any_of(ALines.begin(), ALines.end(),
                     [&](const std::string& l) { return l.find(APart) != std::string::npos; });
}

class RestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSettings = FFolder.NewSettings();
    // The tables of failed logins run many from one address: the guessing throttle (tested on its
    // own) stays out of their way unless a test's settings ask for it.
    FSettings->SetLoginFreeTries(1000);
    FSettings->SetLoginLockTries(0);
    ConfigureSettings(*FSettings);
    FManager = std::make_unique<TPluginManager>();
    RegisterBuiltInPlugins(*FManager);
    AddPlugins(*FManager);
    FProvider = std::make_unique<TRestProvider>(*FManager, FSettings->ResponseHeaders());
    FServer = std::make_unique<TDataServer>(FSettings.get());
    ASSERT_TRUE(FServer->StartListen());
    FProvider->Attach(*FServer);
    TakeLogLines();
  }
  void TearDown() override {
    if (FServer->IsListening()) FServer->StopListen();
    FServer.reset();
    TDataServer::Hooks() = {};
  }
  virtual void ConfigureSettings(TSettings&) {}
  virtual void AddPlugins(TPluginManager&) {}

  // Sends the raw request text and reads the answer.
  TReply Send(const std::string& ARequest) {
    TRawClient client(FServer->LocalPort());
    client.Send(ARequest);
    return ParseReply(client.ReadResponse());
  }
  TReply Get(const std::string& ATarget, const std::string& AHeaders = {}) {
    return Send("GET " + ATarget + " HTTP/1.1\r\nHost: t\r\nUser-Agent: rest-test\r\n" + AHeaders + "\r\n");
  }
  TReply Post(const std::string& ATarget, const std::string& ABody, const std::string& AHeaders = {}) {
    return Send("POST " + ATarget + " HTTP/1.1\r\nHost: t\r\nUser-Agent: rest-test\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(ABody.size()) + "\r\n" + AHeaders + "\r\n" + ABody);
  }

  // A live session with these values (as a login leaves it); returns its id.
  std::string OpenSession(const http::Record& AValues = {}) {
    http::SessionHandle session =
        FServer->SessionStore().Open({"127.0.0.1", ""}, http::SessionLock::None, std::chrono::seconds(600));
    for (const http::Member& m : AValues) session->Values().Set(m.name, m.value);
    return session->Id();
  }

  TTempFolder FFolder;
  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TPluginManager> FManager;
  std::unique_ptr<TRestProvider> FProvider;
  std::unique_ptr<TDataServer> FServer;
};

}  // namespace tessel
