// multipart/form-data bodies read whole, split at every byte and byte by byte.
#include <gtest/gtest.h>

#include "platform/http/Error.h"
#include "platform/http/MultipartParser.h"

namespace tessel::http {
namespace {

// What the handler saw, as one comparable text: part headers and data joined.
struct Recorder {
    std::string log;
    MultipartParser::Handler Handler() {
        return {[this](const MultipartParser::Part& p) {
                    log += "[" + p.name + "|" + p.fileName + "|" + (p.hasFileName ? "f" : "-") + "|" +
                           p.contentType + "]";
                },
                [this](std::string_view d) { log += std::string(d); }, [this] { log += "[end]"; }};
    }
};

const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

std::string Body() {
    const std::string b = "--" + kBoundary;
    return "preamble to ignore\r\n" + b +
           "\r\n"
           "Content-Disposition: form-data; name=\"filePath\"\r\n\r\n"
           "/docs\r\n" +
           b +
           "\r\n"
           "Content-Disposition: form-data; name=\"fileName\"; filename=\"a \\\"q\\\";x.txt\"\r\n"
           "Content-Type: text/plain\r\n\r\n"
           "line1\r\n--" +
           kBoundary.substr(0, 10) + "not a boundary\r\n\r\n" + b +
           "   \r\n"  // transport padding
           "Content-Disposition: form-data; name=fileName; filename=\"\"\r\n\r\n" +
           "\r\n" + b + "--\r\nepilogue " + b + "\r\n";
}

const std::string kExpected =
    "[filePath||-|]/docs[end]"
    "[fileName|a \"q\";x.txt|f|text/plain]line1\r\n--" +
    kBoundary.substr(0, 10) +
    "not a boundary\r\n[end]"
    "[fileName||f|][end]";

TEST(Multipart, WholeSplitAtEveryByteAndByteByByteReadTheSame) {
    const std::string body = Body();
    {
        Recorder r;
        MultipartParser p(kBoundary, r.Handler());
        p.Feed(body);
        p.Finish();
        EXPECT_EQ(r.log, kExpected);
        EXPECT_EQ(p.Parts(), 3u);
    }
    for (std::size_t split = 0; split <= body.size(); ++split) {
        Recorder r;
        MultipartParser p(kBoundary, r.Handler());
        p.Feed(body.substr(0, split));
        p.Feed(body.substr(split));
        p.Finish();
        ASSERT_EQ(r.log, kExpected) << "split at " << split;
    }
    Recorder r;
    MultipartParser p(kBoundary, r.Handler());
    for (char c : body) p.Feed(std::string_view(&c, 1));
    p.Finish();
    EXPECT_EQ(r.log, kExpected);
}

TEST(Multipart, LargeFilePartComesInPiecesNeverWhole) {
    const std::string data(1 << 20, 'z');
    const std::string body = "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" +
                             data + "\r\n--" + kBoundary + "--";
    std::size_t total = 0, largest = 0;
    MultipartParser p(kBoundary, {nullptr,
                                  [&](std::string_view d) {
                                      total += d.size();
                                      largest = std::max(largest, d.size());
                                  },
                                  nullptr});
    for (std::size_t at = 0; at < body.size(); at += 65536) p.Feed(std::string_view(body).substr(at, 65536));
    p.Finish();
    EXPECT_EQ(total, data.size());
    EXPECT_LE(largest, 65536u + 64);
}

TEST(Multipart, MalformedBodiesAreErrors) {
    struct Case {
        const char* name;
        std::string body;
    };
    const std::string b = "--" + kBoundary;
    const Case cases[] = {
        {"no boundary at all", "just text"},
        {"no closing boundary", b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
        {"garbage after boundary", b + "xx\r\n\r\n"},
        {"header without colon", b + "\r\nBroken header\r\n\r\nv\r\n" + b + "--"},
        {"header too large", b + "\r\nX: " + std::string(20000, 'h') + "\r\n\r\nv\r\n" + b + "--"},
    };
    for (const auto& tc : cases) {
        MultipartParser p(kBoundary, {});
        EXPECT_THROW(
            {
                p.Feed(tc.body);
                p.Finish();
            },
            Error)
            << tc.name;
        EXPECT_THROW(p.Feed("more"), Error) << tc.name;  // spent after an error
    }
}

TEST(Multipart, BoundaryOfContentType) {
    EXPECT_EQ(MultipartParser::BoundaryOf("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(MultipartParser::BoundaryOf("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\""), "a b;c");
    EXPECT_THROW(MultipartParser::BoundaryOf("application/json"), Error);
    EXPECT_THROW(MultipartParser::BoundaryOf("multipart/form-data"), Error);
}

}  // namespace
}  // namespace tessel::http
