// The Redis session store and its codec.
#include "platform/redis/RedisSessionStore.h"

#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <cstdlib>

namespace tessel::redis {

namespace json = boost::json;
using http::Session;
using http::SessionClock;
using http::SessionError;
using http::Value;
using http::ValueType;

namespace {

std::int64_t ToMs(SessionClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
SessionClock::time_point FromMs(std::int64_t ms) {
    return SessionClock::time_point(std::chrono::duration_cast<SessionClock::duration>(std::chrono::milliseconds(ms)));
}

json::value EncodeValue(const Value& v);

json::array EncodeRecord(const http::Record& r) {
    json::array out;
    out.reserve(r.Count());
    for (const auto& m : r) out.push_back(json::array{json::string(m.name), EncodeValue(m.value)});
    return out;
}

// [type, payload]: the type as its number, so that nothing is lost on the way back.
json::value EncodeValue(const Value& v) {
    json::array out{static_cast<int>(v.Type())};
    switch (v.Type()) {
        case ValueType::Null: break;
        case ValueType::Boolean: out.push_back(v.AsBoolean()); break;
        case ValueType::Integer:
        case ValueType::LargeInt: out.push_back(v.AsLargeInt()); break;
        case ValueType::Currency: out.push_back(v.AsCurrencyScaled()); break;
        case ValueType::Float: out.push_back(v.AsFloat()); break;
        case ValueType::DateTime: out.push_back(v.AsDateTime()); break;
        case ValueType::Text: out.push_back(json::string(v.AsText())); break;
        case ValueType::Stream: out.push_back(json::string(http::Base64Encode(v.AsStream()))); break;
        case ValueType::Record: out.push_back(EncodeRecord(v.AsRecord())); break;
        case ValueType::Array: {
            json::array items;
            for (const auto& item : v.AsArray()) items.push_back(EncodeValue(item));
            out.push_back(std::move(items));
            break;
        }
        case ValueType::Function:
            out.push_back(json::string(v.FunctionName()));
            out.push_back(EncodeRecord(v.AsRecord()));
            break;
        case ValueType::Error: out.push_back(json::string(v.ErrorMessage())); break;
    }
    return out;
}

Value DecodeValue(const json::value& j);

http::Record DecodeRecord(const json::value& j) {
    http::Record r;
    for (const auto& m : j.as_array()) {
        const auto& pair = m.as_array();
        r.Set(std::string(pair.at(0).as_string()), DecodeValue(pair.at(1)));
    }
    return r;
}

Value DecodeValue(const json::value& j) {
    const auto& a = j.as_array();
    const auto type = static_cast<ValueType>(a.at(0).to_number<int>());
    switch (type) {
        case ValueType::Null: return Value();
        case ValueType::Boolean: return Value::Boolean(a.at(1).as_bool());
        case ValueType::Integer: return Value::Integer(static_cast<std::int32_t>(a.at(1).to_number<std::int64_t>()));
        case ValueType::LargeInt: return Value::LargeInt(a.at(1).to_number<std::int64_t>());
        case ValueType::Currency: return Value::CurrencyScaled(a.at(1).to_number<std::int64_t>());
        case ValueType::Float: return Value::Float(a.at(1).to_number<double>());
        case ValueType::DateTime: return Value::DateTime(a.at(1).to_number<double>());
        case ValueType::Text: return Value::Text(std::string(a.at(1).as_string()));
        case ValueType::Stream: {
            auto bytes = http::Base64Decode(std::string_view(a.at(1).as_string()));
            if (!bytes) throw SessionError("a stored session holds a stream that is not Base64");
            return Value::Stream(std::move(*bytes));
        }
        case ValueType::Record: return Value::NewRecord(DecodeRecord(a.at(1)));
        case ValueType::Array: {
            http::Array items;
            for (const auto& item : a.at(1).as_array()) items.Add(DecodeValue(item));
            return Value::NewArray(std::move(items));
        }
        case ValueType::Function:
            return Value::Function(std::string(a.at(1).as_string()), DecodeRecord(a.at(2)));
        case ValueType::Error: return Value::Error(std::string(a.at(1).as_string()));
    }
    throw SessionError("a stored session holds a value of unknown type");
}

// How long the key may live from now: the keep-alive, cut at the final expiry; <= 0: dead.
std::int64_t LifetimeMs(const Session& s, SessionClock::time_point now) {
    std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.KeepAlive()).count();
    if (s.FinalExpire() != SessionClock::time_point{}) ms = std::min(ms, ToMs(s.FinalExpire()) - ToMs(now));
    return ms;
}

}  // namespace

std::string EncodeSession(const Session& s) {
    json::object o;
    o["lock"] = static_cast<int>(s.LockType());
    o["client"] = s.Owner().clientAddress;
    o["forwarded"] = s.Owner().forwardedAddress;
    o["created"] = ToMs(s.Created());
    o["used"] = ToMs(s.LastUsed());
    o["keep_alive"] = s.KeepAlive().count();
    o["final"] = s.FinalExpire() == SessionClock::time_point{} ? 0 : ToMs(s.FinalExpire());
    o["values"] = EncodeRecord(s.Values());
    return json::serialize(o);
}

std::shared_ptr<Session> DecodeSession(std::string_view id, std::string_view text) {
    try {
        const json::object o = json::parse(text).as_object();
        http::SessionPeer owner{std::string(o.at("client").as_string()), std::string(o.at("forwarded").as_string())};
        const int lock = o.at("lock").to_number<int>();
        if (lock < 0 || lock > 3) throw SessionError("a stored session has an unknown address lock");
        auto s = std::make_shared<Session>(std::string(id), static_cast<http::SessionLock>(lock), std::move(owner),
                                           FromMs(o.at("used").to_number<std::int64_t>()),
                                           std::chrono::seconds(o.at("keep_alive").to_number<std::int64_t>()));
        s->SetCreated(FromMs(o.at("created").to_number<std::int64_t>()));
        if (const auto final = o.at("final").to_number<std::int64_t>(); final != 0) s->SetFinalExpire(FromMs(final));
        s->Values() = DecodeRecord(o.at("values"));
        return s;
    } catch (const SessionError&) {
        throw;
    } catch (const std::exception& e) {
        throw SessionError(std::string("a stored session cannot be read: ") + e.what());
    }
}

namespace {

// KEYS[1] a new session's key; ARGV the session, its last use (ms), its lifetime (ms). 0 when the
// key exists already.
constexpr const char* kOpenScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 's', ARGV[1], 'u', ARGV[2])
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return 1
)";

