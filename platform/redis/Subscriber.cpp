// The subscriber over hiredis's blocking context: the socket is watched with poll() beside an
// eventfd that wakes the thread to stop, and the replies are read through hiredis's reader.
#include "platform/redis/Subscriber.h"

#include "platform/redis/Hiredis.h"
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessel::redis {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Failure(const redisContext* c, const char* fallback) {
    return c->err == 0 ? fallback : ContextFailure(c);
}

bool IsText(const redisReply* r, std::string_view text) {
    return (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) &&
           std::string_view(r->str, r->len) == text;
}

}  // namespace

struct Subscriber::Impl {
    SubscriberOptions options;
    std::vector<std::string> channels;
    MessageHandler onMessage;
    std::string where;  // "Redis at host:port/db"
    std::string names;  // the channels, for log lines

    int stopFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> subscriptions{0};
    mutable std::mutex mutex;  // guards subscribed for the waiters
    mutable std::condition_variable changed;
    bool subscribed = false;
    bool warned = false;
    SteadyClock::time_point lastWarn{};
    std::thread thread;

    void Warn(const std::string& line) {
        if (options.warn) options.warn(line);
    }

    void SetSubscribed(bool value) {
        {
            std::lock_guard lock(mutex);
            subscribed = value;
        }
        changed.notify_all();
    }

    // Waits up to `limit` for the stop signal: true when stopping.
    bool WaitStop(std::chrono::milliseconds limit) {
        pollfd p{stopFd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(limit.count()));
        return stopping;
    }

    void Lost(const std::string& why) {
        const auto now = SteadyClock::now();
        if (warned && now - lastWarn < std::chrono::minutes(1)) return;
        warned = true;
        lastWarn = now;
        Warn(where + ": the subscription to " + names + " is lost: " + why + " (subscribing again with backoff)");
    }

    // One command on the fresh connection, its reply checked; "" or why it failed.
    static std::string Setup(redisContext* c, const std::vector<std::string>& args, const char* refused) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        RawReply r(static_cast<redisReply*>(
            lib::redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
        if (!r) return Failure(c, "the connection failed");
        if (r->type == REDIS_REPLY_ERROR) return std::string(refused) + ": " + std::string(r->str, r->len);
        return {};
    }

    void Deliver(const redisReply* r) {
        if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || !IsText(r->element[0], "message")) return;
        const redisReply* channel = r->element[1];
        const redisReply* data = r->element[2];
        if (channel->type != REDIS_REPLY_STRING || data->type != REDIS_REPLY_STRING) return;
        try {
            onMessage(std::string(channel->str, channel->len), std::string(data->str, data->len));
        } catch (const std::exception& e) {
            Warn(where + ": a message on " + std::string(channel->str, channel->len) +
                 " was dropped, its handler failed: " + e.what());
        } catch (...) {
            Warn(where + ": a message on " + std::string(channel->str, channel->len) +
                 " was dropped, its handler failed");
        }
    }

