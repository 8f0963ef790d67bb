// The not-found page: a ZIP archive (Resource/404.zip, built into the program) unpacked as
// 404/index.html under the document root when that page is missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// One member of a ZIP archive, decompressed and checked against its CRC-32.
struct TZipMember {
    std::string Name;
    std::string Data;
};

// Reads every file member of an archive held in memory (stored or deflated members; folders are
// skipped). Throws std::runtime_error naming the fault for a damaged or unsupported archive.
std::vector<TZipMember> ReadZipArchive(std::string_view AArchive);

// The built-in archive of the not-found page.
std::string_view NotFoundPageArchive();

// When ADocumentRoot/404/index.html does not exist: creates 404/ and writes every member of the
// built-in archive into it (names that would leave 404/ are skipped). Returns whether it wrote
// the page; failures are logged (ltError) and never thrown.
bool EnsureNotFoundPage(const std::string& ADocumentRoot);

}  // namespace tessel
