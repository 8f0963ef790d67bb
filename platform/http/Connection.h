// One client connection of the HTTP server, as its providers and the server's events see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/InfoRecord.h"

namespace tessel::http {

class Provider;
class Server;

// Name/value pairs in arrival order; lookups compare names without regard to ASCII case.
struct NameValue {
    std::string name;
    std::string value;
};
class NameValueList {
  public:
    // The first value of the name, or "" when absent.
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Every value of the name, in order (repeated query keys, repeated headers).
    std::vector<std::string> GetAll(std::string_view name) const;
    const std::vector<NameValue>& Items() const { return items_; }
    std::size_t Size() const { return items_.size(); }
    void Add(std::string name, std::string value) { items_.push_back({std::move(name), std::move(value)}); }
    // Replaces every value of the name by one (adds it when absent).
    void Set(std::string_view name, std::string value);
    void Remove(std::string_view name);
    void Clear() { items_.clear(); }

  private:
    std::vector<NameValue> items_;
};

// A connection lives from accept to close and carries one request at a time (keep-alive), or a
// WebSocket after an upgrade. Share it as Ptr to send to it later (WebSocket pushes); every method
// is safe on a connection that has closed (sends return false, writes are dropped).
//
// Threading: the request getters and the response setters are meant for the events of this
// connection (which never run at once). Write(), Finish(), Disconnect() and the WebSocket sends may
// also be called from any other thread.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using Ptr = std::shared_ptr<Connection>;
    struct Impl;

