#include "server/ClusterClients.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "platform/http/JsonRpc.h"
#include "platform/redis/RedisClient.h"
#include "platform/redis/Subscriber.h"
#include "server/Cluster.h"
#include "server/LogWriter.h"

namespace tessel {

namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 1000ms;
constexpr int kHeartbeatsAlive = 3;          // the entries of a silent instance live this many beats
constexpr auto kCoalesce = 10ms;             // entries added or removed at once go out together
constexpr std::size_t kNoticesQueued = 10000;  // notices waiting for Redis beyond these are dropped

std::string RunId() {
  std::random_device rd;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", rd(), rd());
  return text;
}

// The local key of an endpoint key ("1.2.3.4:56", "[::1]:56"); empty for anything else.
std::string PlainKeyOf(const std::string& AKey) {
  const std::size_t colon = AKey.rfind(':');
  if (colon == std::string::npos || colon + 1 >= AKey.size()) return {};
  std::string address = AKey.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  else if (address.find(':') != std::string::npos)
    return {};
  unsigned port = 0;
  const char* end = AKey.data() + AKey.size();
  auto [at, ec] = std::from_chars(AKey.data() + colon + 1, end, port);
  if (ec != std::errc() || at != end || port > 65535) return {};
  return ClientKey(address, static_cast<std::uint16_t>(port));
}

// The number of WebSocket clients in a heartbeat value "<run id> <count>".
int BeatCount(const redis::Reply& AReply) {
  if (AReply.kind != redis::Reply::Kind::String) return 0;
  const std::size_t space = AReply.text.find(' ');
  int count = 0;
  if (space != std::string::npos)
    std::from_chars(AReply.text.data() + space + 1, AReply.text.data() + AReply.text.size(), count);
  return count;
}

bool Alive(const redis::Reply& ABeat) { return ABeat.kind == redis::Reply::Kind::String; }

}  // namespace

std::string ClusterClientId(const std::string& AKey, const std::string& AInstance) { return AKey + "@" + AInstance; }

std::string WithClientId(std::string AClientJSON, const std::string& AClientId) {
  if (AClientJSON.empty() || AClientJSON.back() != '}') return AClientJSON;
  std::string member;
  http::JsonWriter writer(member);
  writer.WriteValue(http::Value::Text(AClientId));
  AClientJSON.pop_back();
  AClientJSON += AClientJSON.size() > 1 ? ",\"FClientID\":" : "\"FClientID\":";
  AClientJSON += member;
  AClientJSON += '}';
  return AClientJSON;
}

struct TClusterClients::TImpl {
  TImpl(TCluster& ACluster, TClientRegistry& ARegistry, TLocalPush APush)
      : Redis(ACluster.RedisShared()), Prefix(ACluster.KeyPrefix()), Me(ACluster.InstanceName()),
        Registry(ARegistry), Push(std::move(APush)) {}

  std::shared_ptr<redis::Client> Redis;
  const std::string Prefix;
  const std::string Me;
  const std::string Run = RunId();
  TClientRegistry& Registry;
  const TLocalPush Push;
  std::unique_ptr<redis::Subscriber> Subscriber;

  std::mutex Lock;  // guards the members below
  std::condition_variable Wake;
  std::map<std::string, std::optional<TClient>> Dirty;  // changed entries: as they are now, or removed
  std::set<std::string> WebSocketKeys;  // of the entries as the change events told them
  std::vector<std::string> Notices;
  bool Urgent = false;  // the list changed: write soon, not at the next heartbeat
  bool Full = true;     // write every entry again (at start and after a failure)
  bool Stopping = false;
  std::thread Thread;

  std::string Hash(const std::string& AInstance) const { return Prefix + "clients:" + AInstance; }
  std::string Beat(const std::string& AInstance) const { return Prefix + "instance:" + AInstance; }
  std::string Set() const { return Prefix + "instances"; }
  std::string AllChannel() const { return Prefix + "push:all"; }
  std::string Channel(const std::string& AInstance) const { return Prefix + "push:" + AInstance; }
  std::string Lifetime() const { return std::to_string((kHeartbeat * kHeartbeatsAlive).count()); }

  std::string Value(const std::string& AKey, const TClient& AClient) const {
    return (AClient.FIsWebSocket ? "w" : "n") + WithClientId(AClient.ToJSON(false), ClusterClientId(AKey, Me));
  }