// KEYS[1] a session's key; ARGV its last use, keep-alive, final expiry (0: none), now (ms) and, when
// the session changed, the session. The last use only moves forward (another instance may have
// written a later one); the key lives from it for the keep-alive, cut at the final expiry. A key
// that is gone (closed, lapsed) stays gone: 0.
constexpr const char* kWriteScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local used = tonumber(ARGV[1])
local stored = tonumber(redis.call('HGET', KEYS[1], 'u')) or 0
if stored > used then used = stored end
local expire = used + tonumber(ARGV[2])
local final = tonumber(ARGV[3])
if final > 0 and final < expire then expire = final end
local ttl = expire - tonumber(ARGV[4])
if ttl <= 0 then
  redis.call('DEL', KEYS[1])
  return 0
end
if ARGV[5] then redis.call('HSET', KEYS[1], 's', ARGV[5]) end
redis.call('HSET', KEYS[1], 'u', used)
redis.call('PEXPIRE', KEYS[1], ttl)
return 1
)";

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFlushEvery{100};

bool SameRecord(const http::Record& a, const http::Record& b) {
    if (a.Count() != b.Count()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j)
        if (i->name != j->name || !(i->value == j->value)) return false;
    return true;
}

}  // namespace

struct RedisSessionStore::State : std::enable_shared_from_this<RedisSessionStore::State> {
    std::shared_ptr<Client> client;
    std::string prefix;  // "<key_prefix>session:"
    std::chrono::milliseconds holdWait;
    std::chrono::milliseconds readCache;
    // A last use is written at once when the key would otherwise lapse within this: the flush
    // interval plus two command timeouts, so that a flush late by a slow server is still in time.
    std::chrono::milliseconds writeMargin;

