// Shared helpers: URL coding, MD5, size and relative-time texts, random digits, IPv4 and mobile
// number checks, GBK text, file and folder queries, stopwatch, background functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "system/Classes.h"
#include "system/DateTime.h"

namespace tessel {

// ---- Text ------------------------------------------------------------------------------------

// Percent-decoding of a URL component; escapes are bytes of UTF-8 text and "+" reads as a space.
// A "%" not followed by two hexadecimal digits is kept as written (never fails).
std::string URLDecode(std::string_view text);
// Percent-encoding of a URL component: letters, digits and "-_.*" stay, a space becomes "+",
// every other byte of the UTF-8 text becomes "%XX" (upper-case hex). "~" is encoded as "%7E".
std::string URLEncode(std::string_view text);

// MD5 of the bytes, 32 lower-case hexadecimal digits.
std::string MD5Text(std::string_view text);

// "1023 B", "1.5 KB", "1.00 MB" ... "PB"; 1024^6 bytes and more give "". Below 1024 (negative
// values included) the integer is written as is: "%d B".
std::string FormatSize(std::int64_t bytes, int decimals);

// How long ago a local date-time was: "刚刚", "20 秒前", "1 小时前", ... ; "未知" for a value <= 0.
std::string RelativeTime(TDateTime value);
// The same against a given "now" (for callers that already hold one, and for tests).
std::string RelativeTime(TDateTime value, TDateTime now);

// Every CR and LF becomes a space.
std::string ReplaceLineBreaks(std::string_view text);

// Comparison and case mapping of names compared without case (setting keys, definition and driver
// names, SQL keywords, header and parameter names): ASCII letters fold, every other byte stays as
// it is, so UTF-8 text is never cut or changed.
bool SameText(std::string_view a, std::string_view b) noexcept;
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);

// n random decimal digits: a number r with 10^(n-1) <= r < 9 * 10^(n-1), drawn uniformly from a
// cryptographically secure source. n must be 1..19 (ERangeError otherwise).
std::string RandomDigits(int n);

// Dotted IPv4 address check (four numbers 0..255, no trailing dot or line break).
bool IsIPv4(std::string_view text);
// Mainland mobile number check: exactly 11 characters matching one of the carrier patterns.
bool IsMobileNumber(std::string_view text);

// Length (1 to 4) of the valid UTF-8 sequence that starts at text[i], or 0 when the bytes there are
// not UTF-8: a stray continuation byte, a cut or overlong sequence, a surrogate (U+D800..U+DFFF)
// or a code point above U+10FFFF. i must be below text.size().
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) noexcept;
// True when the whole text is valid UTF-8 (see Utf8SequenceLength).
bool IsValidUtf8(std::string_view text) noexcept;

// Standard Base64 with padding and no line breaks: its length for `size` bytes, and the text
// written at out (Base64Length bytes of room); returns its end.
constexpr std::size_t Base64Length(std::size_t size) noexcept { return (size + 2) / 3 * 4; }
char* Base64EncodeTo(char* out, std::string_view bytes) noexcept;

// The text std::to_chars gives a finite double without a format (the shortest that reads back the
// same), written at out, which has room for 32 characters; returns its end. Whole numbers and
// numbers of one or two decimals of everyday size take a short way there.
char* ShortestDoubleChars(char* out, double value) noexcept;

// GBK (code page 936) bytes to UTF-8; a byte sequence that is not GBK becomes "?".
std::string GBKToUTF8(std::string_view gbk);

// Writes a number with "," between groups of three digits: 1234567 -> "1,234,567".
std::string FormatThousands(std::int64_t value);

// ---- Files -----------------------------------------------------------------------------------

// Progress of a long digest: total size (-1 when unknown), bytes read so far; set cancel to stop.
using TProgressHandler = std::function<void(std::int64_t total, std::int64_t done, bool& cancel)>;

