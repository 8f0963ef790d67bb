/*
 * Converts between a floating-point day count, civil fields, Unix time and text. Split breaks a
 * value into a day and whole milliseconds, which is where rounding happens, and Join puts the two
 * back together; a pair of helpers does the calendar arithmetic. Local and UTC values share one
 * type, so callers must keep track of which one they hold. Zone shifts add or subtract the offset
 * that the C library reports for the moment in question.
 */
#include "system/DateTime.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

#include "system/Classes.h"

namespace tessel {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, which puts the leap day
    // at the end of a year. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years, so year -1 falls into era
    // -1 and yoe stays within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1
// January; the year then goes from 1969 to 1970 because January was counted with the year before.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1..12.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// A day-count value as (whole days since 1899-12-30, milliseconds into that day).
void Split(TDateTime value, std::int64_t& days, std::int64_t& ms) {
    // NaN and infinity cannot be converted to an integer; they are read as day 0, 1899-12-30
    // 00:00.
    if (!std::isfinite(value)) value = 0;
    double whole = std::trunc(value);
    double frac = std::fabs(value - whole);
    days = static_cast<std::int64_t>(whole);
    ms = std::llround(frac * MSecsPerDay);
    // Rounding can reach a full day: 1.9999999999 first gives day 1 with 86400000 ms and ends as
    // day 2 with 0 ms. DecodeDateTime relies on ms staying below kMsPerDay.
    if (ms >= kMsPerDay) {
        ms -= kMsPerDay;
        days += value < 0 ? -1 : 1;
    }
}

// Mirrors Split: for a negative day the time of day is subtracted. Day -1 with 21600000 ms gives
// -1.25; adding would give -0.75, which Split reads as day 0, 18:00.
TDateTime Join(std::int64_t days, std::int64_t ms) {
    double frac = static_cast<double>(ms) / MSecsPerDay;
    return days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
}

// Seconds east of UTC at that instant, daylight saving included: 3600 for a zone one hour ahead.
std::int64_t UtcOffsetSeconds(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

}  // namespace

TDateTime NowUTC() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return UnixMsToDateTime(ms);
}

TDateTime Now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    return UnixMsToDateTime(ms + UtcOffsetSeconds(t) * 1000);
}

TDateTime Date() { return std::floor(Now()); }

std::optional<TDateTime> TryEncodeDateTime(const TDateTimeParts& p) {
    // The tests run left to right, so DaysInMonth only ever sees a month from 1 to 12. Second 60
    // is refused, so a leap second cannot be encoded.
    if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 ||
        p.Day > DaysInMonth(p.Year, p.Month) || p.Hour < 0 || p.Hour > 23 || p.Minute < 0 ||
        p.Minute > 59 || p.Second < 0 || p.Second > 59 || p.Millisecond < 0 || p.Millisecond > 999)
        return std::nullopt;
    std::int64_t days = DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) +
                        25569;
    std::int64_t ms = ((p.Hour * 60 + p.Minute) * 60 + p.Second) * 1000LL + p.Millisecond;
    return Join(days, ms);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    auto v = TryEncodeDateTime({year, month, day, hour, minute, second, millisecond});
    if (!v)
        throw EConvertError(fmt::format("invalid date-time {:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", year,
                                        month, day, hour, minute, second, millisecond));
    return *v;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    std::int64_t days, ms;
    Split(value, days, ms);
    TDateTimeParts p;
    CivilFromDays(days - 25569, p.Year, p.Month, p.Day);
    // ms lies within one day, so Hour ends up as 0..23. 49510000 ms is 49510 s, which splits into
    // 13:45:10.
    p.Millisecond = static_cast<int>(ms % 1000);
    std::int64_t s = ms / 1000;
    p.Second = static_cast<int>(s % 60);
    p.Minute = static_cast<int>(s / 60 % 60);
    p.Hour = static_cast<int>(s / 3600);
    return p;
}

std::int64_t DateTimeToUnixMs(TDateTime value) {
    std::int64_t days, ms;
    Split(value, days, ms);
    // ms counts forward from midnight even for negative days, so a plain sum works. 25570.5 gives
    // 86400000 + 43200000 = 129600000.
    return (days - 25569) * kMsPerDay + ms;
}

TDateTime UnixMsToDateTime(std::int64_t ms) {
    // Rounds down for times before 1970 so that rest is never negative: -1 ms gives day -1 with
    // rest 86399999, the last millisecond of 1969-12-31.
    std::int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
    std::int64_t rest = ms - days * kMsPerDay;  // 0 .. kMsPerDay-1, time of day
    return Join(days + 25569, rest);
}

std::int64_t DateTimeToUnix(TDateTime value) {
    std::int64_t ms = DateTimeToUnixMs(value);
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime UnixToDateTime(std::int64_t seconds) { return UnixMsToDateTime(seconds * 1000); }

TDateTime LocalToUTC(TDateTime local) {
    std::int64_t ms = DateTimeToUnixMs(local);
    // mktime resolves the local wall time with the zone rules in force at that moment.
    TDateTimeParts p = DecodeDateTime(local);
    std::tm tm{};
    tm.tm_year = p.Year - 1900;
    tm.tm_mon = p.Month - 1;
    tm.tm_mday = p.Day;
    tm.tm_hour = p.Hour;
    tm.tm_min = p.Minute;
    tm.tm_sec = p.Second;
    // A negative value makes mktime work out for itself whether daylight saving applies.
    tm.tm_isdst = -1;
    std::time_t t = mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return local;
    std::int64_t offset = tm.tm_gmtoff;
    // Shifts the original ms instead of using t, because std::tm has no field for milliseconds and
    // they would be lost.
    return UnixMsToDateTime(ms - offset * 1000);
}

TDateTime UTCToLocal(TDateTime utc) {
    std::int64_t ms = DateTimeToUnixMs(utc);
    // Rounds down to the second that contains the instant, also before 1970: -1 ms is looked up as
    // second -1.
    std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    return UnixMsToDateTime(ms + UtcOffsetSeconds(t) * 1000);
}

std::string DateTimeToISO8601(TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                                p.Second);
    if (p.Millisecond != 0) s += fmt::format(".{:03}", p.Millisecond);
    return s;
}

