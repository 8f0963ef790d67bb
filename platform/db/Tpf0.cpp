// Tpf0 value encoding: writer, bounds-checked reader, extended floats and UTF-16.
#include "platform/db/Tpf0.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tessel::db {
namespace {

// Lets WriteString choose between the one-byte-per-character forms and the UTF-8 form. An empty
// string counts as ASCII.
bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// 80-bit x87 extended: sign+15-bit exponent (bias 16383), 64-bit mantissa with explicit integer bit.
void DoubleToExtended(double d, unsigned char out[10]) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  const bool neg = bits >> 63;
  const int exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  std::uint64_t mant = 0;
  int e = 0;
  if (exp == 0 && frac == 0) {
    e = 0;
    mant = 0;
  } else if (exp == 0x7FF) {
    e = 0x7FFF;
    // Infinity and NaN keep the explicit integer bit set. The fraction moves up by 11 bits, so a
    // NaN keeps its payload and infinity has a zero fraction.
    mant = (std::uint64_t{1} << 63) | (frac << 11);
  } else if (exp == 0) {  // subnormal double: normalise
    // Moves the highest set bit to bit 52, where a normal double has its implied one. For the
    // smallest subnormal frac is 1, so shift is 63 - 11 = 52 and e becomes 1 - 1023 - 52 + 16383 =
    // 15309, which stands for 2^-1074.
    int shift = std::countl_zero(frac) - 11;
    frac <<= shift;
    e = 1 - 1023 - shift + 16383;
    // No integer bit is added here: the shift by 11 carries the normalised bit from 52 to 63.
    mant = frac << 11;
  } else {
    // Rebiases the exponent. For 1.0, exp is 1023, so e is 16383 and the mantissa is just the
    // integer bit.
    e = exp - 1023 + 16383;
    mant = (std::uint64_t{1} << 63) | (frac << 11);
  }
  // The mantissa goes first, lowest byte first, then sign and exponent; 1.0 ends up as seven zero
  // bytes followed by 80 FF 3F.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(mant >> (8 * i));
  const std::uint16_t se = static_cast<std::uint16_t>((neg ? 0x8000 : 0) | e);
  out[8] = static_cast<unsigned char>(se);
  out[9] = static_cast<unsigned char>(se >> 8);
}

double ExtendedToDouble(const unsigned char in[10]) {
  std::uint64_t mant = 0;
  for (int i = 0; i < 8; ++i) mant |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  const std::uint16_t se = static_cast<std::uint16_t>(in[8] | (in[9] << 8));
  const bool neg = se & 0x8000;
  const int e = se & 0x7FFF;
  double v;
  if (e == 0x7FFF) {
    // The shift drops the explicit integer bit, so only the fraction decides between infinity and
    // NaN.
    v = (mant << 1) == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else if (mant == 0) {
    v = 0.0;
  } else {
    // The mantissa is taken as a whole number, 2^63 times too large, hence the extra -63. For 1.0
    // that is 2^63 scaled by 2^-63. Mantissas with more than 53 significant bits are rounded, and
    // exponents beyond the range of double give infinity or zero.
    v = std::ldexp(static_cast<double>(mant), e - 16383 - 63);
  }
  // Negating instead of multiplying or subtracting from zero keeps the sign of -0.0.
  return neg ? -v : v;
}

// Picks the length from the size of the code point: U+00E9 is below 0x800 and becomes C3 A9. It
// does not check for surrogates; Utf16ToUtf8 replaces unpaired ones before calling.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Names tags for error messages only. The return after the switch is reachable, because PeekTag
// can yield a byte that matches no enumerator.
const char* TagName(Tpf0Tag tag) {
  switch (tag) {
    case Tpf0Tag::vaNull: return "null";
    case Tpf0Tag::vaList: return "list";
    case Tpf0Tag::vaInt8: case Tpf0Tag::vaInt16: case Tpf0Tag::vaInt32: case Tpf0Tag::vaInt64: return "integer";
    case Tpf0Tag::vaExtended: return "extended float";
    case Tpf0Tag::vaString: return "short string";
    case Tpf0Tag::vaIdent: return "identifier";
    case Tpf0Tag::vaFalse: case Tpf0Tag::vaTrue: return "Boolean";
    case Tpf0Tag::vaBinary: return "binary";
    case Tpf0Tag::vaSet: return "set";
    case Tpf0Tag::vaLString: return "long string";
    case Tpf0Tag::vaNil: return "nil";
    case Tpf0Tag::vaCollection: return "collection";
    case Tpf0Tag::vaSingle: return "single float";
    case Tpf0Tag::vaCurrency: return "currency";
    case Tpf0Tag::vaDate: return "date-time";
    case Tpf0Tag::vaWString: return "wide string";
    case Tpf0Tag::vaUTF8String: return "UTF-8 string";
    case Tpf0Tag::vaDouble: return "double";
  }
  return "unknown value";
}

}  // namespace