    // What this instance knows of a session.
    struct Known {
        std::shared_ptr<const Session> copy;  // as last read or written
        SteadyClock::time_point readAt;       // when copy came from (or went to) Redis
        std::int64_t storedUsed = 0;          // the last use Redis holds (ms)
        std::int64_t used = 0;                // the last use known here (>= storedUsed)
        bool touchPending = false;            // used is yet to be written
    };

    std::mutex mutex;  // guards held, known, pending, lastPrune, stopping
    std::condition_variable released;
    std::condition_variable wake;  // the flusher's
    std::unordered_set<std::string> held;  // ids a call of this instance holds
    std::unordered_map<std::string, Known> known;
    std::vector<std::string> pending;  // ids with touchPending
    SteadyClock::time_point lastPrune{};
    bool stopping = false;

    std::string Key(std::string_view id) const { return prefix + std::string(id); }

    bool Hold(const std::string& id, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        if (!released.wait_for(lock, wait, [&] { return !held.count(id); })) return false;
        held.insert(id);
        return true;
    }
    void Unhold(const std::string& id) {
        {
            std::lock_guard lock(mutex);
            held.erase(id);
        }
        released.notify_all();
    }
    void Forget(const std::string& id) {
        std::lock_guard lock(mutex);
        known.erase(id);
    }

    // When the key lapses as Redis has it, and when it should (ms since the epoch).
    static std::int64_t Expiry(const Session& s, std::int64_t used) {
        std::int64_t at = used + std::chrono::duration_cast<std::chrono::milliseconds>(s.KeepAlive()).count();
        if (s.FinalExpire() != SessionClock::time_point{}) at = std::min(at, ToMs(s.FinalExpire()));
        return at;
    }