  void Changed(const std::string& AKey, const TClient* AClient, bool AListChanged) {
    std::lock_guard lock(Lock);
    Dirty[AKey] = AClient ? std::optional<TClient>(*AClient) : std::nullopt;
    if (AClient && AClient->FIsWebSocket)
      WebSocketKeys.insert(AKey);
    else
      WebSocketKeys.erase(AKey);
    if (AListChanged && !Urgent) {
      Urgent = true;
      Wake.notify_one();
    }
  }

  void Received(const std::string& AChannel, const std::string& AMessage) {
    const std::size_t line = AMessage.find('\n');
    if (line == std::string::npos) return;
    if (AChannel == AllChannel()) {
      if (std::string_view(AMessage).substr(0, line) != Run) Push.SendTextToAll(AMessage.substr(line + 1));
    } else {
      Push.SendText(AMessage.substr(0, line), AMessage.substr(line + 1));
    }
  }

  // The other instances' names as the set has them.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (redis::Reply& r : Redis->Command({"SMEMBERS", Set()}).elements)
      if (r.text != Me) names.push_back(std::move(r.text));
    std::sort(names.begin(), names.end());
    return names;
  }

  // One round of the background thread: the changed entries (or all), the notices, the heartbeat.
  void Write(bool AFull, bool AFirst, std::map<std::string, std::optional<TClient>>& ADirty,
             std::vector<std::string>& ANotices, std::size_t AWebSockets) {
    std::vector<std::vector<std::string>> commands;
    if (AFirst) commands.push_back({"GET", Beat(Me)});
    std::vector<std::string> set{"HSET", Hash(Me)};
    std::vector<std::string> removed{"HDEL", Hash(Me)};
    if (AFull) {
      commands.push_back({"DEL", Hash(Me)});
      std::set<std::string> webSockets;
      {
        // The registry and the key set at one moment: no change event runs meanwhile.
        auto registryLock = Registry.Lock();
        for (auto& [key, client] : Registry.Entries()) {
          if (client.FIsWebSocket) webSockets.insert(key);
          set.push_back(key);
          set.push_back(Value(key, client));
        }
        std::lock_guard lock(Lock);
        WebSocketKeys = webSockets;
      }
      AWebSockets = webSockets.size();
    } else {
      for (auto& [key, client] : ADirty) {
        if (client) {
          set.push_back(key);
          set.push_back(Value(key, *client));
        } else {
          removed.push_back(key);
        }
      }
    }
    if (removed.size() > 2) commands.push_back(std::move(removed));
    if (set.size() > 2) commands.push_back(std::move(set));
    const std::size_t expire = commands.size();
    commands.push_back({"PEXPIRE", Hash(Me), Lifetime()});
    for (const std::string& text : ANotices) commands.push_back({"PUBLISH", AllChannel(), Run + "\n" + text});
    commands.push_back({"SET", Beat(Me), Run + " " + std::to_string(AWebSockets), "PX", Lifetime()});
    commands.push_back({"SADD", Set(), Me});
    std::vector<redis::Reply> replies = Redis->Pipeline(commands);
    // No hash to keep: Redis lost it (it restarted empty between two rounds, or the hash lapsed
    // while this instance was paused). Everything again at the next heartbeat; with no clients at
    // all that is one DEL a second.
    if (replies[expire].integer == 0) {
      std::lock_guard lock(Lock);
      Full = true;
    }
    if (AFirst && replies.front().kind == redis::Reply::Kind::String &&
        replies.front().text.rfind(Run + " ", 0) != 0)
      GetLogWriter().Write(ltWarning, "cluster mode: another instance named " + Me +
                                          " is running, or stopped less than three seconds ago; give each "
                                          "instance its own [cluster] instance_name, or their clients mix");
  }

  // Drops the names of instances whose heartbeat has gone from the set.
  void ForgetDead() {
    const std::vector<std::string> others = Others();
    if (others.empty()) return;
    std::vector<std::string> get{"MGET"};
    for (const std::string& name : others) get.push_back(Beat(name));
    const redis::Reply beats = Redis->Command(get);
    std::vector<std::string> dead{"SREM", Set()};
    for (std::size_t i = 0; i < others.size() && i < beats.elements.size(); ++i)
      if (!Alive(beats.elements[i])) dead.push_back(others[i]);
    if (dead.size() > 2) Redis->Command(dead);
  }

  void Loop() {
    auto nextBeat = std::chrono::steady_clock::now();
    bool first = true;
    for (;;) {
      std::map<std::string, std::optional<TClient>> dirty;
      std::vector<std::string> notices;
      bool full = false, beat = false;
      std::size_t webSockets = 0;
      {
        std::unique_lock lock(Lock);
        Wake.wait_until(lock, nextBeat, [&] { return Stopping || Urgent || !Notices.empty(); });
        if (Stopping) return;
        beat = std::chrono::steady_clock::now() >= nextBeat;
        if (!beat) {
          // Give the others of a burst (many clients connecting at once) the chance to join.
          lock.unlock();
          std::this_thread::sleep_for(kCoalesce);
          lock.lock();
          if (Stopping) return;
        }
        if (Urgent || beat || Full) dirty.swap(Dirty);
        notices.swap(Notices);
        webSockets = WebSocketKeys.size();
        full = Full;
        Full = false;
        Urgent = false;
      }
      try {
        Write(full, first, dirty, notices, webSockets);
        first = false;
        if (beat) ForgetDead();
      } catch (const std::exception&) {
        // The client has warned (once a minute); everything is written again once Redis answers.
        std::lock_guard lock(Lock);
        Full = true;
      }
      if (beat) nextBeat = std::chrono::steady_clock::now() + kHeartbeat;
    }
  }
};

