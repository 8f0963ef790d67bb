// Variant conversions and the day-count date-time helpers.
#include "platform/db/Variant.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "system/DateTime.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

// Converts database values between kinds: numbers, currency, date-times, text and bytes. The As…
// methods switch on the stored kind, read either the union or the string, and throw
// ConversionError through Fail when no conversion applies. ConvertedTo wraps their results in a
// new Variant, and ConvertedFor picks its target from a field type. Currency travels as an integer
// of ten-thousandths. Date-times travel as a double count of days from 1899-12-30, which the
// Encode, Decode and Iso helpers turn into calendar parts and text.
constexpr std::int64_t kMsPerDay = 86400000;

// Strips only spaces and tabs, so a trailing newline stays and makes a numeric parse fail. The
// result is a view into the caller's characters, valid only as long as they are.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Being noreturn, it lets the conversion methods end on a call to it without a return value. At
// most 64 bytes of the offending text go into the message.
[[noreturn]] void Fail(std::string_view from, std::string_view to, std::string_view text = {}) {
  std::string msg = "cannot convert ";
  msg += from;
  if (!text.empty()) {
    msg += " '";
    msg += text.substr(0, 64);
    msg += "'";
  }
  msg += " to ";
  msg += to;
  throw ConversionError(msg);
}