// Never fails: a malformed sequence becomes U+FFFD and decoding resumes at the next byte. The
// overlong pair C0 80 therefore gives two replacement characters, one for each byte.
std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // One unit per byte is an upper bound, since even a four-byte sequence gives only two units.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 || (c & 0xF0) == 0xE0 || (c & 0xF8) == 0xF0) {
      len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      // A sequence cut off by the end of the input is refused here, which also stops the loop
      // below from reading past the end.
      bool ok = i + len <= s.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      // Rejects overlong forms, values above U+10FFFF and encoded surrogates, which have the right
      // bit pattern but are not valid UTF-8.
      if (ok && v >= minimum && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
      } else {
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two halves of ten: U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate is joined only with a low one directly after it, and the extra ++i then
    // skips that second unit. Surrogates left alone fall to the next branch and become U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// ---- writer

void Tpf0Writer::U32(std::uint32_t v) {
  // Shifting out the low byte first fixes the order as little-endian whatever the host: 258 is
  // written as 02 01 00 00.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
}

void Tpf0Writer::U64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
}

// Uses the smallest tag that holds the value: 127 takes one byte after the tag, while 200 goes out
// as vaInt16 with C8 00. ReadInteger accepts all four widths, so readers need not know which was
// chosen.
void Tpf0Writer::WriteInteger(std::int64_t v) {
  if (v >= -128 && v <= 127) {
    WriteTag(Tpf0Tag::vaInt8);
    out_.push_back(static_cast<char>(static_cast<std::int8_t>(v)));
  } else if (v >= -32768 && v <= 32767) {
    WriteTag(Tpf0Tag::vaInt16);
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out_.push_back(static_cast<char>(u));
    out_.push_back(static_cast<char>(u >> 8));
  } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    WriteTag(Tpf0Tag::vaInt32);
    U32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
  } else {
    WriteTag(Tpf0Tag::vaInt64);
    U64(static_cast<std::uint64_t>(v));
  }
}

void Tpf0Writer::WriteString(std::string_view s) {
  // The short and long forms below carry no encoding, so text with any byte from 0x80 up goes out
  // under the UTF-8 tag instead.
  if (!IsAscii(s)) return WriteUtf8String(s);
  // The short form has a one-byte length, so 255 is its limit; 256 bytes need vaLString and its
  // four-byte length.
  if (s.size() <= 255) {
    WriteTag(Tpf0Tag::vaString);
    out_.push_back(static_cast<char>(s.size()));
  } else {
    WriteTag(Tpf0Tag::vaLString);
    U32(static_cast<std::uint32_t>(s.size()));
  }
  out_.append(s);
}

void Tpf0Writer::WriteUtf8String(std::string_view s) {
  // The length field has 32 bits. Checking before the tag is written leaves the output unchanged
  // when this throws.
  if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw Tpf0Error("TPF0 string too long to write");
  WriteTag(Tpf0Tag::vaUTF8String);
  U32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
}

