// Sessions kept in Redis, so that every instance of a cluster sees the same ones.
#pragma once

#include <memory>
#include <string>

#include "platform/http/SessionStore.h"
#include "platform/redis/RedisClient.h"

namespace tessel::redis {

// One key per session, "<prefix>session:<id>", holding the session (owner, times, named values) as
// JSON and living as long as the session may: its keep-alive, cut at its final expiry. Every Find
// reads the key; the handle writes the session back when released (SET ... XX, so a session closed
// meanwhile on any instance stays closed), which also moves the expiry. Expiry, Logout and
// SessionExists thus act for every instance at once.
//
// Holds are per instance: two calls with one session on this instance take turns; calls on two
// instances at once each write back their own values (the last release wins).
//
// Redis unreachable: Find and Exists answer "no session" (fail closed), Open and writes throw
// SessionError; the client's warning names the address. Blocking: call from worker threads only.
class RedisSessionStore : public http::SessionStore {
  public:
    // holdWait: how long Find waits for a session that another call of this instance holds.
    RedisSessionStore(std::shared_ptr<Client> client, std::string keyPrefix,
                      std::chrono::milliseconds holdWait = std::chrono::seconds(30));
    ~RedisSessionStore() override;

    http::SessionHandle Open(const http::SessionPeer& peer, http::SessionLock lock,
                             std::chrono::seconds keepAlive) override;
    http::SessionHandle Find(std::string_view id, const http::SessionPeer& peer) override;
    bool Exists(std::string_view id) override;
    void Close(std::string_view id) override;
    std::size_t Sweep() override;  // 0: Redis drops expired keys itself
    std::size_t Count() override;  // the live sessions of the whole cluster (a key scan)
    bool MayBlock() const override { return true; }

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The session as stored (exposed for tests of the codec): every value keeps its type.
std::string EncodeSession(const http::Session& session);
// Throws SessionError on text that is not an encoded session.
std::shared_ptr<http::Session> DecodeSession(std::string_view id, std::string_view text);

}  // namespace tessel::redis
