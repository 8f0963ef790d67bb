#include "system/Utils.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

namespace tessel {

namespace fs = std::filesystem;

// ---- URL coding ------------------------------------------------------------------------------

namespace {

constexpr boost::urls::grammar::lut_chars kUrlUnreserved(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.*");

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string URLDecode(std::string_view text) {
    auto valid = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
    if (valid) return valid->decode(boost::urls::encoding_opts(true));
    // Malformed escapes: decode the well-formed ones and keep the rest as written.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string URLEncode(std::string_view text) {
    return boost::urls::encode(boost::urls::string_view(text.data(), text.size()), kUrlUnreserved,
                               boost::urls::encoding_opts(true));
}

// ---- Digests ---------------------------------------------------------------------------------

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

DigestPtr NewMD5() {
    DigestPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw ESystemError("MD5 digest could not be set up (OpenSSL)");
    return ctx;
}

std::string FinishHex(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw ESystemError("MD5 digest could not be finished (OpenSSL)");
    static const char hex[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    return out;
}

constexpr std::size_t kDigestChunk = 1048576;         // read size
constexpr std::int64_t kProgressStep = 10485760;     // progress call after this many bytes

// Feeds chunks from read(buffer, size) -> bytes (0 at the end) into MD5 with the progress rule.
template <typename Reader>
std::string DigestChunks(Reader&& read, std::int64_t total, const TProgressHandler& progress) {
    DigestPtr ctx = NewMD5();
    std::unique_ptr<char[]> buffer(new char[kDigestChunk]);
    std::int64_t done = 0, sinceLast = 0;
    bool cancel = false;
    for (;;) {
        std::size_t n = read(buffer.get(), kDigestChunk);
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1) throw ESystemError("MD5 digest update failed");
        done += static_cast<std::int64_t>(n);
        sinceLast += static_cast<std::int64_t>(n);
        if (progress && sinceLast > kProgressStep) {
            sinceLast = 0;
            progress(total, done, cancel);
            if (cancel) return {};
        }
    }
    if (progress) {
        progress(total, done, cancel);
        if (cancel) return {};
    }
    return FinishHex(ctx.get());
}

std::string SystemReason(int err) { return std::system_category().message(err); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string MD5Text(std::string_view text) {
    DigestPtr ctx = NewMD5();
    if (EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1) throw ESystemError("MD5 digest update failed");
    return FinishHex(ctx.get());
}

std::int64_t TFileHelper::Size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw EInOutError(fmt::format("cannot read the size of file \"{}\": {}", path, SystemReason(errno)));
    return static_cast<std::int64_t>(st.st_size);
}

std::string TFileHelper::MD5(const std::string& path, const TProgressHandler& progress) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw EInOutError(fmt::format("cannot open file \"{}\" for MD5: {}", path, SystemReason(errno)));
    struct stat st {};
    std::int64_t total = ::fstat(fd.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto read = [&](char* buf, std::size_t size) -> std::size_t {
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::read(fd.get(), buf + got, size - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw EInOutError(fmt::format("cannot read file \"{}\" for MD5: {}", path, SystemReason(errno)));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    return DigestChunks(read, total, progress);
}

std::string StreamMD5(std::istream& stream, const TProgressHandler& progress) {
    std::int64_t total = -1;
    auto start = stream.tellg();
    if (start != std::istream::pos_type(-1)) {
        stream.seekg(0, std::ios::end);
        auto end = stream.tellg();
        stream.seekg(start);
        if (end != std::istream::pos_type(-1)) total = static_cast<std::int64_t>(end - start);
    }
    stream.clear();
    auto read = [&](char* buf, std::size_t size) -> std::size_t {
        stream.read(buf, static_cast<std::streamsize>(size));
        std::size_t got = static_cast<std::size_t>(stream.gcount());
        if (stream.bad()) throw EInOutError("cannot read the stream for MD5");
        return got;
    };
    return DigestChunks(read, total, progress);
}

// ---- Texts -----------------------------------------------------------------------------------

std::string FormatThousands(std::int64_t value) {
    std::string digits = std::to_string(value);
    std::size_t first = digits[0] == '-' ? 1 : 0;
    std::string out = digits.substr(0, first);
    std::size_t n = digits.size() - first;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[first + i];
    }
    return out;
}

std::string FormatSize(std::int64_t bytes, int decimals) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    if (decimals < 0) decimals = 0;
    for (int k = 0; k < 5; ++k) {
        std::int64_t next = std::int64_t{1} << (10 * (k + 2));  // 1024^(k+2), at most 2^60
        if (bytes < next) {
            double scale = static_cast<double>(std::int64_t{1} << (10 * (k + 1)));
            return fmt::format("{:.{}f} {}", static_cast<double>(bytes) / scale, decimals, units[k]);
        }
    }
    return {};
}

std::string RelativeTime(TDateTime value) { return RelativeTime(value, Now()); }

std::string RelativeTime(TDateTime value, TDateTime now) {
    if (value <= 0) return "未知";
    // Spans in whole units, as approximate calendars count them (365.25 days a year, a twelfth
    // of that a month). Milliseconds are compared exactly.
    double spanMs = std::fabs(static_cast<double>(DateTimeToUnixMs(now) - DateTimeToUnixMs(value)));
    double spanDays = spanMs / MSecsPerDay;
    auto whole = [](double v) { return static_cast<std::int64_t>(std::floor(v + 0.5 / MSecsPerDay)); };
    std::int64_t years = whole(spanDays / 365.25);
    if (years >= 1) return FormatThousands(years) + " 年前";
    std::int64_t months = whole(spanDays / 30.4375);
    if (months >= 1) return FormatThousands(months) + " 个月前";
    std::int64_t days = static_cast<std::int64_t>(spanMs / MSecsPerDay);
    if (days >= 1) return FormatThousands(days) + " 天前";
    std::int64_t hours = static_cast<std::int64_t>(spanMs / 3600000.0);
    if (hours >= 1) return FormatThousands(hours) + " 小时前";
    std::int64_t minutes = static_cast<std::int64_t>(spanMs / 60000.0);
    if (minutes >= 1) return FormatThousands(minutes) + " 分钟前";
    std::int64_t seconds = static_cast<std::int64_t>(spanMs / 1000.0);
    if (seconds < 15) return "刚刚";
    return FormatThousands(seconds) + " 秒前";
}

namespace {
constexpr char FoldUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char FoldLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool SameText(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldLower(a[i]) != FoldLower(b[i])) return false;
    return true;
}

std::string UpperCase(std::string_view text) {
    std::string r(text);
    for (char& c : r) c = FoldUpper(c);
    return r;
}

std::string LowerCase(std::string_view text) {
    std::string r(text);
    for (char& c : r) c = FoldLower(c);
    return r;
}

std::string ReplaceLineBreaks(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string RandomDigits(int n) {
    if (n < 1 || n > 19) throw ERangeError(fmt::format("RandomDigits: digit count {} is outside 1..19", n));
    std::uint64_t low = 1;
    for (int i = 1; i < n; ++i) low *= 10;
    const std::uint64_t span = 8 * low;  // [low, 9*low)
    // Rejection sampling: accept only draws below the largest multiple of span, so every
    // residue is equally likely.
    const std::uint64_t reject = (0 - span) % span;  // 2^64 mod span
    const std::uint64_t limit = 0 - reject;          // 2^64 - reject (0 means: accept all)
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::uint64_t x = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&x), sizeof x) != 1)
            throw ESystemError("RandomDigits: the secure random source failed (OpenSSL RAND_bytes)");
        if (reject != 0 && x >= limit) continue;
        return std::to_string(low + x % span);
    }
    throw ESystemError("RandomDigits: no unbiased draw after 1000 attempts");
}