void Tpf0Writer::WriteWideString(std::string_view s) {
  const std::u16string w = Utf8ToUtf16(s);
  WriteTag(Tpf0Tag::vaWString);
  // The length counts UTF-16 units, not bytes or characters; a character outside the basic plane
  // counts as two. ReadString doubles it to get the byte size.
  U32(static_cast<std::uint32_t>(w.size()));
  for (char16_t c : w) {
    out_.push_back(static_cast<char>(c & 0xFF));
    out_.push_back(static_cast<char>(c >> 8));
  }
}

// Writes only a length byte and the text, without a tag. WriteIdent and WriteSet put their own tag
// in front, and a longer name is refused because its length would not fit the byte.
void Tpf0Writer::WriteShortString(std::string_view s) {
  if (s.size() > 255) throw Tpf0Error("TPF0 name longer than 255 bytes: " + std::string(s.substr(0, 40)) + "...");
  out_.push_back(static_cast<char>(s.size()));
  out_.append(s);
}

void Tpf0Writer::WriteIdent(std::string_view ident) {
  WriteTag(Tpf0Tag::vaIdent);
  WriteShortString(ident);
}

void Tpf0Writer::WriteSet(std::span<const std::string> members) {
  WriteTag(Tpf0Tag::vaSet);
  for (const auto& m : members) {
    // An empty member would be written as a zero length byte, which ends the set, and everything
    // after it would be misread.
    if (!m.empty()) WriteShortString(m);
  }
  out_.push_back('\0');
}

void Tpf0Writer::WriteDouble(double v) {
  WriteTag(Tpf0Tag::vaDouble);
  U64(std::bit_cast<std::uint64_t>(v));
}

// Takes ten bytes instead of the eight of WriteDouble, with no gain in precision, as the source is
// a double.
void Tpf0Writer::WriteExtended(double v) {
  WriteTag(Tpf0Tag::vaExtended);
  unsigned char b[10];
  DoubleToExtended(v, b);
  out_.append(reinterpret_cast<const char*>(b), 10);
}

void Tpf0Writer::WriteSingle(float v) {
  WriteTag(Tpf0Tag::vaSingle);
  U32(std::bit_cast<std::uint32_t>(v));
}

// The caller passes the integer already scaled; it is stored as is, and ReadCurrency returns the
// same integer.
void Tpf0Writer::WriteCurrency(std::int64_t scaled) {
  WriteTag(Tpf0Tag::vaCurrency);
  U64(static_cast<std::uint64_t>(scaled));
}

// The payload is the same as that of WriteDouble. Only the tag makes ReadVariant return a
// date-time and not a plain number.
void Tpf0Writer::WriteDate(double days) {
  WriteTag(Tpf0Tag::vaDate);
  U64(std::bit_cast<std::uint64_t>(days));
}

void Tpf0Writer::WriteBinary(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw Tpf0Error("TPF0 binary value too long to write");
  WriteTag(Tpf0Tag::vaBinary);
  U32(static_cast<std::uint32_t>(bytes.size()));
  out_.append(bytes);
}

// Picks the tag by kind so that ReadVariant gets the same kind back. Text takes the UTF-8 form
// even when it is pure ASCII, unlike in WriteString.
void Tpf0Writer::WriteVariant(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::Null: WriteTag(Tpf0Tag::vaNull); return;
    case Variant::Kind::Bool: WriteBoolean(v.AsBool()); return;
    case Variant::Kind::Int: WriteInteger(v.AsInt64()); return;
    case Variant::Kind::Double: WriteDouble(v.AsDouble()); return;
    case Variant::Kind::Currency: WriteCurrency(v.AsCurrency()); return;
    case Variant::Kind::DateTime: WriteDate(v.AsDateTime()); return;
    case Variant::Kind::Text: WriteUtf8String(v.RawString()); return;
    case Variant::Kind::Bytes: WriteBinary(v.RawString()); return;
  }
}

// ---- reader

void Tpf0Reader::Truncated(const char* what) const {
  throw Tpf0Error(std::string("TPF0 stream ends inside ") + what + " at offset " + std::to_string(pos_));
}

