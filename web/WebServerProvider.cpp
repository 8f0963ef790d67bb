#include "web/WebServerProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "config/Settings.h"
#include "platform/http/Connection.h"
#include "platform/http/Cors.h"
#include "platform/http/Error.h"
#include "platform/http/MultipartParser.h"
#include "platform/http/Provider.h"
#include "platform/http/RemoteFunctions.h"
#include "platform/http/RequestTarget.h"
#include "platform/http/Server.h"
#include "platform/http/SessionStore.h"
#include "server/DataServer.h"
#include "server/Global.h"
#include "server/LogWriter.h"
#include "server/LoginGuard.h"
#include "server/ServerInfo.h"
#include "server/UserMapping.h"
#include "system/DateTime.h"
#include "system/LogMask.h"
#include "web/FileValidators.h"
#include "web/HttpServerHelper.h"
#include "web/NotFoundPage.h"
#include "web/OpenFileCache.h"
#include "web/RootedPath.h"

namespace tessel {

namespace {

std::string Trim(std::string_view AText) {
    const auto first = AText.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = AText.find_last_not_of(" \t\r\n");
    return std::string(AText.substr(first, last - first + 1));
}

// A whole decimal 64-bit number; nullopt for anything else (empty, signs, overflow, junk).
std::optional<std::int64_t> ToInt64(std::string_view AText) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
    if (AText.empty() || ec != std::errc() || end != AText.data() + AText.size()) return std::nullopt;
    return value;
}

std::int64_t Tick() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "yyyy-mm-ddThh:nn:ss.zzzZ" of a local clock value (not converted).
std::string WebDateTime(TDateTime AValue) {
    return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"", AValue);
}

// The Date header of an answer sent now: formatted once per millisecond by each thread.
const std::string& DateHeaderNow() {
    thread_local TDateTime last = -1;
    thread_local std::string text;
    const TDateTime now = NowCachedZone();
    if (now != last) {
        text = WebDateTime(now);
        last = now;
    }
    return text;
}

TDateTime LocalFileTime(const timespec& ATime) {
    return UTCToLocal(
        UnixMsToDateTime(static_cast<std::int64_t>(ATime.tv_sec) * 1000 + ATime.tv_nsec / 1000000));
}

// The part of the request target before "?", as received.
std::string RawPath(const http::Connection& AConnection) {
    const std::string& uri = AConnection.Uri();
    return uri.substr(0, uri.find('?'));
}

std::string LastSegment(const std::string& APath) {
    const auto slash = APath.rfind('/');
    return slash == std::string::npos ? APath : APath.substr(slash + 1);
}

std::string FirstSegment(const std::string& APath) {
    std::size_t start = APath.find_first_not_of('/');
    if (start == std::string::npos) return {};
    return APath.substr(start, APath.find('/', start) - start);
}

// The document roots' descriptors, kept by each thread for a second, so that a file answer opens
// only its file. A root that is replaced or removed is seen again within that second.
std::shared_ptr<const TRootedFolder> ServingFolder(const std::string& ARoot) {
    struct TEntry {
        std::string Path;
        std::shared_ptr<const TRootedFolder> Folder;
        std::chrono::steady_clock::time_point Opened;
    };
    constexpr std::size_t kMostRoots = 16;
    thread_local std::vector<TEntry> cache;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->Path != ARoot) continue;
        if (now - it->Opened < std::chrono::seconds(1)) return it->Folder;
        cache.erase(it);
        break;
    }
    auto folder = std::make_shared<const TRootedFolder>(ARoot);
    if (folder->Valid()) {  // a root that cannot be opened is tried again by the next request
        if (cache.size() >= kMostRoots) cache.erase(cache.begin());
        cache.push_back({ARoot, folder, now});
    }
    return folder;
}

// The open files of this network thread's answers (web/OpenFileCache.h).
TOpenFileCache& ThreadFileCache() {
    thread_local TOpenFileCache cache;
    return cache;
}

void WriteRequestLog(http::Connection& AConnection, TLogType AType, std::string_view AMessage) {
    if (!GetLogWriter().Needed(AType)) return;  // the line is not built for a type not written
    const std::string line = fmt::format(
        "{}:{} {} {} {} {}", AConnection.PeerAddress(), AConnection.PeerPort(), AConnection.Method(),
        // Client text: secrets of the query masked, the request target and the agent cut.
        ClipLogText(URLDecode(AConnection.Host()) + MaskQuerySecrets(AConnection.Uri()), kLogClientTextMax - 512),
        ClipLogText(AConnection.Header("User-Agent"), 512), AMessage);
    GetLogWriter().Write(AType, OneLine(line));
}

std::string JsonStatus(int AStatus, std::string_view AMessage) {
    boost::json::object o;
    o["status"] = AStatus;
    o["message"] = AMessage;
    return boost::json::serialize(o);
}

void AnswerText(http::Connection& AConnection, int AStatus, const char* AReason, std::string_view ABody) {
    AConnection.SetStatus(AStatus, AReason);
    AConnection.SetContentLength(ABody.size());
    AConnection.Write(ABody);
}

// Which of the four providers took the request, kept in the request record.
enum TRequestKind : std::int64_t { rkNone = 0, rkFile, rkUpload, rkUploadFiles, rkListFiles, rkPreflight };

// A file part of a form upload: where its bytes sit in the spool file.
struct TFormFile {
    std::string FileName;  // as sent
    std::int64_t Offset = 0;
    std::int64_t Length = 0;
};

// Parsing state of one form upload. File parts go to one anonymous spool file, in arrival order,
// so the body is never held in memory whatever its size or number of parts.
struct TFormState {
    std::unique_ptr<http::MultipartParser> Parser;
    std::string Error;  // set when the body cannot be read; answered as status 20
    std::string Refused;  // the account check's JSON answer; the body is then read and dropped
    std::uint64_t FileBytesMost = 0;  // all file parts together; 0 = no limit
    TFd Spool;
    std::int64_t SpoolSize = 0;
    std::vector<TFormFile> Files;
    http::NameValueList Fields;
    std::size_t FieldBytes = 0;
    enum { cNone, cFile, cField } Current = cNone;
};

// Form fields (not files) are small; more than this is refused rather than held.
constexpr std::size_t kFormFieldBytesLimit = 1024 * 1024;

TFd OpenSpool(const std::string& AFolder) {
    for (const std::string& folder : {AFolder, std::filesystem::temp_directory_path().string()}) {
        if (folder.empty()) continue;
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return TFd(fd);
    }
    return TFd();
}

