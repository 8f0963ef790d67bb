// Trace monitor outputs: an interface for receivers of trace messages, its safe attachment to a
// MonitorLink, and the event-kind sets as bit masks and names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db/ConnectionManager.h"

namespace tessel::db {

// Event kinds in order: bit n of a mask is kind n (ekLiveCycle = bit 0 ... ekComponent = bit 11).
inline constexpr int kMonitorEventKindCount = 12;
inline constexpr std::uint32_t kAllMonitorEventKinds = (1u << kMonitorEventKindCount) - 1;

constexpr std::uint32_t MonitorEventKindBit(MonitorEventKind kind) noexcept {
    return 1u << static_cast<unsigned>(kind);
}
std::uint32_t MonitorEventKindMask(std::initializer_list<MonitorEventKind> kinds) noexcept;
// "ekError,ekCmdExecute" (in kind order; bits above ekComponent are ignored); "" for none.
std::string MonitorEventKindNames(std::uint32_t mask);
// The kind named exactly ("ekCmdExecute"), compared without case.
std::optional<MonitorEventKind> MonitorEventKindByName(std::string_view name);

// A receiver of trace messages. Called on the thread that did the traced work, possibly from many
// threads at once: implementations must be thread-safe and must not use the database layer.
class MonitorOutput {
  public:
    virtual ~MonitorOutput() = default;
    virtual void MonitorMessage(MonitorEventKind kind, std::string_view className,
                                std::string_view objectName, std::string_view message) = 0;
};

// Makes `output` the output of `link` while it lives. The destructor waits for calls in progress,
// after which `output` is never called again (so it may be destroyed right after); it removes the
// link's output unless another attachment has been made to the link since. Thread-safe.
class MonitorAttachment {
  public:
    MonitorAttachment(MonitorLink& link, MonitorOutput& output);
    ~MonitorAttachment();
    MonitorAttachment(const MonitorAttachment&) = delete;
    MonitorAttachment& operator=(const MonitorAttachment&) = delete;

    MonitorLink& Link() const noexcept { return *link_; }

  private:
    struct Target;
    MonitorLink* link_;
    std::shared_ptr<Target> target_;
};

}  // namespace tessel::db
