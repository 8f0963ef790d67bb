// Decoding of HTTP request targets and of URL-encoded form values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/Connection.h"

namespace tessel::http {

struct RequestTarget {
    std::string path;       // percent-decoded; "/" for an empty path; "*" for the asterisk form
    std::string queryText;  // raw, without "?"
    NameValueList query;    // decoded, "+" read as a space, in order (repeated keys kept)
};

// Parses a request target in origin form ("/a%20b?x=1"), absolute form ("http://host/a?x=1") or
// asterisk form ("*"). Returns nullopt for anything else (the request is then answered 400).
// The decoded path may hold any byte, "%2F" and "%00" included: code that maps it to files must
// check it itself.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

// Whether a Host header value is a host with an optional port (RFC 3986 authority without user
// information): a registered name or IPv4 address of unreserved, percent-encoded and sub-delimiter
// characters, or an IPv6 literal in brackets, then ":" and at most five digits up to 65535.
bool IsValidHostHeader(std::string_view host);

// Decodes "a=1&b=x+y%21" (a query or an application/x-www-form-urlencoded body) into pairs.
// Returns nullopt when the text is not validly encoded.
std::optional<NameValueList> DecodeFormValues(std::string_view text);

}  // namespace tessel::http
