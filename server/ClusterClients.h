// TClusterClients: the client registry and the WebSocket pushes of every instance of a cluster,
// shared through Redis.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/ClientRegistry.h"

namespace tessel {

namespace redis {
class Client;
}

class TCluster;

// How a client is named across the cluster: its key in the registry of its instance, "@" and the
// instance's name ("12700150112@app2"). A local key never holds "@".
std::string ClusterClientId(const std::string& AKey, const std::string& AInstance);
// The TClient JSON text with the member "FClientID" (the cluster id) added last.
std::string WithClientId(std::string AClientJSON, const std::string& AClientId);

// Each instance writes its own registry entries into the hash "<prefix>clients:<instance>"
// (member = local key, value = "w" or "n" for WebSocket or not, then the JSON text with FClientID)
// and beats its heart every second: "<prefix>instance:<instance>" holds its run id and its number of
// WebSocket clients, and it and the hash live three heartbeats, so the entries of an instance that
// died vanish within three seconds. "<prefix>instances" is the set of the names ever seen alive
// (readers drop the dead ones). Entries added or removed reach Redis within about 10 ms, changed
// counters with the next heartbeat.
//
// Pushes: "<prefix>push:all" carries texts for every WebSocket client of every instance (the
// sender's run id first, so it skips its own), "<prefix>push:<instance>" texts for one client key
// of that instance. Each instance subscribes to both on a connection of its own.
//
// Threading: the local registry's change event only marks entries (no wait); a thread of its own
// writes them and the heartbeat; ClientJSONTexts, SendText and SendTextToAll wait on Redis (up to
// the command timeout per round trip): worker threads only. Messages arrive on the subscriber's
// thread and are handed to the local push functions.
class TClusterClients {
  public:
    struct TLocalPush {
        // A text to every WebSocket client of this instance.
        std::function<void(std::string AText)> SendTextToAll;
        // A text to the client with this local key; false when it is gone or no WebSocket.
        std::function<bool(const std::string& AKey, std::string AText)> SendText;
    };

    // Joins the registry: sets ARegistry's change event (until destruction), writes every entry and
    // the first heartbeat in the background, and waits up to the command timeout for the
    // subscription (a missing one is retried and warned about).
    TClusterClients(TCluster& ACluster, TClientRegistry& ARegistry, TLocalPush APush);
    // Stops the thread and the subscriber and removes this instance's entries from Redis.
    ~TClusterClients();
    TClusterClients(const TClusterClients&) = delete;
    TClusterClients& operator=(const TClusterClients&) = delete;

    // The JSON texts (with FClientID) of the clients of every live instance, this one's from its
    // registry, in the order of their local keys (then instances). Throws std::runtime_error naming
    // Redis when the other instances cannot be read.
    std::vector<std::string> ClientJSONTexts(TClientTypes ATypes) const;

    enum class TSendResult { srOffline, srNotWebSocket, srSent };
    // A text to one client of another instance: AClientId is a cluster id, or a local key that
    // exactly one other instance holds (the caller tries this instance first). Throws
    // std::runtime_error when Redis cannot be asked, or when the local key is held on several
    // instances (the message names their cluster ids).
    TSendResult SendText(const std::string& AClientId, const std::string& AText) const;
    // Publishes a text for the WebSocket clients of the other instances; answers how many they
    // have (as their last heartbeats said), 0 when Redis cannot be reached.
    int SendTextToAll(const std::string& AText) const;
    // The same without waiting (from network threads): queued for the background thread. Lost
    // when Redis is away.
    void ShareNotice(std::string AText);

    const std::string& InstanceName() const;
    // A cluster id of this instance: the local key when it names one here, else empty.
    std::optional<std::string> LocalKeyOf(const std::string& AClientId) const;

  private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

}  // namespace tessel
