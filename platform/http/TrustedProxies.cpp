// Trusted proxies and the client address they forward.
#include "platform/http/TrustedProxies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/http/Connection.h"
#include "platform/http/Error.h"

namespace tessel::http {

namespace {

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string NormalizedAddress(std::string_view text) {
    text = TrimView(text);
    if (text.empty() || text.size() > 64) return {};
    std::string s(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return {};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        return inet_ntop(AF_INET, &v4, out, sizeof out) ? out : "";
    }
    return inet_ntop(AF_INET6, &v6, out, sizeof out) ? out : "";
}

TrustedProxies TrustedProxies::Parse(std::string_view list) {
    TrustedProxies t;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find_first_of(", \t", at);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view entry = list.substr(at, end - at);
        if (!entry.empty()) {
            std::string address = NormalizedAddress(entry);
            if (address.empty()) throw Error("\"" + std::string(entry) + "\" is not an IP address");
            t.addresses_.push_back(std::move(address));
        }
        at = end + 1;
    }
    std::sort(t.addresses_.begin(), t.addresses_.end());
    t.addresses_.erase(std::unique(t.addresses_.begin(), t.addresses_.end()), t.addresses_.end());
    return t;
}

bool TrustedProxies::Trusts(std::string_view address) const {
    if (addresses_.empty()) return false;
    const std::string a = NormalizedAddress(address);
    return !a.empty() && std::binary_search(addresses_.begin(), addresses_.end(), a);
}

std::string TrustedProxies::ClientAddress(std::string_view peer, std::string_view forwardedFor) const {
    if (!Trusts(peer)) return std::string(peer);
    std::string client(peer);
    std::size_t end = forwardedFor.size();
    while (end > 0) {
        const std::size_t comma = forwardedFor.rfind(',', end - 1);
        const std::size_t begin = comma == std::string_view::npos ? 0 : comma + 1;
        const std::string address = NormalizedAddress(forwardedFor.substr(begin, end - begin));
        if (address.empty()) break;  // what a proxy did not write: the last good one stands
        client = address;
        if (!std::binary_search(addresses_.begin(), addresses_.end(), address)) break;
        if (comma == std::string_view::npos) break;
        end = comma;
    }
    return client;
}

std::string TrustedProxies::ClientAddress(const Connection& connection) const {
    if (!Trusts(connection.PeerAddress())) return connection.PeerAddress();
    std::string joined;
    for (const std::string& value : connection.Headers().GetAll("X-Forwarded-For"))
        joined.append(joined.empty() ? "" : ",").append(value);
    return ClientAddress(connection.PeerAddress(), joined);
}

}  // namespace tessel::http