// The offset is passed in because most callers have already consumed the tag, so pos_ no longer
// points at it.
void Tpf0Reader::Unexpected(Tpf0Tag tag, const char* wanted, std::size_t at) const {
  throw Tpf0Error("TPF0 stream has " + std::string(TagName(tag)) + " (tag " +
                  std::to_string(static_cast<unsigned>(tag)) + ") where " + wanted + " was expected at offset " +
                  std::to_string(at));
}

// Comparing with what remains, rather than adding count to pos_, cannot overflow. The 64-bit count
// leaves room for a 32-bit length that was doubled.
void Tpf0Reader::Need(std::uint64_t count, const char* what) const {
  if (count > Remaining()) Truncated(what);
}

std::uint8_t Tpf0Reader::U8(const char* what) {
  Need(1, what);
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint16_t Tpf0Reader::U16(const char* what) {
  Need(2, what);
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  pos_ += 2;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Tpf0Reader::U32(const char* what) {
  Need(4, what);
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  pos_ += 4;
  // Each byte is widened before its shift, as p[3] << 24 on a promoted int could reach the sign
  // bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t Tpf0Reader::U64(const char* what) {
  Need(8, what);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
  pos_ += 8;
  return v;
}

void Tpf0Reader::ReadSignature() {
  // Checked separately so that a stream which is too short is reported as truncated and not as
  // having a wrong signature.
  if (Remaining() < kTpf0Signature.size()) Truncated("the signature");
  if (data_.substr(pos_, 4) != kTpf0Signature) throw Tpf0Error("TPF0 stream has no signature at offset " + std::to_string(pos_));
  pos_ += 4;
}

// Does not move and does not check the range, so the result may be no known tag. ReadTag is the
// one that rejects such a byte.
Tpf0Tag Tpf0Reader::PeekTag() const {
  if (AtEnd()) Truncated("a value tag");
  return static_cast<Tpf0Tag>(static_cast<unsigned char>(data_[pos_]));
}

Tpf0Tag Tpf0Reader::ReadTag() {
  const std::uint8_t t = U8("a value tag");
  // Relies on vaDouble being the highest tag; a tag added after it must replace it here and in
  // ReadVariant. The message uses pos_ - 1 because U8 has already stepped over the byte.
  if (t > static_cast<std::uint8_t>(Tpf0Tag::vaDouble)) {
    throw Tpf0Error("TPF0 stream has an unknown value tag " + std::to_string(t) + " at offset " +
                    std::to_string(pos_ - 1));
  }
  return static_cast<Tpf0Tag>(t);
}

void Tpf0Reader::ReadListBegin() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  if (t != Tpf0Tag::vaList) Unexpected(t, "a list", at);
}

void Tpf0Reader::ReadListEnd() {
  // The end of a list is the vaNull tag, the same byte that stands for a null value elsewhere.
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  if (t != Tpf0Tag::vaNull) Unexpected(t, "the end of a list", at);
}

std::int64_t Tpf0Reader::ReadInteger() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  switch (t) {
    // The cast to the signed type of the same width extends the sign: the byte FF becomes -1, not
    // 255.
    case Tpf0Tag::vaInt8: return static_cast<std::int8_t>(U8("an 8-bit integer"));
    case Tpf0Tag::vaInt16: return static_cast<std::int16_t>(U16("a 16-bit integer"));
    case Tpf0Tag::vaInt32: return static_cast<std::int32_t>(U32("a 32-bit integer"));
    case Tpf0Tag::vaInt64: return static_cast<std::int64_t>(U64("a 64-bit integer"));
    default: Unexpected(t, "an integer", at);
  }
}

bool Tpf0Reader::ReadBoolean() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  // The tag itself is the value, so no payload follows.
  if (t == Tpf0Tag::vaTrue) return true;
  if (t == Tpf0Tag::vaFalse) return false;
  Unexpected(t, "a Boolean", at);
}

std::string Tpf0Reader::ReadRaw(std::uint64_t count, const char* what) {
  // The check comes before the copy, so a false length in a damaged stream throws instead of
  // allocating that much memory.
  Need(count, what);
  std::string s(data_.substr(pos_, static_cast<std::size_t>(count)));
  pos_ += static_cast<std::size_t>(count);
  return s;
}