class TFileHelper {
public:
    // Size in bytes from the file's status; EInOutError naming the path and the system's reason.
    static std::int64_t Size(const std::string& path);
    // MD5 of the file's content (lower-case hex). The progress handler, when given, is called
    // after every 10 MiB read and once at the end; cancelling gives "". EInOutError when the file
    // cannot be opened or read.
    static std::string MD5(const std::string& path, const TProgressHandler& progress = {});
};

// MD5 of a stream from its current position to its end, like TFileHelper::MD5. The total given
// to the handler is what remains of a seekable stream, -1 otherwise. EInOutError on a read error.
std::string StreamMD5(std::istream& stream, const TProgressHandler& progress = {});

// Masks: "*.so;*.txt"; "*" and "?" wildcards, letters compared without case; an empty mask text
// matches nothing. Paths are folder + "/" + name, sorted. A folder that cannot be read raises
// EInOutError; unreadable subfolders of a recursive walk are skipped.
std::vector<std::string> GetFiles(const std::string& folder, std::string_view masks, bool recursive);
std::vector<std::string> GetDirectories(const std::string& folder, std::string_view masks,
                                        bool recursive);
std::vector<std::string> GetEntries(const std::string& folder, std::string_view masks, bool recursive);
// True when the name matches one of the masks of the mask text.
bool MatchesMasks(std::string_view name, std::string_view masks);

// ---- Stopwatch -------------------------------------------------------------------------------

// A monotonic stopwatch.
class TStopwatch {
public:
    static TStopwatch StartNew() {
        TStopwatch w;
        w.Start();
        return w;
    }
    void Start() {
        if (!FRunning) {
            FStart = std::chrono::steady_clock::now();
            FRunning = true;
        }
    }
    void Stop() {
        if (FRunning) {
            FElapsed += std::chrono::steady_clock::now() - FStart;
            FRunning = false;
        }
    }
    void Reset() {
        FElapsed = {};
        FRunning = false;
    }
    bool IsRunning() const { return FRunning; }
    // Elapsed milliseconds, with the fraction, also while running.
    double Milliseconds() const {
        auto e = FElapsed;
        if (FRunning) e += std::chrono::steady_clock::now() - FStart;
        return std::chrono::duration<double, std::milli>(e).count();
    }
    std::int64_t ElapsedMilliseconds() const { return static_cast<std::int64_t>(Milliseconds()); }

private:
    std::chrono::steady_clock::time_point FStart{};
    std::chrono::steady_clock::duration FElapsed{};
    bool FRunning = false;
};

// ---- Background function ---------------------------------------------------------------------

class EAnonymousThreadException : public ESystemError {
public:
    using ESystemError::ESystemError;
};

// Runs a function on a new, detached thread at once. When it returns, onFinished gets its result
// on the main thread (see Synchronize in system/Classes.h); when it throws, onError gets the
// exception instead. The thread ends by itself; nothing to free. Pitfall: the callbacks may run
// after the creator is gone, so they must capture what they use by value.
template <typename T>
class TAnonymousThread {
public:
    using TThreadFunc = std::function<T()>;
    using TFinishedProc = std::function<void(T)>;
    using TErrorProc = std::function<void(std::exception_ptr)>;

    static void Create(TThreadFunc func, TFinishedProc onFinished, TErrorProc onError) {
        if (!func) throw EAnonymousThreadException("background function is empty");
        std::thread([func = std::move(func), onFinished = std::move(onFinished),
                     onError = std::move(onError)]() {
            std::exception_ptr error;
            T result{};
            try {
                result = func();
            } catch (...) {
                error = std::current_exception();
            }
            try {
                if (error) {
                    if (onError) Synchronize([&] { onError(error); });
                } else if (onFinished) {
                    Synchronize([&] { onFinished(std::move(result)); });
                }
            } catch (...) {
                // A failing callback has nobody left to report to; the thread ends quietly.
            }
        }).detach();
    }
};

}  // namespace tessel
