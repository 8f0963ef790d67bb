// TQQWry: reader of a QQWry IP-location database file.
#include "server/QQWry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "system/Utils.h"

namespace tessel {

namespace {

constexpr std::size_t kBufferSize = 32768;
constexpr std::size_t kMaxText = 1024;      // longer texts are damage; cut there
constexpr std::uint64_t kNoOffset = ~0ull;  // an offset that could not be read
constexpr const char* kUnknownArea = "未知地区";

std::string ProgramFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace

// The open file behind a 32768-byte read window. Reads never go past the size seen at open.
struct TQQWry::Stream {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t bufStart = 0;
  std::size_t bufLen = 0;
  unsigned char buf[kBufferSize];

  ~Stream() {
    if (fd >= 0) ::close(fd);
  }

  // Makes `off` part of the window; false when it is outside the file or cannot be read.
  bool Fill(std::uint64_t off) {
    if (off >= size) return false;
    if (off >= bufStart && off < bufStart + bufLen) return true;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size - off));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the file shrank or failed: what was read stays usable
      got += static_cast<std::size_t>(n);
    }
    bufStart = off;
    bufLen = got;
    return got > 0;
  }

  int Byte(std::uint64_t off) {
    if (!Fill(off)) return -1;
    return buf[off - bufStart];
  }

  // Little-endian unsigned integer of `width` bytes at `off`; kNoOffset when any byte is missing.
  std::uint64_t Uint(std::uint64_t off, int width) {
    if (off == kNoOffset) return kNoOffset;
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      int b = Byte(off + static_cast<std::uint64_t>(i));
      if (b < 0) return kNoOffset;
      v |= static_cast<std::uint64_t>(b) << (8 * i);
    }
    return v;
  }

  // Zero-terminated bytes at `off`, decoded. Missing bytes end the text (empty when none).
  std::string Text(std::uint64_t off) {
    std::string raw;
    if (off == kNoOffset) return raw;
    for (std::size_t i = 0; i < kMaxText; ++i) {
      int b = Byte(off + i);
      if (b <= 0) break;
      raw.push_back(static_cast<char>(b));
    }
    bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? raw : GBKToUTF8(raw);
  }

  // Offset just past the zero byte that ends the text at `off`.
  std::uint64_t AfterText(std::uint64_t off) {
    if (off == kNoOffset) return kNoOffset;
    for (std::size_t i = 0; i < kMaxText; ++i) {
      int b = Byte(off + i);
      if (b < 0) return kNoOffset;
      if (b == 0) return off + i + 1;
    }
    return kNoOffset;
  }

  std::string Area(std::uint64_t q) {
    int mode = q == kNoOffset ? -1 : Byte(q);
    if (mode == 1 || mode == 2) {
      std::uint64_t z = Uint(q + 1, 3);
      if (z == 0) return kUnknownArea;
      return Text(z);
    }
    return Text(q);
  }
};

TQQWry::TQQWry(const std::string& fileName) : FFileName(fileName), FFileStream(std::make_unique<Stream>()) {
  Stream& s = *FFileStream;
  s.fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) {
    int err = errno;
    if (err == ENOENT) throw EQQWryError("\"" + fileName + "\" File not found");
    throw EQQWryError("\"" + fileName + "\" cannot be opened: " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw EQQWryError("\"" + fileName + "\" is not a readable file");
  }
  // Offsets are 32-bit: only the first 4 GiB of a larger file are addressable anyway.
  s.size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), 0xFFFFFFFFull);
  FFileSize = static_cast<std::uint32_t>(s.size);

  std::uint64_t first = s.Uint(0, 4), last = s.Uint(4, 4);
  if (first == kNoOffset || last == kNoOffset) return;  // shorter than the header: no entries
  FStartIndex = static_cast<std::uint32_t>(first);
  FEndIndex = static_cast<std::uint32_t>(last);
  if (FEndIndex < FStartIndex || FStartIndex >= FFileSize) return;
  std::uint64_t count = (FEndIndex - FStartIndex) / 7 + 1;
  std::uint64_t inFile = (s.size - FStartIndex) / 7;  // whole entries that the file holds
  FRecordCount = static_cast<std::uint32_t>(std::min(count, inFile));
}

