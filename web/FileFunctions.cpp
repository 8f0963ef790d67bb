#include "web/FileFunctions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/http/Connection.h"
#include "platform/http/JsonRpc.h"
#include "platform/http/SessionStore.h"
#include "platform/http/Value.h"
#include "server/DataServer.h"
#include "server/Global.h"
#include "server/HttpLogConnection.h"
#include "server/LogWriter.h"
#include "system/DateTime.h"
#include "system/Utils.h"
#include "web/HttpServerHelper.h"
#include "web/RootedPath.h"

namespace tessel {

namespace {

// A "text" parameter: sent URL-encoded, used decoded.
std::string TextParam(const http::Value& AParam, std::string_view AName) {
    return URLDecode(AParam[AName].AsText());
}

std::string FileNamePart(const std::string& AName) {
    std::string name = AName;
    while (!name.empty() && name.back() == '/') name.pop_back();
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

[[noreturn]] void FileSystemError(std::string_view AWhat, const std::string& APath) {
    throw std::runtime_error(fmt::format("{} \"{}\" 失败：{}", AWhat, APath, std::strerror(errno)));
}

void Log(TDataServer& AServer, http::Connection& AConnection, const std::string& AText) {
    const THttpLogConnection logConnection(AConnection, AServer.SessionUserName(AConnection));
    GetLogWriter().Log(&logConnection, ltInfo, OneLine(AText));
}

TDateTime LocalTime(const timespec& ATime) {
    return UTCToLocal(
        UnixMsToDateTime(static_cast<std::int64_t>(ATime.tv_sec) * 1000 + ATime.tv_nsec / 1000000));
}

// The call's session check; false leaves the result false.
bool SessionOk(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
               http::Value& AResult) {
    if (AServer.CheckSession(AConnection, AParam)) return true;
    AResult = http::Value::Boolean(false);
    return false;
}

// The caller's folder with the request's name below it.
struct TCallerPath {
    std::string Folder;              // absolute, ends with "/"
    std::optional<std::string> Rel;  // normalised name below the folder; nullopt when it leaves it
    std::string Full() const { return Folder + (Rel ? *Rel : std::string()); }
};

TCallerPath CallerPath(const std::string& AFolder, const std::string& AName) {
    return {AFolder, NormalizeRelative(AName)};
}

void fnFileUploadExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                         http::Value& AResult) {
    if (!SessionOk(AServer, AConnection, AParam, AResult)) return;
    const std::string folder = GetClientUploadFolder(AServer, AConnection, AParam);
    TRootedFolder root(folder);
    const std::string filePath = TextParam(AParam, "FilePath");
    const auto sub = NormalizeRelative(filePath);
    if (!sub) throw std::runtime_error(fmt::format("上传目录不在用户目录内：{}", filePath));
    if (!root.MakeDirectories(*sub)) FileSystemError("创建目录", folder + *sub);
    const std::string stream = AParam["FileStream"].AsStream();
    const std::int64_t limit = static_cast<std::int64_t>(TGlobal::UpLoadFileMaxSize) * 1048576;
    // The declared size and the bytes really sent are both held to the limit.
    if (std::max<std::int64_t>(AParam["FileSize"].AsLargeInt(), static_cast<std::int64_t>(stream.size())) >
        limit)
        throw std::runtime_error(fmt::format("文件太大了，不支持上传 {} 字节的文件", limit));
    const std::string leaf = FileNamePart(TextParam(AParam, "FileName"));
    if (leaf.empty() || leaf == "." || leaf == "..") throw std::runtime_error("文件名无效：" + leaf);
    const std::string rel = sub->empty() ? leaf : (sub->back() == '/' ? *sub : *sub + "/") + leaf;
    const std::string expected = AParam["FileMD5"].AsText();
    // Written beside the target and renamed over it only once the MD5 matches: a damaged upload
    // never replaces the good copy.
    const bool stored = root.ReplaceFile(
        rel, [&](int AFd) { return WriteAllAt(AFd, stream, 0); },
        [&](int AFd) { return FdMD5(AFd) == expected; });
    if (!stored) {
        if (errno == EBADMSG) throw std::runtime_error("文件已损坏，请重新上传");
        FileSystemError("保存文件", folder + rel);
    }
}

void fnFileDownloadExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                           http::Value& AResult) {
    if (!SessionOk(AServer, AConnection, AParam, AResult)) return;
    TStopwatch watch = TStopwatch::StartNew();
    const TCallerPath path =
        CallerPath(GetClientUploadFolder(AServer, AConnection, AParam), TextParam(AParam, "FileName"));
    const std::string shown = FileNamePart(TextParam(AParam, "FileName"));
    TRootedFolder root(path.Folder);
    TFd fd = path.Rel ? root.Open(*path.Rel, O_RDONLY | O_NONBLOCK) : TFd();
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(fmt::format("服务器无此文件：{}", shown));
    // One download of a file at a time, as the file's exclusive opening gives elsewhere.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) FileSystemError("打开文件", path.Full());
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n =
            ::pread(fd.Get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) FileSystemError("读取文件", path.Full());
        done += static_cast<std::size_t>(n);
    }
    http::Record& result = AResult.MutableRecord();
    result.SetText("FileMD5", MD5Text(content));
    result.SetStream("FileStream", std::move(content));
    Log(AServer, AConnection,
        fmt::format("耗时 {} ms {} 字节 {} {}", watch.ElapsedMilliseconds(), st.st_size, "FileDownload",
                    path.Full()));
}

void fnListFilesExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                        http::Value& AResult) {
    if (!SessionOk(AServer, AConnection, AParam, AResult)) return;
    TStopwatch watch = TStopwatch::StartNew();
    const std::string callerFolder = GetClientUploadFolder(AServer, AConnection, AParam);
    const TCallerPath path = CallerPath(callerFolder, TextParam(AParam, "FilePath"));
    TRootedFolder root(callerFolder);
    if (!path.Rel || !root.IsDirectory(*path.Rel))
        throw std::runtime_error(
            fmt::format("The specified path was not found {}", callerFolder + TextParam(AParam, "FilePath")));
    const std::string mask = TextParam(AParam, "FileMask");
    const bool files = AParam["IncludeFiles"].AsBoolean();
    const bool folders = AParam["IncludeDirectories"].AsBoolean() && mask.empty();
    std::string prefix = *path.Rel;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    http::Array& list = AResult.MutableArray();
    root.Walk(*path.Rel, AParam["RecursiveSearch"].AsBoolean(), [&](const TRootedEntry& e) {
        const std::string name = FileNamePart(e.RelativeName);
        bool wanted = false;
        if (files && folders)
            wanted = true;
        else if (folders)
            wanted = e.IsDirectory && MatchesMasks(name, mask);
        else if (files)
            wanted = !e.IsDirectory && MatchesMasks(name, mask);
        if (!wanted || !(e.IsDirectory || S_ISREG(e.Status.st_mode))) return;
        http::Record record;
        record.SetText("Name", name);
        record.SetLargeInt("Size", e.IsDirectory ? -1 : static_cast<std::int64_t>(e.Status.st_size));
        record.SetBoolean("IsDirectory", e.IsDirectory);
        record.SetText("FullName", prefix + e.RelativeName);
        record.SetDateTime("LastWriteTime", LocalTime(e.Status.st_mtim));
        record.SetDateTime("LastAccessTime", LocalTime(e.Status.st_atim));
        record.SetDateTime("CreationTime", LocalTime(e.Status.st_ctim));
        list.Add(http::Value::NewRecord(std::move(record)));
    });
    // The call's parameters as JSON, without the session token (a credential).
    http::Value shown = AParam;
    if (shown.IsRecord() || shown.IsFunction()) shown.MutableRecord().Remove("Token");
    std::string json;
    http::JsonWriter(json).WriteValue(shown);
    Log(AServer, AConnection, fmt::format("耗时 {} ms {}", watch.ElapsedMilliseconds(), json));
}

void fnFileMD5Execute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                      http::Value& AResult) {
    if (!SessionOk(AServer, AConnection, AParam, AResult)) return;
    const TCallerPath path =
        CallerPath(GetClientUploadFolder(AServer, AConnection, AParam), TextParam(AParam, "FileName"));
    TRootedFolder root(path.Folder);
    TFd fd = path.Rel ? root.Open(*path.Rel, O_RDONLY | O_NONBLOCK) : TFd();
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error(
            fmt::format("服务器无此文件：{}", FileNamePart(TextParam(AParam, "FileName"))));
    const std::string md5 = FdMD5(fd.Get());
    if (md5.empty()) FileSystemError("读取文件", path.Full());
    AResult = http::Value::Text(md5);
    Log(AServer, AConnection, fmt::format("{} {}", "FileMD5", path.Full()));
}