// ---- Patterns --------------------------------------------------------------------------------

namespace {

class Pattern {
public:
    explicit Pattern(const char* pattern) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // $ means the end of the text only: a trailing line break is not part of a valid value.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_DOLLAR_ENDONLY,
                              &err, &offset, nullptr);
        if (!code_) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(err, msg, sizeof msg);
            throw ESystemError(fmt::format("regular expression \"{}\" does not compile at {}: {}", pattern, offset,
                                           reinterpret_cast<const char*>(msg)));
        }
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Thread-safe: the compiled code is shared, the match data is per call.
    bool Matches(std::string_view text) const {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        if (!md) throw ESystemError("regular expression match data could not be allocated");
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
        pcre2_match_data_free(md);
        return rc >= 0;
    }

private:
    pcre2_code* code_ = nullptr;
};

std::size_t Utf8Length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;  // a continuation byte, C0/C1 (always overlong) or F5..FF
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

bool IsValidUtf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char* Base64EncodeTo(char* out, std::string_view in) noexcept {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return out;
}

char* ShortestDoubleChars(char* out, double value) noexcept {
    // m / 10^k with m not a multiple of 10 (or k = 0) reads back as `value` exactly when the division
    // gives it: no shorter text does then (the doubles of this size lie far closer together than
    // 10^-k), and no other of as many digits. Such texts are shorter fixed than in exponent form, up
    // to 5 integer digits for whole numbers (100000 is "1e+05") and far beyond for the others.
    const double magnitude = std::fabs(value);
    if (value != 0 && magnitude >= 0.01 && magnitude < 1e9) {
        const long long hundredths = std::llround(value * 100);
        if (static_cast<double>(hundredths) / 100 == value) {
            long long m = hundredths;
            int decimals = 2;
            while (decimals > 0 && m % 10 == 0) {
                m /= 10;
                --decimals;
            }
            if (decimals > 0 || magnitude < 1e5) {
                const bool negative = m < 0;
                unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(m) : static_cast<unsigned long long>(m);
                char digits[24];
                int n = 0;
                do {
                    digits[n++] = static_cast<char>('0' + u % 10);
                    u /= 10;
                } while (u != 0);
                while (n <= decimals) digits[n++] = '0';  // 0.05: a leading zero
                if (negative) *out++ = '-';
                for (int i = n - 1; i >= 0; --i) {
                    *out++ = digits[i];
                    if (i == decimals && decimals > 0) *out++ = '.';
                }
                return out;
            }
        }
    }
    return std::to_chars(out, out + 32, value).ptr;
}