    // One write of the session's last use (and of the session itself when it changed).
    std::vector<std::string> WriteCommand(const Session& s, std::int64_t used, std::int64_t now, bool whole) const {
        std::vector<std::string> args{"EVAL",
                                      kWriteScript,
                                      "1",
                                      Key(s.Id()),
                                      std::to_string(used),
                                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(s.KeepAlive()).count()),
                                      std::to_string(s.FinalExpire() == SessionClock::time_point{} ? 0 : ToMs(s.FinalExpire())),
                                      std::to_string(now)};
        if (whole) args.push_back(EncodeSession(s));
        return args;
    }

    // Takes the session back from a call. Never throws: it runs when a handle goes; an unreachable
    // server is already being warned about.
    void WriteBack(Session& s, const std::shared_ptr<const Session>& before) {
        const std::string& id = s.Id();
        try {
            const auto now = SessionClock::now();
            const std::int64_t nowMs = ToMs(now);
            if (s.Closed() || LifetimeMs(s, now) <= 0) {
                Forget(id);
                client->Command({"DEL", Key(id)});
                return;
            }
            const bool changed = !before || s.KeepAlive() != before->KeepAlive() ||
                                 s.FinalExpire() != before->FinalExpire() || !SameRecord(s.Values(), before->Values());
            std::int64_t storedUsed = 0;
            {
                std::lock_guard lock(mutex);
                auto it = known.find(id);
                if (it != known.end()) storedUsed = it->second.storedUsed;
                if (!changed && it != known.end()) {
                    const std::int64_t stored = Expiry(s, storedUsed);
                    if (Expiry(s, nowMs) <= stored) return;  // cut at the final expiry: nothing moves
                    if (stored - nowMs > writeMargin.count()) {
                        Known& k = it->second;
                        k.used = std::max(k.used, nowMs);
                        if (!k.touchPending) {
                            k.touchPending = true;
                            pending.push_back(id);
                        }
                        return;
                    }
                }
            }
            const Reply r = client->Command(WriteCommand(s, nowMs, nowMs, changed));
            std::lock_guard lock(mutex);
            if (r.integer != 1) {
                known.erase(id);  // closed or lapsed meanwhile
                return;
            }
            Known& k = known[id];
            if (changed || !k.copy) {
                auto copy = std::make_shared<Session>(s);
                k.copy = std::move(copy);
                k.readAt = SteadyClock::now();
            }
            k.storedUsed = std::max(k.storedUsed, nowMs);
            k.used = std::max(k.used, nowMs);
        } catch (const std::exception&) {
            Forget(id);  // read it again next time (and fail closed while Redis is away)
        }
    }

    // Reads again, in one round trip, the copies used within the cache lifetime that are half
    // its age old, so that the calls of a session in use find a fresh copy instead of waiting on
    // Redis. A copy that changed here meanwhile (written or read by a call) keeps that state.
    void RefreshInUse() {
        std::vector<std::string> ids;
        std::vector<SteadyClock::time_point> readAt;
        std::vector<std::vector<std::string>> commands;
        {
            std::lock_guard lock(mutex);
            const auto half = SteadyClock::now() - readCache / 2;
            const std::int64_t recent = ToMs(SessionClock::now()) - readCache.count();
            for (const auto& [id, k] : known)
                if (k.copy && k.used >= recent && k.readAt <= half) {
                    ids.push_back(id);
                    readAt.push_back(k.readAt);
                    commands.push_back({"HMGET", Key(id), "s", "u"});
                }
        }
        if (commands.empty()) return;
        std::vector<Reply> replies;
        const auto sent = SteadyClock::now();
        try {
            replies = client->Pipeline(commands);
        } catch (const std::exception&) {
            return;  // the copies age out: no call passes on them for long
        }
        for (std::size_t i = 0; i < ids.size() && i < replies.size(); ++i) {
            std::shared_ptr<Session> read;
            std::int64_t storedUsed = 0;
            const Reply& r = replies[i];
            try {
                if (r.elements.size() == 2 && r.elements[0].kind == Reply::Kind::String) {
                    read = DecodeSession(ids[i], r.elements[0].text);
                    storedUsed = std::max<std::int64_t>(ToMs(read->LastUsed()), std::atoll(r.elements[1].text.c_str()));
                }
            } catch (const std::exception&) {
                read.reset();
            }
            std::lock_guard lock(mutex);
            auto it = known.find(ids[i]);
            if (it == known.end() || it->second.readAt != readAt[i]) continue;
            if (!read) {
                known.erase(it);  // closed or lapsed: the next Find asks Redis
                continue;
            }
            Known& k = it->second;
            k.copy = std::move(read);
            k.readAt = sent;
            k.storedUsed = std::max(k.storedUsed, storedUsed);
            k.used = std::max(k.used, k.storedUsed);
        }
    }

    // Writes the pending last uses in one round trip; drops what is no longer worth keeping.
    void FlushPending() {
        std::vector<std::string> ids;
        std::vector<std::vector<std::string>> commands;
        std::vector<std::int64_t> sent;
        const std::int64_t nowMs = ToMs(SessionClock::now());
        {
            std::lock_guard lock(mutex);
            ids.swap(pending);
            for (auto i = ids.begin(); i != ids.end();) {
                auto it = known.find(*i);
                if (it == known.end() || !it->second.touchPending || !it->second.copy) {
                    i = ids.erase(i);
                    continue;
                }
                commands.push_back(WriteCommand(*it->second.copy, it->second.used, nowMs, false));
                sent.push_back(it->second.used);
                ++i;
            }
            // Copies too old to serve a Find, with nothing to write, only take memory: dropped
            // once a second.
            const auto now = SteadyClock::now();
            if (now - lastPrune >= std::chrono::seconds(1)) {
                lastPrune = now;
                const auto stale = now - std::max(readCache, std::chrono::milliseconds(1000));
                for (auto it = known.begin(); it != known.end();) {
                    if (!it->second.touchPending && it->second.readAt < stale && !held.count(it->first))
                        it = known.erase(it);
                    else
                        ++it;
                }
            }
        }
        if (commands.empty()) return;
        std::vector<Reply> replies;
        try {
            replies = client->Pipeline(commands);
        } catch (const std::exception&) {
            // Unreachable: the uses stay pending and are tried again with the next flush; while
            // Redis is away no Find passes (its copies are read again first).
            std::lock_guard lock(mutex);
            for (const auto& id : ids)
                if (auto it = known.find(id); it != known.end()) {
                    it->second.readAt = SteadyClock::time_point{};
                    pending.push_back(id);
                }
            return;
        }
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < ids.size() && i < replies.size(); ++i) {
            auto it = known.find(ids[i]);
            if (it == known.end()) continue;
            if (replies[i].integer != 1) {
                known.erase(it);  // closed or lapsed meanwhile
                continue;
            }
            Known& k = it->second;
            k.storedUsed = std::max(k.storedUsed, sent[i]);
            if (k.used <= sent[i]) {
                k.touchPending = false;
            } else {
                pending.push_back(ids[i]);  // used again since
            }
        }
    }

    http::SessionHandle Handle(std::shared_ptr<Session> session, std::shared_ptr<const Session> before) {
        std::weak_ptr<State> weak = weak_from_this();
        return http::SessionHandle(std::move(session), [weak, before = std::move(before)](Session& s) {
            if (auto state = weak.lock()) {
                state->WriteBack(s, before);
                state->Unhold(s.Id());
            }
        });
    }
};

