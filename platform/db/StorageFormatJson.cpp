// The JSON storage format of data sets (versioned); layout in docs/formats.md.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/db/StorageFormat.h"
#include "platform/db/StorageFormatDetail.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

namespace json = boost::json;
using storage_detail::IsoExact;
using storage_detail::KindFits;
using storage_detail::kMaxFieldDepth;

// Builds the document as json::parse does, except that doubles are read again from their text with
// std::from_chars: the parser's own conversion moves about one double in ten to a neighbouring
// value, and a stored data set must load back exactly as it was saved.
struct ExactNumbersHandler {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // the text of the number being read, collected across pieces

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    double exact = 0;
    const auto [end, rc] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // Out of range (or anything from_chars does not take): keep what the parser made of it.
    if (rc != std::errc() || end != number.data() + number.size()) exact = d;
    number.clear();
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::value ParseExact(std::string_view data, const json::parse_options& opt, boost::system::error_code& ec) {
  json::basic_parser<ExactNumbersHandler> parser(opt);
  parser.handler().st.reset();
  const std::size_t used = parser.write_some(false, data.data(), data.size(), ec);
  if (!ec && used < data.size()) ec = json::error::extra_data;
  if (ec) return {};
  return parser.handler().st.release();
}

// Printable ASCII but the quote and the backslash: what a JSON string carries as it is, in either
// form of the writer's output.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

bool AllPlain(std::string_view s) noexcept {
  for (const char c : s)
    if (!kPlainBytes[static_cast<unsigned char>(c)]) return false;
  return true;
}

// The data set writer's output: a string grown in steps and written through a pointer, so that the
// many small pieces of a row cost no call each. With kBody it is the body of a JSON string: what the
// writer writes is escaped once more, as a JSON writer escapes a text (quotes and backslashes,
// control bytes, and U+FFFD for a byte that is not UTF-8), so that a JSON answer carries the data
// set's JSON text without a second pass over it.
template <bool kBody>
class JsonOut {
 public:
  JsonOut(std::string& s, std::size_t expected) : s_(s), len_(s.size()) { s_.resize(len_ + expected); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;
  ~JsonOut() { s_.resize(len_); }

  // Room for n more bytes at the end; Commit(p) keeps what was written up to p.
  char* Room(std::size_t n) {
    if (s_.size() - len_ < n) s_.resize(std::max(2 * s_.size(), len_ + n + 256));
    return s_.data() + len_;
  }
  void Commit(const char* end) noexcept { len_ = static_cast<std::size_t>(end - s_.data()); }
  // Bytes that need no escape in either form (digits, Base64, AllPlain text).
  void Plain(const char* p, std::size_t n) {
    char* d = Room(n);
    std::memcpy(d, p, n);
    len_ += n;
  }
  // ASCII of the writer's own without control bytes: only its quotes and backslashes change.
  void Lit(std::string_view v) {
    if constexpr (!kBody) {
      Plain(v.data(), v.size());
    } else {
      char* d = Room(2 * v.size());
      for (const char c : v) {
        if (c == '"' || c == '\\') *d++ = '\\';
        *d++ = c;
      }
      Commit(d);
    }
  }
  // The quote around a text of the data set.
  void Quote() {
    if constexpr (kBody)
      Plain("\\\"", 2);
    else
      Plain("\"", 1);
  }

  // Anything else, escaped for the body as said above.
  void push_back(char c) { append(&c, 1); }
  JsonOut& operator+=(char c) {
    append(&c, 1);
    return *this;
  }
  JsonOut& operator+=(std::string_view v) {
    append(v.data(), v.size());
    return *this;
  }
  void append(const char* b, const char* e) { append(b, static_cast<std::size_t>(e - b)); }
  void append(const char* p, std::size_t n) {
    if constexpr (!kBody)
      Plain(p, n);
    else
      AppendEscaped(std::string_view(p, n));
  }

 private:
  void AppendEscaped(std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t n = v.size();
    std::size_t i = 0;
    while (i < n) {
      std::size_t run = i;
      while (run < n && kPlainBytes[static_cast<unsigned char>(v[run])]) ++run;
      Plain(v.data() + i, run - i);
      if (run == n) break;
      i = run;
      const auto c = static_cast<unsigned char>(v[i]);
      if (c >= 0x80) {
        const std::size_t len = Utf8SequenceLength(v, i);
        if (len == 0) {
          Plain("\xEF\xBF\xBD", 3);
          ++i;
        } else {
          Plain(v.data() + i, len);
          i += len;
        }
        continue;
      }
      if (c == '"') {
        Plain("\\\"", 2);
      } else if (c == '\\') {
        Plain("\\\\", 2);
      } else {
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        Plain(u, sizeof u);
      }
      ++i;
    }
  }

  std::string& s_;
  std::size_t len_;  // what is written; s_ beyond it is room
};

template <class Out>
void Escaped(Out& out, std::string_view s) {
  if (AllPlain(s)) {  // most texts: copied at once
    out.Quote();
    out.Plain(s.data(), s.size());
    out.Quote();
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes that need no escape (most of any text) are copied at once.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    i = run + 1;
  }
  out.push_back('"');
}

template <class Out, class T>
void Decimal(Out& out, T value) {
  char* d = out.Room(32);
  out.Commit(std::to_chars(d, d + 32, value).ptr);
}

template <class Out>
void Number(Out& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char* at = out.Room(32);
    out.Commit(ShortestDoubleChars(at, d));
  }
}

// A date-time that is a whole number of milliseconds travels as ISO text, any other as its day count.
template <class Out>
void ValueOfKind(Out& out, const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::Null: out.Lit("null"); break;
    case Variant::Kind::Bool: out.Lit(v.AsBool() ? "true" : "false"); break;
    case Variant::Kind::Int: Decimal(out, v.AsInt64()); break;
    case Variant::Kind::Double: Number(out, v.AsDouble()); break;
    case Variant::Kind::Currency: Escaped(out, v.AsString()); break;
    case Variant::Kind::DateTime:
      if (IsoExact(v.AsDateTime())) {
        Escaped(out, DateTimeToIso(v.AsDateTime()));
      } else {
        Number(out, v.AsDateTime());
      }
      break;
    case Variant::Kind::Text: Escaped(out, v.RawString()); break;
    case Variant::Kind::Bytes: {
      const std::string& bytes = v.RawString();
      out.Quote();
      char* d = out.Room(StorageBase64Length(bytes.size()));
      out.Commit(StorageBase64EncodeTo(d, bytes));
      out.Quote();
      break;
    }
  }
}