std::string Tpf0Reader::ReadShortString() {
  const std::uint8_t n = U8("a name");
  return ReadRaw(n, "a name");
}

// Accepts all four string tags. The first three return their bytes unchanged, and only the wide
// form is converted to UTF-8.
std::string Tpf0Reader::ReadString() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  switch (t) {
    case Tpf0Tag::vaString: {
      const std::uint8_t n = U8("a short string");
      return ReadRaw(n, "a short string");
    }
    case Tpf0Tag::vaLString: {
      const std::uint32_t n = U32("a long string");
      return ReadRaw(n, "a long string");
    }
    case Tpf0Tag::vaUTF8String: {
      const std::uint32_t n = U32("a UTF-8 string");
      return ReadRaw(n, "a UTF-8 string");
    }
    case Tpf0Tag::vaWString: {
      const std::uint32_t n = U32("a wide string");
      // The widening before the multiplication keeps n * 2 from wrapping, and the check stops a
      // false count before the buffer is allocated.
      Need(static_cast<std::uint64_t>(n) * 2, "a wide string");
      std::u16string w(n, u'\0');
      for (std::uint32_t i = 0; i < n; ++i) w[i] = static_cast<char16_t>(U16("a wide string"));
      return Utf16ToUtf8(w);
    }
    default: Unexpected(t, "a string", at);
  }
}

std::string Tpf0Reader::ReadIdent() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  switch (t) {
    case Tpf0Tag::vaIdent: {
      const std::uint8_t n = U8("an identifier");
      return ReadRaw(n, "an identifier");
    }
    // These values have a tag of their own instead of a stored name, so the name is supplied here.
    case Tpf0Tag::vaFalse: return "False";
    case Tpf0Tag::vaTrue: return "True";
    case Tpf0Tag::vaNil: return "nil";
    case Tpf0Tag::vaNull: return "Null";
    default: Unexpected(t, "an identifier", at);
  }
}

std::vector<std::string> Tpf0Reader::ReadSet() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  if (t != Tpf0Tag::vaSet) Unexpected(t, "a set", at);
  std::vector<std::string> members;
  // Each member takes at least one byte, so the loop ends within the bytes that remain.
  for (;;) {
    const std::uint8_t n = U8("a set");
    if (n == 0) break;
    members.push_back(ReadRaw(n, "a set"));
  }
  return members;
}

double Tpf0Reader::ReadFloat() {
  const std::size_t at = pos_;
  // Only peeks, because ReadInteger has to read the integer tag itself; for the other cases the
  // tag is consumed after this switch.
  const Tpf0Tag t = PeekTag();
  switch (t) {
    case Tpf0Tag::vaInt8: case Tpf0Tag::vaInt16: case Tpf0Tag::vaInt32: case Tpf0Tag::vaInt64:
      return static_cast<double>(ReadInteger());
    default: break;
  }
  ReadTag();
  switch (t) {
    case Tpf0Tag::vaExtended: {
      Need(10, "an extended float");
      unsigned char b[10];
      std::memcpy(b, data_.data() + pos_, 10);
      pos_ += 10;
      return ExtendedToDouble(b);
    }
    case Tpf0Tag::vaSingle: return std::bit_cast<float>(U32("a single float"));
    case Tpf0Tag::vaDouble: return std::bit_cast<double>(U64("a double"));
    // A date-time is accepted as a plain float of days, but a currency is not and ends in the
    // error below.
    case Tpf0Tag::vaDate: return std::bit_cast<double>(U64("a date-time"));
    default: Unexpected(t, "a float", at);
  }
}

std::int64_t Tpf0Reader::ReadCurrency() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  if (t != Tpf0Tag::vaCurrency) Unexpected(t, "a currency", at);
  return static_cast<std::int64_t>(U64("a currency"));
}

