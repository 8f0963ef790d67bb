#include "web/RootedPath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "system/Utils.h"

namespace tessel {

TFd::~TFd() {
    if (FFd >= 0) ::close(FFd);
}

TFd& TFd::operator=(TFd&& AOther) noexcept {
    if (this != &AOther) {
        if (FFd >= 0) ::close(FFd);
        FFd = AOther.Release();
    }
    return *this;
}

std::optional<std::string> NormalizeRelative(std::string_view AName) {
    if (AName.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= AName.size()) {
        std::size_t end = AName.find('/', pos);
        if (end == std::string_view::npos) end = AName.size();
        const std::string_view part = AName.substr(pos, end - pos);
        if (part.size() > 255) return std::nullopt;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string result;
    for (const auto& part : parts) {
        if (!result.empty()) result += '/';
        result += part;
    }
    if (!result.empty() && !AName.empty() && AName.back() == '/') result += '/';
    return result;
}

bool LiesBelow(const std::string& APath, const std::string& ARoot) {
    const auto path = std::filesystem::absolute(APath).lexically_normal();
    const auto root = std::filesystem::absolute(ARoot).lexically_normal();
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue;  // the empty last element of "a/b/"
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    return true;
}

namespace {

std::atomic<bool> GOpenat2Missing{false};

// openat2(RESOLVE_BENEATH) where the kernel has it; otherwise openat and a check of the
// descriptor's resolved path against the root's (the same decision, made after the fact).
int OpenBeneath(int ARootFd, const std::string& ARootPath, const std::string& AName, int AFlags,
                mode_t AMode) {
    const char* name = AName.empty() ? "." : AName.c_str();
    if (!GOpenat2Missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(AFlags | O_CLOEXEC);
        how.mode = ((AFlags & O_CREAT) || (AFlags & O_TMPFILE) == O_TMPFILE) ? AMode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, ARootFd, name, &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        GOpenat2Missing = true;
    }
    const int fd = ::openat(ARootFd, name, AFlags | O_CLOEXEC, AMode);
    if (fd < 0) return fd;
    std::error_code ec;
    const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    const auto root = std::filesystem::weakly_canonical(ARootPath, ec);
    if (ec || !LiesBelow(real.string(), root.string())) {
        ::close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

// Names the entry AName of the folder ADir with its links kept (for unlinkat/renameat).
bool IsPlainLeaf(const std::string& ALeaf) {
    return !ALeaf.empty() && ALeaf != "." && ALeaf != "..";
}

bool RemoveTreeAt(int ADir, const char* AName) {
    struct stat st {};
    if (::fstatat(ADir, AName, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(ADir, AName, 0) == 0;
    const int fd = ::openat(ADir, AName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    bool ok = true;
    for (const auto& n : names) ok = RemoveTreeAt(fd, n.c_str()) && ok;
    ::closedir(dir);
    return ok && ::unlinkat(ADir, AName, AT_REMOVEDIR) == 0;
}

std::string TempLeaf(const std::string& ALeaf) {
    static std::atomic<std::uint64_t> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + ALeaf.substr(0, 180) + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) +
           "-" + std::to_string(random() % 1000000) + ".part";
}

}  // namespace

TRootedFolder::TRootedFolder(const std::string& ARoot) : FPath(ARoot) {
    FRoot = TFd(::open(ARoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

TFd TRootedFolder::Open(std::string_view AName, int AFlags, mode_t AMode) const {
    const auto name = NormalizeRelative(AName);
    if (!name) {
        errno = ENOENT;
        return TFd();
    }
    std::string n = *name;
    if (!n.empty() && n.back() == '/') n.pop_back();
    return TFd(OpenBeneath(FRoot.Get(), FPath, n, AFlags, AMode));
}

bool TRootedFolder::Stat(std::string_view AName, struct stat& AStatus) const {
    TFd fd = Open(AName, O_PATH);
    return fd.Valid() && ::fstat(fd.Get(), &AStatus) == 0;
}

bool TRootedFolder::IsFile(std::string_view AName) const {
    struct stat st {};
    return Stat(AName, st) && S_ISREG(st.st_mode);
}

bool TRootedFolder::IsDirectory(std::string_view AName) const {
    struct stat st {};
    return Stat(AName, st) && S_ISDIR(st.st_mode);
}

bool TRootedFolder::MakeDirectories(std::string_view AName) const {
    const auto name = NormalizeRelative(AName);
    if (!name) {
        errno = ENOENT;
        return false;
    }
    std::string done;
    std::size_t pos = 0;
    while (pos < name->size()) {
        std::size_t end = name->find('/', pos);
        if (end == std::string::npos) end = name->size();
        const std::string part = name->substr(pos, end - pos);
        TFd parent = Open(done, O_PATH | O_DIRECTORY);
        if (!parent.Valid()) return false;
        if (::mkdirat(parent.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        done += (done.empty() ? "" : "/") + part;
        pos = end + 1;
    }
    return IsDirectory(done);
}

TFd TRootedFolder::OpenParent(std::string_view AName, std::string& ALeaf) const {
    auto name = NormalizeRelative(AName);
    if (!name || name->empty()) {
        errno = ENOENT;
        return TFd();
    }
    if (name->back() == '/') name->pop_back();
    const auto slash = name->rfind('/');
    ALeaf = slash == std::string::npos ? *name : name->substr(slash + 1);
    if (!IsPlainLeaf(ALeaf)) {
        errno = ENOENT;
        return TFd();
    }
    return Open(slash == std::string::npos ? std::string() : name->substr(0, slash), O_PATH | O_DIRECTORY);
}

bool TRootedFolder::RemoveFile(std::string_view AName) const {
    std::string leaf;
    TFd dir = OpenParent(AName, leaf);
    return dir.Valid() && ::unlinkat(dir.Get(), leaf.c_str(), 0) == 0;
}

bool TRootedFolder::RemoveTree(std::string_view AName) const {
    std::string leaf;
    TFd dir = OpenParent(AName, leaf);
    return dir.Valid() && RemoveTreeAt(dir.Get(), leaf.c_str());
}

bool TRootedFolder::Rename(std::string_view AFrom, std::string_view ATo, bool AReplace) const {
    std::string fromLeaf, toLeaf;
    TFd from = OpenParent(AFrom, fromLeaf);
    if (!from.Valid()) return false;
    TFd to = OpenParent(ATo, toLeaf);
    if (!to.Valid()) return false;
    const unsigned flags = AReplace ? 0u : RENAME_NOREPLACE;
    return ::renameat2(from.Get(), fromLeaf.c_str(), to.Get(), toLeaf.c_str(), flags) == 0;
}

bool TRootedFolder::CopyFile(std::string_view AFrom, std::string_view ATo) const {
    TFd in = Open(AFrom, O_RDONLY);
    if (!in.Valid()) return false;
    struct stat st {};
    if (::fstat(in.Get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    TFd out = Open(ATo, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out.Valid()) return false;
    off_t remaining = st.st_size;
    while (remaining > 0) {
        const ssize_t n =
            ::copy_file_range(in.Get(), nullptr, out.Get(), nullptr, static_cast<size_t>(remaining), 0);
        if (n <= 0) {
            const int saved = n == 0 ? EIO : errno;
            RemoveFile(ATo);
            errno = saved;
            return false;
        }
        remaining -= n;
    }
    return true;
}

bool TRootedFolder::ReplaceFile(std::string_view AName, const std::function<bool(int)>& AWrite,
                                const std::function<bool(int)>& ACheck) const {
    std::string leaf;
    TFd dir = OpenParent(AName, leaf);
    if (!dir.Valid()) return false;
    const std::string temp = TempLeaf(leaf);
    // The parent was opened beneath the root; a plain leaf below it cannot leave it, and O_EXCL
    // with O_NOFOLLOW never writes through a link.
    TFd fd(::openat(dir.Get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid()) return false;
    int failure = 0;
    if (!AWrite(fd.Get()))
        failure = errno ? errno : EIO;
    else if (::fsync(fd.Get()) != 0)
        failure = errno;
    else if (ACheck && !ACheck(fd.Get()))
        failure = EBADMSG;
    else if (::renameat(dir.Get(), temp.c_str(), dir.Get(), leaf.c_str()) != 0)
        failure = errno;
    if (failure) {
        ::unlinkat(dir.Get(), temp.c_str(), 0);
        errno = failure;
        return false;
    }
    ::fsync(TFd(::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)).Get());
    return true;
}

bool TRootedFolder::Walk(std::string_view AFolder, bool ARecursive,
                         const std::function<void(const TRootedEntry&)>& AVisit) const {
    auto folder = NormalizeRelative(AFolder);
    if (!folder) {
        errno = ENOENT;
        return false;
    }
    if (!folder->empty() && folder->back() != '/') *folder += '/';
    TFd top = Open(*folder, O_RDONLY | O_DIRECTORY);
    if (!top.Valid()) return false;
    std::function<void(const std::string&)> walk = [&](const std::string& ARel) {
        TFd fd = Open(*folder + ARel, O_RDONLY | O_DIRECTORY);
        if (!fd.Valid()) return;
        DIR* dir = ::fdopendir(fd.Release());
        if (!dir) return;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            TRootedEntry entry;
            entry.RelativeName = ARel + n;
            struct stat link {};
            // Stat through the root: a link that points outside it fails here and is skipped.
            if (!Stat(*folder + entry.RelativeName, entry.Status)) continue;
            entry.IsDirectory = S_ISDIR(entry.Status.st_mode);
            AVisit(entry);
            // Recurse into real folders only, so a link to a folder inside the root is not walked twice
            // (and a link loop is not walked at all).
            TFd self = Open(*folder + ARel, O_PATH | O_DIRECTORY);
            const bool isLink = self.Valid() &&
                                ::fstatat(self.Get(), n.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISLNK(link.st_mode);
            if (ARecursive && entry.IsDirectory && !isLink) walk(entry.RelativeName + "/");
        }
    };
    walk("");
    return true;
}

std::string FdMD5(int AFd) {
    try {
        return TFileHelper::MD5("/proc/self/fd/" + std::to_string(AFd));
    } catch (const std::exception&) {
        return {};
    }
}

bool WriteAllAt(int AFd, std::string_view AData, std::int64_t AOffset) {
    while (!AData.empty()) {
        const ssize_t n = ::pwrite(AFd, AData.data(), AData.size(), static_cast<off_t>(AOffset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        AData.remove_prefix(static_cast<std::size_t>(n));
        AOffset += n;
    }
    return true;
}

}  // namespace tessel