template <class Out>
void Cell(Out& out, const FieldDef& f, const Variant& v) {
  const bool tagged = StorageKindOf(f.type) == StorageKind::Any;
  if (!tagged && v.kind() == Variant::Kind::Text && AllPlain(v.RawString())) {  // most texts: read once
    out.Quote();
    out.Plain(v.RawString().data(), v.RawString().size());
    out.Quote();
    return;
  }
  // Plain ASCII is valid UTF-8: only other texts are checked.
  const bool badText =
      v.kind() == Variant::Kind::Text && !AllPlain(v.RawString()) && !IsValidUtf8(v.RawString());
  if (v.IsNull() || (!tagged && !badText)) return ValueOfKind(out, v);
  out += "{\"kind\":";
  Escaped(out, VariantKindName(v.kind()));
  if (badText) {
    out += ",\"base64\":";
    Escaped(out, StorageBase64Encode(v.RawString()));
  } else {
    out += ",\"value\":";
    ValueOfKind(out, v);
  }
  out.push_back('}');
}

template <class Out>
void Cells(Out& out, const std::vector<FieldDef>& fields, std::span<const Variant> cells) {
  out.Lit("[");
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out.Lit(",");
    Cell(out, fields[i], cells[i]);
  }
  out.Lit("]");
}

