// The request-provider interface: the handlers that the server asks, in check order, to take requests.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel::http {

class Connection;
class InfoRecord;

// One received WebSocket message, whole (fragments joined).
struct WebSocketMessage {
    bool text = false;      // text (UTF-8) or binary
    std::string_view data;  // valid only during the event
};

// Progress of one outgoing WebSocket message, raised after each piece of it has gone out.
struct WebSocketProgress {
    std::string_view name;       // the name given to the send ("" for plain text/binary sends)
    std::uint64_t sent = 0;      // payload bytes gone out so far
    std::uint64_t total = 0;     // payload size of the whole message
    bool first = false;          // this is the first report of the message
    bool complete = false;       // the whole message has gone out
    InfoRecord* info = nullptr;  // a record that lives as long as the message (for the provider's notes)
};

// The events a provider can mark as non-blocking (Provider::MayBlock).
enum class ProviderEvent {
    Request,             // DataReceived of a request it took
    DataSent,            // DataSent of a request it took
    Disconnect,          // Disconnect
    WebSocketConnected,  // WebSocketConnected
    WebSocketReceived,   // WebSocketReceived
    WebSocketSent,       // WebSocketSent
};

// A request provider. Attach it to a Server with a check order (Server::Attach).
//
// Threading: by default every event runs on the server's worker pool, never on a network thread,
// so a handler may block (database calls, file reads, outgoing requests). A provider whose handlers
// never wait says so (CheckMayBlock, MayBlock): those events then run on the network thread that
// read the request, with no hand-off between threads. Such a handler can still send work that may
// block to the pool with Connection::RunBlocking. The events of one connection never run at the
// same time and arrive in order, wherever they run; events of different connections run in
// parallel. A handler that throws has its message reported through the server's OnException event
// and the connection is closed (with a 500 answer when nothing has been sent yet).
class Provider {
  public:
    virtual ~Provider() = default;

    // False: CheckRequest never waits (it compares the path, looks at headers, reads memory), so it
    // is asked on the network thread. Asked at every request; the answer should not change.
    virtual bool CheckMayBlock() const { return true; }
    // False: the handlers of this event never wait and run on the network thread. Asked before
    // each such event, for the request or WebSocket this provider took.
    virtual bool MayBlock(Connection& connection, ProviderEvent event) {
        (void)connection;
        (void)event;
        return true;
    }

    // Asked once per request, after its header has arrived and before any body is read. Return true
    // to take the request: this provider then receives all further events of the request. Only the
    // request side of the connection is meaningful here, but the response may be prepared already.
    // To switch the connection to WebSocket, call Connection::AcceptWebSocket() and return true.
    virtual bool CheckRequest(Connection& connection) = 0;

    // Asked right after CheckRequest took a request: the most body bytes this provider accepts for
    // it; 0 = the server's maxBodySize. A declared Content-Length above it is answered 413 and the
    // connection closed without reading the body (and without "100 Continue"); a chunked body is cut
    // the same way once it passes the limit. DataReceived never sees such a body.
    virtual std::uint64_t BodyLimit(Connection& connection) {
        (void)connection;
        return 0;
    }

    // After the request was taken: once per arriving body piece (Connection::Piece()), and at least
    // once per request; Connection::Complete() is true in the last call. A request without body gets
    // exactly one call with an empty piece and Complete() true.
    virtual void DataReceived(Connection& connection) { (void)connection; }

    // After the pieces written so far have all gone out to the network, so the next piece can be
    // written. Also raised after the last piece of the answer.
    virtual void DataSent(Connection& connection) { (void)connection; }

    // The connection closed (either side) while this provider held its latest request or its
    // WebSocket. Raised once; the request fields are those of the latest request.
    virtual void Disconnect(Connection& connection) { (void)connection; }

    // WebSocket events, for a provider that accepted an upgrade.
    // Raised once the handshake has been answered; sends are allowed from here on.
    virtual void WebSocketConnected(Connection& connection) { (void)connection; }
    // A whole message arrived. The next message is read only after this handler returns.
    virtual void WebSocketReceived(Connection& connection, const WebSocketMessage& message) {
        (void)connection;
        (void)message;
    }
    // A piece of an outgoing message has gone out (whole messages: once; file messages: per piece).
    virtual void WebSocketSent(Connection& connection, const WebSocketProgress& progress) {
        (void)connection;
        (void)progress;
    }
};

}  // namespace tessel::http