std::optional<TDateTime> ISO8601ToDateTime(std::string_view t) {
    std::size_t i = 0;
    // Reads exactly n digits and moves i only on success; lit likewise consumes its character only
    // on a match, so it can test for optional parts.
    auto digits = [&](int n, int& out) {
        if (i + n > t.size()) return false;
        out = 0;
        for (int k = 0; k < n; ++k) {
            char c = t[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto lit = [&](char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    TDateTimeParts p;
    if (!digits(4, p.Year) || !lit('-') || !digits(2, p.Month) || !lit('-') || !digits(2, p.Day))
        return std::nullopt;
    std::int64_t offsetMinutes = 0;
    bool hasOffset = false;
    if (i < t.size()) {
        if (!lit('T') && !lit(' ')) return std::nullopt;
        if (!digits(2, p.Hour) || !lit(':') || !digits(2, p.Minute)) return std::nullopt;
        if (lit(':')) {
            if (!digits(2, p.Second)) return std::nullopt;
            if (lit('.') || lit(',')) {
                // Any number of fraction digits; the first three are the milliseconds.
                int ms = 0, n = 0;
                while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
                    if (n < 3) ms = ms * 10 + (t[i] - '0');
                    ++n;
                    ++i;
                }
                if (n == 0) return std::nullopt;
                // Scales short fractions to milliseconds: ".5" reads as 5 and becomes 500. Longer
                // ones are cut, not rounded, so ".1239" gives 123.
                for (int k = n; k < 3; ++k) ms *= 10;
                p.Millisecond = ms;
            }
        }
        // Z leaves hasOffset false, so the fields are returned as written, whereas "+00:00" goes
        // through the conversion to local time.
        if (lit('Z')) {
        } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
            int sign = t[i] == '-' ? -1 : 1;
            ++i;
            int hh = 0, mm = 0;
            if (!digits(2, hh)) return std::nullopt;
            // The result is ignored because the colon is optional: "+0530" and "+05:30" both
            // parse.
            lit(':');
            if (!digits(2, mm) || hh > 23 || mm > 59) return std::nullopt;
            offsetMinutes = sign * (hh * 60 + mm);
            hasOffset = true;
        }
        if (i != t.size()) return std::nullopt;
    }
    auto v = TryEncodeDateTime(p);
    if (!v) return std::nullopt;
    if (hasOffset) {
        // The offset is how far the written time is ahead of UTC, so it is subtracted:
        // 13:45:10+02:00 is 11:45:10 UTC, which is then shifted to local time.
        std::int64_t ms = DateTimeToUnixMs(*v) - offsetMinutes * 60000;
        return UTCToLocal(UnixMsToDateTime(ms));
    }
    return v;
}

std::string FormatDateTime(std::string_view f, TDateTime value) {
    TDateTimeParts p = DecodeDateTime(value);
    std::string out;
    std::size_t i = 0;
    // Compares without regard to case and, on a match, also consumes the token. Tokens must be
    // passed in lower case, since only the format's characters are lowered.
    auto starts = [&](std::string_view tok) {
        if (f.size() - i < tok.size()) return false;
        for (std::size_t k = 0; k < tok.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(f[i + k])) != tok[k]) return false;
        i += tok.size();
        return true;
    };
    // Longer tokens are tried before shorter ones of the same letter; otherwise "yyyy" would be
    // taken as two "yy". "mmm" is read as "mm" and "m", giving 055 for May, and a lone "y" or "z"
    // matches nothing and is copied.
    while (i < f.size()) {
        if (f[i] == '"') {
            std::size_t end = f.find('"', i + 1);
            // An unclosed quote runs to the end of the format.
            if (end == std::string_view::npos) end = f.size();
            out.append(f.substr(i + 1, end - i - 1));
            i = end == f.size() ? end : end + 1;
        } else if (starts("yyyy")) out += fmt::format("{:04}", p.Year);
        else if (starts("yy")) out += fmt::format("{:02}", p.Year % 100);
        else if (starts("mm")) out += fmt::format("{:02}", p.Month);
        else if (starts("m")) out += fmt::format("{}", p.Month);
        else if (starts("dd")) out += fmt::format("{:02}", p.Day);
        else if (starts("d")) out += fmt::format("{}", p.Day);
        else if (starts("hh")) out += fmt::format("{:02}", p.Hour);
        else if (starts("h")) out += fmt::format("{}", p.Hour);
        else if (starts("nn")) out += fmt::format("{:02}", p.Minute);
        else if (starts("n")) out += fmt::format("{}", p.Minute);
        else if (starts("ss")) out += fmt::format("{:02}", p.Second);
        else if (starts("s")) out += fmt::format("{}", p.Second);
        else if (starts("zzz")) out += fmt::format("{:03}", p.Millisecond);
        else out += f[i++];
    }
    return out;
}

}  // namespace tessel
