// TQQWry: reader of a QQWry IP-location database file (IPv4 address -> "country area").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel {

// The database file is missing or cannot be opened or read.
class EQQWryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not a dotted-decimal IPv4 address was given where one is needed.
class EIPAddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One record of the database: the address range and its place, decoded to UTF-8.
struct TQQWryRecord {
  std::string StartIP;  // dotted text
  std::string EndIP;
  std::string Country;
  std::string Area;
};

// Reads the file through a 32768-byte window instead of loading it; the file stays open for the
// reader's life. Every read is checked against the file size: a short or damaged file gives empty
// texts where its bytes are missing, never a read outside the file. Texts are GBK in the file and
// UTF-8 here (bytes that are not GBK become '?').
//
// Thread-safe: lookups share one file position and are serialised by FLock.
class TQQWry {
 public:
  // Opens the file and reads its header. EQQWryError "\"<path>\" File not found" when the file is
  // missing, or naming the path and the system's reason when it cannot be opened.
  explicit TQQWry(const std::string& fileName);
  ~TQQWry();
  TQQWry(const TQQWry&) = delete;
  TQQWry& operator=(const TQQWry&) = delete;

  // Country + " " + area of the range that holds `address` (dotted IPv4). An address below the first
  // range, or a file without index entries, gives an empty text. EIPAddressError for a text that
  // is not a dotted IPv4 address (an IPv6 address, for example).
  std::string GetLocation(std::string_view address);

  // Record `index` (1 to RecordCount()); an index outside that range gives an empty record.
  TQQWryRecord GetRecord(std::uint32_t index);

  const std::string& FileName() const { return FFileName; }
  std::uint32_t FileSize() const { return FFileSize; }
  std::uint32_t StartIndex() const { return FStartIndex; }
  std::uint32_t EndIndex() const { return FEndIndex; }
  // (EndIndex - StartIndex) / 7 + 1, limited to the entries that lie inside the file (0 when the
  // header is damaged).
  std::uint32_t RecordCount() const { return FRecordCount; }

  // "a.b.c.d" -> a*2^24 + b*2^16 + c*2^8 + d. Exactly four decimal parts of 0 to 255, else EIPAddressError.
  static std::uint32_t IPToNumber(std::string_view address);
  static std::string NumberToIP(std::uint32_t number);

 private:
  struct Stream;

  std::uint32_t FindEntry(std::uint32_t address);  // 1-based entry, 0 when below the first
  TQQWryRecord ReadRecord(std::uint32_t index);

  std::string FFileName;
  std::uint32_t FFileSize = 0;
  std::uint32_t FStartIndex = 0;
  std::uint32_t FEndIndex = 0;
  std::uint32_t FRecordCount = 0;
  std::mutex FLock;
  std::unique_ptr<Stream> FFileStream;
};

// The process-wide reader of "<program folder>/Data/qqwry.dat", opened on first use. While the file
// is missing every call raises EQQWryError "\"<path>\" File not found" (and tries again next time).
TQQWry& GetQQWry();
// The path GetQQWry opens.
std::string QQWryDefaultFileName();

}  // namespace tessel
