// Request heads and bodies as the server reads them: the HTTP parser with the server's limits,
// fed in two pieces, then target and query decoding; with the first byte odd, the input is a
// multipart/form-data body instead, fed in two pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/Error.h"
#include "platform/http/MultipartParser.h"
#include "platform/http/RequestTarget.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t split = data[0] % (size);
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        std::size_t seen = 0;
        tessel::http::MultipartParser mp(
            "xyz",
            {[&](const tessel::http::MultipartParser::Part& p) { seen += p.name.size(); },
             [&](std::string_view d) { seen += d.size(); }, [&] { ++seen; }},
            1024);
        try {
            mp.Feed(input.substr(0, std::min(split, input.size())));
            mp.Feed(input.substr(std::min(split, input.size())));
            mp.Finish();
        } catch (const tessel::http::Error&) {
        }
        return 0;
    }
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(16000 + 4096);
    parser.body_limit(1 << 20);
    char body[512];
    std::string buffered;
    const std::string_view pieces[2] = {input.substr(0, std::min(split, input.size())),
                                        input.substr(std::min(split, input.size()))};
    boost::beast::error_code ec;
    bool targetDone = false;
    for (auto piece : pieces) {
        buffered.append(piece);
        for (int guard = 0; guard < 10000 && !buffered.empty() && !parser.is_done(); ++guard) {
            if (parser.is_header_done()) {
                if (!targetDone) {
                    targetDone = true;
                    auto target = tessel::http::ParseRequestTarget(parser.get().target());
                    if (target) (void)tessel::http::DecodeFormValues(target->queryText);
                }
                parser.get().body().data = body;
                parser.get().body().size = sizeof body;
            }
            const std::size_t used = parser.put(boost::asio::buffer(buffered), ec);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec == bhttp::error::need_more) {
                ec = {};
                buffered.erase(0, used);
                break;
            }
            if (ec) return 0;
            buffered.erase(0, used);
            if (used == 0 && !parser.is_header_done()) break;
        }
    }
    return 0;
}
