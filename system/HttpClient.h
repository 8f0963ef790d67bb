// Outgoing HTTP requests over libcurl: the one client behind the SMS providers and the WeChat API.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tessel {

// The answer caps of the callers: JSON answers and images.
inline constexpr std::size_t kHttpJsonAnswerMax = 16 * 1024 * 1024;
inline constexpr std::size_t kHttpBinaryAnswerMax = 8 * 1024 * 1024;

// How long one exchange may take and how much of its answer is read.
struct THttpLimits {
    std::chrono::milliseconds ConnectTimeout{5000};
    std::chrono::milliseconds Timeout{15000};  // the whole exchange, answer included
    std::size_t MaxAnswerBytes = kHttpJsonAnswerMax;
};

// One file of a multipart/form-data body.
struct THttpFilePart {
    std::string FieldName;
    std::string FileName;
    std::string ContentType;  // empty: application/octet-stream
    std::string Bytes;
};

struct THttpRequest {
    std::string Method = "GET";        // "GET" or "POST"
    std::string Url;                   // http or https only
    std::vector<std::string> Headers;  // "Name: value" lines
    std::string Body;                  // the POST body when Files is empty
    std::vector<THttpFilePart> Files;  // a multipart/form-data POST when not empty
    THttpLimits Limits;
};

enum class THttpFailure {
    hfNone,       // an answer arrived (whatever its status)
    hfSetup,      // libcurl could not be set up
    hfTooLong,    // the answer is longer than Limits.MaxAnswerBytes
    hfTimeout,    // no answer within the timeouts
    hfTransport,  // no connection, TLS refused, malformed answer, ...
};

struct THttpAnswer {
    THttpFailure Failure = THttpFailure::hfNone;
    std::string Error;  // libcurl's text for hfSetup / hfTransport; never the URL
    long Status = 0;
    std::string ContentType;
    std::string Body;
    bool Arrived() const noexcept { return Failure == THttpFailure::hfNone; }
};

// One exchange. Certificates and host names are verified; redirects are not followed (a 3xx
// arrives as an answer); only http and https are spoken. Never throws for a failed exchange.
// Thread-safe: every call has its own handle. The URL may carry secrets (tokens, keys): callers
// that log it pass it through MaskQuerySecrets (system/LogMask.h) first.
THttpAnswer HttpExchange(const THttpRequest& ARequest);

}  // namespace tessel
