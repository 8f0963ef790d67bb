#include "web/HttpServerHelper.h"

#include <string>

#include "platform/http/Connection.h"
#include "server/Global.h"
#include "system/Compression.h"
#include "system/Utils.h"

namespace tessel {

namespace {

std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

void WriteCompress(http::Connection& AConnection, std::string_view AData) {
    if (AData.size() >= kCompressThreshold && TGlobal::CompressionLevel != 0) {
        const std::string accept = LowerCase(Trimmed(AConnection.Header("Accept-Encoding")));
        const TZCompressionLevel level = CompressionLevelFromInt(TGlobal::CompressionLevel);
        if (accept.find("gzip") != std::string::npos) {
            AConnection.SetHeader("Content-Encoding", "gzip");
            AConnection.Write(CompressBytes(AData, caGZip, {}, level));
            return;
        }
        if (accept.find("deflate") != std::string::npos) {
            AConnection.SetHeader("Content-Encoding", "deflate");
            AConnection.Write(CompressBytes(AData, caDeflate, {}, level));
            return;
        }
    }
    AConnection.Write(AData);
}

void WriteUTF8(http::Connection& AConnection, std::string_view AText) {
    WriteCompress(AConnection, AText);
}

}  // namespace tessel