TClusterClients::TClusterClients(TCluster& ACluster, TClientRegistry& ARegistry, TLocalPush APush)
    : FImpl(std::make_unique<TImpl>(ACluster, ARegistry, std::move(APush))) {
  TImpl& impl = *FImpl;
  redis::SubscriberOptions options;
  options.address = impl.Redis->ServerAddress();
  options.timeout = impl.Redis->Timeout();
  options.warn = [](const std::string& ALine) { GetLogWriter().Write(ltWarning, ALine); };
  impl.Subscriber = std::make_unique<redis::Subscriber>(
      options, std::vector<std::string>{impl.AllChannel(), impl.Channel(impl.Me)},
      [&impl](const std::string& AChannel, const std::string& AMessage) { impl.Received(AChannel, AMessage); });
  ARegistry.SetOnChange([&impl](const std::string& AKey, const TClient* AClient, bool AListChanged) {
    impl.Changed(AKey, AClient, AListChanged);
  });
  impl.Thread = std::thread([&impl] { impl.Loop(); });
  impl.Subscriber->WaitSubscribed(impl.Redis->Timeout());
}

TClusterClients::~TClusterClients() {
  TImpl& impl = *FImpl;
  impl.Registry.SetOnChange(nullptr);  // no change event runs once this returns
  {
    std::lock_guard lock(impl.Lock);
    impl.Stopping = true;
  }
  impl.Wake.notify_one();
  if (impl.Thread.joinable()) impl.Thread.join();
  impl.Subscriber.reset();
  try {
    impl.Redis->Pipeline({{"DEL", impl.Hash(impl.Me)}, {"DEL", impl.Beat(impl.Me)}, {"SREM", impl.Set(), impl.Me}});
  } catch (const std::exception&) {
    // Redis away: the entries lapse with their lifetime.
  }
}

const std::string& TClusterClients::InstanceName() const { return FImpl->Me; }

std::optional<std::string> TClusterClients::LocalKeyOf(const std::string& AClientId) const {
  const std::size_t at = AClientId.find('@');
  if (at == std::string::npos) return AClientId;
  if (AClientId.compare(at + 1, std::string::npos, FImpl->Me) == 0) return AClientId.substr(0, at);
  return std::nullopt;
}

