// Params: the named, typed parameters of a statement, with per-row values for array execution.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/FieldType.h"
#include "platform/db/Variant.h"

namespace tessel::db {

class ParamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ordinals travel in parameter streams: 0 unknown, 1 input, 2 output, 3 input-output, 4 result.
enum class ParamType : std::uint8_t { ptUnknown = 0, ptInput, ptOutput, ptInputOutput, ptResult };
std::string_view ParamTypeName(ParamType type);                      // "ptInput"
std::optional<ParamType> ParamTypeFromName(std::string_view name);   // case-insensitive

// One parameter. Value(0) is the single value; an array size n >= 2 gives Value(0..n-1), one per row.
class Param {
 public:
  Param() = default;
  explicit Param(std::string name, FieldType type = FieldType::ftUnknown, ParamType kind = ParamType::ptUnknown)
      : name(std::move(name)), dataType(type), paramType(kind) {}

  std::string name;
  FieldType dataType = FieldType::ftUnknown;
  ParamType paramType = ParamType::ptUnknown;
  std::int32_t nativeType = 0;   // the driver's own type number; passed through streams untouched
  std::int32_t streamMode = 0;   // large-object stream mode; passed through
  bool caseSensitive = false;    // name compared with case (only the stream carries it)
  std::int32_t position = 0;     // 1-based place in the statement; 0 = unknown
  std::int32_t precision = 0;
  std::int32_t numericScale = 0;
  std::int32_t size = 0;

  // Never below 1. Growing keeps the values present and adds nulls; shrinking drops the tail.
  std::int32_t ArraySize() const noexcept { return static_cast<std::int32_t>(values_.size()); }
  void SetArraySize(std::int32_t n);
  // Throws ParamError when `row` is not below ArraySize().
  const Variant& Value(std::size_t row = 0) const;
  Variant& Value(std::size_t row = 0);
  void SetValue(Variant value, std::size_t row = 0) { Value(row) = std::move(value); }
  bool IsNull(std::size_t row = 0) const { return Value(row).IsNull(); }
  void Clear() noexcept;  // every row null

  friend bool operator==(const Param&, const Param&) = default;

 private:
  std::vector<Variant> values_ = std::vector<Variant>(1);
};

// An ordered list; names are looked up without regard to case.
class Params {
 public:
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  Param& operator[](std::size_t i) { return items_.at(i); }
  const Param& operator[](std::size_t i) const { return items_.at(i); }
  auto begin() noexcept { return items_.begin(); }
  auto end() noexcept { return items_.end(); }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  Param* Find(std::string_view name) noexcept;
  const Param* Find(std::string_view name) const noexcept;
  // Throws ParamError "parameter 'NAME' not found".
  Param& ParamByName(std::string_view name);
  const Param& ParamByName(std::string_view name) const;
  // Appends; a zero position becomes the new count. Names should be unique: Find answers the first.
  Param& Add(Param param);
  Param& Add(std::string name, FieldType type = FieldType::ftUnknown, ParamType kind = ParamType::ptUnknown);
  // The parameter of that name, appended when absent.
  Param& FindOrAdd(std::string_view name);
  bool Remove(std::string_view name);
  void Clear() noexcept { items_.clear(); }

  // The largest array size of the parameters (1 when there are none); setting resizes every one.
  std::int32_t ArraySize() const noexcept;
  void SetArraySize(std::int32_t n);

  friend bool operator==(const Params&, const Params&) = default;

 private:
  std::vector<Param> items_;
};

}  // namespace tessel::db
