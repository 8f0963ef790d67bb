#include "platform/db/Monitor.h"

#include <cctype>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace tessel::db {
namespace {

// Which attachment installed each link's output last, so that an older one leaves a newer in place.
std::mutex gAttachLock;
std::map<const MonitorLink*, std::uint64_t> gCurrent;
std::uint64_t gNextId = 1;

}  // namespace

std::uint32_t MonitorEventKindMask(std::initializer_list<MonitorEventKind> kinds) noexcept {
    std::uint32_t mask = 0;
    for (MonitorEventKind k : kinds) mask |= MonitorEventKindBit(k);
    return mask;
}

std::string MonitorEventKindNames(std::uint32_t mask) {
    std::string out;
    for (int i = 0; i < kMonitorEventKindCount; ++i) {
        if (!((mask >> i) & 1u)) continue;
        if (!out.empty()) out += ',';
        out += MonitorEventKindName(static_cast<MonitorEventKind>(i));
    }
    return out;
}

std::optional<MonitorEventKind> MonitorEventKindByName(std::string_view name) {
    for (int i = 0; i < kMonitorEventKindCount; ++i) {
        const auto kind = static_cast<MonitorEventKind>(i);
        const std::string_view known = MonitorEventKindName(kind);
        if (known.size() != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k)
            same = std::tolower(static_cast<unsigned char>(known[k])) ==
                   std::tolower(static_cast<unsigned char>(name[k]));
        if (same) return kind;
    }
    return std::nullopt;
}

// Shared by the attachment and the function installed on the link (which may outlive the attachment
// while a call is in progress): calls hold the lock shared, the detach holds it alone.
struct MonitorAttachment::Target {
    explicit Target(MonitorOutput* o) : output(o) {}
    std::shared_mutex lock;
    MonitorOutput* output;
    std::uint64_t id = 0;
};

MonitorAttachment::MonitorAttachment(MonitorLink& link, MonitorOutput& output)
    : link_(&link), target_(std::make_shared<Target>(&output)) {
    std::lock_guard guard(gAttachLock);
    target_->id = gNextId++;
    link.SetOutput([t = target_](MonitorEventKind kind, std::string_view className,
                                 std::string_view objectName, std::string_view message) {
        std::shared_lock hold(t->lock);
        if (t->output) t->output->MonitorMessage(kind, className, objectName, message);
    });
    gCurrent[link_] = target_->id;
}

MonitorAttachment::~MonitorAttachment() {
    {
        std::unique_lock hold(target_->lock);
        target_->output = nullptr;
    }
    std::lock_guard guard(gAttachLock);
    const auto it = gCurrent.find(link_);
    if (it != gCurrent.end() && it->second == target_->id) {
        link_->SetOutput(nullptr);
        gCurrent.erase(it);
    }
}

}  // namespace tessel::db