bool IsIPv4(std::string_view text) {
    static const Pattern ipv4(R"(^((25[0-5]|2[0-4]\d|[01]?\d\d?)($|(?!\.$)\.)){4}$)");
    return ipv4.Matches(text);
}

bool IsMobileNumber(std::string_view text) {
    if (Utf8Length(text) != 11) return false;
    static const Pattern carriers[] = {
        Pattern(R"(^((13[4-9])|(147)|(15[0-2,7-9])|(17[8])|(18[2-4,7-8]))\d{8}|(170[5])\d{7}$)"),
        Pattern(R"(^((13[0-2])|(145)|(15[5-6])|(166)|(17[156])|(18[5,6]))\d{8}|(170[4,7-9])\d{7}$)"),
        Pattern(R"(^((133)|(149)|(153)|(17[3,7])|(18[0,1,9])|(199))\d{8}|(170[0-2])\d{7}$)"),
    };
    for (const Pattern& p : carriers)
        if (p.Matches(text)) return true;
    return false;
}

// ---- GBK -------------------------------------------------------------------------------------

std::string GBKToUTF8(std::string_view gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw ESystemError(fmt::format("GBK to UTF-8 conversion is not available: {}", SystemReason(errno)));
    std::string out;
    out.reserve(gbk.size() * 3 / 2 + 4);
    std::vector<char> in(gbk.begin(), gbk.end());
    char* src = in.data();
    std::size_t srcLeft = in.size();
    char buf[1024];
    while (srcLeft > 0) {
        char* dst = buf;
        std::size_t dstLeft = sizeof buf;
        std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buf, static_cast<std::size_t>(dst - buf));
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ: an invalid byte; EINVAL: a sequence cut off at the end.
            out += '?';
            ++src;
            --srcLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// ---- Folders ---------------------------------------------------------------------------------

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Iterative wildcard match with backtracking to the last "*": linear in practice, no recursion.
bool WildcardMatch(std::string_view name, std::string_view mask) {
    std::size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || Lower(mask[m]) == Lower(name[n]))) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (starM != std::string_view::npos) {
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

enum class EntryKind { Files, Directories, Both };

std::vector<std::string> Collect(const std::string& folder, std::string_view masks, bool recursive, EntryKind kind) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw EInOutError(fmt::format("folder \"{}\" cannot be listed: {}", folder,
                                      ec ? ec.message() : std::string("not a folder")));
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    auto consider = [&](const fs::directory_entry& e, const std::string& rel) {
        std::error_code sec;
        bool isDir = e.is_directory(sec);
        bool wanted = kind == EntryKind::Both || (kind == EntryKind::Directories) == isDir;
        if (!wanted) return;
        if (!MatchesMasks(e.path().filename().string(), masks)) return;
        out.push_back(base == "/" ? "/" + rel : base + "/" + rel);
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        if (ec) throw EInOutError(fmt::format("folder \"{}\" cannot be listed: {}", folder, ec.message()));
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            consider(*it, fs::relative(it->path(), folder, ec).string());
        }
    } else {
        fs::directory_iterator it(folder, ec), end;
        if (ec) throw EInOutError(fmt::format("folder \"{}\" cannot be listed: {}", folder, ec.message()));
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            consider(*it, it->path().filename().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

bool MatchesMasks(std::string_view name, std::string_view masks) {
    std::size_t pos = 0;
    while (pos <= masks.size()) {
        std::size_t end = masks.find(';', pos);
        if (end == std::string_view::npos) end = masks.size();
        std::string_view mask = masks.substr(pos, end - pos);
        while (!mask.empty() && mask.front() == ' ') mask.remove_prefix(1);
        while (!mask.empty() && mask.back() == ' ') mask.remove_suffix(1);
        if (!mask.empty() && WildcardMatch(name, mask)) return true;
        pos = end + 1;
    }
    return false;
}

std::vector<std::string> GetFiles(const std::string& folder, std::string_view masks, bool recursive) {
    return Collect(folder, masks, recursive, EntryKind::Files);
}

std::vector<std::string> GetDirectories(const std::string& folder, std::string_view masks, bool recursive) {
    return Collect(folder, masks, recursive, EntryKind::Directories);
}

std::vector<std::string> GetEntries(const std::string& folder, std::string_view masks, bool recursive) {
    return Collect(folder, masks, recursive, EntryKind::Both);
}

}  // namespace tessel
