#include "web/NotFoundPage.h"

#include <fcntl.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "server/LogWriter.h"
#include "web/RootedPath.h"

namespace tessel {

namespace {

std::uint32_t Le(std::string_view AData, std::size_t APos, int ABytes) {
    if (APos + static_cast<std::size_t>(ABytes) > AData.size()) throw std::runtime_error("ZIP 文件已截断");
    std::uint32_t value = 0;
    for (int i = ABytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(AData[APos + i]);
    return value;
}

std::string Inflate(std::string_view AData, std::size_t ASize) {
    std::string out(ASize, '\0');
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw std::runtime_error("zlib 初始化失败");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AData.data()));
    z.avail_in = static_cast<uInt>(AData.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const auto produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != ASize) throw std::runtime_error("ZIP 成员解压失败");
    return out;
}

}  // namespace

std::vector<TZipMember> ReadZipArchive(std::string_view AArchive) {
    // The end-of-central-directory record: its signature within the last 64 KiB + 22 bytes.
    if (AArchive.size() < 22) throw std::runtime_error("不是 ZIP 文件");
    std::size_t eocd = std::string_view::npos;
    const std::size_t lowest = AArchive.size() > 65557 ? AArchive.size() - 65557 : 0;
    for (std::size_t i = AArchive.size() - 22 + 1; i-- > lowest;) {
        if (Le(AArchive, i, 4) == 0x06054b50) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string_view::npos) throw std::runtime_error("不是 ZIP 文件（缺少目录结尾）");
    const std::uint32_t count = Le(AArchive, eocd + 10, 2);
    std::size_t pos = Le(AArchive, eocd + 16, 4);
    std::vector<TZipMember> members;
    for (std::uint32_t n = 0; n < count; ++n) {
        if (Le(AArchive, pos, 4) != 0x02014b50) throw std::runtime_error("ZIP 目录项损坏");
        const std::uint32_t flags = Le(AArchive, pos + 8, 2);
        const std::uint32_t method = Le(AArchive, pos + 10, 2);
        const std::uint32_t crc = Le(AArchive, pos + 16, 4);
        const std::uint32_t packed = Le(AArchive, pos + 20, 4);
        const std::uint32_t size = Le(AArchive, pos + 24, 4);
        const std::uint32_t nameLength = Le(AArchive, pos + 28, 2);
        const std::uint32_t extra = Le(AArchive, pos + 30, 2);
        const std::uint32_t comment = Le(AArchive, pos + 32, 2);
        const std::uint32_t local = Le(AArchive, pos + 42, 4);
        if (pos + 46 + nameLength > AArchive.size()) throw std::runtime_error("ZIP 目录项已截断");
        std::string name(AArchive.substr(pos + 46, nameLength));
        pos += 46 + nameLength + extra + comment;
        if (!name.empty() && name.back() == '/') continue;  // a folder
        if (flags & 1u) throw std::runtime_error("不支持加密的 ZIP 成员：" + name);
        if (Le(AArchive, local, 4) != 0x04034b50) throw std::runtime_error("ZIP 成员头损坏：" + name);
        const std::size_t data = local + 30 + Le(AArchive, local + 26, 2) + Le(AArchive, local + 28, 2);
        if (data + packed > AArchive.size()) throw std::runtime_error("ZIP 成员已截断：" + name);
        const std::string_view raw = AArchive.substr(data, packed);
        TZipMember member{name, {}};
        if (method == 0) {
            member.Data.assign(raw);
        } else if (method == 8) {
            // Deflate expands at most about 1032 to 1: a larger declared size is a damaged entry,
            // refused before a buffer of that size is allocated.
            if (size / 1032 > packed + 1) throw std::runtime_error("ZIP 成员声明的大小不可信：" + name);
            member.Data = Inflate(raw, size);
        } else {
            throw std::runtime_error(fmt::format("不支持的 ZIP 压缩方法 {}：{}", method, name));
        }
        if (member.Data.size() != size || crc32(0, reinterpret_cast<const Bytef*>(member.Data.data()),
                                                static_cast<uInt>(member.Data.size())) != crc)
            throw std::runtime_error("ZIP 成员校验失败：" + name);
        members.push_back(std::move(member));
    }
    return members;
}

bool EnsureNotFoundPage(const std::string& ADocumentRoot) {
    try {
        if (ADocumentRoot.empty()) return false;
        const bool created = std::filesystem::create_directories(ADocumentRoot);
        TRootedFolder root(ADocumentRoot);
        if (!root.Valid()) throw std::runtime_error(std::strerror(errno));
        if (root.IsFile("404/index.html")) return false;
        if (!root.MakeDirectories("404")) throw std::runtime_error(std::strerror(errno));
        TRootedFolder folder(ADocumentRoot + (ADocumentRoot.back() == '/' ? "" : "/") + "404");
        for (const TZipMember& member : ReadZipArchive(NotFoundPageArchive())) {
            const auto parent = member.Name.rfind('/');
            if (parent != std::string::npos && !folder.MakeDirectories(member.Name.substr(0, parent)))
                continue;
            if (!folder.ReplaceFile(member.Name, [&](int AFd) { return WriteAllAt(AFd, member.Data, 0); }))
                throw std::runtime_error(fmt::format("{}：{}", member.Name, std::strerror(errno)));
        }
        GetLogWriter().Write(ltInfo, fmt::format("{}已写入 404 页面到 \"{}404/\"",
                                                 created ? "已创建网站根目录，" : "", ADocumentRoot));
        return true;
    } catch (const std::exception& e) {
        GetLogWriter().Write(ltError,
                             fmt::format("无法解压 404 页面到 \"{}404/\"：{}", ADocumentRoot, e.what()));
        return false;
    }
}

}  // namespace tessel
