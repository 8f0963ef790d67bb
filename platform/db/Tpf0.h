// Tpf0: reader and writer of the binary component stream "TPF0" and its tagged value encoding.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Variant.h"

namespace tessel::db {

// A stream that is truncated, forged or not of this format. The text names what was being read
// and the byte offset: "TPF0 stream ends inside a long string at offset 17".
class Tpf0Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each value starts with one tag byte; multi-byte numbers are little-endian.
enum class Tpf0Tag : std::uint8_t {
  vaNull = 0,  // null variant, and the end of a list
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,  // 10-byte x87 extended float
  vaString = 6,    // length byte + bytes
  vaIdent = 7,     // length byte + bytes
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,   // 32-bit length + bytes
  vaSet = 11,      // identifiers (length byte + bytes) ending with an empty one
  vaLString = 12,  // 32-bit length + bytes
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,    // 64-bit integer scaled by 10000
  vaDate = 17,        // 64-bit float day count
  vaWString = 18,     // 32-bit count of UTF-16 code units + the units
  vaInt64 = 19,
  vaUTF8String = 20,  // 32-bit length + bytes
  vaDouble = 21,
};
inline constexpr std::string_view kTpf0Signature = "TPF0";

// Appends to a byte string. Strings given and taken are UTF-8; wide strings are converted.
class Tpf0Writer {
 public:
  explicit Tpf0Writer(std::string& out) : out_(out) {}

  void WriteSignature() { out_.append(kTpf0Signature); }
  void WriteTag(Tpf0Tag tag) { out_.push_back(static_cast<char>(tag)); }
  void WriteListBegin() { WriteTag(Tpf0Tag::vaList); }
  void WriteListEnd() { WriteTag(Tpf0Tag::vaNull); }
  // The smallest of vaInt8/16/32 that holds the value, else vaInt64.
  void WriteInteger(std::int64_t v);
  void WriteBoolean(bool v) { WriteTag(v ? Tpf0Tag::vaTrue : Tpf0Tag::vaFalse); }
  // vaString / vaLString for pure ASCII, vaUTF8String otherwise.
  void WriteString(std::string_view utf8);
  void WriteUtf8String(std::string_view utf8);
  void WriteWideString(std::string_view utf8);
  void WriteIdent(std::string_view ident);  // throws Tpf0Error above 255 bytes
  void WriteSet(std::span<const std::string> members);
  void WriteDouble(double v);
  void WriteExtended(double v);
  void WriteSingle(float v);
  void WriteCurrency(std::int64_t scaled);
  void WriteDate(double days);
  void WriteBinary(std::string_view bytes);
  void WriteNil() { WriteTag(Tpf0Tag::vaNil); }
  // Null as vaNull, Booleans as vaFalse/vaTrue, integers by WriteInteger, doubles as vaDouble,
  // currency as vaCurrency, date-times as vaDate, text as vaUTF8String, bytes as vaBinary.
  void WriteVariant(const Variant& v);
  // Untagged pieces: a length byte + bytes (component, class and property names), raw bytes.
  void WriteShortString(std::string_view s);
  void WriteRaw(std::string_view bytes) { out_.append(bytes); }

 private:
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  std::string& out_;
};

// Reads from a byte view that must outlive the reader. Every length is checked against the bytes
// that remain before anything is allocated; nesting is bounded (kMaxDepth) when skipping values.
class Tpf0Reader {
 public:
  static constexpr int kMaxDepth = 64;
  explicit Tpf0Reader(std::string_view data) : data_(data) {}
  explicit Tpf0Reader(const char* data) : data_(data) {}
  Tpf0Reader(std::string&&) = delete;  // the reader keeps a view: never over a temporary

  // Throws Tpf0Error "TPF0 stream has no signature" when the first four bytes are not "TPF0".
  void ReadSignature();
  Tpf0Tag PeekTag() const;  // throws at the end of the stream
  Tpf0Tag ReadTag();
  bool AtListEnd() const { return PeekTag() == Tpf0Tag::vaNull; }
  void ReadListBegin();
  void ReadListEnd();
  std::int64_t ReadInteger();  // vaInt8/16/32/64
  bool ReadBoolean();          // vaFalse/vaTrue
  std::string ReadString();    // vaString, vaLString, vaUTF8String, vaWString (as UTF-8)
  std::string ReadIdent();     // vaIdent; vaFalse/vaTrue/vaNil/vaNull read as "False"/"True"/"nil"/"Null"
  std::vector<std::string> ReadSet();
  double ReadFloat();          // vaExtended, vaSingle, vaDouble, vaDate, integers
  std::int64_t ReadCurrency();
  double ReadDate();
  std::string ReadBinary();
  // Any scalar value as a Variant (the inverse of WriteVariant; strings and identifiers as text,
  // extended and single floats as doubles). Lists, sets and collections are refused.
  Variant ReadVariant();
  void SkipValue();
  std::string ReadShortString();
  std::string ReadRaw(std::uint64_t count, const char* what);

  std::size_t Offset() const noexcept { return pos_; }
  std::size_t Remaining() const noexcept { return data_.size() - pos_; }
  bool AtEnd() const noexcept { return pos_ >= data_.size(); }

 private:
  [[noreturn]] void Truncated(const char* what) const;
  [[noreturn]] void Unexpected(Tpf0Tag tag, const char* wanted, std::size_t at) const;
  void Need(std::uint64_t count, const char* what) const;
  std::uint8_t U8(const char* what);
  std::uint16_t U16(const char* what);
  std::uint32_t U32(const char* what);
  std::uint64_t U64(const char* what);
  void Skip(int depth);

  std::string_view data_;
  std::size_t pos_ = 0;
};

// UTF-8 <-> UTF-16 as wide strings need; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace tessel::db