// Copies ALength bytes at AOffset of AFrom to the start of ATo.
bool CopyRange(int AFrom, std::int64_t AOffset, std::int64_t ALength, int ATo) {
    std::string buffer(1 << 20, '\0');
    std::int64_t done = 0;
    while (done < ALength) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(ALength - done, buffer.size()));
        const ssize_t n = ::pread(AFrom, buffer.data(), want, static_cast<off_t>(AOffset + done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) errno = EIO;
            return false;
        }
        if (!WriteAllAt(ATo, std::string_view(buffer.data(), static_cast<std::size_t>(n)), done))
            return false;
        done += n;
    }
    return true;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// The largest upload body, bytes (upload_file_size_max MB); 0 = no limit.
std::uint64_t UploadBodyLimit() {
    return static_cast<std::uint64_t>(std::max(0, TGlobal::UpLoadFileMaxSize)) * kMiB;
}

// Whether AMore bytes more on the file system of AFd (or of the folder APath) leave the free space
// that uploads must leave (upload_min_free_space). A file system that cannot be asked passes: the
// write itself then reports a full disk.
bool LeavesFreeSpace(const struct statvfs& AInfo, std::uint64_t AMore) {
    const auto keep = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TGlobal::UploadMinFreeBytes));
    const auto free = static_cast<std::uint64_t>(AInfo.f_bavail) * AInfo.f_frsize;
    return free >= AMore && free - AMore >= keep;
}
bool LeavesFreeSpace(int AFd, std::uint64_t AMore) {
    struct statvfs info {};
    return TGlobal::UploadMinFreeBytes <= 0 || ::fstatvfs(AFd, &info) != 0 || LeavesFreeSpace(info, AMore);
}
bool LeavesFreeSpace(const std::string& APath, std::uint64_t AMore) {
    struct statvfs info {};
    return TGlobal::UploadMinFreeBytes <= 0 || ::statvfs(APath.c_str(), &info) != 0 ||
           LeavesFreeSpace(info, AMore);
}

std::string NoSpaceText(std::uint64_t AMore) {
    return fmt::format("磁盘剩余空间不足：写入 {} 字节后将少于 {} MB，上传被拒绝", AMore,
                       TGlobal::UploadMinFreeBytes / static_cast<std::int64_t>(kMiB));
}

}  // namespace

TRangeHeader ParseRangeHeader(std::string_view AText) {
    TRangeHeader result;
    const std::string text = Trim(AText);
    const auto eq = text.find('=');
    if (eq == std::string::npos) return result;
    result.Unit = UpperCase(Trim(std::string_view(text).substr(0, eq)));
    const std::string rest = text.substr(eq + 1);
    const auto dash = rest.find('-');
    if (dash != std::string::npos) {
        result.First = Trim(std::string_view(rest).substr(0, dash));
        const std::string after = rest.substr(dash + 1);
        result.Last = Trim(std::string_view(after).substr(0, after.find(',')));
    } else {
        result.First = Trim(std::string_view(rest).substr(0, rest.find(',')));
    }
    return result;
}

bool TNoCaseLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
        const auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
        return lx < ly;
    });
}

// The configuration the request events read (written only while the link is not attached).
struct TWebServerProvider::TConfig {
    std::map<std::string, std::string, TNoCaseLess> VirtualDirectories;  // URL prefix -> folder
    std::vector<std::string> IndexPages;
    std::map<std::string, std::string, TNoCaseLess> Extensions;  // ".HTML" -> content type
    std::vector<std::pair<std::string, std::string>> ResponseHeaders;
    std::string UploadFilePath;
    // The data server's sessions: a token may stand for the account check of uploads and listings.
    std::atomic<http::SessionStore*> Sessions{nullptr};
    http::CorsPolicy Cors;  // while enabled it decides the Access-Control-* headers, not ResponseHeaders

    std::string ContentTypeOf(std::string_view AFileName) const {
        const std::string name(AFileName);
        const auto slash = name.rfind('/');
        const auto dot = name.rfind('.');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            const auto it = Extensions.find(UpperCase(name.substr(dot)));
            if (it != Extensions.end()) return it->second;
        }
        const auto star = Extensions.find(".*");
        return star != Extensions.end() ? star->second : "application/octet-stream";
    }

    std::string ResolveDocumentRoot(std::string& APath) const {
        for (const auto& [prefix, folder] : VirtualDirectories) {
            const std::string lower = LowerCase(APath);
            const std::string lowerPrefix = LowerCase(prefix);
            if (lower.find(lowerPrefix) == std::string::npos) continue;
            std::string rest = lower;
            for (auto pos = rest.find(lowerPrefix); pos != std::string::npos;
                 pos = rest.find(lowerPrefix, pos))
                rest.erase(pos, lowerPrefix.size());
            APath = rest;
            return folder;
        }
        return TGlobal::DocumentRootFolder;
    }
};

// ServerLink: one provider in the chain that asks the four request providers in their order.
class TWebServerProvider::TLink : public http::Provider {
  public:
    explicit TLink(std::shared_ptr<TConfig> AConfig) : FConfig(std::move(AConfig)) {}

    // The check compares the method and path, and for a file opens and sizes it below its root;
    // it never waits on a database or writes to disk, so it runs on the network thread.
    bool CheckMayBlock() const override { return false; }
    bool CheckRequest(http::Connection& c) override {
        if (FConfig->Cors.IsPreflight(c)) {
            c.RequestInfo().SetInt("kind", rkPreflight);
            return true;
        }
        if (!(FileCheck(c) || UploadCheck(c) || UploadFilesCheck(c) || ListFilesCheck(c) || OtherMethodCheck(c)))
            return false;
        FConfig->Cors.Apply(c);
        return true;
    }

    // A file's answer (whole, a range, HEAD, 301/400/404) is written on the network thread, each
    // piece read when the previous one has gone out. Uploads (the account check may read the Users
    // table, the pieces are written to disk) and folder listings (a walk of the folder) run their
    // DataReceived on the pool; they answer whole there, so their DataSent and every Disconnect
    // (only files log there) stay on the network thread.
    bool MayBlock(http::Connection& c, http::ProviderEvent AEvent) override {
        if (AEvent != http::ProviderEvent::Request) return false;
        const auto kind = c.RequestInfo().AsInt("kind");
        return kind == rkUpload || kind == rkUploadFiles || kind == rkListFiles;
    }

