#include "server/ClientAddress.h"

#include <atomic>
#include <memory>

#include "platform/http/Connection.h"

namespace tessel {

namespace {
std::atomic<std::shared_ptr<const http::TrustedProxies>>& Current() {
  static std::atomic<std::shared_ptr<const http::TrustedProxies>> current{
      std::make_shared<const http::TrustedProxies>()};
  return current;
}
}  // namespace

void SetTrustedProxies(http::TrustedProxies AProxies) {
  Current().store(std::make_shared<const http::TrustedProxies>(std::move(AProxies)));
}

bool FromTrustedProxy(const http::Connection& AConnection) {
  return Current().load()->Trusts(AConnection.PeerAddress());
}

std::string ClientAddressOf(const http::Connection& AConnection) {
  const auto proxies = Current().load();
  if (proxies->Empty()) return AConnection.PeerAddress();
  return proxies->ClientAddress(AConnection);
}

}  // namespace tessel
