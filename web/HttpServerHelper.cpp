#include "web/HttpServerHelper.h"

#include <string>

#include "platform/http/Connection.h"
#include "server/Global.h"
#include "system/Compression.h"
#include "system/Utils.h"

namespace tessel {

namespace {

// The compressed form written, when the client accepts one and the data is worth it; false: the
// caller writes the data unchanged.
bool WroteCompressed(http::Connection& AConnection, std::string_view AData) {
    if (AData.size() < kCompressThreshold || TGlobal::CompressionLevel == 0) return false;
    // Trimming the header first, as it is often written, changes nothing for "contains".
    const std::string accept = LowerCase(AConnection.Header("Accept-Encoding"));
    const TZCompressionLevel level = CompressionLevelFromInt(TGlobal::CompressionLevel);
    if (accept.find("gzip") != std::string::npos) {
        AConnection.SetHeader("Content-Encoding", "gzip");
        AConnection.Write(CompressBytes(AData, caGZip, {}, level));
        return true;
    }
    if (accept.find("deflate") != std::string::npos) {
        AConnection.SetHeader("Content-Encoding", "deflate");
        AConnection.Write(CompressBytes(AData, caDeflate, {}, level));
        return true;
    }
    return false;
}

}  // namespace

void WriteCompress(http::Connection& AConnection, std::string_view AData) {
    if (!WroteCompressed(AConnection, AData)) AConnection.Write(AData);
}

void WriteCompress(http::Connection& AConnection, std::string&& AData) {
    if (!WroteCompressed(AConnection, AData)) AConnection.Write(std::move(AData));
}

std::string OneLine(std::string_view AText) {
    std::string line(AText);
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return line;
}

void WriteUTF8(http::Connection& AConnection, std::string_view AText) {
    WriteCompress(AConnection, AText);
}

}  // namespace tessel
