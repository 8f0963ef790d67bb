#include "web/FileValidators.h"

#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace tessel {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimSpaces(std::string_view AText) {
    while (!AText.empty() && IsSpace(AText.front())) AText.remove_prefix(1);
    while (!AText.empty() && IsSpace(AText.back())) AText.remove_suffix(1);
    return AText;
}

// Reads exactly ADigits decimal digits (or 1 to ADigits when AUpTo) at APos.
bool ReadNumber(std::string_view AText, std::size_t& APos, int ADigits, int& AValue, bool AUpTo = false) {
    int n = 0, value = 0;
    while (n < ADigits && APos < AText.size() && AText[APos] >= '0' && AText[APos] <= '9') {
        value = value * 10 + (AText[APos++] - '0');
        ++n;
    }
    AValue = value;
    return AUpTo ? n > 0 : n == ADigits;
}

bool ReadLiteral(std::string_view AText, std::size_t& APos, std::string_view ALiteral) {
    if (AText.substr(APos, ALiteral.size()) != ALiteral) return false;
    APos += ALiteral.size();
    return true;
}

bool ReadMonth(std::string_view AText, std::size_t& APos, int& AMonth) {
    for (int m = 0; m < 12; ++m)
        if (ReadLiteral(AText, APos, kMonths[m])) {
            AMonth = m;
            return true;
        }
    return false;
}

bool ReadTime(std::string_view AText, std::size_t& APos, std::tm& ATime) {
    return ReadNumber(AText, APos, 2, ATime.tm_hour) && ReadLiteral(AText, APos, ":") &&
           ReadNumber(AText, APos, 2, ATime.tm_min) && ReadLiteral(AText, APos, ":") &&
           ReadNumber(AText, APos, 2, ATime.tm_sec);
}

std::optional<std::int64_t> ToUnix(std::tm& ATime) {
    if (ATime.tm_mday < 1 || ATime.tm_mday > 31 || ATime.tm_hour > 23 || ATime.tm_min > 59 || ATime.tm_sec > 60)
        return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&ATime));
}

// The entity tags of a list header ("*" is reported apart). Malformed members end the list.
struct TTag {
    bool Weak = false;
    std::string_view Opaque;  // with its quotes
};
std::vector<TTag> ReadTagList(std::string_view AText, bool& AStar) {
    std::vector<TTag> tags;
    AStar = TrimSpaces(AText) == "*";
    if (AStar) return tags;
    std::size_t pos = 0;
    while (pos < AText.size()) {
        if (IsSpace(AText[pos]) || AText[pos] == ',') {
            ++pos;
            continue;
        }
        TTag tag;
        if (AText.substr(pos, 2) == "W/") {
            tag.Weak = true;
            pos += 2;
        }
        if (pos >= AText.size() || AText[pos] != '"') break;
        const auto close = AText.find('"', pos + 1);
        if (close == std::string_view::npos) break;
        tag.Opaque = AText.substr(pos, close - pos + 1);
        tags.push_back(tag);
        pos = close + 1;
    }
    return tags;
}

bool AnyTagMatches(std::string_view AList, std::string_view AETag, bool AStrong) {
    bool star = false;
    const std::vector<TTag> tags = ReadTagList(AList, star);
    if (star) return true;
    for (const TTag& tag : tags)
        if (tag.Opaque == AETag && !(AStrong && tag.Weak)) return true;
    return false;
}

}  // namespace

TFileValidators MakeFileValidators(const struct stat& AStatus) {
    TFileValidators v;
    v.ModifiedSeconds = static_cast<std::int64_t>(AStatus.st_mtim.tv_sec);
    const auto nanoseconds = static_cast<std::uint64_t>(AStatus.st_mtim.tv_sec) * 1000000000u +
                             static_cast<std::uint64_t>(AStatus.st_mtim.tv_nsec);
    v.ETag = fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(AStatus.st_ino),
                         static_cast<std::uint64_t>(AStatus.st_size), nanoseconds);
    v.LastModified = FormatHttpDate(v.ModifiedSeconds);
    return v;
}

