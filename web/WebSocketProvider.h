// TWebSocketProvider: WebSocket connections at the configured path, the "/time" answer, and the
// server's text and file pushes to one or all WebSocket clients.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

namespace http {
class Connection;
class Server;
}  // namespace http

// Asked before the REST and web providers (1000), so upgrade requests never reach them.
inline constexpr int kWebSocketCheckOrder = 900;
// The name of every file message this provider queues; its progress is logged.
inline constexpr const char* kWebSocketFileMessageName = "ws-file";

// Requests it takes (paths compared without regard to case):
//   the WebSocket path, no upgrade  -> 200 with the content of the page file (empty when unreadable)
//   the WebSocket path, upgrade     -> the connection becomes a WebSocket
//   "/time"                         -> "Date & Time: yyyy-mm-dd hh:nn:ss" (local time)
// Text messages from clients are logged ("WebSocketReceived: " + text, ltInfo); when a WebSocket
// closes, every remaining one is told "Client from <addr>:<port> Disconnected!" and then
// "Now, there is one less Client to talk to :P".
//
// Threading: every method may be called from any thread; the provider's events run on the HTTP
// server's worker pool. The provider keeps its state in a shared part that the server holds
// while attached, so destroying this object never touches a server (detach first if the server
// must stop asking it).
class TWebSocketProvider {
  public:
    // Called for each new WebSocket, after the handshake (the data server's greeting handler).
    using TWSConnectEvent = std::function<void(http::Connection& AConnection)>;

    // AWebSocketModuleFileName: the WebSocket path ("/WebSocket"). APageFile: the page answered
    // without upgrade; a relative name is looked up in the process's current folder at each request.
    explicit TWebSocketProvider(std::string AWebSocketModuleFileName,
                                std::filesystem::path APageFile = "websocket.html");
    ~TWebSocketProvider();
    TWebSocketProvider(const TWebSocketProvider&) = delete;
    TWebSocketProvider& operator=(const TWebSocketProvider&) = delete;

    const std::string& WebSocketModuleFileName() const;

    // ServerLink: joins or leaves the server's provider chain at check order 900. Attaching again
    // is harmless; detaching a provider that is not attached does nothing.
    void Attach(http::Server& AServer);
    void Detach(http::Server& AServer);
    bool IsAttached(const http::Server& AServer) const;

    // The new-connection event. When none is set, the provider greets by itself (Greet).
    // AMayBlock false: the event never waits (it reads memory and queues sends), so it runs on the
    // network thread of the connection rather than on the worker pool.
    void SetOnWSConnect(TWSConnectEvent AEvent, bool AMayBlock = true);
    // Told of every notice sent to all WebSocket connections (a client connected or left), after
    // it was queued for them: the data server passes them on to the other instances of a cluster.
    // Called on network threads: must not wait.
    void SetOnNotice(std::function<void(const std::string& AText)> AEvent);
    // Sends "Hello, Web Socket Client!" to the connection and "New Client from <addr>:<port>
    // Connected!" to every other WebSocket connection of this provider.
    void Greet(http::Connection& AConnection);

    // One text message, only to a WebSocket connection: true when queued.
    bool SendText(http::Connection& AConnection, const std::string& AText);
    // One text message to every open WebSocket connection; the number reached (0 with none).
    int SendTextToAll(const std::string& AText);
    // One binary message "ws-file" with the file's content, read and sent in pieces of 32768 bytes.
    // The size is read first: EInOutError (naming the file) before anything is sent when it cannot
    // be. False when the connection is not a WebSocket.
    bool SendFile(http::Connection& AConnection, const std::filesystem::path& AFileName);
    // The same message to every open WebSocket connection; the number reached. EInOutError as
    // SendFile, raised before any connection gets the message.
    int SendFileToAll(const std::filesystem::path& AFileName);

    // The open WebSocket connections of this provider, in the order they connected.
    std::vector<std::shared_ptr<http::Connection>> WebSocketConnections() const;
    std::size_t WebSocketCount() const;

    struct TImpl;

  private:
    std::shared_ptr<TImpl> FImpl;
};

// The process-wide provider, created on first use with the setting WebSocketModuleFileName of
// the process-wide settings; it lives to the end of the program.
TWebSocketProvider& GetWebSocketProvider();

// Joins the process-wide provider to every data server: fills TDataServer::Hooks()
// .AttachWebSocketProvider so that StartListen attaches it (WebSocketEnabled on; new WebSockets
// go to TDataServer::WebSocketConnected) or detaches it (off). Call once at program start.
// Pitfall: new WebSockets go to the data server started last; run one listening data server at a time.
void InstallWebSocketProvider();

}  // namespace tessel