    // File requests refuse a body over 128000 bytes themselves (400 and a log line). Uploads are
    // cut by the listener at upload_file_size_max (a declared larger body: 413 unread, without
    // "100 Continue"); a form may carry its fields and part headers on top. Folder listings keep
    // the listener's default.
    std::uint64_t BodyLimit(http::Connection& c) override {
        const auto kind = c.RequestInfo().AsInt("kind");
        const std::uint64_t upload = UploadBodyLimit();
        constexpr auto kNone = std::numeric_limits<std::uint64_t>::max();
        if (kind == rkFile) return kNone;
        if (kind == rkUpload) return upload == 0 ? kNone : upload;
        if (kind == rkUploadFiles) return upload == 0 ? kNone : upload + kFormFieldBytesLimit + kMiB;
        return 0;
    }

    void DataReceived(http::Connection& c) override {
        switch (c.RequestInfo().AsInt("kind")) {
            case rkFile:
                FileSendBody(c);
                break;
            case rkUpload:
                UploadReceived(c);
                break;
            case rkUploadFiles:
                UploadFilesReceived(c);
                break;
            case rkListFiles:
                ListFilesReceived(c);
                break;
            case rkPreflight:
                if (c.Complete()) FConfig->Cors.AnswerPreflight(c, "GET, HEAD, POST, OPTIONS");
                break;
            default:
                break;
        }
    }

    void DataSent(http::Connection& c) override {
        if (c.RequestInfo().AsInt("kind") == rkFile) FileSendBody(c);
    }

    void Disconnect(http::Connection& c) override {
        if (c.RequestInfo().AsInt("kind") == rkFile) FileDisconnect(c);
    }

  private:
    // ---- files ---------------------------------------------------------------------------------
    void SetFileHeaders(http::Connection& c) const {
        c.SetHeader("Server", kServerHeader);
        c.SetHeader("Date", DateHeaderNow());
        for (const auto& [name, value] : FConfig->ResponseHeaders)
            if (!FConfig->Cors.Enabled() || !http::CorsPolicy::IsCorsHeader(name)) c.SetHeader(name, value);
        FConfig->Cors.Apply(c);
    }

    // What the events after the check need of a file answer, kept in the request record as one
    // object ("fileBody").
    struct TFileBody {
        std::shared_ptr<TFd> File;  // none when the file could not be opened
        std::string Name;           // below the root
        std::string Root;
        std::int64_t Started = 0;  // Tick() of the check
        std::int64_t From = 0;     // the first byte sent (a range)
        std::int64_t CheckedSize = 0;  // the size the check read
        bool ShortFileLogged = false;
    };
    static std::shared_ptr<TFileBody> BodyOf(http::Connection& c) {
        return c.RequestInfo().Object<TFileBody>("fileBody");
    }

    // Prepares a file body: its name and root, the open file and the size the check has just
    // read of it.
    static void PrepareBody(http::Connection& c, const std::string& ARel, const std::string& ARoot,
                            std::shared_ptr<TFd> AFile, std::int64_t ASize) {
        auto body = std::make_shared<TFileBody>();
        body->Name = ARel;
        body->Root = ARoot;
        body->Started = Tick();
        body->CheckedSize = ASize;
        if (AFile && AFile->Valid()) body->File = std::move(AFile);
        c.RequestInfo().SetObject("fileBody", std::move(body));
    }

    bool FileCheck(http::Connection& c) {
        if (c.Method() != "GET" && c.Method() != "HEAD") return false;
        const std::string raw = RawPath(c);
        std::string path = raw;
        const std::string root = FConfig->ResolveDocumentRoot(path);
        http::InfoRecord& info = c.RequestInfo();
        if (root.empty()) {
            SetFileHeaders(c);
            info.SetInt("kind", rkFile);
            info.SetString("answer", "400");
            WriteRequestLog(c, ltError, fmt::format("\"Invalid Host:\" \"{}\".", c.Host()));
            return true;
        }
        // A path of the origin form that no virtual directory took is decoded already, as the
        // listener's path. A virtual directory's prefix takes the leading "/" with it; the decoder
        // wants one back.
        const bool decodedAlready = path == raw && !raw.empty() && raw.front() == '/';
        std::optional<http::RequestTarget> target;
        if (!decodedAlready)
            target = http::ParseRequestTarget(path.empty() || path.front() != '/' ? "/" + path : path);
        const std::string& decoded = decodedAlready ? c.Path() : target ? target->path : path;
        const auto normal = NormalizeRelative(decoded);
        const std::shared_ptr<const TRootedFolder> serving = ServingFolder(root);
        const TRootedFolder& folder = *serving;
        std::string rel = normal ? *normal
                                 : decoded.substr(decoded.find_first_not_of('/') == std::string::npos
                                                      ? decoded.size()
                                                      : decoded.find_first_not_of('/'));
        std::int64_t size = -1;
        // The open file with its status and validators: kept by this thread's cache while it is
        // unchanged, or opened for this answer.
        std::shared_ptr<const TOpenFileCache::TEntry> file;
        if (normal && folder.Valid()) {
            const bool folderName = rel.empty() || rel.back() == '/';
            if (!folderName) {
                // One open and one fstat tell a file from a folder; a folder that cannot be opened
                // for reading is still recognised by its name's status.
                struct stat st {};
                bool known = false;
                file = ThreadFileCache().Open(serving, rel, st, known);
                if (!file && (known ? S_ISDIR(st.st_mode) : folder.IsDirectory(rel))) {
                    SetFileHeaders(c);
                    info.SetInt("kind", rkFile);
                    info.SetString("answer", "301");
                    c.SetHeader("LOCATION", RawPath(c) + "/");
                    return true;
                }
            } else {
                for (const auto& page : FConfig->IndexPages) {
                    struct stat st {};
                    bool known = false;
                    file = ThreadFileCache().Open(serving, rel + page, st, known);
                    if (file) {
                        rel += page;
                        break;
                    }
                }
            }
            if (file) size = file->Status.st_size;
        }
        // The root without an index page is a missing file too: no provider after this one would
        // answer it but with the listener's bare 404.
        info.SetInt("kind", rkFile);
        SetFileHeaders(c);
        if (file && AnswerConditions(c, file->Validators)) return true;
        if (size == 0) {
            c.SetContentLength(0);
            WriteRequestLog(c, ltWebRequest, "");
            return true;
        }
        if (size < 0) {
            c.SetStatus(404, "File not found");
            TFd page = folder.Open("404/index.html", O_RDONLY | O_NONBLOCK);
            struct stat st {};
            std::int64_t pageSize = 0;
            if (page.Valid() && ::fstat(page.Get(), &st) == 0 && S_ISREG(st.st_mode))
                pageSize = st.st_size;
            else
                page = TFd();
            PrepareBody(c, "404/index.html", root, std::make_shared<TFd>(std::move(page)), pageSize);
            c.SetContentLength(static_cast<std::uint64_t>(pageSize));
            WriteRequestLog(c, ltWarning, "File not found:" + rel);
            return true;
        }
        PrepareBody(c, rel, root, file->File, size);
        c.SetHeader("Cache-Control", "max-age=600");
        c.SetContentType(FConfig->ContentTypeOf(rel));
        c.SetContentLength(static_cast<std::uint64_t>(size));
        std::string range = c.Header("RANGE");
        // A range of another version than the client holds would mix two files: the whole one.
        if (!range.empty() && !IfRangeHolds(c.Header("If-Range"), file->Validators)) range.clear();
        if (c.Method() == "HEAD") {
            c.SetHeader("Accept-Ranges", "bytes");
        } else if (!range.empty()) {
            const TRangeHeader r = ParseRangeHeader(range);
            if (r.Unit == "BYTES") ApplyRange(c, r, size);
        }
        if (!GetLogWriter().Needed(ltWebRequest)) return true;  // the line's texts are not built
        if (range.empty())
            WriteRequestLog(c, ltWebRequest, "Send " + FormatSize(size, 1));
        else
            WriteRequestLog(
                c, ltWebRequest,
                fmt::format("PART {} RANGE \"{}\" ({})",
                            FormatSize(static_cast<std::int64_t>(c.ResponseContentLength().value_or(0)), 1),
                            range, c.ResponseHeader("Content-Range")));
        return true;
    }