// Under the default rounding mode nearbyint takes halves to the even neighbour, so 2.5 gives 2 and
// 3.5 gives 4.
std::int64_t DoubleToInt(double d) {
  if (!std::isfinite(d)) Fail("Double", "Int");
  double r = std::nearbyint(d);
  // The upper bound is exclusive because the largest int64 has no exact double: the next one up is
  // 2^63, and casting that would be undefined.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) Fail("Double", "Int", std::to_string(d));
  return static_cast<std::int64_t>(r);
}

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale. It adds no terminator, hence the construction from a pointer range.
std::string DoubleToText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Exact decimal text to currency units (rounded half away from zero at the 5th decimal).
bool ParseCurrency(std::string_view s, std::int64_t& out) {
  s = Trim(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  // Stays -1 until the point is seen, then counts the digits after it. That tells "15" from "15."
  // and lets a second point be refused.
  int decimals = -1;
  bool digits = false;
  bool roundUp = false;
  for (char c : s) {
    if (c == '.') {
      if (decimals >= 0) return false;
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digits = true;
    // The first four decimals go into v, the fifth only decides the rounding, and later ones are
    // checked to be digits but otherwise ignored. "-1.23456" collects 12345, rounds up to 12346
    // and ends as -12346.
    if (decimals >= 4) {
      if (decimals == 4) roundUp = c >= '5';
      ++decimals;
      continue;
    }
    v = v * 10 + (c - '0');
    // Stops long input early. With v at most 2^64, the next digit and the later scaling by 10000
    // still fit in 128 bits; the exact int64 range is tested at the end.
    if (v > (static_cast<__int128>(1) << 64)) return false;
    if (decimals >= 0) ++decimals;
  }
  if (!digits) return false;
  // Pads to four decimals: "1.5" holds 15 with one decimal, so three more factors of ten give
  // 15000.
  for (int i = decimals < 0 ? 0 : std::min(decimals, 4); i < 4; ++i) v *= 10;
  // Rounding comes before the sign is applied, which is what makes halves move away from zero on
  // both sides.
  if (roundUp) ++v;
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

std::string CurrencyToText(std::int64_t c) {
  bool neg = c < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose positive counterpart
  // does not fit in the signed type.
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(c) : static_cast<unsigned long long>(c);
  std::string s = std::to_string(u / 10000);
  unsigned frac = static_cast<unsigned>(u % 10000);
  // Trailing zeros are dropped, and the point too for whole amounts: -12500 gives "1" and ".2500",
  // hence "-1.25", while 20000 gives "2".
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%04u", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return neg ? "-" + s : s;
}

// Reads exactly len digits, with no sign or blank allowed. ok is only ever cleared, never set, so
// a caller starts it at true and can test it once after several calls.
int ParseFixed(std::string_view s, std::size_t pos, std::size_t len, bool& ok) {
  if (pos + len > s.size()) {
    ok = false;
    return 0;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Parses "hh:mm[:ss[.f...]]" from pos to the end of s.
bool ParseTime(std::string_view s, std::size_t pos, DateTimeParts& p) {
  bool ok = true;
  p.hour = ParseFixed(s, pos, 2, ok);
  if (!ok || pos + 2 >= s.size() || s[pos + 2] != ':') return false;
  p.minute = ParseFixed(s, pos + 3, 2, ok);
  if (!ok) return false;
  pos += 5;
  if (pos == s.size()) return true;
  if (s[pos] != ':') return false;
  p.second = ParseFixed(s, pos + 1, 2, ok);
  if (!ok) return false;
  pos += 3;
  if (pos == s.size()) return true;
  if (s[pos] != '.' && s[pos] != ',') return false;
  ++pos;
  if (pos == s.size()) return false;
  int ms = 0, n = 0;
  for (; pos < s.size(); ++pos, ++n) {
    char c = s[pos];
    if (c < '0' || c > '9') return false;
    // Three digits make the milliseconds and the fourth rounds them: ".1237" gives 123, then 124.
    // Further digits must be digits but change nothing.
    if (n < 3) ms = ms * 10 + (c - '0');
    if (n == 3 && c >= '5') ++ms;  // rounded to the millisecond
  }
  // Scales a short fraction, so ".5" becomes 500 and not 5.
  for (; n < 3; ++n) ms *= 10;
  if (ms == 1000) {
    // .9995 and up: kept at .999 so the parts stay valid
    ms = 999;
  }
  p.millisecond = ms;
  return true;
}

}  // namespace

double EncodeDateTime(const DateTimeParts& p) {
  // Same ranges and day-count form as the system's (before the epoch the fraction counts forward).
  const std::optional<double> v =
      tessel::TryEncodeDateTime({p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond});
  if (!v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid date-time %04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month,
                  p.day, p.hour, p.minute, p.second, p.millisecond);
    throw ConversionError(buf);
  }
  return *v;
}

DateTimeParts DecodeDateTime(double value) {
  // The lower limit lies one day before 0001-01-01 (-693593) because a negative value's fraction
  // runs forward within its day: -693593.75 is still that date, at 18:00.
  if (!std::isfinite(value) || value < -693594.0 || value > 2958466.0) {
    throw ConversionError("date-time " + DoubleToText(value) + " is outside the years 1 to 9999");
  }
  std::int64_t days;
  std::int64_t ms;
  if (value >= 0) {
    // Rounding the whole value to milliseconds before splitting lets a time just short of midnight
    // carry into the next day. For 1.5 the total is 129600000, giving day 1 and 43200000 ms, which
    // is noon.
    const std::int64_t total = std::llround(value * kMsPerDay);
    days = total / kMsPerDay;
    ms = total % kMsPerDay;
  } else {
    // Before the epoch the whole part names the day and the size of the fraction is the time of
    // day, so -1.25 is day -1 at 06:00, not 18:00 of the day before.
    days = static_cast<std::int64_t>(std::trunc(value));
    ms = std::llround((static_cast<double>(days) - value) * kMsPerDay);
    if (ms >= kMsPerDay) {
      days -= 1;
      ms = 0;
    }
  }
  // The rounding above is this layer's own; only the calendar date of the whole day is shared.
  const TDateTimeParts date = tessel::DecodeDateTime(static_cast<double>(days));
  DateTimeParts p;
  p.year = date.Year;
  p.month = date.Month;
  p.day = date.Day;
  // The first range test admits its end values, and rounding can carry a value over the last day,
  // so the decoded year is tested again.
  if (p.year < 1 || p.year > 9999) throw ConversionError("date-time outside the years 1 to 9999");
  p.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  p.second = static_cast<int>(ms % 60);
  ms /= 60;
  p.minute = static_cast<int>(ms % 60);
  p.hour = static_cast<int>(ms / 60);
  return p;
}

// Milliseconds are written only when they are not zero, so the text has either 19 or 23
// characters. Throws when the value is outside the years DecodeDateTime accepts.
std::string DateTimeToIso(double value) {
  const DateTimeParts p = DecodeDateTime(value);
  char buf[40];
  if (p.millisecond != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
  }
  return buf;
}

double DateTimeFromIso(std::string_view text) {
  std::string_view s = Trim(text);
  // The zone mark is dropped without shifting the time. A numeric offset such as "+02:00" is not
  // accepted, since ParseTime allows nothing after the time.
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
  DateTimeParts p;
  bool ok = true;
  // A colon in third place marks a time without a date. It is placed on day 0, 1899-12-30, so the
  // result is the bare fraction: "06:00" gives 0.25.
  if (s.size() >= 5 && s[2] == ':') {
    if (!ParseTime(s, 0, p)) Fail("Text", "DateTime", text);
    DateTimeParts t = p;
    t.year = 1899;
    t.month = 12;
    t.day = 30;
    return EncodeDateTime(t);
  }
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') Fail("Text", "DateTime", text);
  p.year = ParseFixed(s, 0, 4, ok);
  p.month = ParseFixed(s, 5, 2, ok);
  p.day = ParseFixed(s, 8, 2, ok);
  if (!ok) Fail("Text", "DateTime", text);
  if (s.size() > 10) {
    if ((s[10] != 'T' && s[10] != ' ' && s[10] != 't') || !ParseTime(s, 11, p)) Fail("Text", "DateTime", text);
  }
  // Text can have the right shape and still name no real date. The error is raised again so that
  // the message quotes the caller's text instead of the separate parts.
  try {
    return EncodeDateTime(p);
  } catch (const ConversionError&) {
    Fail("Text", "DateTime", text);
  }
}

std::string_view VariantKindName(Variant::Kind kind) {
  switch (kind) {
    case Variant::Kind::Null: return "Null";
    case Variant::Kind::Bool: return "Bool";
    case Variant::Kind::Int: return "Int";
    case Variant::Kind::Double: return "Double";
    case Variant::Kind::Currency: return "Currency";
    case Variant::Kind::DateTime: return "DateTime";
    case Variant::Kind::Text: return "Text";
    case Variant::Kind::Bytes: return "Bytes";
  }
  return "?";
}

// Takes units that are already scaled, so 12500 means 1.25; CurrencyFromDouble is the one that
// multiplies.
Variant Variant::Currency(std::int64_t scaled) noexcept {
  Variant v;
  v.kind_ = Kind::Currency;
  v.u_.i = scaled;
  return v;
}

Variant Variant::CurrencyFromDouble(double d) {
  // The limit is the largest int64 divided by the scale, rounded down, so the product below stays
  // in range for llround.
  if (!std::isfinite(d) || std::fabs(d) >= 922337203685477.0) Fail("Double", "Currency", DoubleToText(d));
  return Currency(std::llround(d * kCurrencyScale));
}

Variant Variant::DateTime(double days) noexcept {
  Variant v;
  v.kind_ = Kind::DateTime;
  v.u_.d = days;
  return v;
}

Variant Variant::Bytes(std::string bytes) noexcept {
  Variant v;
  v.kind_ = Kind::Bytes;
  v.s_ = std::move(bytes);
  return v;
}

Variant Variant::Bytes(const void* data, std::size_t size) {
  return Bytes(std::string(static_cast<const char*>(data), size));
}

void Variant::Clear() noexcept {
  kind_ = Kind::Null;
  u_.i = 0;
  s_.clear();
}

// Text must be true, false, 1, 0 or blank; something like "2" throws, although the number 2 counts
// as true.
bool Variant::AsBool() const {
  switch (kind_) {
    case Kind::Null: return false;
    case Kind::Bool: return u_.b;
    case Kind::Int: case Kind::Currency: return u_.i != 0;
    case Kind::Double: case Kind::DateTime: return u_.d != 0;
    case Kind::Text: {
      std::string_view t = Trim(s_);
      if (SameText(t, "true") || t == "1") return true;
      if (SameText(t, "false") || t == "0" || t.empty()) return false;
      Fail("Text", "Bool", s_);
    }
    case Kind::Bytes: break;
  }
  Fail(VariantKindName(kind_), "Bool");
}

std::int64_t Variant::AsInt64() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Bool: return u_.b ? 1 : 0;
    case Kind::Int: return u_.i;
    case Kind::Currency: {
      // Exact, rounded half to even like the double conversion.
      std::int64_t q = u_.i / kCurrencyScale, r = u_.i % kCurrencyScale;
      const std::int64_t twice = 2 * (r < 0 ? -r : r);
      // With halves going to the even neighbour, 25000 gives 2 and 35000 gives 4. The direction
      // comes from r because q is 0 for amounts below one: -6000 must become -1.
      if (twice > kCurrencyScale || (twice == kCurrencyScale && (q % 2) != 0)) q += r < 0 ? -1 : 1;
      return q;
    }
    case Kind::Double: case Kind::DateTime: return DoubleToInt(u_.d);
    case Kind::Text: {
      std::string_view t = Trim(s_);
      // from_chars does not accept a leading plus sign, so it is removed first.
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      std::int64_t v = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text has to be consumed, so "12.5" and "12 kg" throw instead of giving 12. A
      // number too large for int64 sets ec and throws as well.
      if (res.ec == std::errc() && res.ptr == t.data() + t.size() && !t.empty()) return v;
      Fail("Text", "Int", s_);
    }
    case Kind::Bytes: break;
  }
  Fail(VariantKindName(kind_), "Int");
}

double Variant::AsDouble() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Bool: return u_.b ? 1 : 0;
    case Kind::Int: return static_cast<double>(u_.i);
    case Kind::Currency: return static_cast<double>(u_.i) / kCurrencyScale;
    case Kind::Double: case Kind::DateTime: return u_.d;
    case Kind::Text: {
      std::string_view t = Trim(s_);
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      double v = 0;
      auto res = std::from_chars(t.data(), t.data() + t.size(), v);
      if (res.ec == std::errc() && res.ptr == t.data() + t.size() && !t.empty()) return v;
      Fail("Text", "Double", s_);
    }
    case Kind::Bytes: break;
  }
  Fail(VariantKindName(kind_), "Double");
}

