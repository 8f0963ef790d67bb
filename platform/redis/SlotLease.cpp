#include "platform/redis/SlotLease.h"

#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessel::redis {

namespace {

// Moves the expiry only while the key is still the owner's; 1 when it was, 0 when not.
constexpr const char* kRenew =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end";
// Deletes the key only while it is still the owner's.
constexpr const char* kGiveBack =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";

std::string RandomSuffix() {
    unsigned char bytes[8];
    RAND_bytes(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

}  // namespace

struct SlotLease::Impl {
    std::shared_ptr<Client> client;
    std::string prefix;
    std::string owner;  // the owner's text and a random part: two starts of one instance differ
    std::chrono::milliseconds lifetime;
    std::function<void(const std::string&)> warn;
    int count = 0;
    int slot = -1;  // the slot renewed (or wanted back); the renewer's alone after the start

    std::atomic<int> held{-1};           // what Slot() answers
    std::atomic<std::int64_t> validUntil{0};  // steady clock, ns: held counts until then

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread renewer;

    std::string Key(int n) const { return prefix + std::to_string(n); }

    static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // The lease was confirmed by a command sent at `sent`: it holds for the lifetime from then,
    // counted here with a sixth to spare.
    void Confirmed(int n, std::int64_t sent) {
        slot = n;
        validUntil = sent + std::chrono::duration_cast<std::chrono::nanoseconds>(lifetime - lifetime / 6).count();
        held = n;
    }

    // Takes `first` when free, else the lowest free slot; false when all are held. Throws
    // RedisError when Redis cannot be reached.
    bool Take(int first) {
        const std::string ms = std::to_string(lifetime.count());
        std::vector<int> order;
        if (first >= 0 && first < count) order.push_back(first);
        for (int i = 0; i < count; ++i)
            if (i != first) order.push_back(i);
        for (int n : order) {
            const std::int64_t sent = Now();
            if (!client->Command({"SET", Key(n), owner, "PX", ms, "NX"}).IsNil()) {
                Confirmed(n, sent);
                return true;
            }
        }
        return false;
    }

    void Renew() {
        std::unique_lock lock(mutex);
        bool noneWarned = false;
        const auto retry = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), lifetime / 3);
        while (!wake.wait_for(lock, held >= 0 ? lifetime / 3 : retry, [&] { return stopping; })) {
            lock.unlock();
            try {
                bool ok = false;
                if (held >= 0) {
                    const std::int64_t sent = Now();
                    if (client->Command({"EVAL", kRenew, "1", Key(slot), owner, std::to_string(lifetime.count())})
                            .integer == 1) {
                        Confirmed(slot, sent);
                        ok = true;
                    }
                }
                // Lapsed while Redis was away (or never taken): the same slot again unless another
                // owner has it, else any free one.
                if (!ok) {
                    held = -1;
                    ok = Take(slot);
                    if (ok && noneWarned && warn) warn("slot " + Key(slot) + " leased again");
                    if (!ok && !noneWarned && warn) {
                        warn("no free slot among the " + std::to_string(count) + " of " + prefix +
                             "* (all are leased); none is used until one is free");
                        noneWarned = true;
                    }
                    if (ok) noneWarned = false;
                }
            } catch (const RedisError&) {
                // the client warns about the server; the next round tries again
            }
            if (held >= 0 && Now() >= validUntil) held = -1;  // not confirmed in time: may be another's
            lock.lock();
        }
    }
};

SlotLease::SlotLease(std::shared_ptr<Client> client, std::string keyPrefix, int count, int preferred,
                     std::string owner, std::chrono::milliseconds lifetime,
                     std::function<void(const std::string&)> warn)
    : impl_(std::make_unique<Impl>()) {
    impl_->client = std::move(client);
    impl_->prefix = std::move(keyPrefix);
    impl_->owner = std::move(owner) + "/" + RandomSuffix();
    impl_->lifetime = lifetime;
    impl_->warn = std::move(warn);
    impl_->count = count;
    impl_->slot = preferred >= 0 && preferred < count ? preferred : -1;
    bool reached = true;
    bool taken = false;
    try {
        taken = impl_->Take(impl_->slot);
    } catch (const RedisError&) {
        reached = false;  // taken later, by the renewer
    }
    if (reached && !taken)
        throw RedisError("no free slot among the " + std::to_string(count) + " of " + impl_->prefix + "* (all are leased)");
    impl_->renewer = std::thread([impl = impl_.get()] { impl->Renew(); });
}

SlotLease::~SlotLease() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->renewer.join();
    if (impl_->slot < 0) return;
    try {
        impl_->client->Command({"EVAL", kGiveBack, "1", impl_->Key(impl_->slot), impl_->owner});
    } catch (const RedisError&) {
        // expires by itself
    }
}

int SlotLease::Slot() const {
    const int n = impl_->held;
    if (n >= 0 && Impl::Now() >= impl_->validUntil) return -1;
    return n;
}

}  // namespace tessel::redis
