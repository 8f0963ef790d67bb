// Sessions kept in Redis, so that every instance of a cluster sees the same ones.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/http/SessionStore.h"
#include "platform/redis/RedisClient.h"

namespace tessel::redis {

// One hash per session, "<prefix>session:<id>": field "s" the session (owner, times, named values)
// as JSON, field "u" its last use in ms (only ever moved forward, whichever instance writes), the
// key living as long as the session may: its keep-alive from that last use, cut at its final expiry.
// Expiry, Logout and SessionExists thus act for every instance at once.
//
// What one call costs: Find reads the key unless this instance read or wrote it less than
// readCache ago (then the copy read then serves: a Logout or a change of the named values on
// another instance shows here after at most readCache). The copies of the sessions used within
// readCache are read again every readCache / 2 in one round trip, so a session in use keeps a
// fresh copy. A release writes the session back at once
// when the call changed it (named values, keep-alive, final expiry) or when the key would otherwise
// lapse soon; a release that only moved the last use is written by a background flush (every
// 100 ms, all such sessions in one round trip), so the key never lapses before the session expires.
//
// Holds are per instance: two calls with one session on this instance take turns; calls on two
// instances at once each write back their own values (the last release wins).
//
// Redis unreachable: Find and Exists answer "no session" (fail closed; a copy read less than
// readCache ago still serves), Open and writes throw SessionError; the client's warning names the
// address. Blocking: call from worker threads only, except where WouldBlock says otherwise.
class RedisSessionStore : public http::SessionStore {
  public:
    // holdWait: how long Find waits for a session that another call of this instance holds;
    // readCache: how long a session read from Redis serves this instance's next Finds (0: every
    // Find reads Redis).
    RedisSessionStore(std::shared_ptr<Client> client, std::string keyPrefix,
                      std::chrono::milliseconds holdWait = std::chrono::seconds(30),
                      std::chrono::milliseconds readCache = std::chrono::milliseconds(0));
    ~RedisSessionStore() override;

    http::SessionHandle Open(const http::SessionPeer& peer, http::SessionLock lock,
                             std::chrono::seconds keepAlive) override;
    http::SessionHandle Find(std::string_view id, const http::SessionPeer& peer) override;
    bool Exists(std::string_view id) override;
    void Close(std::string_view id) override;
    std::size_t Sweep() override;  // 0: Redis drops expired keys itself
    std::size_t Count() override;  // the live sessions of the whole cluster (a key scan)
    bool MayBlock() const override { return true; }
    // False when a Find of the id now would be served by this instance's copy without waiting
    // for another call that holds it, and its release would not wait on Redis either.
    bool WouldBlock(std::string_view id) override;
    // Writes the pending last uses now (the background flush does it every 100 ms); for tests.
    void Flush();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread flusher_;
};

// The session as stored (exposed for tests of the codec): every value keeps its type.
std::string EncodeSession(const http::Session& session);
// Throws SessionError on text that is not an encoded session.
std::shared_ptr<http::Session> DecodeSession(std::string_view id, std::string_view text);

}  // namespace tessel::redis
