// The client's address as the black list and the log see it: the peer's, or behind a configured
// load balancer ([cluster] trusted_proxies) the address the balancer forwarded.
#pragma once

#include <string>

#include "platform/http/TrustedProxies.h"

namespace tessel {

namespace http {
class Connection;
}

// Replaces the process's list (at every start of the listener). Thread-safe.
void SetTrustedProxies(http::TrustedProxies AProxies);
// Whether the connection's peer is a configured balancer.
bool FromTrustedProxy(const http::Connection& AConnection);
// The peer address, or for a request from a configured balancer the client it names in
// X-Forwarded-For (outside a request: the balancer's address).
std::string ClientAddressOf(const http::Connection& AConnection);

}  // namespace tessel
