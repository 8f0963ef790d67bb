#include "web/OpenFileCache.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <unordered_set>

namespace tessel {

namespace {

// What makes a kept file stale: its content or status changing, or the file going away.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// What makes a name below a folder mean another file: a name created, removed or renamed in it, the
// folder itself renamed, removed or given other rights, or a child's status changing.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
// Folders watched at most; beyond it no further file is kept until the cache is emptied.
constexpr std::size_t kMostFolderWatches = 4096;
// Roots served from at once; another one empties the cache.
constexpr std::size_t kMostFolders = 16;

std::string FdPath(int AFd) { return "/proc/self/fd/" + std::to_string(AFd); }

std::string LinkTarget(const std::string& APath) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(APath.c_str(), buffer, sizeof buffer);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(n))
                                                                 : std::string();
}

// File systems whose changes the kernel reports to inotify whoever makes them (not network ones,
// where another machine's writes are never seen).
bool ReportsEveryChange(int AFd) {
    struct statfs info {};
    if (::fstatfs(AFd, &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
        case OVERLAYFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case 0x2fc12fc1:  // ZFS
            return true;
        default:
            return false;
    }
}

}  // namespace

struct TOpenFileCache::TFolderSlot {
    struct TKept {
        std::shared_ptr<TEntry> Entry;
        int Watch = -1;
        std::chrono::steady_clock::time_point Opened;
        std::uint64_t Serial = 0;
    };
    std::shared_ptr<const TRootedFolder> Folder;
    std::string RealRoot;  // the root's path as the kernel resolves it, "/"-terminated
    std::unordered_map<std::string, TKept> Files;
    std::unordered_set<std::string> WatchedFolders;  // "" is the root, else "a/b/"
};

TOpenFileCache::TOpenFileCache(std::size_t AMostFiles, std::chrono::steady_clock::duration AMaxAge)
    : FMostFiles(AMostFiles), FMaxAge(AMaxAge) {}

TOpenFileCache::~TOpenFileCache() { Clear(); }

void TOpenFileCache::Clear() {
    if (FNotify >= 0) ::close(FNotify);  // takes every watch with it
    FNotify = -1;
    FFolders.clear();
    FOrder.clear();
    FFileWatchUse.clear();
    FCount = 0;
    FFolderWatches = 0;
}

bool TOpenFileCache::ReadReports() {
    if (FNotify < 0) return false;
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(FNotify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // A watch the cache removed itself reports only that it is gone.
            if (event->mask != IN_IGNORED) changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (changed) Clear();
    return changed;
}

TOpenFileCache::TFolderSlot* TOpenFileCache::SlotOf(const std::shared_ptr<const TRootedFolder>& AFolder) {
    for (const auto& slot : FFolders)
        if (slot->Folder == AFolder) return slot.get();
    // The root opened anew (the provider reopens its roots each second): what was kept below the
    // old descriptor goes.
    bool reopened = FFolders.size() >= kMostFolders;
    for (const auto& slot : FFolders) reopened = reopened || slot->Folder->Path() == AFolder->Path();
    if (reopened) Clear();
    if (FNotify < 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now < FNotifyRetry) return nullptr;
        FNotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (FNotify < 0) {  // out of instances: files are opened for each answer for a while
            FNotifyRetry = now + std::chrono::seconds(10);
            return nullptr;
        }
    }
    auto slot = std::make_unique<TFolderSlot>();
    slot->Folder = AFolder;
    slot->RealRoot = LinkTarget(FdPath(AFolder->Descriptor()));
    if (slot->RealRoot.empty() || slot->RealRoot.front() != '/') return nullptr;
    if (slot->RealRoot.back() != '/') slot->RealRoot += '/';
    FFolders.push_back(std::move(slot));
    return FFolders.back().get();
}

