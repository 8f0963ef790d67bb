// Variant: one typed cell or parameter value of the database layer, and the day-count date-time helpers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/db/FieldType.h"

namespace tessel::db {

// A value that cannot be read as the asked type ("abc" as an integer, bytes as a date).
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Currency is a 64-bit integer scaled by 10000 (12.3456 is 123456).
inline constexpr std::int64_t kCurrencyScale = 10000;

// Date-times are day counts since 1899-12-30 00:00 as doubles; the fraction is the time of day.
struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};
// Throws ConversionError for a part out of range (month 13, day 31 in April, hour 24, ...).
double EncodeDateTime(const DateTimeParts& parts);
// Rounded to the millisecond; throws ConversionError for NaN, infinities and years outside 1..9999.
DateTimeParts DecodeDateTime(double value);
// "2020-01-02T03:04:05" or "2020-01-02T03:04:05.006" (milliseconds only when not zero).
std::string DateTimeToIso(double value);
// Accepts "YYYY-MM-DD", "YYYY-MM-DDThh:mm[:ss[.fff]]" (also with a blank for the T), "hh:mm[:ss[.fff]]"
// and an optional trailing "Z"; throws ConversionError otherwise.
double DateTimeFromIso(std::string_view text);

// Cells are small (one kind byte, an 8-byte payload, a std::string whose short texts stay inline),
// so a row of them is one flat allocation.
class Variant {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Double, Currency, DateTime, Text, Bytes };

  Variant() noexcept = default;
  Variant(bool v) noexcept : kind_(Kind::Bool) { u_.b = v; }
  Variant(int v) noexcept : kind_(Kind::Int) { u_.i = v; }
  Variant(long v) noexcept : kind_(Kind::Int) { u_.i = v; }
  Variant(long long v) noexcept : kind_(Kind::Int) { u_.i = v; }
  Variant(unsigned v) noexcept : kind_(Kind::Int) { u_.i = v; }
  // Values above INT64_MAX wrap: callers with such values should use text.
  Variant(unsigned long v) noexcept : kind_(Kind::Int) { u_.i = static_cast<std::int64_t>(v); }
  Variant(unsigned long long v) noexcept : kind_(Kind::Int) { u_.i = static_cast<std::int64_t>(v); }
  Variant(double v) noexcept : kind_(Kind::Double) { u_.d = v; }
  Variant(const char* text) : kind_(Kind::Text), s_(text) {}
  Variant(std::string text) noexcept : kind_(Kind::Text), s_(std::move(text)) {}
  Variant(std::string_view text) : kind_(Kind::Text), s_(text) {}

  static Variant Null() noexcept { return {}; }
  static Variant Currency(std::int64_t scaled) noexcept;  // scaled by kCurrencyScale
  static Variant CurrencyFromDouble(double v);            // rounded to 4 decimals
  static Variant DateTime(double days) noexcept;
  static Variant Bytes(std::string bytes) noexcept;
  static Variant Bytes(const void* data, std::size_t size);

  Kind kind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  void Clear() noexcept;

  // Readers convert between kinds the usual way (text "12" as 12, true as 1, a date as its day count);
  // a null reads as false / 0 / empty. An impossible conversion throws ConversionError.
  bool AsBool() const;
  std::int64_t AsInt64() const;
  double AsDouble() const;
  std::int64_t AsCurrency() const;  // scaled by kCurrencyScale
  double AsDateTime() const;
  // Text of any kind: integers in decimal, doubles shortest round-trip, currency with up to 4 decimals,
  // date-times in ISO form, Booleans "True"/"False", bytes as they are.
  std::string AsString() const;
  // The text or bytes held, without a copy; empty for every other kind.
  const std::string& RawString() const noexcept { return s_; }

  // A copy converted to `kind` (throws ConversionError when impossible). Null stays null.
  Variant ConvertedTo(Kind kind) const;
  // A copy converted to what a field of `type` stores (StorageKind::Any keeps the value).
  Variant ConvertedFor(FieldType type) const;

  // Same kind and same value (doubles compared bitwise-equal by value; NaN equals NaN).
  friend bool operator==(const Variant& a, const Variant& b) noexcept;

 private:
  Kind kind_ = Kind::Null;
  union {
    bool b;
    std::int64_t i;
    double d;
  } u_{};
  std::string s_;
};

std::string_view VariantKindName(Variant::Kind kind);

}  // namespace tessel::db
