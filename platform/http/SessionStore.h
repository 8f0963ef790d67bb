// Sessions of remote-function calls: the store interface, the in-process store and the call's hold on a
// session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Value.h"

namespace tessel::http {

using SessionClock = std::chrono::system_clock;

// To whom a session is tied: calls from another address do not find it.
enum class SessionLock {
    None = 0,              // any caller with the id
    ClientAddress = 1,     // the peer address of the connection that opened it
    ForwardedAddress = 2,  // the first address of X-Forwarded-For when it was opened
    Both = 3,
};

// Who is asking, for the address lock.
struct SessionPeer {
    std::string clientAddress;
    std::string forwardedAddress;
};

class SessionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One session. Its named values and times may only be read or changed through a SessionHandle,
// which holds the session for one call at a time.
class Session {
  public:
    Session(std::string id, SessionLock lock, SessionPeer owner, SessionClock::time_point now,
            std::chrono::seconds keepAlive);

    const std::string& Id() const { return id_; }
    Record& Values() { return values_; }
    const Record& Values() const { return values_; }

    SessionClock::time_point Created() const { return created_; }
    // For a store that keeps sessions outside the process and rebuilds them per call.
    void SetCreated(SessionClock::time_point t) { created_ = t; }
    SessionClock::time_point LastUsed() const { return lastUsed_; }
    std::chrono::seconds KeepAlive() const { return keepAlive_; }
    void SetKeepAlive(std::chrono::seconds s) { keepAlive_ = s; }
    // Idle expiry: last use + keep-alive.
    SessionClock::time_point ExpireTime() const { return lastUsed_ + keepAlive_; }
    // Final expiry, whatever the use; time_point{} (the default) means none.
    SessionClock::time_point FinalExpire() const { return finalExpire_; }
    void SetFinalExpire(SessionClock::time_point t) { finalExpire_ = t; }
    bool Expired(SessionClock::time_point now) const;

    SessionLock LockType() const { return lock_; }
    const SessionPeer& Owner() const { return owner_; }
    bool Admits(const SessionPeer& peer) const;

    // Ends the session; the store forgets it when the holding call releases it.
    void Close() { closed_ = true; }
    bool Closed() const { return closed_; }

  private:
    friend class MemorySessionStore;
    std::string id_;
    SessionLock lock_;
    SessionPeer owner_;
    Record values_;
    SessionClock::time_point created_;
    SessionClock::time_point lastUsed_;
    std::chrono::seconds keepAlive_;
    SessionClock::time_point finalExpire_{};
    bool closed_ = false;
};

// A call's exclusive hold on a session, released (and, for a shared store, written back) when the
// handle goes. Move-only; an empty handle means "no session".
class SessionHandle {
  public:
    using Release = std::function<void(Session&)>;

    SessionHandle() = default;
    SessionHandle(std::shared_ptr<Session> session, Release release);
    ~SessionHandle();
    SessionHandle(SessionHandle&& other) noexcept;
    SessionHandle& operator=(SessionHandle&& other) noexcept;
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;

    explicit operator bool() const { return session_ != nullptr; }
    Session* operator->() const { return session_.get(); }
    Session& operator*() const { return *session_; }
    Session* get() const { return session_.get(); }
    void Reset();  // release now

  private:
    std::shared_ptr<Session> session_;
    Release release_;
};

// The store behind the remote-function module; thread-safe. An in-process implementation follows;
// a shared store can take its place.
class SessionStore {
  public:
    virtual ~SessionStore() = default;

    // A new session with a fresh id (128 random bits as 32 upper-case hex digits), held by the caller.
    virtual SessionHandle Open(const SessionPeer& peer, SessionLock lock, std::chrono::seconds keepAlive) = 0;
    // The live session with exactly this id that admits the peer, held by the caller, its last use
    // moved to now; empty when there is none (unknown, expired, closed, or tied to another address).
    // Waits while another call holds it; throws SessionError when that lasts beyond the store's wait.
    virtual SessionHandle Find(std::string_view id, const SessionPeer& peer) = 0;
    // Whether a live session with the id exists (no address check, no hold, no touch).
    virtual bool Exists(std::string_view id) = 0;
    // Forgets the session at once unless a call holds it (then it ends when that call releases it).
    virtual void Close(std::string_view id) = 0;
    // Removes the expired sessions that no call holds; answers how many.
    virtual std::size_t Sweep() = 0;
    virtual std::size_t Count() = 0;
    // True when the calls above wait on another server (a shared store): callers on a network
    // thread must hand such work to the worker pool.
    virtual bool MayBlock() const { return false; }
    // For a store that MayBlock: whether a Find of this id now, and the release of what it found,
    // may wait on the other server (false when a copy held here serves it). A hint: the answer may
    // be out of date by the time Find runs.
    virtual bool WouldBlock(std::string_view id) {
        (void)id;
        return MayBlock();
    }
};

// A fresh session id from the operating system's random source (OpenSSL RAND_bytes).
std::string NewSessionId();

class MemorySessionStore : public SessionStore {
  public:
    using Clock = std::function<SessionClock::time_point()>;

    // holdWait: how long Find waits for a session that another call holds.
    explicit MemorySessionStore(
        std::chrono::milliseconds holdWait = std::chrono::seconds(30),
        Clock clock = [] { return SessionClock::now(); });
    ~MemorySessionStore() override;

    SessionHandle Open(const SessionPeer& peer, SessionLock lock, std::chrono::seconds keepAlive) override;
    SessionHandle Find(std::string_view id, const SessionPeer& peer) override;
    bool Exists(std::string_view id) override;
    void Close(std::string_view id) override;
    std::size_t Sweep() override;
    std::size_t Count() override;

  private:
    struct Entry;
    struct State;
    SessionHandle Hold(const std::shared_ptr<Entry>& entry);

    std::shared_ptr<State> state_;
    std::chrono::milliseconds holdWait_;
    Clock clock_;
};

}  // namespace tessel::http
