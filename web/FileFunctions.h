// The remote file functions of the data server: FileUpload, FileDownload, ListFiles, FileMD5,
// GetUploadRootPath, FileOperations and GetFileInfo, each confined to the caller's folder.
#pragma once

#include <string>

namespace tessel {

class TDataServer;
namespace http {
class Connection;
class Value;
}  // namespace http

// The caller's folder, absolute and ending with "/": the data server's upload folder, plus
// "<ConnectionDefName>/<UserID>/" of the call's session when sessions are checked and
// UseSingleDirectory is off. Created when missing. Throws std::runtime_error when the session's
// names would leave the upload folder.
std::string GetClientUploadFolder(TDataServer& AServer, http::Connection& AConnection,
                                  const http::Value& AParam);

// Adds the seven functions to TDataServer::Hooks().RemoteFunctions (call at program start, before
// a data server is made).
void InstallFileFunctions();

}  // namespace tessel