    // Sets the file answer's validators and answers its conditional headers: true when that
    // answer is 304 (the client's copy is current) or 412 (not the version the client names).
    static bool AnswerConditions(http::Connection& c, const TFileValidators& AFile) {
        c.SetHeader("Last-Modified", AFile.LastModified);
        c.SetHeader("ETag", AFile.ETag);
        const TConditionOutcome outcome =
            EvaluateConditions({c.Header("If-Match"), c.Header("If-None-Match"), c.Header("If-Modified-Since"),
                                c.Header("If-Unmodified-Since")},
                               AFile);
        if (outcome == TConditionOutcome::coProceed) return false;
        if (outcome == TConditionOutcome::coNotModified) {
            c.SetHeader("Cache-Control", "max-age=600");
            c.SetStatus(304, "Not Modified");
            WriteRequestLog(c, ltWebRequest, "Not Modified");
        } else {
            c.SetStatus(412, "Precondition Failed");
            c.SetContentLength(0);
            WriteRequestLog(c, ltWebRequest, "Precondition Failed");
        }
        return true;
    }

    // Another method than GET or HEAD on an existing file (after the uploads and listings had
    // their turn): 405 with the methods a file allows, once the request body has been read.
    bool OtherMethodCheck(http::Connection& c) {
        std::string path = RawPath(c);
        const std::string root = FConfig->ResolveDocumentRoot(path);
        if (root.empty()) return false;
        const auto target = http::ParseRequestTarget(path.empty() || path.front() != '/' ? "/" + path : path);
        const auto rel = NormalizeRelative(target ? target->path : path);
        if (!rel || rel->empty() || rel->back() == '/' || !ServingFolder(root)->IsFile(*rel)) return false;
        SetFileHeaders(c);
        c.SetHeader("Allow", "GET, HEAD");
        c.RequestInfo().SetInt("kind", rkFile);
        c.RequestInfo().SetString("answer", "405");
        WriteRequestLog(c, ltWebRequest, "Method Not Allowed");
        return true;
    }

    static void ApplyRange(http::Connection& c, const TRangeHeader& r, std::int64_t size) {
        if (!r.First.empty()) {
            const std::int64_t first = ToInt64(r.First).value_or(0);
            const std::int64_t last = std::min(ToInt64(r.Last).value_or(size - 1), size - 1);
            if (first > last) {
                c.SetStatus(416, "Request range not satisfiable");
                c.SetHeader("Content-Range", fmt::format("bytes */{}", size));
                c.SetContentLength(0);
                return;
            }
            if (const auto body = BodyOf(c)) body->From = first;
            c.SetContentLength(static_cast<std::uint64_t>(last - first + 1));
            c.SetStatus(206, "Partial Content");
            c.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
            return;
        }
        std::int64_t n = ToInt64(r.Last).value_or(-1);
        if (n <= 0) return;
        n = std::min(n, size);
        if (const auto body = BodyOf(c)) body->From = size - n;
        c.SetContentLength(static_cast<std::uint64_t>(n));
        c.SetStatus(206, "Partial Content");
        c.SetHeader("CONTENT-RANGE", fmt::format("bytes {}-{}/{}", size - n, size - 1, size));
    }

    void FileSendBody(http::Connection& c) {
        http::InfoRecord& info = c.RequestInfo();
        if (!c.Complete()) {
            const std::uint64_t declared = c.ContentLength().value_or(c.BytesReceived());
            if (std::max(declared, c.BytesReceived()) > kFileRequestBodyLimit && !c.ResponseStarted()) {
                WriteRequestLog(
                    c, ltError,
                    fmt::format("BAD! Content size exceeds 128K limit (size={} bytes).", declared));
                info.SetInt("kind", rkNone);
                // Answered before the body has arrived: the connection closes once the answer is out.
                AnswerText(c, 400, "Bad Request", "Status 400: Bad Request");
            }
            return;
        }
        if (c.ResponseDone()) return;
        const std::string answer = info.AsString("answer");
        if (answer == "400") {
            info.SetString("answer", "");
            AnswerText(c, 400, "Bad Request", "Status 400: Bad Request");
            return;
        }
        if (answer == "405") {
            info.SetString("answer", "");
            AnswerText(c, 405, "Method Not Allowed", "Status 405: Method Not Allowed");
            return;
        }
        if (answer == "301") {
            info.SetString("answer", "");
            AnswerText(c, 301, "Moved Permanently", "Status 301: Moved Permanently");
            return;
        }
        if (c.Method() == "HEAD") return;
        const std::uint64_t length = c.ResponseContentLength().value_or(0);
        const std::uint64_t sent = c.BytesSent();
        if (sent >= length) return;
        const auto body = BodyOf(c);
        const std::shared_ptr<TFd> file = body ? body->File : nullptr;
        // A piece that goes straight from the file to the socket is the whole rest; one read into
        // memory (TLS, throttling, a small rest) is a piece at a time, each after the last went.
        const auto rest = static_cast<std::size_t>(length - sent);
        const std::size_t want = c.SendsFileDirectly(rest) ? rest : std::min(kFilePieceSize, rest);
        const std::uint64_t at = static_cast<std::uint64_t>(body ? body->From : 0) + sent;
        try {
            // A file that shrank since it was opened cannot fill its Content-Length: said here, with
            // its name (the piece itself may go out later, straight from the file). The first piece
            // follows the check at once and uses the size the check read.
            const std::int64_t checkedSize = body ? body->CheckedSize : 0;
            const bool checked = sent == 0 && checkedSize > 0 && static_cast<std::uint64_t>(checkedSize) >= at + want;
            if (!file || (!checked && EndsBefore(*file, at + want)))
                throw http::Error("the file is shorter than its answer");
            c.WriteFile(file->Get(), at, want, file);
        } catch (const http::Error&) {
            LogShortFile(c);
            c.Disconnect();
        }
    }

