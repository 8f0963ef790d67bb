// The files a network thread has opened for file answers, kept open with their status and
// validators, so that the next answer of the same file neither opens, sizes nor closes it.
//
// Freshness: the cache watches (inotify) every folder on the path of each file it keeps, from the
// root down, and the file itself. Any change reported there (a write or truncation, a new status,
// a name created, removed or renamed) empties the whole cache at its next look-up, and each
// look-up first reads what the kernel reported; the kernel queues the report within the call that
// made the change, so the first request after a change opens the file afresh. Entries are also
// dropped after a maximum age, for changes no report covers (writes through a shared mapping).
// Kept are only regular files reached without a symbolic link, on a local file system (changes
// made by another machine to a network file system are not reported); other files are served as
// before, opened for each answer.
// Threading: one cache per thread (the web provider keeps one per network thread).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/FileValidators.h"
#include "web/RootedPath.h"

namespace tessel {

class TOpenFileCache {
  public:
    struct TEntry {
        std::shared_ptr<TFd> File;
        struct stat Status {};
        TFileValidators Validators;
    };

    explicit TOpenFileCache(std::size_t AMostFiles = 1024,
                            std::chrono::steady_clock::duration AMaxAge = std::chrono::seconds(1));
    ~TOpenFileCache();
    TOpenFileCache(const TOpenFileCache&) = delete;
    TOpenFileCache& operator=(const TOpenFileCache&) = delete;

    // The regular file ARel (a name NormalizeRelative has made, without a trailing "/") below
    // AFolder: from the cache, or opened now (and kept when it may be). nullptr when ARel is not a
    // regular file that can be opened; AStatus then holds the name's status when AStatusKnown
    // (a folder: the caller answers with a redirect), and errno says why it could not be opened.
    std::shared_ptr<const TEntry> Open(const std::shared_ptr<const TRootedFolder>& AFolder, const std::string& ARel,
                                       struct stat& AStatus, bool& AStatusKnown);

    std::size_t Size() const { return FCount; }
    // Drops every entry and watch.
    void Clear();

  private:
    struct TFolderSlot;
    TFolderSlot* SlotOf(const std::shared_ptr<const TRootedFolder>& AFolder);
    // Reads what the kernel reported; true when something changed (the cache is then empty).
    bool ReadReports();
    bool WatchFolders(TFolderSlot& ASlot, const std::string& ARel);
    void Evict();
    void Unwatch(int AWatch);

    std::size_t FMostFiles;
    std::chrono::steady_clock::duration FMaxAge;
    int FNotify = -1;
    std::chrono::steady_clock::time_point FNotifyRetry{};  // after inotify could not be had
    std::unordered_map<int, int> FFileWatchUse;  // a file's watch: how many kept names share it
    std::uint64_t FNextSerial = 0;
    std::vector<std::unique_ptr<TFolderSlot>> FFolders;
    struct TOrder {
        TFolderSlot* Slot;
        std::string Name;
        std::uint64_t Serial;
    };
    std::deque<TOrder> FOrder;  // kept names, oldest first
    std::size_t FCount = 0;
    std::size_t FFolderWatches = 0;
};

}  // namespace tessel
