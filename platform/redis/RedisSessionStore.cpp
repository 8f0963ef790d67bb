// The Redis session store and its codec.
#include "platform/redis/RedisSessionStore.h"

#include <boost/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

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

struct RedisSessionStore::State {
    std::shared_ptr<Client> client;
    std::string prefix;  // "<key_prefix>session:"
    std::chrono::milliseconds holdWait;

    std::mutex mutex;
    std::condition_variable released;
    std::unordered_set<std::string> held;  // ids a call of this instance holds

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

    // Writes the session back (or removes it when closed or past its final expiry). Never throws:
    // it runs when a handle goes; an unreachable server is already being warned about.
    void WriteBack(Session& s) {
        try {
            const auto now = SessionClock::now();
            const std::int64_t lifetime = s.Closed() ? 0 : LifetimeMs(s, now);
            if (lifetime <= 0) {
                client->Command({"DEL", Key(s.Id())});
            } else {
                client->Command({"SET", Key(s.Id()), EncodeSession(s), "PX", std::to_string(lifetime), "XX"});
            }
        } catch (const std::exception&) {
        }
    }
};

RedisSessionStore::RedisSessionStore(std::shared_ptr<Client> client, std::string keyPrefix,
                                     std::chrono::milliseconds holdWait)
    : state_(std::make_shared<State>()) {
    state_->client = std::move(client);
    state_->prefix = std::move(keyPrefix) + "session:";
    state_->holdWait = holdWait;
}

RedisSessionStore::~RedisSessionStore() = default;


http::SessionHandle RedisSessionStore::Open(const http::SessionPeer& peer, http::SessionLock lock,
                                            std::chrono::seconds keepAlive) {
    const auto now = SessionClock::now();
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto session = std::make_shared<Session>(http::NewSessionId(), lock, peer, now, keepAlive);
        const std::int64_t lifetime = std::max<std::int64_t>(1, LifetimeMs(*session, now));
        Reply r;
        try {
            r = state_->client->Command(
                {"SET", state_->Key(session->Id()), EncodeSession(*session), "PX", std::to_string(lifetime), "NX"});
        } catch (const RedisError& e) {
            throw SessionError(std::string("no session could be opened: ") + e.what());
        }
        if (r.IsNil()) continue;  // the same 128 bits twice: practically never
        if (!state_->Hold(session->Id(), state_->holdWait)) continue;
        std::weak_ptr<State> weak = state_;
        return http::SessionHandle(session, [weak](Session& s) {
            if (auto state = weak.lock()) {
                state->WriteBack(s);
                state->Unhold(s.Id());
            }
        });
    }
    throw SessionError("could not draw a session id that is not in use");
}

http::SessionHandle RedisSessionStore::Find(std::string_view id, const http::SessionPeer& peer) {
    if (id.empty()) return {};
    const std::string key(id);
    if (!state_->Hold(key, state_->holdWait))
        throw SessionError("the session is held by another call for more than " +
                           std::to_string(state_->holdWait.count()) + " ms");
    std::shared_ptr<Session> session;
    try {
        Reply r = state_->client->Command({"GET", state_->Key(id)});
        if (r.kind == Reply::Kind::String) session = DecodeSession(id, r.text);
    } catch (const std::exception&) {
        session.reset();  // unreachable or unreadable: no session (the client warns)
    }
    const auto now = SessionClock::now();
    if (!session || !session->Admits(peer) || session->Expired(now)) {
        state_->Unhold(key);
        return {};
    }
    // Moves the last use; the expiry moves when the handle writes the session back.
    auto fresh = std::make_shared<Session>(session->Id(), session->LockType(), session->Owner(), now,
                                           session->KeepAlive());
    fresh->SetCreated(session->Created());
    fresh->SetFinalExpire(session->FinalExpire());
    fresh->Values() = std::move(session->Values());
    std::weak_ptr<State> weak = state_;
    return http::SessionHandle(fresh, [weak](Session& s) {
        if (auto state = weak.lock()) {
            state->WriteBack(s);
            state->Unhold(s.Id());
        }
    });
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