RedisSessionStore::RedisSessionStore(std::shared_ptr<Client> client, std::string keyPrefix,
                                     std::chrono::milliseconds holdWait, std::chrono::milliseconds readCache)
    : state_(std::make_shared<State>()) {
    state_->writeMargin = kFlushEvery + 2 * client->Timeout();
    state_->client = std::move(client);
    state_->prefix = std::move(keyPrefix) + "session:";
    state_->holdWait = holdWait;
    state_->readCache = readCache;
    flusher_ = std::thread([state = state_.get()] {
        // With a read cache it wakes twice per cache lifetime to read the copies in use again;
        // the uses are written every kFlushEvery either way.
        const auto tick = state->readCache.count() > 0 ? std::min(kFlushEvery, std::max(state->readCache / 2, std::chrono::milliseconds(5))) : kFlushEvery;
        auto nextFlush = SteadyClock::now() + kFlushEvery;
        std::unique_lock lock(state->mutex);
        while (!state->stopping) {
            state->wake.wait_for(lock, tick, [&] { return state->stopping; });
            lock.unlock();
            if (state->readCache.count() > 0) state->RefreshInUse();
            if (SteadyClock::now() >= nextFlush) {
                nextFlush = SteadyClock::now() + kFlushEvery;
                state->FlushPending();
            }
            lock.lock();
        }
    });
}

RedisSessionStore::~RedisSessionStore() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    flusher_.join();
}

void RedisSessionStore::Flush() { state_->FlushPending(); }

http::SessionHandle RedisSessionStore::Open(const http::SessionPeer& peer, http::SessionLock lock,
                                            std::chrono::seconds keepAlive) {
    const auto now = SessionClock::now();
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto session = std::make_shared<Session>(http::NewSessionId(), lock, peer, now, keepAlive);
        const std::int64_t lifetime = std::max<std::int64_t>(1, LifetimeMs(*session, now));
        Reply r;
        try {
            r = state_->client->Command({"EVAL", kOpenScript, "1", state_->Key(session->Id()), EncodeSession(*session),
                                         std::to_string(ToMs(now)), std::to_string(lifetime)});
        } catch (const RedisError& e) {
            throw SessionError(std::string("no session could be opened: ") + e.what());
        }
        if (r.integer != 1) continue;  // the same 128 bits twice: practically never
        if (!state_->Hold(session->Id(), state_->holdWait)) continue;
        auto before = std::make_shared<const Session>(*session);
        {
            std::lock_guard guard(state_->mutex);
            State::Known& k = state_->known[session->Id()];
            k.copy = before;
            k.readAt = SteadyClock::now();
            k.storedUsed = k.used = ToMs(now);
        }
        return state_->Handle(std::move(session), std::move(before));
    }
    throw SessionError("could not draw a session id that is not in use");
}