std::int64_t Variant::AsCurrency() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Currency: return u_.i;
    case Kind::Bool: return u_.b ? kCurrencyScale : 0;
    case Kind::Int:
      // Compares with the limits divided by the scale, because multiplying first would already
      // overflow.
      if (u_.i > std::numeric_limits<std::int64_t>::max() / kCurrencyScale ||
          u_.i < std::numeric_limits<std::int64_t>::min() / kCurrencyScale)
        Fail("Int", "Currency", std::to_string(u_.i));
      return u_.i * kCurrencyScale;
    case Kind::Double: case Kind::DateTime: return CurrencyFromDouble(u_.d).u_.i;
    case Kind::Text: {
      std::int64_t v;
      // The direct parse keeps decimal digits exact. What it refuses, such as "1.5e3", is read as
      // the double 1500 and becomes 15000000. Blank text fails both ways and throws, unlike in
      // AsBool and AsDateTime.
      if (ParseCurrency(s_, v)) return v;
      // Exponent forms and the like go through double.
      return CurrencyFromDouble(AsDouble()).u_.i;
    }
    case Kind::Bytes: break;
  }
  Fail(VariantKindName(kind_), "Currency");
}

// Numbers and currency are taken as day counts, and null or blank text gives day 0. Booleans and
// bytes are refused.
double Variant::AsDateTime() const {
  switch (kind_) {
    case Kind::Text: {
      if (Trim(s_).empty()) return 0;
      return DateTimeFromIso(s_);
    }
    case Kind::Bytes: case Kind::Bool: Fail(VariantKindName(kind_), "DateTime");
    default: return AsDouble();
  }
}

