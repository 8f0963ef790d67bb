// Helpers of the server tests: a temporary folder with its own settings file, a raw loopback
// HTTP client and a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/Settings.h"
#include "system/Utils.h"

namespace tessel {

// A fresh folder under the system's temp folder, removed with everything in it.
class TTempFolder {
 public:
  TTempFolder() {
    std::random_device random;
    FPath = std::filesystem::temp_directory_path() /
            ("nimbo-srv-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(FPath);
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  const std::filesystem::path& Path() const { return FPath; }

  // Settings in this folder that listen on a free loopback port and keep their folders here.
  std::unique_ptr<TSettings> NewSettings() const {
    auto settings = std::make_unique<TSettings>((FPath / "NimboTest.ini").string());
    settings->SetPort(0);
    settings->SetUploadFolder((FPath / "www" / "Downloads").string());
    settings->SetDocumentRootFolder((FPath / "www").string());
    settings->SetUIRefreshInterval(1);
    return settings;
  }

 private:
  std::filesystem::path FPath;
};

// Polls ACondition every 10 ms for at most ATimeout.
inline bool WaitFor(const std::function<bool()>& ACondition,
                    std::chrono::milliseconds ATimeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + ATimeout;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One TCP connection to 127.0.0.1:APort with a 5 s receive timeout.
class TRawClient {
 public:
  explicit TRawClient(std::uint16_t APort) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FSocket < 0) throw std::runtime_error("socket() failed");
    timeval timeout{5, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(APort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("connect to port " + std::to_string(APort) + " failed");
  }
  ~TRawClient() { Close(); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;

  void Send(const std::string& AData) {
    std::size_t sent = 0;
    while (sent < AData.size()) {
      const ssize_t n = ::send(FSocket, AData.data() + sent, AData.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads one response: the header and a Content-Length body. Empty when the peer closed first.
  std::string ReadResponse() {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t total = std::string::npos;
    while (total == std::string::npos || data.size() < total) {
      const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::size_t length = 0;
        const std::string lower = LowerCase(data.substr(0, headerEnd));
        const std::size_t at = lower.find("content-length:");
        if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        total = headerEnd + 4 + length;
      }
    }
    return data;
  }

  // True when the server closed the connection (within the receive timeout).
  bool PeerClosed() {
    char c;
    return ::recv(FSocket, &c, 1, 0) == 0;
  }

  std::uint16_t LocalPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  void Close() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
  }

 private:
  int FSocket = -1;
};

}  // namespace tessel