void fnGetUploadRootPathExecute(TDataServer& AServer, http::Connection& AConnection,
                                const http::Value& AParam, http::Value& AResult) {
    AResult = http::Value::Text(GetClientUploadFolder(AServer, AConnection, AParam));
}

void fnFileOperationsExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                             http::Value& AResult) {
    if (!SessionOk(AServer, AConnection, AParam, AResult)) return;
    const std::string folder = GetClientUploadFolder(AServer, AConnection, AParam);
    const std::string operation = AParam["Operation"].AsText();
    const TCallerPath source = CallerPath(folder, TextParam(AParam, "SourceFileName"));
    const TCallerPath dest = CallerPath(folder, TextParam(AParam, "DestFileName"));
    TRootedFolder root(folder);
    // A name outside the caller's folder names nothing (the calls below then fail with ENOENT).
    const std::string src = source.Rel ? *source.Rel : std::string("\0", 1);
    const std::string dst = dest.Rel ? *dest.Rel : std::string("\0", 1);
    if (operation == "Move") {
        if (!root.Rename(src, dst, false)) FileSystemError("移动文件", source.Full());
    } else if (operation == "Copy") {
        if (!root.CopyFile(src, dst)) FileSystemError("复制文件", source.Full());
    } else if (operation == "Rename") {
        root.Rename(src, dst, true);
    } else if (operation == "Exists") {
        if (!root.IsFile(src)) AResult = http::Value::Integer(-1);
    } else if (operation == "Delete") {
        // The caller's folder itself is never deleted (an empty or root-naming source).
        if (source.Rel && source.Rel->empty())
            throw std::runtime_error(fmt::format("不能删除用户目录 \"{}\"", folder));
        if (root.IsFile(src) ? !root.RemoveFile(src) : !root.RemoveTree(src))
            FileSystemError("删除", source.Full());
    } else if (operation == "CreateDir") {
        if (!root.MakeDirectories(src)) FileSystemError("创建目录", source.Full());
    }
    const std::string destName = FileNamePart(TextParam(AParam, "DestFileName"));
    Log(AServer, AConnection,
        destName.empty() ? fmt::format("{}.{} {}", "FileOperations", operation, source.Full())
                         : fmt::format("{}.{} Source={},Dest={}", "FileOperations", operation, source.Full(),
                                       dest.Full()));
}

void fnGetFileInfoExecute(TDataServer& AServer, http::Connection& AConnection, const http::Value& AParam,
                          http::Value& AResult) {
    SessionOk(AServer, AConnection, AParam, AResult);
}

}  // namespace

std::string GetClientUploadFolder(TDataServer& AServer, http::Connection& AConnection,
                                  const http::Value& AParam) {
    std::string folder = AServer.UploadFolder();
    if (folder.empty() || folder.back() != '/') folder += '/';
    std::string sub;
    if (TGlobal::CheckSession && !TGlobal::UseSingleDirectory) {
        http::Session* session = AServer.CallSession(AConnection);
        const std::string token = AParam["Token"].AsText();
        if (!session && !token.empty()) session = AServer.FindSession(AConnection, token);
        if (session) {
            const std::string def = session->Values()["ConnectionDefName"].AsText();
            const std::string user = session->Values()["UserID"].AsText();
            const auto normal = NormalizeRelative(def + "/" + user + "/");
            if (!normal || def.empty() || user.empty() || def.find('/') != std::string::npos ||
                user.find('/') != std::string::npos || def == ".." || user == ".." || def == "." ||
                user == ".")
                throw std::runtime_error(fmt::format("会话的目录名无效：{}/{}", def, user));
            sub = *normal;
        }
    }
    std::filesystem::create_directories(folder);
    TRootedFolder root(folder);
    if (!root.MakeDirectories(sub)) FileSystemError("创建目录", folder + sub);
    return folder + sub;
}

void InstallFileFunctions() {
    auto& functions = TDataServer::Hooks().RemoteFunctions;
    functions.push_back({"FileUpload", fnFileUploadExecute});
    functions.push_back({"FileDownload", fnFileDownloadExecute});
    functions.push_back({"ListFiles", fnListFilesExecute});
    functions.push_back({"FileMD5", fnFileMD5Execute});
    functions.push_back({"GetUploadRootPath", fnGetUploadRootPathExecute});
    functions.push_back({"FileOperations", fnFileOperationsExecute});
    functions.push_back({"GetFileInfo", fnGetFileInfoExecute});
}

}  // namespace tessel