bool TOpenFileCache::WatchFolders(TFolderSlot& ASlot, const std::string& ARel) {
    const std::string root = FdPath(ASlot.Folder->Descriptor());
    std::size_t end = 0;
    for (;;) {
        const std::string folder = ARel.substr(0, end);  // "", then "a/", "a/b/"
        if (!ASlot.WatchedFolders.count(folder)) {
            if (FFolderWatches >= kMostFolderWatches) return false;
            // The root is named through its descriptor's link, which must be followed; a link
            // below it is not (such a name is not kept).
            const std::uint32_t mask = folder.empty() ? kFolderEvents : kFolderEvents | IN_DONT_FOLLOW;
            const std::string path = folder.empty() ? root : root + "/" + folder.substr(0, folder.size() - 1);
            if (::inotify_add_watch(FNotify, path.c_str(), mask) < 0) return false;
            ASlot.WatchedFolders.insert(folder);
            ++FFolderWatches;
        }
        const auto slash = ARel.find('/', end);
        if (slash == std::string::npos) return true;
        end = slash + 1;
    }
}

void TOpenFileCache::Unwatch(int AWatch) {
    if (AWatch < 0) return;
    const auto it = FFileWatchUse.find(AWatch);
    if (it != FFileWatchUse.end() && --it->second > 0) return;
    if (it != FFileWatchUse.end()) FFileWatchUse.erase(it);
    if (FNotify >= 0) ::inotify_rm_watch(FNotify, AWatch);
}

void TOpenFileCache::Evict() {
    while (FCount >= FMostFiles && !FOrder.empty()) {
        const TOrder oldest = std::move(FOrder.front());
        FOrder.pop_front();
        const auto it = oldest.Slot->Files.find(oldest.Name);
        if (it == oldest.Slot->Files.end() || it->second.Serial != oldest.Serial) continue;
        Unwatch(it->second.Watch);
        oldest.Slot->Files.erase(it);
        --FCount;
    }
}

std::shared_ptr<const TOpenFileCache::TEntry> TOpenFileCache::Open(
    const std::shared_ptr<const TRootedFolder>& AFolder, const std::string& ARel, struct stat& AStatus,
    bool& AStatusKnown) {
    AStatusKnown = false;
    ReadReports();
    const auto now = std::chrono::steady_clock::now();
    TFolderSlot* slot = SlotOf(AFolder);
    if (slot) {
        const auto it = slot->Files.find(ARel);
        if (it != slot->Files.end()) {
            if (now - it->second.Opened < FMaxAge) {
                AStatus = it->second.Entry->Status;
                AStatusKnown = true;
                return it->second.Entry;
            }
            Unwatch(it->second.Watch);
            slot->Files.erase(it);
            --FCount;
        }
    }
    // The folders are watched before the file is opened, so a name changed after they are watched
    // is reported, and the file before it is sized, so a write after its status was read is too.
    bool keep = slot && !ARel.empty() && ARel.back() != '/' && WatchFolders(*slot, ARel);
    TFd file = AFolder->Open(ARel, O_RDONLY | O_NONBLOCK);
    if (!file.Valid()) return nullptr;
    int watch = -1;
    if (keep) {
        watch = ::inotify_add_watch(FNotify, FdPath(file.Get()).c_str(), kFileEvents);
        keep = watch >= 0;
        if (keep) ++FFileWatchUse[watch];
    }
    struct stat st {};
    const bool known = ::fstat(file.Get(), &st) == 0;
    // Kept only when the kernel reached the file by exactly this name: no link on the way, so the
    // watched folders are the ones the name goes through.
    keep = keep && known && S_ISREG(st.st_mode) && ReportsEveryChange(file.Get()) &&
           LinkTarget(FdPath(file.Get())) == slot->RealRoot + ARel;
    if (known) {
        AStatus = st;
        AStatusKnown = true;
    }
    if (!keep) Unwatch(watch);
    if (!known || !S_ISREG(st.st_mode)) return nullptr;
    auto entry = std::make_shared<TEntry>();
    entry->File = std::make_shared<TFd>(std::move(file));
    entry->Status = st;
    entry->Validators = MakeFileValidators(st);
    if (keep) {
        Evict();
        const std::uint64_t serial = ++FNextSerial;
        slot->Files[ARel] = TFolderSlot::TKept{entry, watch, now, serial};
        FOrder.push_back({slot, ARel, serial});
        ++FCount;
    }
    return entry;
}

}  // namespace tessel
