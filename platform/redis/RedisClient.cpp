// The Redis client over hiredis's blocking API.
#include "platform/redis/RedisClient.h"

#include "platform/redis/Hiredis.h"

#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

namespace tessel::redis {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A reply as our own value; an error reply is left to the caller as its text.
Reply Convert(const redisReply* r, std::string* error) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STATUS:
            out.kind = Reply::Kind::Status;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ERROR:
            if (error && error->empty()) error->assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_STRING:
            out.kind = Reply::Kind::String;
            out.text.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::Array;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i], error));
            break;
        default:  // REDIS_REPLY_NIL
            break;
    }
    return out;
}

// The connection could not carry the command: its error text, or "" when it could.
}  // namespace

std::string Address::Text() const { return host + ":" + std::to_string(port) + "/" + std::to_string(db); }

Address ParseRedisUrl(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) throw RedisError("the Redis URL is not a URL (expected redis://host:port/db)");
    const auto& u = *parsed;
    if (u.scheme() == "rediss")
        throw RedisError("the Redis URL asks for TLS (rediss://), which this build cannot speak to Redis");
    if (u.scheme() != "redis") throw RedisError("the Redis URL must start with redis://");
    Address a;
    if (!u.host().empty()) a.host = u.host_address();
    if (u.host_type() == boost::urls::host_type::ipv6) a.host = u.encoded_host_address().decode();
    if (u.has_port()) {
        std::string_view p = u.port();
        int port = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        if (ec != std::errc{} || end != p.data() + p.size() || port <= 0 || port > 65535)
            throw RedisError("the Redis URL names port \"" + std::string(p) + "\", not a port number");
        a.port = port;
    }
    std::string path = u.path();
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (!path.empty()) {
        int db = -1;
        auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), db);
        if (ec != std::errc{} || end != path.data() + path.size() || db < 0)
            throw RedisError("the Redis URL names database \"" + path + "\", not a database number");
        a.db = db;
    }
    if (u.has_userinfo()) {
        a.user = u.user();
        a.password = u.password();
        if (!u.has_password()) {  // "redis://secret@host": the text is the password
            a.password = a.user;
            a.user.clear();
        }
    }
    return a;
}

struct Client::Impl {
    ClientOptions options;
    std::string where;  // "Redis at host:port/db"

    std::mutex mutex;  // guards idle, nextTry, backoff, lastWarn
    std::vector<Context> idle;
    SteadyClock::time_point nextTry{};
    std::chrono::milliseconds backoff{0};
    SteadyClock::time_point lastWarn{};
    bool warned = false;
    std::atomic<bool> up{true};

    void Warn(const std::string& line) {
        if (options.warn) options.warn(line);
    }

    // A failure of the server or the connection: the next try waits for the backoff.
    void MarkDown(const std::string& why) {
        std::string line;
        {
            std::lock_guard lock(mutex);
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(100) : std::min(backoff * 2, options.backoffMax);
            nextTry = SteadyClock::now() + backoff;
            idle.clear();  // they share the fate of the one that failed
            auto now = SteadyClock::now();
            if (!warned || now - lastWarn >= std::chrono::minutes(1)) {
                lastWarn = now;
                warned = true;
                line = where + " is unreachable: " + why + " (trying again with backoff)";
            }
        }
        up = false;
        if (!line.empty()) Warn(line);
    }

    void MarkUp() {
        if (up.load(std::memory_order_relaxed)) return;
        bool was;
        {
            std::lock_guard lock(mutex);
            backoff = std::chrono::milliseconds(0);
            was = warned;
            warned = false;
        }
        if (!up.exchange(true) && was) Warn(where + " is reachable again");
    }

