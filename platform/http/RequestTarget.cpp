#include "platform/http/RequestTarget.h"

#include <array>
#include <cctype>
#include <cstring>

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

namespace tessel::http {

namespace {

// The bytes a path segment holds as themselves (RFC 3986 pchar without percent-encoding).
constexpr std::array<bool, 256> kPlainPathChars = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// "/a/b.html": an origin-form path of plain bytes only, without a query or an empty segment,
// which decodes to itself.
bool IsPlainPath(std::string_view target) {
    if (target.empty() || target.front() != '/' || target.find("//") != std::string_view::npos) return false;
    for (const char c : target)
        if (!kPlainPathChars[static_cast<unsigned char>(c)]) return false;
    return true;
}

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
    RequestTarget r;
    if (target == "*") {
        r.path = "*";
        return r;
    }
    if (target.empty()) return std::nullopt;
    if (IsPlainPath(target)) {  // the common case, without the parser
        r.path = std::string(target);
        return r;
    }
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) {
        parsed = boost::urls::parse_absolute_uri(target);
        if (!parsed) return std::nullopt;
    }
    const boost::urls::url_view& u = *parsed;
    r.path = u.path();
    if (r.path.empty()) r.path = "/";
    r.queryText = std::string(u.encoded_query());
    for (auto p : u.params(boost::urls::encoding_opts(true)))
        r.query.Add(std::string(p.key), std::string(p.value));
    return r;
}

bool IsValidHostHeader(std::string_view host) {
    if (host.empty()) return false;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        for (const char c : host.substr(1, close - 1))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const auto colon = host.rfind(':');
        const std::string_view name = host.substr(0, colon);
        if (name.empty()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const auto c = static_cast<unsigned char>(name[i]);
            if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=", c)) continue;
            if (c == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
                i += 2;
                continue;
            }
            return false;
        }
        if (colon != std::string_view::npos) port = host.substr(colon + 1);
    }
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

std::optional<NameValueList> DecodeFormValues(std::string_view text) {
    NameValueList values;
    if (text.empty()) return values;
    if (!boost::urls::parse_query(text)) return std::nullopt;
    try {
        boost::urls::params_view view(text, boost::urls::encoding_opts(true));
        for (auto p : view) values.Add(std::string(p.key), std::string(p.value));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return values;
}

}  // namespace tessel::http
