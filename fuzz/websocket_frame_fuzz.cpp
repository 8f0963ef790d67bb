// WebSocket frames as the server reads them from a client: header, masking, fragmentation, control
// frames and the close payload, with the server's limits. The first byte picks how many bytes each
// read gets (so frames split at every place); the rest is the client's byte stream after the upgrade.
// The stream is set up as the server sets up its WebSocket connections (no permessage-deflate, the
// close check under Beast's stream, the upgrade request already parsed by the server).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http/WebSocketCloseCheck.h"

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    boost::asio::io_context ioc;
    beast::test::stream server(ioc), client(ioc);
    server.connect(client);
    server.read_size(1 + (data[0] & 0x3F));  // 1 to 64 bytes per read
    websocket::request_type upgrade{beast::http::verb::get, "/WebSocket", 11};
    upgrade.set(beast::http::field::host, "t");
    upgrade.set(beast::http::field::upgrade, "websocket");
    upgrade.set(beast::http::field::connection, "Upgrade");
    upgrade.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.set(beast::http::field::sec_websocket_version, "13");
    upgrade.set(beast::http::field::sec_websocket_extensions,
                "permessage-deflate");  // asked for, not granted
    server.append(beast::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    server.close_remote();  // then the end of the stream

    websocket::stream<tessel::http::WebSocketCloseCheck<beast::test::stream&>> ws(server);
    ws.read_message_max(1 << 20);  // the server's limit, smaller so big frames are cheap to reach
    ws.auto_fragment(false);
    // Asynchronous, so that a peer that never answers a closing handshake cannot stall the run: the
    // loop ends when the input is used up and nothing is left to do.
    beast::flat_buffer buffer;
    int messages = 0;
    std::function<void(beast::error_code)> next = [&](beast::error_code ec) {
        if (ec || ++messages > 1000) return;
        buffer.clear();
        ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
            if (!e && ws.got_text()) (void)beast::buffers_to_string(buffer.data()).size();
            next(e);
        });
    };
    ws.async_accept(upgrade, next);
    ioc.run_for(std::chrono::seconds(1));
    (void)ws.reason();
    return 0;
}
