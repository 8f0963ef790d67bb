// The in-process session store: a map of sessions, each held by one call at a time.
#include "platform/http/SessionStore.h"

#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <unordered_map>

namespace tessel::http {

// ---- Session ----

Session::Session(std::string id, SessionLock lock, SessionPeer owner, SessionClock::time_point now,
                 std::chrono::seconds keepAlive)
    : id_(std::move(id)),
      lock_(lock),
      owner_(std::move(owner)),
      created_(now),
      lastUsed_(now),
      keepAlive_(keepAlive) {}

bool Session::Expired(SessionClock::time_point now) const {
    if (closed_) return true;
    if (now > ExpireTime()) return true;
    return finalExpire_ != SessionClock::time_point{} && now > finalExpire_;
}

bool Session::Admits(const SessionPeer& peer) const {
    bool client = lock_ == SessionLock::ClientAddress || lock_ == SessionLock::Both;
    bool forwarded = lock_ == SessionLock::ForwardedAddress || lock_ == SessionLock::Both;
    if (client && peer.clientAddress != owner_.clientAddress) return false;
    if (forwarded && peer.forwardedAddress != owner_.forwardedAddress) return false;
    return true;
}

// ---- SessionHandle ----

SessionHandle::SessionHandle(std::shared_ptr<Session> session, Release release)
    : session_(std::move(session)), release_(std::move(release)) {}

SessionHandle::~SessionHandle() {
    Reset();
}

SessionHandle::SessionHandle(SessionHandle&& other) noexcept
    : session_(std::move(other.session_)), release_(std::move(other.release_)) {
    other.session_.reset();
    other.release_ = nullptr;
}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this != &other) {
        Reset();
        session_ = std::move(other.session_);
        release_ = std::move(other.release_);
        other.session_.reset();
        other.release_ = nullptr;
    }
    return *this;
}

void SessionHandle::Reset() {
    if (session_ && release_) release_(*session_);
    session_.reset();
    release_ = nullptr;
}

// ---- ids ----

std::string NewSessionId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw SessionError("the random source failed to give a session id");
    static const char kHex[] = "0123456789ABCDEF";
    std::string id;
    id.reserve(32);
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

// ---- MemorySessionStore ----

struct MemorySessionStore::Entry {
    template <class... A>
    explicit Entry(A&&... a) : session(std::forward<A>(a)...) {}
    Session session;
    std::atomic<bool> closeRequested{false};  // Close() while a call held it

    // The hold: a flag rather than a mutex, so that a handle may be released on another thread
    // than the one that took it.
    bool TryHold(std::chrono::milliseconds wait) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, wait, [&] { return !held; })) return false;
        held = true;
        return true;
    }
    bool TryHold() {
        std::lock_guard lock(m);
        if (held) return false;
        held = true;
        return true;
    }
    void Unhold() {
        {
            std::lock_guard lock(m);
            held = false;
        }
        cv.notify_one();
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
};

struct MemorySessionStore::State {
    std::mutex mutex;  // guards map; never held while waiting for a hold
    std::unordered_map<std::string, std::shared_ptr<Entry>> map;

    void Erase(const std::string& id, const Entry* entry) {
        std::lock_guard lock(mutex);
        auto it = map.find(id);
        if (it != map.end() && it->second.get() == entry) map.erase(it);
    }
};

MemorySessionStore::MemorySessionStore(std::chrono::milliseconds holdWait, Clock clock)
    : state_(std::make_shared<State>()), holdWait_(holdWait), clock_(std::move(clock)) {}

MemorySessionStore::~MemorySessionStore() = default;

// The caller holds the entry; the handle lets go of it.
SessionHandle MemorySessionStore::Hold(const std::shared_ptr<Entry>& entry) {
    std::weak_ptr<State> weak = state_;
    Clock clock = clock_;
    std::shared_ptr<Session> session(entry, &entry->session);
    return SessionHandle(session, [weak, entry, clock](Session& s) {
        if (entry->closeRequested) s.Close();
        if (s.Closed()) {
            if (auto state = weak.lock()) state->Erase(s.Id(), entry.get());
        } else {
            s.lastUsed_ = clock();
        }
        entry->Unhold();
    });
}

SessionHandle MemorySessionStore::Open(const SessionPeer& peer, SessionLock lock,
                                       std::chrono::seconds keepAlive) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto entry = std::make_shared<Entry>(NewSessionId(), lock, peer, clock_(), keepAlive);
        (void)entry->TryHold();
        {
            std::lock_guard guard(state_->mutex);
            if (!state_->map.emplace(entry->session.Id(), entry).second) {
                entry->Unhold();
                continue;  // the same 128 bits twice: practically never
            }
        }
        return Hold(entry);
    }
    throw SessionError("could not draw a session id that is not in use");
}

SessionHandle MemorySessionStore::Find(std::string_view id, const SessionPeer& peer) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(state_->mutex);
        auto it = state_->map.find(std::string(id));
        if (it == state_->map.end()) return {};
        entry = it->second;
    }
    if (!entry->session.Admits(peer)) return {};  // the owner never changes: no hold needed
    if (!entry->TryHold(holdWait_))
        throw SessionError("the session is held by another call for more than " +
                           std::to_string(holdWait_.count()) + " ms");
    if (entry->closeRequested) entry->session.Close();
    if (entry->session.Expired(clock_())) {
        entry->session.Close();
        state_->Erase(entry->session.Id(), entry.get());
        entry->Unhold();
        return {};
    }
    entry->session.lastUsed_ = clock_();
    return Hold(entry);
}

bool MemorySessionStore::Exists(std::string_view id) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard guard(state_->mutex);
        auto it = state_->map.find(std::string(id));
        if (it == state_->map.end()) return false;
        entry = it->second;
    }
    if (entry->closeRequested) return false;
    if (!entry->TryHold()) return true;  // a call is using it right now
    bool live = !entry->session.Expired(clock_());
    entry->Unhold();
    return live;
}

void MemorySessionStore::Close(std::string_view id) {
    std::lock_guard guard(state_->mutex);
    auto it = state_->map.find(std::string(id));
    if (it == state_->map.end()) return;
    std::shared_ptr<Entry> entry = it->second;
    entry->closeRequested = true;
    if (entry->TryHold()) {
        entry->session.Close();
        state_->map.erase(it);
        entry->Unhold();
    }
}

std::size_t MemorySessionStore::Sweep() {
    std::size_t removed = 0;
    auto now = clock_();
    std::lock_guard guard(state_->mutex);
    for (auto it = state_->map.begin(); it != state_->map.end();) {
        std::shared_ptr<Entry> entry = it->second;
        if (entry->TryHold()) {
            bool dead = entry->closeRequested || entry->session.Expired(now);
            if (dead) {
                entry->session.Close();
                it = state_->map.erase(it);
                ++removed;
            } else {
                ++it;
            }
            entry->Unhold();
        } else {
            ++it;
        }
    }
    return removed;
}

std::size_t MemorySessionStore::Count() {
    std::lock_guard guard(state_->mutex);
    return state_->map.size();
}

}  // namespace tessel::http
