// TWebServerProvider: the static web server (files, byte ranges, index pages, virtual
// directories, the not-found page), single-file and form uploads, and folder listings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "system/Utils.h"

namespace tessel {

namespace http {
class Connection;
class Server;
class SessionStore;
}  // namespace http

struct TWebProviderConfig;

inline constexpr int kWebServerCheckOrder = 1000;
inline constexpr std::size_t kFilePieceSize = 64240;            // bytes read and written per piece
inline constexpr std::uint64_t kFileRequestBodyLimit = 128000;  // request body of a file request
inline constexpr const char* kServerHeader = "ORVA Web Server";

// The three texts of a Range header: unit (trimmed, upper case), first and last position (trimmed
// texts, empty when absent). Only the first range of a list is read.
struct TRangeHeader {
    std::string Unit;
    std::string First;
    std::string Last;
};
TRangeHeader ParseRangeHeader(std::string_view AText);

// Ordered name lists compared without case; an existing key is never replaced (first wins).
struct TNoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Requests it takes (asked in this order, through one link at check order 1000):
//   GET/HEAD                                -> a file below the document root (or a virtual folder)
//   POST .../upload?file=name[&start&md5]   -> the body is the file, written piece by piece
//   POST .../uploadfiles                    -> multipart form with "fileName" parts and "filePath"
//   /listfiles?dir=folder (any method)      -> JSON array of the files below the folder
//   OPTIONS from an allowed origin          -> the CORS preflight answer (asked first)
//   any other method on an existing file    -> 405 with Allow
// File answers carry Last-Modified and a strong ETag and answer conditional requests
// (web/FileValidators.h).
// Every path is opened below its root by the kernel (RootedPath.h): links and ".." never leave it.
//
// Threading: the configuration methods run while the link is not attached (StartListen); the
// request events only read the lists, on many threads at once. The check and everything of a file
// answer (whole, ranges, HEAD, its pieces) run on the network thread that read the request; the
// body events of uploads and folder listings run on the worker pool.
class TWebServerProvider {
  public:
    TWebServerProvider();
    ~TWebServerProvider();
    TWebServerProvider(const TWebServerProvider&) = delete;
    TWebServerProvider& operator=(const TWebServerProvider&) = delete;

    // ---- configuration ---------------------------------------------------------------------------
    void ClearVirtualHosts();
    // "local folder|URL prefix"; an entry without "|" is ignored.
    void AddVirtualDirectories(std::string_view AEntry);
    void ClearIndexPages();
    void AddIndexPage(std::string_view APage);  // trimmed; blank ignored
    void ClearContentTypes();
    // "ext1,ext2 = type"; "*" as an extension sets the type of unlisted extensions.
    void AddContentType(std::string_view ALine);
    // Header lines "name:value" added to every file response (the ResponseHeaders setting).
    void SetResponseHeaders(std::string_view AText);
    // The single-file and form uploads' base folder for plain names (taken at creation from
    // TGlobal::UploadFileRootFolder).
    void SetUploadFilePath(std::string APath);
    // Where a session token given instead of a user and password is looked up (sessions checked).
    void SetSessionStore(http::SessionStore* ASessions);
    const std::string& UploadFilePath() const;
    // Applies a whole configuration (the three lists; the data server's fallbacks already applied).
    void Configure(const TWebProviderConfig& AConfig);

    // ServerLink: joins the server's chain at check order 1000 (again: harmless).
    void Attach(http::Server& AServer);
    void Detach(http::Server& AServer);

    // ---- lookups (also for tests) ----------------------------------------------------------------
    // The content type of a file name by its extension, the "*" entry, or application/octet-stream.
    std::string ContentTypeOf(std::string_view AFileName) const;
    // Root for the raw request path: the document root, or the first virtual folder whose prefix
    // occurs in the lower-cased path (APath then loses every occurrence of that prefix).
    std::string ResolveDocumentRoot(std::string& APath) const;
    const std::vector<std::string>& IndexPages() const;

    struct TConfig;
    class TLink;

  private:
    std::shared_ptr<TConfig> FConfig;
    std::shared_ptr<TLink> FLink;
};

// The process-wide instance, created on first use under a lock.
TWebServerProvider& GetWebServerProvider();

// Fills TDataServer::Hooks().AttachWebProvider: configures the single instance, unpacks the
// not-found page under the document root when it is missing, and attaches the provider; a start
// with WebServerEnabled off detaches it instead.
void InstallWebServerProvider();

}  // namespace tessel
