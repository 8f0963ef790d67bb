#include "web/WebSocketProvider.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string_view>

#include "config/Settings.h"
#include "platform/http/Connection.h"
#include "platform/http/InfoRecord.h"
#include "platform/http/Provider.h"
#include "platform/http/Server.h"
#include "server/DataServer.h"
#include "server/LogWriter.h"
#include "server/ServerInfo.h"
#include "system/DateTime.h"
#include "system/LogMask.h"
#include "system/Utils.h"

namespace tessel {

namespace {

constexpr std::uint64_t kFilePiece = 32768;         // the pack's piece size for file messages
constexpr std::int64_t kProgressIntervalMs = 1000;  // at most one progress line a second per push

std::int64_t TickMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string PeerText(const http::Connection& AConnection) {
    return AConnection.PeerAddress() + ":" + std::to_string(AConnection.PeerPort());
}

// A client's text as it goes into a log line: control characters are written as escapes, so a
// client cannot break the line or forge the next one.
std::string LogSafe(std::string_view AText) {
    std::string out;
    out.reserve(AText.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : AText) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// "%s:%s %s": the peer address, its port and the text.
void LogLine(const http::Connection& AConnection, std::string_view AText) {
    TLogWriter& log = GetLogWriter();
    if (!log.Needed(ltInfo)) return;
    std::string line = PeerText(AConnection);
    line += ' ';
    line += AText;
    log.Write(ltInfo, line);
}

std::string ReadWholeFile(const std::filesystem::path& AFileName) {
    std::ifstream in(AFileName, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class TAnswerKind { akPage, akTime };
constexpr const char* kAnswerKey = "ws.answer";  // request info: which plain answer to give

}  // namespace

// ---- the request provider -------------------------------------------------------------------------

struct TWebSocketProvider::TImpl : http::Provider {
    TImpl(std::string APath, std::filesystem::path APage)
        : FWebSocketModuleFileName(std::move(APath)), FPageFile(std::move(APage)) {}

    const std::string FWebSocketModuleFileName;
    const std::filesystem::path FPageFile;

    mutable std::mutex FLock;  // guards the four members below
    TWSConnectEvent FOnWSConnect;
    bool FOnWSConnectMayBlock = true;
    std::function<void(const std::string&)> FOnNotice;
    // Open WebSocket connections by id (ids grow, so the map keeps the connecting order).
    std::map<std::uint64_t, std::weak_ptr<http::Connection>> FConnections;

    std::vector<std::shared_ptr<http::Connection>> Connections() const {
        std::vector<std::shared_ptr<http::Connection>> result;
        std::lock_guard lock(FLock);
        result.reserve(FConnections.size());
        for (const auto& [id, weak] : FConnections)
            if (auto connection = weak.lock();
                connection && connection->IsWebSocket() && !connection->Closed())
                result.push_back(std::move(connection));
        return result;
    }

    // The path comparison, the clock, queued sends and log lines never wait: everything runs on the
    // network thread but the page (a file read) and a connect handler set from outside.
    bool CheckMayBlock() const override { return false; }
    bool MayBlock(http::Connection& AConnection, http::ProviderEvent AEvent) override {
        switch (AEvent) {
            case http::ProviderEvent::Request:
                return AConnection.RequestInfo().AsInt(kAnswerKey) !=
                       static_cast<std::int64_t>(TAnswerKind::akTime);
            case http::ProviderEvent::WebSocketConnected: {
                std::lock_guard lock(FLock);
                return FOnWSConnect && FOnWSConnectMayBlock;
            }
            default:
                return false;
        }
    }

    bool CheckRequest(http::Connection& AConnection) override {
        const std::string& path = AConnection.Path();
        if (SameText(path, FWebSocketModuleFileName)) {
            if (AConnection.IsWebSocketUpgrade()) {
                AConnection.AcceptWebSocket();
            } else {
                AConnection.RequestInfo().SetInt(kAnswerKey, static_cast<std::int64_t>(TAnswerKind::akPage));
            }
            return true;
        }
        if (SameText(path, "/time")) {
            AConnection.RequestInfo().SetInt(kAnswerKey, static_cast<std::int64_t>(TAnswerKind::akTime));
            return true;
        }
        return false;
    }

    // The plain answers go out once the request (and any body it carries) has arrived.
    void DataReceived(http::Connection& AConnection) override {
        if (!AConnection.Complete() || AConnection.ResponseStarted() || AConnection.IsWebSocket()) return;
        if (!AConnection.RequestInfo().Has(kAnswerKey)) return;
        const auto kind = static_cast<TAnswerKind>(AConnection.RequestInfo().AsInt(kAnswerKey));
        if (kind == TAnswerKind::akPage) {
            AConnection.SetContentType("text/html; charset=utf-8");
            std::string page = ReadWholeFile(FPageFile);
            AConnection.SetContentLength(page.size());
            if (!page.empty()) AConnection.Write(std::move(page));
        } else {
            AConnection.SetContentType("text/plain; charset=utf-8");
            AConnection.Write("Date & Time: " + FormatDateTime("yyyy-mm-dd hh:nn:ss", NowCachedZone()));
        }
    }

    void WebSocketConnected(http::Connection& AConnection) override {
        TWSConnectEvent onConnect;
        {
            std::lock_guard lock(FLock);
            onConnect = FOnWSConnect;
        }
        if (!onConnect) {
            Greet(AConnection);
            return;
        }
        // The handler greets (its greeting goes out before any push to the listed connections).
        onConnect(AConnection);
        std::lock_guard lock(FLock);
        FConnections[AConnection.Id()] = AConnection.weak_from_this();
    }

    // The others, taken under the same lock that lists the newcomer: of two clients connecting at
    // once exactly one is told about the other.
    std::vector<std::shared_ptr<http::Connection>> ListAndTakeOthers(http::Connection& AConnection) {
        std::vector<std::shared_ptr<http::Connection>> others;
        std::lock_guard lock(FLock);
        others.reserve(FConnections.size());
        for (auto it = FConnections.begin(); it != FConnections.end();) {
            auto other = it->second.lock();
            if (!other || other->Closed()) {
                it = FConnections.erase(it);
                continue;
            }
            if (other.get() != &AConnection && other->IsWebSocket()) others.push_back(std::move(other));
            ++it;
        }
        FConnections[AConnection.Id()] = AConnection.weak_from_this();
        return others;
    }

    void Greet(http::Connection& AConnection) {
        AConnection.SendText("Hello, Web Socket Client!");
        const auto news =
            std::make_shared<const std::string>("New Client from " + PeerText(AConnection) + " Connected!");
        http::Connection::SendTextToEach(ListAndTakeOthers(AConnection), news);
        Notice(*news);
    }

    void Notice(const std::string& AText) {
        std::function<void(const std::string&)> onNotice;
        {
            std::lock_guard lock(FLock);
            onNotice = FOnNotice;
        }
        if (onNotice) onNotice(AText);
    }

    void WebSocketReceived(http::Connection& AConnection, const http::WebSocketMessage& AMessage) override {
        // Whole messages only (the pack joins fragments); binary messages are not logged.
        if (!AMessage.text) return;
        LogLine(AConnection, "WebSocketReceived: " + LogSafe(ClipLogText(AMessage.data)));
    }

    // Progress of a file push. The pack reads and sends the pieces; this keeps the log: at most one
    // "SENT" line a second, "OUT Complete" when the last piece is on its way, "<--- OUT!" when the
    // whole message has gone out.
    void WebSocketSent(http::Connection& AConnection, const http::WebSocketProgress& AProgress) override {
        if (AProgress.name != kWebSocketFileMessageName || AProgress.info == nullptr) return;
        http::InfoRecord& info = *AProgress.info;
        const std::int64_t tick = TickMs();
        if (AProgress.first) info.SetInt("now", tick);
        const std::string total = std::to_string(AProgress.total);
        const auto outComplete = [&] {
            if (info.AsBool("outComplete")) return;
            info.SetBool("outComplete", true);
            LogLine(AConnection, "OUT Complete, " + total + " bytes.");
        };
        if (!AProgress.complete) {
            if (tick - info.AsInt("now") > kProgressIntervalMs) {
                LogLine(AConnection, "SENT " + std::to_string(AProgress.sent) + "/" + total + " bytes.");
                info.SetInt("now", tick);
            }
            if (AProgress.total - AProgress.sent <= kFilePiece) outComplete();
            return;
        }
        outComplete();
        LogLine(AConnection, "<--- OUT! " + std::to_string(AProgress.sent) + "/" + total + " bytes.");
    }

    void Disconnect(http::Connection& AConnection) override {
        {
            std::lock_guard lock(FLock);
            if (FConnections.erase(AConnection.Id()) == 0) return;  // a plain request, not a WebSocket
        }
        const auto others = Connections();
        // One copy of each notice, shared by every recipient's queue.
        const auto gone =
            std::make_shared<const std::string>("Client from " + PeerText(AConnection) + " Disconnected!");
        static const auto kOneLess =
            std::make_shared<const std::string>("Now, there is one less Client to talk to :P");
        http::Connection::SendTextToEach(others, gone);
        http::Connection::SendTextToEach(others, kOneLess);
        Notice(*gone);
        Notice(*kOneLess);
    }
};

// ---- TWebSocketProvider ---------------------------------------------------------------------------

TWebSocketProvider::TWebSocketProvider(std::string AWebSocketModuleFileName, std::filesystem::path APageFile)
    : FImpl(std::make_shared<TImpl>(std::move(AWebSocketModuleFileName), std::move(APageFile))) {}

TWebSocketProvider::~TWebSocketProvider() {
    // A server that still holds the shared part must not call into a handler whose owner is gone.
    std::lock_guard lock(FImpl->FLock);
    FImpl->FOnWSConnect = nullptr;
    FImpl->FOnNotice = nullptr;
}

const std::string& TWebSocketProvider::WebSocketModuleFileName() const {
    return FImpl->FWebSocketModuleFileName;
}

void TWebSocketProvider::Attach(http::Server& AServer) {
    AServer.Attach(FImpl, kWebSocketCheckOrder);
}

void TWebSocketProvider::Detach(http::Server& AServer) {
    if (AServer.IsAttached(*FImpl)) AServer.Detach(*FImpl);
}

bool TWebSocketProvider::IsAttached(const http::Server& AServer) const {
    return AServer.IsAttached(*FImpl);
}

void TWebSocketProvider::SetOnWSConnect(TWSConnectEvent AEvent, bool AMayBlock) {
    std::lock_guard lock(FImpl->FLock);
    FImpl->FOnWSConnect = std::move(AEvent);
    FImpl->FOnWSConnectMayBlock = AMayBlock;
}

void TWebSocketProvider::SetOnNotice(std::function<void(const std::string& AText)> AEvent) {
    std::lock_guard lock(FImpl->FLock);
    FImpl->FOnNotice = std::move(AEvent);
}

void TWebSocketProvider::Greet(http::Connection& AConnection) {
    FImpl->Greet(AConnection);
}

bool TWebSocketProvider::SendText(http::Connection& AConnection, const std::string& AText) {
    return AConnection.IsWebSocket() && AConnection.SendText(AText);
}

int TWebSocketProvider::SendTextToAll(const std::string& AText) {
    return static_cast<int>(
        http::Connection::SendTextToEach(FImpl->Connections(), std::make_shared<const std::string>(AText)));
}

bool TWebSocketProvider::SendFile(http::Connection& AConnection, const std::filesystem::path& AFileName) {
    (void)TFileHelper::Size(AFileName.string());
    return AConnection.IsWebSocket() && AConnection.SendFile(AFileName, kWebSocketFileMessageName);
}

int TWebSocketProvider::SendFileToAll(const std::filesystem::path& AFileName) {
    (void)TFileHelper::Size(AFileName.string());
    int reached = 0;
    for (const auto& connection : FImpl->Connections())
        if (connection->SendFile(AFileName, kWebSocketFileMessageName)) ++reached;
    return reached;
}

std::vector<std::shared_ptr<http::Connection>> TWebSocketProvider::WebSocketConnections() const {
    return FImpl->Connections();
}

std::size_t TWebSocketProvider::WebSocketCount() const {
    return FImpl->Connections().size();
}

// ---- process-wide instance and the data server's hook ------------------------------------------

TWebSocketProvider& GetWebSocketProvider() {
    // Function-local static: created once under the runtime's lock, lives to the end of the program.
    static TWebSocketProvider instance(GetSettings().WebSocketModuleFileName());
    return instance;
}

void InstallWebSocketProvider() {
    TDataServer::Hooks().AttachWebSocketProvider = [](TDataServer& AServer, const TSettings&, bool AEnabled) {
        TWebSocketProvider& provider = GetWebSocketProvider();
        if (AEnabled) {
            // The data server's greeting reads memory only (black list, client registry, sessions)
            // and queues sends: it runs on the network thread.
            provider.SetOnWSConnect(
                [&AServer](http::Connection& AConnection) { AServer.WebSocketConnected(AConnection); }, false);
            provider.SetOnNotice([&AServer](const std::string& AText) { AServer.ShareNotice(AText); });
            provider.Attach(AServer.HttpServer());
        } else {
            provider.SetOnNotice(nullptr);
            provider.Detach(AServer.HttpServer());
        }
    };
}

}  // namespace tessel