    explicit Connection(std::unique_ptr<Impl> impl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- the peer --------------------------------------------------------------------------------
    std::uint64_t Id() const;                // unique per server run, never reused
    const std::string& PeerAddress() const;  // "127.0.0.1", "::1" (IPv4-mapped IPv6 shown as IPv4)
    std::uint16_t PeerPort() const;
    std::uint16_t LocalPort() const;
    // Named values that live as long as the connection (session bindings, client flags).
    InfoRecord& Info();

    // ---- the current request ---------------------------------------------------------------------
    const std::string& RequestLine() const;  // "GET /a?b=1 HTTP/1.1"
    const std::string& Method() const;       // as sent, "GET"
    const std::string& Uri() const;          // the raw request target, "/a%20b?x=1"
    const std::string& Path() const;         // percent-decoded path, "/a b"
    const std::string& QueryText() const;    // the raw query without "?", "x=1"
    const NameValueList& Query() const;      // decoded query values ("+" reads as a space)
    const NameValueList& Headers() const;
    std::string Header(std::string_view name) const;  // "" when absent
    const std::string& Host() const;                  // the Host header
    int VersionMajor() const;
    int VersionMinor() const;
    bool KeepAlive() const;           // the client allows another request afterwards
    bool IsWebSocketUpgrade() const;  // the request asks for a WebSocket upgrade
    // Declared body length; absent for a chunked body. 0 for a request without body.
    std::optional<std::uint64_t> ContentLength() const;
    std::uint64_t BytesReceived() const;  // body bytes received so far, including Piece()
    const std::string& Piece() const;     // the newly arrived body piece (DataReceived only)
    bool Complete() const;                // the whole body has arrived
    InfoRecord& RequestInfo();            // named values of this request, cleared for the next one

    // ---- the response ----------------------------------------------------------------------------
    // Body framing: with SetContentLength(n) before the first Write the answer ends once n bytes
    // have been written (the header goes out at the first Write, or when the event that completes
    // the request returns). With SetChunked() the pieces go out as chunks and Finish() ends the
    // answer. Otherwise everything written during one event forms the whole answer, sent with its
    // Content-Length when that event returns. An answer left untouched when the event that
    // completes the request returns goes out as the status set so far (200) with an empty body.
    // To answer later from another thread, choose SetChunked() or SetContentLength() in an event
    // and write from there (a chunked answer then ends with Finish()).
    // A HEAD answer carries the header only. Header names/values may not hold CR, LF or NUL
    // (Error).
    void SetStatus(int code, std::string reason = {});  // reason "" = the standard phrase
    int Status() const;
    void SetHeader(std::string_view name, std::string value);  // replaces
    void AddHeader(std::string name, std::string value);       // appends (Set-Cookie)
    std::string ResponseHeader(std::string_view name) const;
    const NameValueList& ResponseHeaders() const;
    void SetContentType(std::string value) { SetHeader("Content-Type", std::move(value)); }
    void SetContentLength(std::uint64_t length);
    std::optional<std::uint64_t> ResponseContentLength() const;
    void SetChunked();
    // Queues a body piece (a copy or the moved text); never blocks. Throws Error when the piece goes
    // past the declared Content-Length or the answer is finished.
    void Write(std::string_view piece);
    void Write(std::string&& piece);
    void Write(const char* piece) { Write(std::string_view(piece)); }
    // Queues `length` bytes of the open file `fd` from `offset` as a body piece, as Write does. On a
    // plain connection with a Content-Length and no throttling a large piece goes from the file to
    // the socket without passing through this process (sendfile); otherwise it is read here at
    // once. `owner` keeps fd open until the piece has gone out or the connection closed. Throws
    // Error as Write does, and when the file cannot be read.
    void WriteFile(int fd, std::uint64_t offset, std::size_t length, std::shared_ptr<const void> owner);
    // True when a WriteFile piece of `length` bytes of this answer would go from the file to the
    // socket without passing through this process. Such a piece may be the whole rest of the file:
    // the kernel paces it. A piece read into memory is better kept small and queued after the last
    // has gone out (DataSent), so that a slow client holds one piece of the server's memory.
    bool SendsFileDirectly(std::size_t length) const;
    void Finish();
    // Body bytes written so far; of a piece that goes straight from a file, those that have gone.
    std::uint64_t BytesSent() const;
    bool ResponseStarted() const;     // the header has been queued (status/headers are fixed)
    bool ResponseDone() const;        // the answer is finished
    // From an event of a provider that does not block (Provider::MayBlock): runs work on the
    // worker pool as this connection's next event, for a part that may wait (a database call). The
    // answer is completed as the event's own would be once work has returned; the events after it
    // wait for it. Outside such an event work simply runs as the next event.
    void RunBlocking(std::function<void()> work);
    // Closes the connection once everything queued has gone out.
    void Disconnect();
    bool Closed() const;

    // ---- WebSocket -------------------------------------------------------------------------------
    // Only in CheckRequest of an upgrade request: the connection becomes a WebSocket once the
    // handler returns true. The subprotocol, when given, is echoed in the handshake.
    void AcceptWebSocket(std::string subprotocol = {});
    bool IsWebSocket() const;
    // Queue a message; messages of one connection go out whole and in the order queued. Return
    // false (and send nothing) when the connection is not an open WebSocket. A message that would
    // take the queue past ServerOptions::maxWebSocketQueueBytes/Messages is not queued either: the
    // queue is freed, the connection closed with 1008 and OnWarning raised.
    bool SendText(std::string text, std::string name = {});
    bool SendBinary(std::string data, std::string name = {});
    // The same with bytes that many connections share (a broadcast): each recipient queues a small
    // entry pointing at them, nothing is copied. The bytes must not change once passed.
    using SharedBytes = std::shared_ptr<const std::string>;
    bool SendText(SharedBytes text, std::string name = {});
    bool SendBinary(SharedBytes data, std::string name = {});
    // One text queued to many connections at once (a broadcast, a notice to every client): as
    // SendText(SharedBytes) on each, but each network thread is woken once for all of its
    // connections rather than once per connection. How many connections queued it.
    static std::size_t SendTextToEach(const std::vector<Ptr>& connections, SharedBytes text);
    // One binary message with the file's content, read and sent in pieces of 32768 bytes, each read
    // when the previous one has gone out, so the file is never held whole. The file is opened when
    // queued (Error when it cannot be opened or sized). If it cannot be read to its end, the
    // connection is closed with status 1011 rather than delivering a short message. The message's
    // info record (WebSocketProgress::info) starts with "fname" holding the file's path.
    bool SendFile(const std::filesystem::path& file, std::string name = "ws-file");
    // Starts the closing handshake after the queued messages.
    void CloseWebSocket(std::uint16_t code = 1000, std::string reason = {});
    std::size_t QueuedMessages() const;

    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::http