std::vector<std::string> TClusterClients::ClientJSONTexts(TClientTypes ATypes) const {
  const TImpl& impl = *FImpl;
  // (local key, instance, JSON text)
  std::vector<std::tuple<std::string, std::string, std::string>> listed;
  for (auto& [key, client] : impl.Registry.Entries(ATypes))
    listed.emplace_back(key, impl.Me, WithClientId(client.ToJSON(false), ClusterClientId(key, impl.Me)));
  try {
    const std::vector<std::string> others = impl.Others();
    std::vector<std::vector<std::string>> commands;
    for (const std::string& name : others) {
      commands.push_back({"GET", impl.Beat(name)});
      commands.push_back({"HGETALL", impl.Hash(name)});
    }
    const std::vector<redis::Reply> replies = impl.Redis->Pipeline(commands);
    for (std::size_t i = 0; i < others.size(); ++i) {
      if (!Alive(replies[2 * i])) continue;
      const auto& pairs = replies[2 * i + 1].elements;
      for (std::size_t p = 0; p + 1 < pairs.size(); p += 2) {
        const std::string& value = pairs[p + 1].text;
        if (value.empty() || !ATypes.Contains(value[0] == 'w' ? ctWebSocketClient : ctNormalClient)) continue;
        listed.emplace_back(pairs[p].text, others[i], value.substr(1));
      }
    }
  } catch (const redis::RedisError& e) {
    throw std::runtime_error(std::string("the clients of the other instances cannot be listed: ") + e.what());
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> texts;
  texts.reserve(listed.size());
  for (auto& entry : listed) texts.push_back(std::move(std::get<2>(entry)));
  return texts;
}

TClusterClients::TSendResult TClusterClients::SendText(const std::string& AClientId, const std::string& AText) const {
  const TImpl& impl = *FImpl;
  std::string key = AClientId;
  std::vector<std::string> candidates;
  try {
    if (const std::size_t at = AClientId.find('@'); at != std::string::npos) {
      key = AClientId.substr(0, at);
      std::string instance = AClientId.substr(at + 1);
      if (instance == impl.Me) return TSendResult::srOffline;  // this instance's registry said no
      candidates.push_back(std::move(instance));
    } else {
      candidates = impl.Others();
    }
    if (candidates.empty() || key.empty()) return TSendResult::srOffline;
    std::vector<std::string> fields{key};
    if (std::string plain = PlainKeyOf(key); !plain.empty()) fields.push_back(std::move(plain));
    std::vector<std::vector<std::string>> commands;
    for (const std::string& name : candidates) {
      commands.push_back({"GET", impl.Beat(name)});
      std::vector<std::string> get{"HMGET", impl.Hash(name)};
      get.insert(get.end(), fields.begin(), fields.end());
      commands.push_back(std::move(get));
    }
    const std::vector<redis::Reply> replies = impl.Redis->Pipeline(commands);
    // (instance, its key, its value)
    std::vector<std::tuple<std::string, std::string, std::string>> holders;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!Alive(replies[2 * i])) continue;
      const auto& values = replies[2 * i + 1].elements;
      for (std::size_t f = 0; f < values.size() && f < fields.size(); ++f)
        if (values[f].kind == redis::Reply::Kind::String && !values[f].text.empty()) {
          holders.emplace_back(candidates[i], fields[f], values[f].text);
          break;
        }
    }
    if (holders.empty()) return TSendResult::srOffline;
    if (holders.size() > 1) {
      std::string ids;
      for (const auto& [name, held, value] : holders) ids += (ids.empty() ? "" : ", ") + ClusterClientId(held, name);
      throw std::runtime_error("client id " + AClientId + " is held on several instances (" + ids +
                               "): name one of them");
    }
    const auto& [name, held, value] = holders.front();
    if (value[0] != 'w') return TSendResult::srNotWebSocket;
    const redis::Reply reached = impl.Redis->Command({"PUBLISH", impl.Channel(name), held + "\n" + AText});
    return reached.integer > 0 ? TSendResult::srSent : TSendResult::srOffline;
  } catch (const redis::RedisError& e) {
    throw std::runtime_error("the message for client " + AClientId + " cannot be passed on: " + e.what());
  }
}

int TClusterClients::SendTextToAll(const std::string& AText) const {
  const TImpl& impl = *FImpl;
  try {
    // The text first: the others start sending while their counts are read.
    std::vector<redis::Reply> replies =
        impl.Redis->Pipeline({{"PUBLISH", impl.AllChannel(), impl.Run + "\n" + AText}, {"SMEMBERS", impl.Set()}});
    std::vector<std::string> get{"MGET"};
    for (const redis::Reply& r : replies[1].elements)
      if (r.text != impl.Me) get.push_back(impl.Beat(r.text));
    if (get.size() == 1) return 0;
    int count = 0;
    for (const redis::Reply& beat : impl.Redis->Command(get).elements) count += BeatCount(beat);
    return count;
  } catch (const redis::RedisError&) {
    return 0;  // the client has warned; only this instance's clients got the text
  }
}

void TClusterClients::ShareNotice(std::string AText) {
  {
    std::lock_guard lock(FImpl->Lock);
    if (FImpl->Notices.size() >= kNoticesQueued) return;
    FImpl->Notices.push_back(std::move(AText));
  }
  FImpl->Wake.notify_one();
}

}  // namespace tessel