TQQWry::~TQQWry() = default;

std::uint32_t TQQWry::IPToNumber(std::string_view address) {
  auto bad = [&] { return EIPAddressError(std::string(1, '"').append(address).append("\" 不是有效的IPv4地址")); };
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? address.find('.', pos) : address.size();
    if (end == std::string_view::npos || end == pos || end - pos > 3) throw bad();
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(address.data() + pos, address.data() + end, n);
    if (ec != std::errc() || ptr != address.data() + end || n > 255) throw bad();
    value = value << 8 | n;
    pos = end + 1;
  }
  return value;
}

std::string TQQWry::NumberToIP(std::uint32_t number) {
  return std::to_string(number >> 24) + "." + std::to_string(number >> 16 & 0xFF) + "." +
         std::to_string(number >> 8 & 0xFF) + "." + std::to_string(number & 0xFF);
}

std::uint32_t TQQWry::FindEntry(std::uint32_t address) {
  Stream& s = *FFileStream;
  auto startOf = [&](std::uint32_t entry) {
    return s.Uint(std::uint64_t{FStartIndex} + std::uint64_t{entry - 1} * 7, 4);
  };
  std::int64_t low = 1, high = FRecordCount;
  while (low <= high) {
    std::int64_t mid = low + (high - low) / 2;
    std::uint64_t start = startOf(static_cast<std::uint32_t>(mid));
    // The last entry has no successor and takes every address at or above its start.
    std::uint64_t next = mid < FRecordCount ? startOf(static_cast<std::uint32_t>(mid + 1)) : kNoOffset;
    if (start <= address && address < next) return static_cast<std::uint32_t>(mid);
    if (start < address) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return 0;
}

TQQWryRecord TQQWry::ReadRecord(std::uint32_t index) {
  TQQWryRecord r;
  if (index < 1 || index > FRecordCount) return r;
  Stream& s = *FFileStream;
  std::uint64_t entry = std::uint64_t{FStartIndex} + std::uint64_t{index - 1} * 7;
  std::uint64_t start = s.Uint(entry, 4);
  std::uint64_t record = s.Uint(entry + 4, 3);
  std::uint64_t end = s.Uint(record, 4);
  r.StartIP = start == kNoOffset ? std::string() : NumberToIP(static_cast<std::uint32_t>(start));
  r.EndIP = end == kNoOffset ? std::string() : NumberToIP(static_cast<std::uint32_t>(end));

  std::uint64_t p = record == kNoOffset ? kNoOffset : record + 4;
  std::uint64_t countryAt = p, areaAt = kNoOffset;
  int mode = p == kNoOffset ? -1 : s.Byte(p);
  if (mode == 1) {
    std::uint64_t a = s.Uint(p + 1, 3);
    int inner = a == kNoOffset ? -1 : s.Byte(a);
    if (inner == 2) {
      countryAt = s.Uint(a + 1, 3);
      areaAt = a + 4;
    } else {
      countryAt = a;
      areaAt = s.AfterText(a);
    }
  } else if (mode == 2) {
    countryAt = s.Uint(p + 1, 3);
    areaAt = p + 4;
  } else {
    areaAt = s.AfterText(p);
  }
  r.Country = s.Text(countryAt);
  r.Area = s.Area(areaAt);
  return r;
}

std::string TQQWry::GetLocation(std::string_view address) {
  std::uint32_t number = IPToNumber(address);
  std::lock_guard lock(FLock);
  std::uint32_t entry = FindEntry(number);
  if (entry == 0) return {};
  TQQWryRecord r = ReadRecord(entry);
  return r.Country + " " + r.Area;
}

TQQWryRecord TQQWry::GetRecord(std::uint32_t index) {
  std::lock_guard lock(FLock);
  return ReadRecord(index);
}

std::string QQWryDefaultFileName() {
  return (std::filesystem::path(ProgramFolder()) / "Data" / "qqwry.dat").string();
}

TQQWry& GetQQWry() {
  static std::mutex lock;
  static std::unique_ptr<TQQWry> instance;
  std::lock_guard guard(lock);
  if (!instance) instance = std::make_unique<TQQWry>(QQWryDefaultFileName());
  return *instance;
}

}  // namespace tessel