bool RedisSessionStore::WouldBlock(std::string_view id) {
    if (id.empty()) return false;  // Find answers at once
    const std::int64_t nowMs = ToMs(SessionClock::now());
    const std::string key(id);
    std::lock_guard lock(state_->mutex);
    // Held by another call: waiting for it is no work for a network thread.
    if (state_->held.count(key)) return true;
    auto it = state_->known.find(key);
    if (it == state_->known.end() || !it->second.copy) return true;
    const State::Known& k = it->second;
    if (SteadyClock::now() - k.readAt >= state_->readCache) return true;
    return State::Expiry(*k.copy, k.storedUsed) - nowMs <= state_->writeMargin.count();
}

http::SessionHandle RedisSessionStore::Find(std::string_view id, const http::SessionPeer& peer) {
    if (id.empty()) return {};
    const std::string key(id);
    if (!state_->Hold(key, state_->holdWait))
        throw SessionError("the session is held by another call for more than " +
                           std::to_string(state_->holdWait.count()) + " ms");
    std::shared_ptr<const Session> session;
    std::int64_t used = 0;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->known.find(key);
        if (it != state_->known.end() && it->second.copy &&
            SteadyClock::now() - it->second.readAt < state_->readCache) {
            session = it->second.copy;
            used = it->second.used;
        }
    }
    if (!session) {
        std::shared_ptr<Session> read;
        std::int64_t storedUsed = 0;
        try {
            Reply r = state_->client->Command({"HMGET", state_->Key(id), "s", "u"});
            if (r.elements.size() == 2 && r.elements[0].kind == Reply::Kind::String) {
                read = DecodeSession(id, r.elements[0].text);
                storedUsed = std::max<std::int64_t>(ToMs(read->LastUsed()), std::atoll(r.elements[1].text.c_str()));
            }
        } catch (const std::exception&) {
            read.reset();  // unreachable or unreadable: no session (the client warns)
        }
        std::lock_guard lock(state_->mutex);
        if (!read) {
            state_->known.erase(key);
        } else {
            State::Known& k = state_->known[key];
            k.copy = read;
            k.readAt = SteadyClock::now();
            k.storedUsed = std::max(k.storedUsed, storedUsed);
            k.used = std::max(k.used, k.storedUsed);
            used = k.used;
            session = std::move(read);
        }
    }
    const auto now = SessionClock::now();
    bool live = session && session->Admits(peer);
    if (live) {  // expired as Session::Expired has it, from the last use known here
        const std::int64_t nowMs = ToMs(now);
        live = nowMs <= used + std::chrono::duration_cast<std::chrono::milliseconds>(session->KeepAlive()).count() &&
               (session->FinalExpire() == SessionClock::time_point{} || now <= session->FinalExpire());
    }
    if (!live) {
        state_->Unhold(key);
        return {};
    }
    // Moves the last use; the expiry moves when the handle writes the session back.
    auto fresh = std::make_shared<Session>(session->Id(), session->LockType(), session->Owner(), now,
                                           session->KeepAlive());
    fresh->SetCreated(session->Created());
    fresh->SetFinalExpire(session->FinalExpire());
    fresh->Values() = session->Values();
    return state_->Handle(std::move(fresh), std::move(session));
}

bool RedisSessionStore::Exists(std::string_view id) {
    if (id.empty()) return false;
    try {
        return state_->client->Command({"EXISTS", state_->Key(id)}).integer == 1;
    } catch (const RedisError&) {
        return false;
    }
}

void RedisSessionStore::Close(std::string_view id) {
    if (id.empty()) return;
    state_->Forget(std::string(id));
    try {
        state_->client->Command({"DEL", state_->Key(id)});
    } catch (const RedisError& e) {
        throw SessionError(std::string("the session could not be closed: ") + e.what());
    }
}

std::size_t RedisSessionStore::Sweep() { return 0; }

std::size_t RedisSessionStore::Count() {
    std::size_t count = 0;
    std::string cursor = "0";
    try {
        do {
            Reply r = state_->client->Command({"SCAN", cursor, "MATCH", state_->prefix + "*", "COUNT", "1000"});
            if (r.elements.size() != 2) break;
            cursor = r.elements[0].text;
            count += r.elements[1].elements.size();
        } while (cursor != "0");
    } catch (const RedisError&) {
    }
    return count;
}

}  // namespace tessel::redis