    // True when the open file is shorter than AEnd bytes (or cannot be sized).
    static bool EndsBefore(const TFd& AFile, std::uint64_t AEnd) {
        struct stat st {};
        return ::fstat(AFile.Get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < AEnd;
    }

    // The answer cannot fill its Content-Length because the file shrank: said once, with the file's
    // name, whether the check before a piece or the piece's own read found it.
    static void LogShortFile(http::Connection& c) {
        const auto body = BodyOf(c);
        if (!body || body->ShortFileLogged) return;
        body->ShortFileLogged = true;
        const std::string name = body->Root + body->Name;
        WriteRequestLog(c, ltError, fmt::format(" CRC! Error reading File: \"{}\"", name));
    }

    static void FileDisconnect(http::Connection& c) {
        if (!c.Complete()) {
            WriteRequestLog(c, ltWarning,
                            fmt::format("> DISCONNECTED while receiving a Request ({} of {} bytes received).",
                                        c.BytesReceived(), c.ContentLength().value_or(0)));
            return;
        }
        const std::uint64_t length = c.ResponseContentLength().value_or(0);
        const std::uint64_t sent = c.BytesSent();
        if (c.Method() == "HEAD" || sent >= length) return;
        // A piece that went straight from the file may have met the file's new end itself.
        const auto body = BodyOf(c);
        if (body && body->File && EndsBefore(*body->File, static_cast<std::uint64_t>(body->From) + length))
            LogShortFile(c);
        const std::int64_t elapsed = std::max<std::int64_t>(1, Tick() - (body ? body->Started : 0));
        std::string line = fmt::format("{}{}", length - sent, sent);
        if (c.ResponseHeader("Content-Range").empty()) line += fmt::format("/{}", length);
        line += fmt::format(" bytes in {} ms ={} kbits", elapsed, static_cast<std::int64_t>(sent) / elapsed);
        WriteRequestLog(c, ltWarning, line);
    }

    // ---- uploads -------------------------------------------------------------------------------
    // The base folder and the name below it of an upload: names with "/" go below the document
    // root, plain names into the upload folder; AFolder (form uploads) is put between them.
    // False when the name is empty, names a folder or leaves its base.
    bool MakeUploadFileName(const std::string& AName, const std::string& AFolder, std::string& ABase,
                            std::string& ARel) const {
        ABase = AName.find('/') != std::string::npos ? TGlobal::DocumentRootFolder : FConfig->UploadFilePath;
        std::string joined = AFolder.empty() ? AName : AFolder + "/" + AName;
        const auto normal = NormalizeRelative(joined);
        if (!normal || normal->empty() || normal->back() == '/' || ABase.empty()) return false;
        ARel = *normal;
        return true;
    }

    static std::string ParentOf(const std::string& ARel) {
        const auto slash = ARel.rfind('/');
        return slash == std::string::npos ? std::string() : ARel.substr(0, slash);
    }

    // Status 0 "ok", or the reason an upload or a listing is refused. With sessions checked the
    // request names a user ("user", "password", "db_name" in the query; the login's password rules,
    // server/UserMapping.h) or carries a live session's token ("X-Session-Id" or "token").
    std::pair<int, std::string> CheckRequestAccount(http::Connection& c) const {
        if (!TGlobal::CheckSession) return {0, "ok"};
        if (c.Query().Get("user").empty()) {
            std::string token = c.Header("X-Session-Id");
            if (token.empty()) token = c.Query().Get("token");
            if (token.empty()) return {3, "用户名或密码错误."};
            // Unknown tokens count against the address; while it waits or is locked none is looked up.
            const TLoginKeys keys{{}, TokenAddressKey(c.PeerAddress())};
            if (!GetLoginGuard().Admit(keys).Admitted) return {3, "用户名或密码错误."};
            http::SessionStore* sessions = FConfig->Sessions.load();
            if (sessions && sessions->Find(UpperCase(token), http::PeerOf(c))) return {0, "ok"};
            GetLoginGuard().Failed(keys);
            return {3, "用户名或密码错误."};
        }
        std::string defName = c.Query().Get("db_name");
        if (defName.empty()) defName = TGlobal::ConnectionDefName;
        // The login's guessing throttle: a try too early or during a lock is not looked at.
        const TLoginKeys keys{LoginUserKey(defName, c.Query().Get("user")), LoginAddressKey(c.PeerAddress())};
        if (!GetLoginGuard().Admit(keys).Admitted) return {3, "用户名或密码错误."};
        const auto user = GetUserMapping().FindUser(defName, c.Query().Get("user"));
        if (!user || !PasswordMatches(user->Password, c.Query().Get("password"))) {
            GetLoginGuard().Failed(keys);
            return {3, "用户名或密码错误."};
        }
        GetLoginGuard().Succeeded(keys);
        if (user->Unavailable) return {17, "帐号已经被停用"};
        if (user->MaxSizeLimit > 0) {
            c.RequestInfo().SetInt("userMax", user->MaxSizeLimit);
            if (static_cast<std::int64_t>(c.ContentLength().value_or(0)) > user->MaxSizeLimit)
                return {16, fmt::format("上传文件不能超过 {} bytes", user->MaxSizeLimit)};
        }
        return {0, "ok"};
    }

    // The account check with a failure of the Users lookup turned into status 500 and a log line.
    std::pair<int, std::string> GuardedAccountCheck(http::Connection& c) const {
        try {
            return CheckRequestAccount(c);
        } catch (const std::exception& e) {
            WriteRequestLog(
                c, ltError,
                fmt::format("上传账号检查失败（连接定义“{}”）：{}", c.Query().Get("db_name"), e.what()));
            return {500, std::string("上传账号检查失败：") + e.what()};
        }
    }

    static bool UploadCheck(http::Connection& c) {
        if (c.Method() != "POST" || LastSegment(c.Path()) != "upload" || c.Query().Get("file").empty() ||
            c.ResponseStarted())
            return false;
        c.RequestInfo().SetInt("kind", rkUpload);
        return true;
    }

    // The first DataReceived of an upload, on the pool: the account check and the target name.
    // A refusal is kept in "refused" and answered once the body has been read.
    void UploadBegin(http::Connection& c) const {
        http::InfoRecord& info = c.RequestInfo();
        info.SetBool("begun", true);
        const auto [status, message] = GuardedAccountCheck(c);
        if (status != 0) {
            info.SetString("refused", JsonStatus(status, message));
            WriteRequestLog(c, ltWebRequest, message);
            return;
        }
        std::string base, rel;
        if (!MakeUploadFileName(c.Query().Get("file"), {}, base, rel)) {
            info.SetString("refused", "400");
            WriteRequestLog(c, ltWarning,
                            "Upload refused, the name leaves its folder: " + c.Query().Get("file"));
            return;
        }
        info.SetString("fileName", base + rel);
        info.SetString("base", base);
        info.SetString("rel", rel);
        info.SetInt("start", ToInt64(c.Query().Get("start")).value_or(0));
        info.SetString("md5", c.Query().Get("md5"));
        if (const auto declared = c.ContentLength(); declared && !LeavesFreeSpace(base, *declared)) {
            UploadRefusedNow(c, 507, "Insufficient Storage", NoSpaceText(*declared));
            return;
        }
        WriteRequestLog(c, ltWebRequest, "Accept");
    }

    // Answers a refusal at once, before the rest of the body (the connection then closes), and
    // drops what has been written of this upload: a fresh file is removed, a resumed one cut back
    // to the size it had.
    static void UploadRefusedNow(http::Connection& c, int AStatus, const char* AReason, const std::string& AText) {
        http::InfoRecord& info = c.RequestInfo();
        WriteRequestLog(c, ltError, fmt::format("{} \"{}\"", AText, info.AsString("fileName")));
        info.SetString("refused", std::to_string(AStatus));
        if (auto file = info.Object<TFd>("file")) {
            const std::int64_t start = info.AsInt("start");
            if (start == 0)
                TRootedFolder(info.AsString("base")).RemoveFile(info.AsString("rel"));
            else if (::ftruncate(file->Get(), static_cast<off_t>(info.AsInt("keptSize"))) != 0)
                WriteRequestLog(c, ltError, fmt::format("无法恢复文件 \"{}\" 的原有长度：{}",
                                                        info.AsString("fileName"), std::strerror(errno)));
            info.SetObject("file", std::shared_ptr<TFd>());
        }
        if (c.ResponseStarted()) return;
        c.SetContentType("application/json");
        AnswerText(c, AStatus, AReason, JsonStatus(AStatus, AText));
    }

    static void UploadFailed(http::Connection& c, const std::string& AWhat) {
        const std::string text = fmt::format("上传失败：{} \"{}\"：{}", AWhat,
                                             c.RequestInfo().AsString("fileName"), std::strerror(errno));
        WriteRequestLog(c, ltError, text);
        c.RequestInfo().SetString("refused", "500");
        if (!c.ResponseStarted()) {
            c.SetContentType("application/json");
            AnswerText(c, 500, "Internal Server Error", JsonStatus(500, text));
        }
        // An answer finished before the body has arrived closes the connection by itself.
    }

    void UploadReceived(http::Connection& c) {
        http::InfoRecord& info = c.RequestInfo();
        if (!info.AsBool("begun")) UploadBegin(c);
        const std::string refused = info.AsString("refused");
        if (!refused.empty()) {  // the body is read and dropped
            if (!c.Complete() || c.ResponseStarted()) return;
            if (refused == "400") {
                AnswerText(c, 400, "Bad Request", "Status 400: Bad Request");
            } else {
                c.SetContentType("application/json");
                AnswerText(c, 200, "OK", refused);
            }
            return;
        }
        auto file = info.Object<TFd>("file");
        TRootedFolder base(info.AsString("base"));
        const std::string rel = info.AsString("rel");
        const std::int64_t start = info.AsInt("start");
        if (!file) {
            if (!base.Valid() || !base.MakeDirectories(ParentOf(rel))) return UploadFailed(c, "无法创建目录");
            if (start == 0 && !base.RemoveFile(rel) && errno != ENOENT)
                return UploadFailed(c, "无法删除旧文件");
            file = std::make_shared<TFd>(base.Open(rel, O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
            if (!file->Valid()) return UploadFailed(c, "无法打开文件");
            struct stat st {};
            info.SetInt("keptSize", ::fstat(file->Get(), &st) == 0 ? st.st_size : 0);
            info.SetObject("file", file);
        }
        const std::string& piece = c.Piece();
        const auto offset = start + static_cast<std::int64_t>(c.BytesReceived() - piece.size());
        // A body without a declared length is held to the account's limit and the free space as
        // it arrives.
        if (const std::int64_t most = info.AsInt("userMax");
            most > 0 && c.BytesReceived() > static_cast<std::uint64_t>(most))
            return UploadRefusedNow(c, 413, "Payload Too Large", fmt::format("上传文件不能超过 {} bytes", most));
        if (!LeavesFreeSpace(file->Get(), piece.size()))
            return UploadRefusedNow(c, 507, "Insufficient Storage", NoSpaceText(piece.size()));
        if (!WriteAllAt(file->Get(), piece, offset)) return UploadFailed(c, "写入文件出错");
        if (!c.Complete()) return;
        struct stat st {};
        ::fstat(file->Get(), &st);
        boost::json::object answer;
        answer["status"] = 0;
        answer["message"] = "ok";
        if (!info.AsString("md5").empty()) answer["md5"] = FdMD5(file->Get());
        c.SetContentType("application/json");
        AnswerText(c, 200, "OK", boost::json::serialize(answer));
        WriteRequestLog(c, ltWebRequest, "Receive " + FormatSize(st.st_size, 1));
    }

    static bool UploadFilesCheck(http::Connection& c) {
        if (c.Method() != "POST" || LastSegment(c.Path()) != "uploadfiles") return false;
        c.RequestInfo().SetInt("kind", rkUploadFiles);
        return true;
    }

    // The first DataReceived of a form upload, on the pool: the parser and the spool file.
    std::shared_ptr<TFormState> UploadFilesBegin(http::Connection& c) const {
        auto state = std::make_shared<TFormState>();
        TFormState* s = state.get();
        c.RequestInfo().SetObject("form", state);
        if (const auto [status, message] = GuardedAccountCheck(c); status != 0) {
            state->Refused = JsonStatus(status, message);
            WriteRequestLog(c, ltWebRequest, message);
            return state;
        }
        state->FileBytesMost = UploadBodyLimit();
        if (const std::int64_t most = c.RequestInfo().AsInt("userMax"); most > 0)
            state->FileBytesMost = std::min<std::uint64_t>(state->FileBytesMost == 0 ? most : state->FileBytesMost,
                                                           static_cast<std::uint64_t>(most));
        try {
            http::MultipartParser::Handler handler;
            handler.partBegin = [s](const http::MultipartParser::Part& APart) {
                s->Current = TFormState::cNone;
                if (APart.hasFileName && APart.name == "fileName") {
                    s->Files.push_back({APart.fileName, s->SpoolSize, 0});
                    s->Current = TFormState::cFile;
                } else if (!APart.hasFileName) {
                    s->Fields.Add(APart.name, {});
                    s->Current = TFormState::cField;
                }
            };
            handler.partData = [s](std::string_view AData) {
                if (s->Current == TFormState::cFile) {
                    if (s->FileBytesMost != 0 &&
                        static_cast<std::uint64_t>(s->SpoolSize) + AData.size() > s->FileBytesMost)
                        throw std::runtime_error(fmt::format("上传文件不能超过 {} bytes", s->FileBytesMost));
                    if (!LeavesFreeSpace(s->Spool.Get(), AData.size()))
                        throw std::runtime_error(NoSpaceText(AData.size()));
                    if (!WriteAllAt(s->Spool.Get(), AData, s->SpoolSize))
                        throw std::runtime_error(fmt::format("无法写入临时文件：{}", std::strerror(errno)));
                    s->SpoolSize += static_cast<std::int64_t>(AData.size());
                    s->Files.back().Length += static_cast<std::int64_t>(AData.size());
                } else if (s->Current == TFormState::cField) {
                    s->FieldBytes += AData.size();
                    if (s->FieldBytes > kFormFieldBytesLimit)
                        throw std::runtime_error(fmt::format("表单字段超过 {} 字节", kFormFieldBytesLimit));
                    auto& items = const_cast<std::vector<http::NameValue>&>(s->Fields.Items());
                    items.back().value.append(AData);
                }
            };
            state->Parser = std::make_unique<http::MultipartParser>(
                http::MultipartParser::BoundaryOf(c.Header("Content-Type")), std::move(handler));
            state->Spool = OpenSpool(FConfig->UploadFilePath);
            if (!state->Spool.Valid())
                throw std::runtime_error(fmt::format("无法创建临时文件：{}", std::strerror(errno)));
        } catch (const std::exception& e) {
            state->Error = e.what();
        }
        WriteRequestLog(c, ltWebRequest, "Accept");
        return state;
    }

    void UploadFilesReceived(http::Connection& c) {
        auto state = c.RequestInfo().Object<TFormState>("form");
        if (!state) state = UploadFilesBegin(c);
        if (!state->Refused.empty()) {
            if (c.Complete() && !c.ResponseStarted()) {
                c.SetContentType("application/json");
                AnswerText(c, 200, "OK", state->Refused);
            }
            return;
        }
        if (state->Error.empty()) {
            try {
                state->Parser->Feed(c.Piece());
                if (c.Complete()) state->Parser->Finish();
            } catch (const std::exception& e) {
                state->Error = e.what();
            }
        }
        if (!c.Complete()) return;
        boost::json::object answer;
        try {
            if (!state->Error.empty()) throw std::runtime_error(state->Error);
            answer = SaveFormFiles(c, *state);
        } catch (const std::exception& e) {
            answer = {{"status", 20}, {"message", std::string("FormData参数错误.") + e.what()}};
        }
        const std::string text = boost::json::serialize(answer);
        c.SetStatus(200, "OK");
        c.SetContentType("application/json");
        WriteCompress(c, text);
        WriteRequestLog(c, ltWebRequest, text);
    }

    boost::json::object SaveFormFiles(http::Connection& c, TFormState& AState) const {
        boost::json::array results;
        const std::string folder = URLDecode(AState.Fields.Get("filePath"));
        for (const TFormFile& part : AState.Files) {
            const std::string name = URLDecode(part.FileName);
            std::string base, rel;
            bool saved = false;
            std::string url;
            if (MakeUploadFileName(name, folder, base, rel)) {
                TRootedFolder root(base);
                const bool room = LeavesFreeSpace(base, static_cast<std::uint64_t>(part.Length));
                if (!room) {
                    WriteRequestLog(c, ltError, fmt::format("{} \"{}\"", NoSpaceText(part.Length), base + rel));
                    errno = ENOSPC;
                }
                saved = room && root.Valid() && root.MakeDirectories(ParentOf(rel)) &&
                        root.ReplaceFile(rel, [&](int AFd) {
                            return CopyRange(AState.Spool.Get(), part.Offset, part.Length, AFd);
                        });
                if (!saved)
                    WriteRequestLog(
                        c, ltError,
                        fmt::format("无法保存上传的文件 \"{}\"：{}", base + rel, std::strerror(errno)));
                url = MakeFileURL(c, base + rel);
            }
            results.push_back(boost::json::object{{"url", url}, {"fileName", name}, {"succeed", saved}});
        }
        return {{"status", 0}, {"message", "ok"}, {"result", std::move(results)}};
    }

    static std::string MakeFileURL(http::Connection& c, std::string ATarget) {
        const std::string lowerTarget = LowerCase(ATarget);
        const auto pos = lowerTarget.find(LowerCase(TGlobal::DocumentRootFolder));
        if (!TGlobal::DocumentRootFolder.empty() && pos != std::string::npos)
            ATarget.erase(pos, TGlobal::DocumentRootFolder.size());
        std::replace(ATarget.begin(), ATarget.end(), '\\', '/');
        if (ATarget.empty() || ATarget.front() != '/') ATarget.insert(ATarget.begin(), '/');
        return "http://" + c.Host() + ATarget;
    }

    // ---- listing ---------------------------------------------------------------------------------
    static bool ListFilesCheck(http::Connection& c) {
        if (FirstSegment(c.Path()) != "listfiles" || c.Query().Get("dir").empty()) return false;
        c.RequestInfo().SetInt("kind", rkListFiles);
        return true;
    }

    void ListFilesReceived(http::Connection& c) const {
        if (!c.Complete()) return;
        if (const auto [status, message] = GuardedAccountCheck(c); status != 0) {
            WriteRequestLog(c, ltWebRequest, message);
            c.SetContentType("application/json");
            AnswerText(c, 200, "OK", JsonStatus(status, message));
            return;
        }
        TRootedFolder root(TGlobal::DocumentRootFolder);
        const std::string dir = c.Query().Get("dir");  // decoded once, with the query
        boost::json::array list;
        const bool found =
            root.Valid() && root.IsDirectory(dir) && root.Walk(dir, true, [&](const TRootedEntry& e) {
                if (e.IsDirectory) return;
                list.push_back(
                    boost::json::object{{"name", e.RelativeName},
                                        {"size", static_cast<std::int64_t>(e.Status.st_size)},
                                        {"lastWriteTime", WebDateTime(LocalFileTime(e.Status.st_mtim))}});
            });
        WriteUTF8(c, found ? boost::json::serialize(list) : std::string("目录不存在"));
    }

    std::shared_ptr<TConfig> FConfig;
};

// ---- TWebServerProvider ---------------------------------------------------------------------------

TWebServerProvider::TWebServerProvider()
    : FConfig(std::make_shared<TConfig>()), FLink(std::make_shared<TLink>(FConfig)) {
    FConfig->UploadFilePath = TGlobal::UploadFileRootFolder;
}

TWebServerProvider::~TWebServerProvider() = default;

void TWebServerProvider::ClearVirtualHosts() {
    FConfig->VirtualDirectories.clear();
}

void TWebServerProvider::AddVirtualDirectories(std::string_view AEntry) {
    const auto bar = AEntry.find('|');
    if (bar == std::string_view::npos) return;
    std::string folder(AEntry.substr(0, bar));
    std::string_view rest = AEntry.substr(bar + 1);
    std::string prefix(rest.substr(0, rest.find('|')));
    folder = std::filesystem::absolute(folder + "/").lexically_normal().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    std::replace(prefix.begin(), prefix.end(), '\\', '/');
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    FConfig->VirtualDirectories.emplace(prefix, folder);
}

void TWebServerProvider::ClearIndexPages() {
    FConfig->IndexPages.clear();
}

void TWebServerProvider::AddIndexPage(std::string_view APage) {
    std::string page = Trim(APage);
    if (!page.empty()) FConfig->IndexPages.push_back(std::move(page));
}

void TWebServerProvider::ClearContentTypes() {
    FConfig->Extensions.clear();
}

void TWebServerProvider::AddContentType(std::string_view ALine) {
    const auto eq = ALine.find('=');
    if (eq == std::string_view::npos) return;
    const std::string type = Trim(ALine.substr(eq + 1));
    std::string_view exts = ALine.substr(0, eq);
    while (true) {
        const auto comma = exts.find(',');
        std::string ext = UpperCase(Trim(exts.substr(0, comma)));
        if (!ext.empty()) {
            if (ext.front() != '.') ext.insert(ext.begin(), '.');
            FConfig->Extensions.emplace(ext, type);
        }
        if (comma == std::string_view::npos) break;
        exts.remove_prefix(comma + 1);
    }
}

void TWebServerProvider::SetResponseHeaders(std::string_view AText) {
    FConfig->ResponseHeaders.clear();
    std::size_t pos = 0;
    while (pos < AText.size()) {
        auto end = AText.find('\n', pos);
        if (end == std::string_view::npos) end = AText.size();
        const std::string_view line = AText.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && !Trim(line.substr(0, colon)).empty())
            FConfig->ResponseHeaders.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        pos = end + 1;
    }
}

void TWebServerProvider::SetSessionStore(http::SessionStore* ASessions) {
    FConfig->Sessions = ASessions;
}

void TWebServerProvider::SetUploadFilePath(std::string APath) {
    FConfig->UploadFilePath = std::move(APath);
}
const std::string& TWebServerProvider::UploadFilePath() const {
    return FConfig->UploadFilePath;
}
const std::vector<std::string>& TWebServerProvider::IndexPages() const {
    return FConfig->IndexPages;
}

void TWebServerProvider::Configure(const TWebProviderConfig& AConfig) {
    ClearVirtualHosts();
    for (const auto& entry : AConfig.VirtualDirectories) AddVirtualDirectories(entry);
    ClearIndexPages();
    for (const auto& page : AConfig.IndexPages) AddIndexPage(page);
    ClearContentTypes();
    for (const auto& line : AConfig.ContentTypes) AddContentType(line);
    FConfig->Cors = AConfig.Cors;
}

void TWebServerProvider::Attach(http::Server& AServer) {
    AServer.Attach(FLink, kWebServerCheckOrder);
}

void TWebServerProvider::Detach(http::Server& AServer) {
    if (AServer.IsAttached(*FLink)) AServer.Detach(*FLink);
}

std::string TWebServerProvider::ContentTypeOf(std::string_view AFileName) const {
    return FConfig->ContentTypeOf(AFileName);
}

std::string TWebServerProvider::ResolveDocumentRoot(std::string& APath) const {
    return FConfig->ResolveDocumentRoot(APath);
}

TWebServerProvider& GetWebServerProvider() {
    static std::mutex lock;
    static std::unique_ptr<TWebServerProvider> instance;
    std::lock_guard guard(lock);
    if (!instance) instance = std::make_unique<TWebServerProvider>();
    return *instance;
}

void InstallWebServerProvider() {
    TDataServer::Hooks().AttachWebProvider = [](TDataServer& AServer, const TWebProviderConfig& AConfig,
                                                bool AEnabled) {
        TWebServerProvider& provider = GetWebServerProvider();
        if (!AEnabled) {
            provider.Detach(AServer.HttpServer());
            return;
        }
        provider.Configure(AConfig);
        provider.SetResponseHeaders(AServer.Settings().ResponseHeaders());
        provider.SetSessionStore(&AServer.SessionStore());
        EnsureNotFoundPage(TGlobal::DocumentRootFolder);
        provider.Attach(AServer.HttpServer());
    };
}

}  // namespace tessel