    Context Connect() {
        Context c(lib::redisConnectWithTimeout(options.address.host.c_str(), options.address.port,
                                          ToTimeval(options.timeout)));
        if (!c) throw RedisError(where + ": out of memory for a connection");
        if (c->err) {
            std::string why = c->errstr;
            MarkDown(why);
            throw RedisError(where + " is unreachable: " + why);
        }
        lib::redisSetTimeout(c.get(), ToTimeval(options.timeout));
        lib::redisEnableKeepAlive(c.get());
        auto setup = [&](std::vector<std::string> args, const char* what) {
            std::vector<const char*> argv;
            std::vector<size_t> lens;
            for (auto& a : args) {
                argv.push_back(a.data());
                lens.push_back(a.size());
            }
            RawReply r(static_cast<redisReply*>(
                lib::redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
            if (!r) {
                std::string why = ContextFailure(c.get());
                MarkDown(why);
                throw RedisError(where + " is unreachable: " + why);
            }
            if (r->type == REDIS_REPLY_ERROR) {
                std::string why = std::string(what) + ": " + std::string(r->str, r->len);
                MarkDown(why);
                throw RedisError(where + " " + why);
            }
        };
        const Address& a = options.address;
        if (!a.password.empty()) {
            if (a.user.empty())
                setup({"AUTH", a.password}, "refused the password");
            else
                setup({"AUTH", a.user, a.password}, "refused the user and password");
        }
        if (a.db != 0) setup({"SELECT", std::to_string(a.db)}, "refused the database number");
        return c;
    }

    // reused: whether the connection comes from the idle ones (it may have been closed by a server
    // that restarted since).
    Context Acquire(bool& reused) {
        reused = false;
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Context c = std::move(idle.back());
                idle.pop_back();
                reused = true;
                return c;
            }
            if (!up && SteadyClock::now() < nextTry) throw RedisError(where + " is unreachable (waiting to try again)");
        }
        return Connect();
    }

    // Whether an idle connection is unusable: closed by the server, failed, or holding bytes that
    // no command asked for. A peek at the socket without waiting.
    static bool Stale(redisContext* c) {
        char byte;
        const ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        return true;
    }

    void Release(Context c) {
        std::lock_guard lock(mutex);
        if (idle.size() < options.maxIdle) idle.push_back(std::move(c));
    }

    std::vector<Reply> Run(const std::vector<std::vector<std::string>>& commands) {
        bool reused = false;
        Context c = Acquire(reused);
        // An idle connection that the server closed (it restarted, or dropped idle clients) fails
        // with end of file before any command ran: once, on a fresh connection.
        if (reused && Stale(c.get())) {
            c.reset();
            {
                std::lock_guard lock(mutex);
                idle.clear();
            }
            c = Connect();
        }
        for (const auto& args : commands) {
            std::vector<const char*> argv;
            std::vector<size_t> lens;
            argv.reserve(args.size());
            lens.reserve(args.size());
            for (const auto& a : args) {
                argv.push_back(a.data());
                lens.push_back(a.size());
            }
            if (lib::redisAppendCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
                throw RedisError(where + ": could not queue a command");
        }
        std::vector<Reply> replies;
        replies.reserve(commands.size());
        std::string error;
        for (size_t i = 0; i < commands.size(); ++i) {
            void* raw = nullptr;
            if (lib::redisGetReply(c.get(), &raw) != REDIS_OK || !raw) {
                std::string why = ContextFailure(c.get());
                if (why.empty()) why = "the connection failed";
                MarkDown(why);
                throw RedisError(where + " is unreachable: " + why);
            }
            RawReply r(static_cast<redisReply*>(raw));
            replies.push_back(Convert(r.get(), &error));
        }
        Release(std::move(c));
        MarkUp();
        if (!error.empty()) throw RedisError(where + " answered an error: " + error);
        return replies;
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    lib::Load();
    impl_->options = std::move(options);
    impl_->where = "Redis at " + impl_->options.address.Text();
}

Client::~Client() = default;

Reply Client::Command(const std::vector<std::string>& args) { return std::move(impl_->Run({args}).front()); }

std::vector<Reply> Client::Pipeline(const std::vector<std::vector<std::string>>& commands) {
    if (commands.empty()) return {};
    return impl_->Run(commands);
}

bool Client::Ping() {
    try {
        Command({"PING"});
        return true;
    } catch (const RedisError&) {
        return false;
    }
}

bool Client::Up() const { return impl_->up; }
const Address& Client::ServerAddress() const { return impl_->options.address; }
std::chrono::milliseconds Client::Timeout() const { return impl_->options.timeout; }

}  // namespace tessel::redis
