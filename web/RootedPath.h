// File access confined below a root folder by the kernel: every path is opened relative to the
// root's descriptor with openat2(RESOLVE_BENEATH), so "..", absolute names and symbolic links
// cannot reach anything outside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// An owned file descriptor (-1 = none), closed by the destructor.
class TFd {
  public:
    TFd() = default;
    explicit TFd(int AFd) : FFd(AFd) {}
    ~TFd();
    TFd(TFd&& AOther) noexcept : FFd(AOther.Release()) {}
    TFd& operator=(TFd&& AOther) noexcept;
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }
    bool Valid() const { return FFd >= 0; }
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }

  private:
    int FFd = -1;
};

// Lexical form of a name relative to a root: "/" and "\0"-free components joined by "/", with ""
// and "." dropped and ".." taking back the previous component. nullopt when the name climbs above
// the root, holds a NUL byte or a component longer than 255 bytes. A trailing "/" of a non-empty
// result is kept. "" names the root itself.
std::optional<std::string> NormalizeRelative(std::string_view AName);

// True when APath, made absolute and normalised lexically, is ARoot or lies below it (both taken
// as folders; the comparison is by whole components).
bool LiesBelow(const std::string& APath, const std::string& ARoot);

// One entry of a walk below a root.
struct TRootedEntry {
    std::string RelativeName;  // from the walked folder, "/"-separated
    bool IsDirectory = false;
    struct stat Status {};  // of the entry, symbolic links followed (inside the root only)
};

// A root folder opened once; the methods take names relative to it (NormalizeRelative is applied,
// so a name that climbs out fails as missing: ENOENT). Failures return false / -1 with errno set.
// Symbolic links are followed only while they stay below the root (EXDEV otherwise).
// Threading: one object per thread or request; the root descriptor itself is never changed.
class TRootedFolder {
  public:
    explicit TRootedFolder(const std::string& ARoot);
    bool Valid() const { return FRoot.Valid(); }
    // The root's own descriptor (O_PATH), for calls that name it through /proc/self/fd.
    int Descriptor() const { return FRoot.Get(); }
    const std::string& Path() const { return FPath; }

    // A descriptor of the named file or folder, opened with AFlags (O_CREAT allowed).
    TFd Open(std::string_view AName, int AFlags, mode_t AMode = 0644) const;
    bool Stat(std::string_view AName, struct stat& AStatus) const;
    bool IsFile(std::string_view AName) const;
    bool IsDirectory(std::string_view AName) const;
    // Creates the folder and its missing parents.
    bool MakeDirectories(std::string_view AName) const;
    // The folder holding the name (opened O_PATH|O_DIRECTORY) and the name's last component; fails
    // for the root itself. The folder must exist.
    TFd OpenParent(std::string_view AName, std::string& ALeaf) const;
    // Removes a file or symbolic link (never what it points to).
    bool RemoveFile(std::string_view AName) const;
    // Removes a folder with everything inside; links inside are removed, never followed.
    bool RemoveTree(std::string_view AName) const;
    // rename(2) of two names below this root (AReplace false: fails with EEXIST when the target exists).
    bool Rename(std::string_view AFrom, std::string_view ATo, bool AReplace = true) const;
    // Copies a file's content into a new file (fails with EEXIST when the target exists).
    bool CopyFile(std::string_view AFrom, std::string_view ATo) const;
    // Writes the content of AWrite into a new temporary file next to AName, fsyncs it, asks
    // ACheck (may be empty) about the written descriptor, then renames it over AName. When writing
    // or the check fails the temporary file is removed and AName is left as it was. Returns false
    // with errno set (EBADMSG for a failed check).
    bool ReplaceFile(std::string_view AName, const std::function<bool(int AFd)>& AWrite,
                     const std::function<bool(int AFd)>& ACheck = {}) const;
    // Calls AVisit for every entry below the named folder (recursively when ARecursive), folders
    // before their content, in name order. Entries whose links lead outside the root are skipped.
    bool Walk(std::string_view AFolder, bool ARecursive,
              const std::function<void(const TRootedEntry&)>& AVisit) const;

  private:
    std::string FPath;
    TFd FRoot;
};

// MD5 (lower-case hex) of an open file from its start, read in 1 MiB blocks; "" on a read error.
std::string FdMD5(int AFd);
// Writes all bytes at the offset; false with errno on failure.
bool WriteAllAt(int AFd, std::string_view AData, std::int64_t AOffset);

}  // namespace tessel