double Tpf0Reader::ReadDate() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  if (t != Tpf0Tag::vaDate) Unexpected(t, "a date-time", at);
  return std::bit_cast<double>(U64("a date-time"));
}

std::string Tpf0Reader::ReadBinary() {
  const std::size_t at = pos_;
  const Tpf0Tag t = ReadTag();
  if (t != Tpf0Tag::vaBinary) Unexpected(t, "a binary value", at);
  const std::uint32_t n = U32("a binary value");
  return ReadRaw(n, "a binary value");
}

// Looks at the tag without consuming it and hands over to the typed reader, which reads the tag
// again. Null and nil both become a null Variant, and an identifier becomes text.
Variant Tpf0Reader::ReadVariant() {
  const std::size_t at = pos_;
  const Tpf0Tag t = PeekTag();
  switch (t) {
    case Tpf0Tag::vaNull: case Tpf0Tag::vaNil: ReadTag(); return {};
    case Tpf0Tag::vaFalse: case Tpf0Tag::vaTrue: return Variant(ReadBoolean());
    case Tpf0Tag::vaInt8: case Tpf0Tag::vaInt16: case Tpf0Tag::vaInt32: case Tpf0Tag::vaInt64:
      return Variant(static_cast<long long>(ReadInteger()));
    case Tpf0Tag::vaExtended: case Tpf0Tag::vaSingle: case Tpf0Tag::vaDouble: return Variant(ReadFloat());
    case Tpf0Tag::vaCurrency: return Variant::Currency(ReadCurrency());
    case Tpf0Tag::vaDate: return Variant::DateTime(ReadDate());
    case Tpf0Tag::vaString: case Tpf0Tag::vaLString: case Tpf0Tag::vaUTF8String: case Tpf0Tag::vaWString:
      return Variant(ReadString());
    case Tpf0Tag::vaIdent: return Variant(ReadIdent());
    case Tpf0Tag::vaBinary: return Variant::Bytes(ReadBinary());
    default:
      // A peeked byte may be no known tag, and ReadTag then reports it as such. Known tags that
      // are no single value, such as lists, sets and collections, get the error below.
      if (static_cast<unsigned>(t) > static_cast<unsigned>(Tpf0Tag::vaDouble)) ReadTag();  // throws: unknown tag
      Unexpected(t, "a variant", at);
  }
}

void Tpf0Reader::SkipValue() { Skip(0); }

void Tpf0Reader::Skip(int depth) {
  // Tested on every call, so nested lists and collections cannot exhaust the stack.
  if (depth > kMaxDepth) throw Tpf0Error("TPF0 stream nests deeper than " + std::to_string(kMaxDepth) + " at offset " + std::to_string(pos_));
  const Tpf0Tag t = PeekTag();
  switch (t) {
    case Tpf0Tag::vaList:
      // Consumes the list tag; the elements are then skipped one by one, and the second ReadTag
      // takes the end marker.
      ReadTag();
      while (!AtListEnd()) Skip(depth + 1);
      ReadTag();
      return;
    case Tpf0Tag::vaSet: ReadSet(); return;
    case Tpf0Tag::vaCollection:
      ReadTag();
      while (!AtListEnd()) {
        const Tpf0Tag item = PeekTag();
        // An item may start with an integer of up to 32 bits, which is read and dropped. A vaInt64
        // is not accepted there and fails in ReadListBegin.
        if (item == Tpf0Tag::vaInt8 || item == Tpf0Tag::vaInt16 || item == Tpf0Tag::vaInt32) ReadInteger();
        ReadListBegin();
        while (!AtListEnd()) {
          // Inside an item each value follows an untagged name, up to the zero byte that closes
          // the item. The ReadTag calls after the loops consume the end of the item and then of
          // the collection.
          ReadShortString();
          Skip(depth + 1);
        }
        ReadTag();
      }
      ReadTag();
      return;
    case Tpf0Tag::vaIdent: ReadIdent(); return;
    // Simple values are decoded and thrown away, so skipping finds truncated data and unknown tags
    // just as reading does.
    default: ReadVariant(); return;
  }
}

}  // namespace tessel::db
