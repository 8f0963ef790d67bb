// The client behind a load balancer: which peers' X-Forwarded-For is believed, and the address it
// names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessel::http {

class Connection;

// An immutable list of proxy addresses (IPv4 or IPv6, compared as addresses: "::ffff:10.0.0.1"
// is "10.0.0.1"). Only a request whose peer is on the list has its X-Forwarded-For read, from the
// right: each proxy appends the address it saw, so the rightmost address that is not itself a
// listed proxy is the client; what a client wrote on its own sits further left and is never taken.
// An empty list trusts no one. Thread-safe (const).
class TrustedProxies {
  public:
    TrustedProxies() = default;
    // A comma- or space-separated list; throws Error naming the first entry that is no address.
    static TrustedProxies Parse(std::string_view list);

    bool Empty() const { return addresses_.empty(); }
    bool Trusts(std::string_view address) const;
    // The client's address: peer when it is not a listed proxy or forwardedFor names no usable
    // address, else the address found as above (normalised text).
    std::string ClientAddress(std::string_view peer, std::string_view forwardedFor) const;
    // The same for the current request of a connection (every X-Forwarded-For header, in order).
    std::string ClientAddress(const Connection& connection) const;

  private:
    std::vector<std::string> addresses_;  // normalised, sorted
};

// The address as PeerAddress writes it ("10.0.0.1", "2001:db8::1"); "" when it is no IP address.
std::string NormalizedAddress(std::string_view text);

}  // namespace tessel::http