// Bytes come back unchanged, with no encoding or hex form. A date-time outside the supported years
// throws here.
std::string Variant::AsString() const {
  switch (kind_) {
    case Kind::Null: return {};
    case Kind::Bool: return u_.b ? "True" : "False";
    case Kind::Int: return std::to_string(u_.i);
    case Kind::Currency: return CurrencyToText(u_.i);
    case Kind::Double: return DoubleToText(u_.d);
    case Kind::DateTime: return DateTimeToIso(u_.d);
    case Kind::Text: case Kind::Bytes: return s_;
  }
  return {};
}

Variant Variant::ConvertedTo(Kind kind) const {
  // Null survives a conversion to any kind, whereas the As… methods turn it into 0, false or an
  // empty string.
  if (kind_ == kind || kind_ == Kind::Null) return *this;
  switch (kind) {
    case Kind::Null: return {};
    case Kind::Bool: return Variant(AsBool());
    case Kind::Int: return Variant(static_cast<long long>(AsInt64()));
    case Kind::Double: return Variant(AsDouble());
    case Kind::Currency: return Currency(AsCurrency());
    case Kind::DateTime: return DateTime(AsDateTime());
    case Kind::Text:
      if (kind_ == Kind::Bytes) return Variant(s_);
      return Variant(AsString());
    case Kind::Bytes:
      if (kind_ == Kind::Text) return Bytes(s_);
      // Other kinds become the bytes of their text form, so the integer 12 yields the two
      // characters "12", not its binary representation.
      return Bytes(AsString());
  }
  return *this;
}

Variant Variant::ConvertedFor(FieldType type) const {
  switch (StorageKindOf(type)) {
    case StorageKind::Any: return *this;
    case StorageKind::Bool: return ConvertedTo(Kind::Bool);
    case StorageKind::Int: return ConvertedTo(Kind::Int);
    case StorageKind::Double: return ConvertedTo(Kind::Double);
    case StorageKind::Currency: return ConvertedTo(Kind::Currency);
    case StorageKind::DateTime: return ConvertedTo(Kind::DateTime);
    case StorageKind::Text: return ConvertedTo(Kind::Text);
    case StorageKind::Bytes: return ConvertedTo(Kind::Bytes);
  }
  return *this;
}

bool operator==(const Variant& a, const Variant& b) noexcept {
  // No conversion takes place between kinds: Int 1 and Double 1.0 are unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Variant::Kind::Null: return true;
    case Variant::Kind::Bool: return a.u_.b == b.u_.b;
    case Variant::Kind::Int: case Variant::Kind::Currency: return a.u_.i == b.u_.i;
    case Variant::Kind::Double: case Variant::Kind::DateTime:
      // Two NaNs count as equal, contrary to plain floating-point comparison, so a copy of a value
      // always equals it.
      return a.u_.d == b.u_.d || (std::isnan(a.u_.d) && std::isnan(b.u_.d));
    case Variant::Kind::Text: case Variant::Kind::Bytes: return a.s_ == b.s_;
  }
  return false;
}

}  // namespace tessel::db
