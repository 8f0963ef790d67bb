// Day-count date-times (days since 1899-12-30, the fraction is the time of day) and their
// conversions: civil fields, Unix time, local/UTC, ISO 8601 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// A day-count date-time as the whole process keeps them. Local wall time unless a name says UTC.
using TDateTime = double;

// Days from 1899-12-30 to 1970-01-01.
inline constexpr double UnixDateDelta = 25569.0;
inline constexpr double MSecsPerDay = 86400000.0;

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
    bool operator==(const TDateTimeParts&) const = default;
};

// Current local wall time / current UTC time, to the millisecond.
TDateTime Now();
TDateTime NowUTC();
TDateTime Date();  // today, local, time of day 0

// Fields to a date-time; nullopt (Try) or EConvertError (Encode) when a field is out of range.
std::optional<TDateTime> TryEncodeDateTime(const TDateTimeParts& parts);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
// Rounded to the millisecond. For days before 1899-12-30 the fraction is the time of day taken
// as its absolute value (-1.25 is 1899-12-29 06:00).
TDateTimeParts DecodeDateTime(TDateTime value);

// Milliseconds since 1970-01-01 of the value read as written (no zone shift) and back.
std::int64_t DateTimeToUnixMs(TDateTime value);
TDateTime UnixMsToDateTime(std::int64_t ms);
// Whole seconds, truncated toward the past.
std::int64_t DateTimeToUnix(TDateTime value);
TDateTime UnixToDateTime(std::int64_t seconds);

// Zone shifts by the process's time zone (TZ, /etc/localtime), daylight saving included.
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// "2020-05-01T13:45:10", with ".zzz" only when the milliseconds are not zero; no zone.
std::string DateTimeToISO8601(TDateTime value);
// Accepts "YYYY-MM-DD" and "YYYY-MM-DD(T| )HH:MM[:SS[.f...]]", optionally followed by "Z" (taken
// as written) or a "+HH:MM"/"-HH:MM" offset (converted to local time). nullopt otherwise.
std::optional<TDateTime> ISO8601ToDateTime(std::string_view text);

// Formats with the tokens yyyy yy mm m dd d hh h nn n ss s zzz (case-insensitive, as the log
// and file names use them: "yyyy-mm-dd hh:nn:ss.zzz"). Pitfall: "mm" is always the month, the
// minutes are "nn". Other characters are copied; text in double quotes is copied without them.
std::string FormatDateTime(std::string_view format, TDateTime value);

}  // namespace tessel