std::string FormatHttpDate(std::int64_t AUnixSeconds) {
    const auto t = static_cast<std::time_t>(AUnixSeconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> ParseHttpDate(std::string_view AText) {
    const std::string_view text = TrimSpaces(AText);
    std::tm tm{};
    int year = 0;
    std::size_t pos = 0;
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    for (const char* day : kDays) {
        pos = 0;
        if (!ReadLiteral(text, pos, day) || !ReadLiteral(text, pos, ", ")) continue;
        if (ReadNumber(text, pos, 2, tm.tm_mday) && ReadLiteral(text, pos, " ") && ReadMonth(text, pos, tm.tm_mon) &&
            ReadLiteral(text, pos, " ") && ReadNumber(text, pos, 4, year) && ReadLiteral(text, pos, " ") &&
            ReadTime(text, pos, tm) && ReadLiteral(text, pos, " GMT") && pos == text.size()) {
            tm.tm_year = year - 1900;
            return ToUnix(tm);
        }
        return std::nullopt;
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year within 50 years of now)
    for (const char* day : kLongDays) {
        pos = 0;
        if (!ReadLiteral(text, pos, day) || !ReadLiteral(text, pos, ", ")) continue;
        if (ReadNumber(text, pos, 2, tm.tm_mday) && ReadLiteral(text, pos, "-") && ReadMonth(text, pos, tm.tm_mon) &&
            ReadLiteral(text, pos, "-") && ReadNumber(text, pos, 2, year) && ReadLiteral(text, pos, " ") &&
            ReadTime(text, pos, tm) && ReadLiteral(text, pos, " GMT") && pos == text.size()) {
            const std::time_t now = std::time(nullptr);
            std::tm nowTm{};
            ::gmtime_r(&now, &nowTm);
            const int century = (nowTm.tm_year + 1900) / 100 * 100;
            year += century;
            if (year > nowTm.tm_year + 1900 + 50) year -= 100;
            tm.tm_year = year - 1900;
            return ToUnix(tm);
        }
        return std::nullopt;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    for (const char* day : kDays) {
        pos = 0;
        if (!ReadLiteral(text, pos, day) || !ReadLiteral(text, pos, " ")) continue;
        if (!ReadMonth(text, pos, tm.tm_mon) || !ReadLiteral(text, pos, " ")) return std::nullopt;
        if (pos < text.size() && text[pos] == ' ') ++pos;
        if (ReadNumber(text, pos, 2, tm.tm_mday, true) && ReadLiteral(text, pos, " ") && ReadTime(text, pos, tm) &&
            ReadLiteral(text, pos, " ") && ReadNumber(text, pos, 4, year) && pos == text.size()) {
            tm.tm_year = year - 1900;
            return ToUnix(tm);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

TConditionOutcome EvaluateConditions(const TRequestConditions& AConditions, const TFileValidators& AFile) {
    if (!AConditions.IfMatch.empty()) {
        if (!AnyTagMatches(AConditions.IfMatch, AFile.ETag, true)) return TConditionOutcome::coPreconditionFailed;
    } else if (!AConditions.IfUnmodifiedSince.empty()) {
        const auto since = ParseHttpDate(AConditions.IfUnmodifiedSince);
        if (since && AFile.ModifiedSeconds > *since) return TConditionOutcome::coPreconditionFailed;
    }
    if (!AConditions.IfNoneMatch.empty()) {
        if (AnyTagMatches(AConditions.IfNoneMatch, AFile.ETag, false)) return TConditionOutcome::coNotModified;
    } else if (!AConditions.IfModifiedSince.empty()) {
        const auto since = ParseHttpDate(AConditions.IfModifiedSince);
        if (since && AFile.ModifiedSeconds <= *since) return TConditionOutcome::coNotModified;
    }
    return TConditionOutcome::coProceed;
}

bool IfRangeHolds(std::string_view AIfRange, const TFileValidators& AFile) {
    const std::string_view text = TrimSpaces(AIfRange);
    if (text.empty()) return true;
    if (text.front() == '"' || text.substr(0, 2) == "W/") return text == AFile.ETag;  // strong only
    const auto date = ParseHttpDate(text);
    return date && *date == AFile.ModifiedSeconds;
}

}  // namespace tessel
