// Response-body writers on a server connection that compress with gzip or deflate when the
// client accepts it (the REST provider, the system plugins and the web provider write through them).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessel {

namespace http {
class Connection;
}  // namespace http

// Bodies shorter than this are always written unchanged.
inline constexpr std::size_t kCompressThreshold = 1024;

// Writes data as (part of) the response body: gzip (window bits 31) when the request's
// Accept-Encoding contains "gzip", else zlib format when it contains "deflate", setting
// Content-Encoding to match; unchanged when TGlobal::CompressionLevel is 0 or data is below
// kCompressThreshold. Call before the response header has gone out (Content-Encoding is a header).
void WriteCompress(http::Connection& AConnection, std::string_view AData);
// The same for a body the caller gives away: written without a copy when it goes unchanged.
void WriteCompress(http::Connection& AConnection, std::string&& AData);

// Writes UTF-8 text through WriteCompress (texts are UTF-8 inside the process already).
void WriteUTF8(http::Connection& AConnection, std::string_view AText);

// The text with every control byte (CR, LF, NUL, ...) as a space: log lines that carry names or
// headers from clients stay one line, so a request cannot forge lines of its own.
std::string OneLine(std::string_view AText);

}  // namespace tessel