    // One connection from connect to loss; "" when it ended because the subscriber stops. Sets
    // reached when the channels were subscribed.
    std::string Session(bool& reached) {
        reached = false;
        const Address& a = options.address;
        Context c(lib::redisConnectWithTimeout(a.host.c_str(), a.port, ToTimeval(options.timeout)));
        if (!c) return "out of memory for a connection";
        if (c->err) return c->errstr;
        lib::redisSetTimeout(c.get(), ToTimeval(options.timeout));
        lib::redisEnableKeepAlive(c.get());
        if (!a.password.empty()) {
            std::string why = a.user.empty() ? Setup(c.get(), {"AUTH", a.password}, "refused the password")
                                             : Setup(c.get(), {"AUTH", a.user, a.password},
                                                     "refused the user and password");
            if (!why.empty()) return why;
        }
        std::vector<std::string> args{"SUBSCRIBE"};
        args.insert(args.end(), channels.begin(), channels.end());
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& s : args) {
            argv.push_back(s.data());
            lens.push_back(s.size());
        }
        if (lib::redisAppendCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
            return "could not queue SUBSCRIBE";
        for (std::size_t i = 0; i < channels.size(); ++i) {
            void* raw = nullptr;
            if (lib::redisGetReply(c.get(), &raw) != REDIS_OK || !raw) return Failure(c.get(), "the connection failed");
            RawReply r(static_cast<redisReply*>(raw));
            if (r->type == REDIS_REPLY_ERROR) return "refused SUBSCRIBE: " + std::string(r->str, r->len);
        }
        reached = true;
        ++subscriptions;
        SetSubscribed(true);
        if (warned) {
            warned = false;
            Warn(where + ": subscribed again to " + names);
        }

        const std::chrono::milliseconds pingPatience = std::max(options.timeout, options.pingInterval);
        auto nextPing = SteadyClock::now() + options.pingInterval;
        bool pingOut = false;
        SteadyClock::time_point pingSent{};
        while (!stopping) {
            // What the reader holds already, then the socket.
            for (;;) {
                void* raw = nullptr;
                if (lib::redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) return Failure(c.get(), "a protocol error");
                if (!raw) break;
                RawReply r(static_cast<redisReply*>(raw));
                if (stopping) return {};
                Deliver(r.get());
            }
            const auto now = SteadyClock::now();
            const auto deadline = pingOut ? pingSent + pingPatience : nextPing;
            const auto wait = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
            pollfd fds[2] = {{c->fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, static_cast<int>(wait));
            if (stopping) return {};
            if (n < 0) {
                if (errno == EINTR) continue;
                return "poll failed";
            }
            if (n > 0 && fds[0].revents != 0) {
                if (lib::redisBufferRead(c.get()) != REDIS_OK) return Failure(c.get(), "the server closed the connection");
                pingOut = false;
                nextPing = SteadyClock::now() + options.pingInterval;
                continue;
            }
            if (SteadyClock::now() < deadline) continue;
            if (pingOut) return "no answer to a PING within " + std::to_string(pingPatience.count()) + " ms";
            if (lib::redisAppendCommand(c.get(), "PING") != REDIS_OK) return "could not queue a PING";
            for (int done = 0; !done;)
                if (lib::redisBufferWrite(c.get(), &done) != REDIS_OK) return Failure(c.get(), "the connection failed");
            pingOut = true;
            pingSent = SteadyClock::now();
        }
        return {};
    }

    void Run() {
        std::chrono::milliseconds backoff{0};
        while (!stopping) {
            bool reached = false;
            const std::string why = Session(reached);
            SetSubscribed(false);
            if (stopping) break;
            Lost(why);
            if (reached) backoff = std::chrono::milliseconds(0);
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(100) : std::min(backoff * 2, options.backoffMax);
            if (WaitStop(backoff)) break;
        }
    }
};

Subscriber::Subscriber(SubscriberOptions options, std::vector<std::string> channels, MessageHandler onMessage)
    : impl_(std::make_unique<Impl>()) {
    if (channels.empty()) throw RedisError("a subscriber needs at least one channel");
    impl_->options = std::move(options);
    impl_->channels = std::move(channels);
    impl_->onMessage = std::move(onMessage);
    impl_->where = "Redis at " + impl_->options.address.Text();
    for (const auto& name : impl_->channels) impl_->names += (impl_->names.empty() ? "" : ", ") + name;
    impl_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->stopFd < 0) throw RedisError("a subscriber cannot make its stop signal (eventfd failed)");
    impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

Subscriber::~Subscriber() {
    impl_->stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(impl_->stopFd, &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->stopFd);
}

bool Subscriber::Subscribed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->subscribed;
}

bool Subscriber::WaitSubscribed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->subscribed; });
}

std::uint64_t Subscriber::Subscriptions() const { return impl_->subscriptions; }

}  // namespace tessel::redis
