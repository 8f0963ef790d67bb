#include "platform/redis/SlotLease.h"

#include <openssl/rand.h>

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
    int slot = -1;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread renewer;

    std::string Key() const { return prefix + std::to_string(slot); }

    void Renew() {
        std::unique_lock lock(mutex);
        bool lostWarned = false;
        while (!wake.wait_for(lock, lifetime / 3, [&] { return stopping; })) {
            lock.unlock();
            try {
                const auto ms = std::to_string(lifetime.count());
                bool held = client->Command({"EVAL", kRenew, "1", Key(), owner, ms}).integer == 1;
                // Expired while Redis was away: take it again unless another owner has it.
                if (!held) held = !client->Command({"SET", Key(), owner, "PX", ms, "NX"}).IsNil();
                if (!held && !lostWarned && warn) {
                    warn("the lease of slot " + Key() + " was taken by another owner; ids may repeat until restart");
                    lostWarned = true;
                }
                if (held) lostWarned = false;
            } catch (const RedisError&) {
                // the client warns about the server; the next round tries again
            }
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
    const std::string ms = std::to_string(lifetime.count());
    std::vector<int> order;
    if (preferred >= 0 && preferred < count) order.push_back(preferred);
    for (int i = 0; i < count; ++i)
        if (i != preferred) order.push_back(i);
    for (int n : order) {
        if (!impl_->client->Command({"SET", impl_->prefix + std::to_string(n), impl_->owner, "PX", ms, "NX"}).IsNil()) {
            impl_->slot = n;
            break;
        }
    }
    if (impl_->slot < 0)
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
    try {
        impl_->client->Command({"EVAL", kGiveBack, "1", impl_->Key(), impl_->owner});
    } catch (const RedisError&) {
        // expires by itself
    }
}

int SlotLease::Slot() const { return impl_->slot; }

}  // namespace tessel::redis