template <class Out>
void Field(Out& out, const FieldDef& f) {
  out += "{\"name\":";
  Escaped(out, f.name);
  out += ",\"type\":";
  Escaped(out, FieldTypeName(f.type));
  out += ",\"size\":" + std::to_string(f.size) + ",\"precision\":" + std::to_string(f.precision) +
         ",\"scale\":" + std::to_string(f.scale);
  out += std::string(",\"required\":") + (f.required ? "true" : "false");
  out += std::string(",\"readOnly\":") + (f.readOnly ? "true" : "false");
  out += std::string(",\"autoIncrement\":") + (f.autoIncrement ? "true" : "false");
  out += std::string(",\"key\":") + (f.key ? "true" : "false");
  out += ",\"origin\":";
  Escaped(out, f.origin);
  if (!f.children.empty()) {
    out += ",\"children\":[";
    for (std::size_t i = 0; i < f.children.size(); ++i) {
      if (i) out.push_back(',');
      Field(out, f.children[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

// ---- loading

[[noreturn]] void Fail(const std::string& what) { throw StorageError("JSON data set " + what); }

const json::value& Member(const json::object& o, std::string_view key, const char* where) {
  auto it = o.find(key);
  if (it == o.end()) Fail(std::string("lacks \"") + std::string(key) + "\" in " + where);
  return it->value();
}

const json::object& AsObject(const json::value& v, const char* where) {
  if (!v.is_object()) Fail(std::string("has no object for ") + where);
  return v.get_object();
}

const json::array& AsArray(const json::value& v, const char* where) {
  if (!v.is_array()) Fail(std::string("has no array for ") + where);
  return v.get_array();
}

std::int64_t AsInt(const json::value& v, const char* where) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  Fail(std::string("has no integer for ") + where);
}

std::int32_t AsInt32(const json::value& v, const char* where) {
  const std::int64_t i = AsInt(v, where);
  if (i < INT32_MIN || i > INT32_MAX) Fail(std::string("has an out-of-range ") + where);
  return static_cast<std::int32_t>(i);
}

std::string_view AsText(const json::value& v, const char* where) {
  if (!v.is_string()) Fail(std::string("has no text for ") + where);
  const json::string& s = v.get_string();
  return {s.data(), s.size()};
}

bool AsBool(const json::value& v, const char* where) {
  if (!v.is_bool()) Fail(std::string("has no Boolean for ") + where);
  return v.get_bool();
}

double AsNumber(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_string()) {
    std::string_view s = AsText(v, "a number");
    if (s == "NaN") return std::nan("");
    if (s == "Infinity") return INFINITY;
    if (s == "-Infinity") return -INFINITY;
  }
  Fail("has a value that is not a number");
}

Variant ReadKind(Variant::Kind kind, const json::value& v) {
  try {
    switch (kind) {
      case Variant::Kind::Null: return {};
      case Variant::Kind::Bool: return Variant(AsBool(v, "a value"));
      case Variant::Kind::Int: return Variant(static_cast<long long>(AsInt(v, "a value")));
      case Variant::Kind::Double: return Variant(AsNumber(v));
      case Variant::Kind::Currency:
        if (v.is_string()) return Variant::Currency(Variant(AsText(v, "a value")).AsCurrency());
        return Variant::CurrencyFromDouble(AsNumber(v));
      case Variant::Kind::DateTime:
        if (v.is_string()) return Variant::DateTime(DateTimeFromIso(AsText(v, "a value")));
        return Variant::DateTime(AsNumber(v));
      case Variant::Kind::Text: return Variant(AsText(v, "a value"));
      case Variant::Kind::Bytes: return Variant::Bytes(StorageBase64Decode(AsText(v, "a value")));
    }
  } catch (const ConversionError& e) {
    Fail(std::string("has a bad value: ") + e.what());
  }
  return {};
}

Variant::Kind KindFromName(std::string_view name) {
  if (const auto kind = storage_detail::KindFromName(name)) return *kind;
  Fail("has an unknown value kind \"" + std::string(name.substr(0, 40)) + "\"");
}

Variant ReadCell(const FieldDef& f, const json::value& v) {
  if (v.is_null()) return {};
  Variant out;
  if (v.is_object()) {
    const json::object& o = v.get_object();
    const Variant::Kind kind = KindFromName(AsText(Member(o, "kind", "a tagged value"), "a value kind"));
    if (auto it = o.find("base64"); it != o.end() && kind == Variant::Kind::Text) {
      out = Variant(StorageBase64Decode(AsText(it->value(), "a value")));
    } else {
      out = ReadKind(kind, Member(o, "value", "a tagged value"));
    }
  } else {
    switch (StorageKindOf(f.type)) {
      case StorageKind::Any: Fail("has an untagged value in field '" + f.name + "'");
      case StorageKind::Bool: out = ReadKind(Variant::Kind::Bool, v); break;
      case StorageKind::Int: out = ReadKind(Variant::Kind::Int, v); break;
      case StorageKind::Double: out = ReadKind(Variant::Kind::Double, v); break;
      case StorageKind::Currency: out = ReadKind(Variant::Kind::Currency, v); break;
      case StorageKind::DateTime: out = ReadKind(Variant::Kind::DateTime, v); break;
      case StorageKind::Text: out = ReadKind(Variant::Kind::Text, v); break;
      case StorageKind::Bytes: out = ReadKind(Variant::Kind::Bytes, v); break;
    }
  }
  if (!KindFits(f.type, out.kind())) {
    Fail("has a value of kind " + std::string(VariantKindName(out.kind())) + " in field '" + f.name + "' of type " +
         std::string(FieldTypeName(f.type)));
  }
  return out;
}

void ReadCells(const json::value& v, std::span<Variant> cells, const std::vector<FieldDef>& fields) {
  const json::array& a = AsArray(v, "row values");
  if (a.size() != cells.size()) {
    Fail("has a row of " + std::to_string(a.size()) + " values for " + std::to_string(cells.size()) + " fields");
  }
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = ReadCell(fields[i], a[i]);
}

FieldDef ReadField(const json::value& v, int depth) {
  if (depth > kMaxFieldDepth) Fail("nests field definitions too deeply");
  const json::object& o = AsObject(v, "a field definition");
  FieldDef f;
  f.name = std::string(AsText(Member(o, "name", "a field definition"), "a field name"));
  std::string_view type = AsText(Member(o, "type", "a field definition"), "a field type");
  auto t = FieldTypeFromName(type);
  if (!t) Fail("has an unknown field type \"" + std::string(type.substr(0, 40)) + "\"");
  f.type = *t;
  if (auto it = o.find("size"); it != o.end()) f.size = AsInt32(it->value(), "field size");
  if (auto it = o.find("precision"); it != o.end()) f.precision = AsInt32(it->value(), "field precision");
  if (auto it = o.find("scale"); it != o.end()) f.scale = AsInt32(it->value(), "field scale");
  if (auto it = o.find("required"); it != o.end()) f.required = AsBool(it->value(), "a field flag");
  if (auto it = o.find("readOnly"); it != o.end()) f.readOnly = AsBool(it->value(), "a field flag");
  if (auto it = o.find("autoIncrement"); it != o.end()) f.autoIncrement = AsBool(it->value(), "a field flag");
  if (auto it = o.find("key"); it != o.end()) f.key = AsBool(it->value(), "a field flag");
  if (auto it = o.find("origin"); it != o.end()) f.origin = std::string(AsText(it->value(), "a field origin"));
  if (auto it = o.find("children"); it != o.end()) {
    for (const auto& c : AsArray(it->value(), "nested fields")) f.children.push_back(ReadField(c, depth + 1));
  }
  return f;
}

RowState StateFromName(std::string_view s) {
  if (const auto state = storage_detail::StoredStateFromName(s)) return *state;
  Fail("has a row of unknown state \"" + std::string(s.substr(0, 40)) + "\"");
}

std::uint32_t AsSeq(const json::value& v) {
  const std::int64_t i = AsInt(v, "a change number");
  if (i < 0 || i > UINT32_MAX) Fail("has an out-of-range change number");
  return static_cast<std::uint32_t>(i);
}

}  // namespace

namespace {

template <class Out>
void WriteJson(Out& out, const DataSet& ds, StoreItems items) {
  const storage_detail::RowPlan plan(items);
  const bool meta = items.Has(StoreItem::siMeta);
  out += "{\"format\":\"dataset\",\"version\":" + std::to_string(kStorageVersion) + ",\"items\":[";
  std::string sep;
  for (auto [item, name] : {std::pair{StoreItem::siMeta, "meta"}, std::pair{StoreItem::siData, "data"},
                            std::pair{StoreItem::siDelta, "delta"}}) {
    if (!items.Has(item)) continue;
    out += sep + "\"" + name + "\"";
    sep = ",";
  }
  out += "],\"name\":";
  Escaped(out, ds.Name());
  out += ",\"fieldCount\":" + std::to_string(ds.FieldCount());
  if (meta) {
    out += ",\"fields\":[";
    for (std::size_t i = 0; i < ds.FieldCount(); ++i) {
      if (i) out.push_back(',');
      Field(out, ds.Field(i));
    }
    out.push_back(']');
  }
  const auto changes = plan.delta ? ds.Changes() : std::vector<DataSet::Change>{};
  const auto deletedRows = plan.delta ? ds.DeletedRows() : std::vector<DataSet::Change>{};
  std::vector<std::uint32_t> seqOf(plan.delta ? ds.RowCount() : 0, 0);
  for (const auto& c : changes) {
    if (c.row != DataSet::npos) seqOf[c.row] = c.seq;
  }
  out += ",\"rows\":[";
  // The start of an unchanged row (most rows), in the output's form once.
  std::string unchangedHead;
  {
    Out head(unchangedHead, 64);
    head.Lit("{\"state\":\"unchanged\",\"values\":");
  }
  bool first = true;
  for (std::size_t r = 0; r < ds.RowCount(); ++r) {
    const RowState st = ds.State(r);
    if (!plan.Writes(st)) continue;
    const RowState written = plan.StateOf(st);
    if (!first) out.Lit(",");
    first = false;
    if (written == RowState::rsUnchanged) {
      out.Plain(unchangedHead.data(), unchangedHead.size());
      Cells(out, ds.Fields(), ds.Row(r));
      out.Lit("}");
      continue;
    }
    out.Lit("{\"state\":\"");
    out.Lit(RowStateName(written));
    out.Lit("\"");
    if (written != RowState::rsUnchanged) {
      out.Lit(",\"seq\":");
      Decimal(out, seqOf[r]);
    }
    out.Lit(",\"values\":");
    Cells(out, ds.Fields(), ds.Row(r));
    if (written == RowState::rsModified) {
      std::vector<Variant> orig;
      orig.reserve(ds.FieldCount());
      for (std::size_t f = 0; f < ds.FieldCount(); ++f) orig.push_back(ds.OriginalValue(r, f));
      out.Lit(",\"original\":");
      Cells(out, ds.Fields(), orig);
    }
    out.Lit("}");
  }
  out += "],\"deleted\":[";
  first = true;
  for (const auto& c : deletedRows) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"seq\":" + std::to_string(c.seq) + ",\"position\":" + std::to_string(c.position) + ",\"values\":";
    Cells(out, ds.Fields(), c.original);
    out.push_back('}');
  }
  out += "]}";
}

}  // namespace

std::string SaveJson(const DataSet& ds, StoreItems items) {
  std::string text;
  {
    JsonOut<false> out(text, 512 + ds.RowCount() * ds.FieldCount() * 16);
    WriteJson(out, ds, items);
  }
  return text;
}

std::string SaveJsonStringBody(const DataSet& ds, StoreItems items) {
  std::string text;
  {
    JsonOut<true> out(text, 512 + ds.RowCount() * ds.FieldCount() * 20);
    WriteJson(out, ds, items);
  }
  return text;
}

void LoadJson(std::string_view data, DataSet& target) {
  json::value doc;
  {
    boost::system::error_code ec;
    json::parse_options opt;
    opt.max_depth = 64;
    doc = ParseExact(data, opt, ec);
    if (ec) Fail("is not valid JSON: " + ec.message());
  }
  const json::object& root = AsObject(doc, "the data set");
  if (auto it = root.find("format"); it == root.end() || !it->value().is_string() || it->value().get_string() != "dataset") {
    Fail("lacks \"format\":\"dataset\"");
  }
  const std::int64_t version = AsInt(Member(root, "version", "the data set"), "the version");
  if (version < 1 || version > kStorageVersion) {
    Fail("has version " + std::to_string(version) + "; this build reads up to " + std::to_string(kStorageVersion));
  }
  std::string name;
  if (auto it = root.find("name"); it != root.end()) name = std::string(AsText(it->value(), "the name"));
  const json::value* fieldsValue = root.if_contains("fields");
  std::vector<FieldDef> fields;
  if (fieldsValue) {
    for (const auto& f : AsArray(*fieldsValue, "the fields")) fields.push_back(ReadField(f, 0));
  }
  const std::size_t fieldCount = fieldsValue ? fields.size()
                                             : static_cast<std::size_t>(
                                                   AsInt32(Member(root, "fieldCount", "the data set"), "fieldCount"));
  storage_detail::PrepareTarget(target, fieldsValue != nullptr, std::move(fields), fieldCount, std::move(name), "JSON");
  const auto& defs = target.Fields();
  if (const json::value* rows = root.if_contains("rows")) {
    const json::array& a = AsArray(*rows, "the rows");
    target.Reserve(a.size());
    for (const auto& rv : a) {
      const json::object& row = AsObject(rv, "a row");
      RowState st = RowState::rsUnchanged;
      if (auto it = row.find("state"); it != row.end()) st = StateFromName(AsText(it->value(), "a row state"));
      std::uint32_t seq = 0;
      if (st != RowState::rsUnchanged) seq = AsSeq(Member(row, "seq", "a changed row"));
      const json::value& values = Member(row, "values", "a row");
      ReadCells(values, target.AppendLoggedRow(st, seq), defs);
      if (st == RowState::rsModified) {
        ReadCells(Member(row, "original", "a modified row"), target.LoggedRowOriginal(target.RowCount() - 1), defs);
      }
    }
  }
  if (const json::value* deleted = root.if_contains("deleted")) {
    for (const auto& dv : AsArray(*deleted, "the deleted rows")) {
      const json::object& row = AsObject(dv, "a deleted row");
      const std::uint32_t seq = AsSeq(Member(row, "seq", "a deleted row"));
      const std::int64_t position = AsInt(Member(row, "position", "a deleted row"), "a position");
      if (position < 0) Fail("has a negative position");
      ReadCells(Member(row, "values", "a deleted row"),
                target.AppendDeletedRow(seq, static_cast<std::size_t>(position)), defs);
    }
  }
}

}  // namespace tessel::db
