// The XML storage format of data sets (versioned, root <dataset>); layout in docs/formats.md.
#include <charconv>
#include <cmath>
#include <pugixml.hpp>
#include <sstream>

#include "platform/db/StorageFormat.h"
#include "platform/db/StorageFormatDetail.h"
#include "system/Utils.h"

namespace tessel::db {
namespace {

using storage_detail::IsoExact;
using storage_detail::KindFits;
using storage_detail::kMaxFieldDepth;

// It must stay [[noreturn]]: AttrBool, KindFromName, StateFromName and ReadCell end in a call to
// it with no return value after it.
[[noreturn]] void Fail(const std::string& what) { throw StorageError("XML data set " + what); }

// std::to_chars without a precision gives the shortest text that reads back as the same double, so
// 0.1 is stored as "0.1" and loses nothing. The three special values get fixed spellings that
// ParseDouble matches exactly.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

double ParseDouble(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "INF") return INFINITY;
  if (s == "-INF") return -INFINITY;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text has to be one number: "1.5x" parses as 1.5 but leaves r.ptr at the x and is
  // rejected, as is a value out of range for a double. The message quotes at most 40 bytes of the
  // input.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
    Fail("has a bad number '" + std::string(s.substr(0, 40)) + "'");
  }
  return d;
}

// Text that an XML document carries unchanged: valid UTF-8 without control characters
// (line ends would be normalised by any parser).
bool XmlSafe(std::string_view s) {
  for (unsigned char c : s) {
    // Tab, CR and LF lie below 0x20 too, so any text of more than one line counts as unsafe and
    // WriteCell stores it as base64.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return IsValidUtf8(s);
}

// Writes one value as a <v> element that ReadCell can turn back into the same kind. Null is marked
// by an attribute and an empty string is a <v> with neither that attribute nor content, so the two
// stay distinct.
void WriteCell(pugi::xml_node parent, const FieldDef& f, const Variant& v) {
  pugi::xml_node n = parent.append_child("v");
  if (v.IsNull()) {
    n.append_attribute("null") = "true";
    return;
  }
  // Only a field that may hold any kind needs the kind in each cell; for the others ReadCell
  // derives it from the field type.
  if (StorageKindOf(f.type) == StorageKind::Any) n.append_attribute("kind") = std::string(VariantKindName(v.kind())).c_str();
  std::string text;
  switch (v.kind()) {
    case Variant::Kind::Null: break;
    case Variant::Kind::Bool: text = v.AsBool() ? "true" : "false"; break;
    case Variant::Kind::Int: text = std::to_string(v.AsInt64()); break;
    case Variant::Kind::Double: text = DoubleText(v.AsDouble()); break;
    case Variant::Kind::Currency: text = v.AsString(); break;
    case Variant::Kind::DateTime:
      // A date goes out as ISO text only if IsoExact accepts it. Otherwise the day number itself
      // is written with days="true", which tells ReadCell to use ParseDouble instead of
      // DateTimeFromIso.
      if (IsoExact(v.AsDateTime())) {
        text = DateTimeToIso(v.AsDateTime());
      } else {
        n.append_attribute("days") = "true";
        text = DoubleText(v.AsDateTime());
      }
      break;
    case Variant::Kind::Text:
      if (XmlSafe(v.RawString())) {
        text = v.RawString();
      } else {
        // The enc attribute is set only on text that was encoded; ReadCell takes text without it
        // literally. Bytes need no such mark because they are base64 in every case.
        n.append_attribute("enc") = "base64";
        text = StorageBase64Encode(v.RawString());
      }
      break;
    case Variant::Kind::Bytes: text = StorageBase64Encode(v.RawString()); break;
  }
  if (!text.empty()) n.append_child(pugi::node_pcdata).set_value(text.c_str(), text.size());
}

// Cells and fields are paired by index and the loop runs over the cells, so fields must have at
// least as many entries as cells.
void WriteCells(pugi::xml_node parent, const std::vector<FieldDef>& fields, std::span<const Variant> cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) WriteCell(parent, fields[i], cells[i]);
}

// Child fields become <field> elements nested in their parent's element, to any depth here, while
// ReadField refuses to go deeper than kMaxFieldDepth. An attribute added here also has to be read
// there.
void WriteField(pugi::xml_node parent, const FieldDef& f) {
  pugi::xml_node n = parent.append_child("field");
  n.append_attribute("name") = f.name.c_str();
  n.append_attribute("type") = std::string(FieldTypeName(f.type)).c_str();
  n.append_attribute("size") = f.size;
  n.append_attribute("precision") = f.precision;
  n.append_attribute("scale") = f.scale;
  n.append_attribute("required") = f.required;
  n.append_attribute("readOnly") = f.readOnly;
  n.append_attribute("autoIncrement") = f.autoIncrement;
  n.append_attribute("key") = f.key;
  n.append_attribute("origin") = f.origin.c_str();
  for (const FieldDef& c : f.children) WriteField(n, c);
}

// A missing attribute yields def, but one that is present must be a complete decimal number within
// lo..hi. With the range 0..INT32_MAX, "12a", "-1" and an empty value all fail rather than fall
// back to def. Callers rely on the range when they cast the result to a narrower type.
std::int64_t AttrInt(pugi::xml_node n, const char* name, std::int64_t lo, std::int64_t hi, std::int64_t def) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) return def;
  std::string_view s = a.value();
  std::int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty() || v < lo || v > hi) {
    Fail(std::string("has a bad ") + name + " '" + std::string(s.substr(0, 40)) + "'");
  }
  return v;
}

bool AttrBool(pugi::xml_node n, const char* name) {
  std::string_view s = n.attribute(name).value();
  // pugixml returns an empty string for an absent attribute, so a missing flag means false. The
  // comparison is case-sensitive, and "True" is an error.
  if (s.empty() || s == "false" || s == "0") return false;
  if (s == "true" || s == "1") return true;
  Fail(std::string("has a bad ") + name + " '" + std::string(s.substr(0, 40)) + "'");
}

FieldDef ReadField(pugi::xml_node n, int depth) {
  // The depth is checked before anything is read, which bounds the recursion on hostile nesting;
  // LoadXml starts at 0 and each level of children adds 1.
  if (depth > kMaxFieldDepth) Fail("nests field definitions too deeply");
  FieldDef f;
  f.name = n.attribute("name").value();
  std::string_view type = n.attribute("type").value();
  auto t = FieldTypeFromName(type);
  if (!t) Fail("has an unknown field type '" + std::string(type.substr(0, 40)) + "'");
  f.type = *t;
  f.size = static_cast<std::int32_t>(AttrInt(n, "size", INT32_MIN, INT32_MAX, 0));
  f.precision = static_cast<std::int32_t>(AttrInt(n, "precision", INT32_MIN, INT32_MAX, 0));
  f.scale = static_cast<std::int32_t>(AttrInt(n, "scale", INT32_MIN, INT32_MAX, 0));
  f.required = AttrBool(n, "required");
  f.readOnly = AttrBool(n, "readOnly");
  f.autoIncrement = AttrBool(n, "autoIncrement");
  f.key = AttrBool(n, "key");
  f.origin = n.attribute("origin").value();
  for (pugi::xml_node c : n.children("field")) f.children.push_back(ReadField(c, depth + 1));
  return f;
}

// Turns the empty result of the shared lookup into a StorageError, so ReadCell gets a usable kind
// or does not continue.
Variant::Kind KindFromName(std::string_view name) {
  if (const auto kind = storage_detail::KindFromName(name)) return *kind;
  Fail("has an unknown value kind '" + std::string(name.substr(0, 40)) + "'");
}

Variant ReadCell(pugi::xml_node n, const FieldDef& f) {
  // Null is tested before the kind is worked out, because WriteCell leaves the kind attribute off
  // null cells.
  if (AttrBool(n, "null")) return {};
  Variant::Kind kind;
  if (StorageKindOf(f.type) == StorageKind::Any) {
    kind = KindFromName(n.attribute("kind").value());
  } else {
    switch (StorageKindOf(f.type)) {
      case StorageKind::Bool: kind = Variant::Kind::Bool; break;
      case StorageKind::Int: kind = Variant::Kind::Int; break;
      case StorageKind::Double: kind = Variant::Kind::Double; break;
      case StorageKind::Currency: kind = Variant::Kind::Currency; break;
      case StorageKind::DateTime: kind = Variant::Kind::DateTime; break;
      case StorageKind::Text: kind = Variant::Kind::Text; break;
      // Storage kinds not named above are read as Bytes, so a new StorageKind needs its own case
      // here or its text will be decoded as base64.
      default: kind = Variant::Kind::Bytes; break;
    }
  }
  // child_value() gives the first text child, or an empty string if there is none, which is how an
  // empty Text value comes back from <v/>.
  const std::string_view text = n.child_value();
  try {
    Variant out;
    switch (kind) {
      case Variant::Kind::Null: break;
      case Variant::Kind::Bool:
        if (text != "true" && text != "false") Fail("has a bad Boolean '" + std::string(text.substr(0, 40)) + "'");
        out = Variant(text == "true");
        break;
      case Variant::Kind::Int: out = Variant(static_cast<long long>(Variant(text).AsInt64())); break;
      case Variant::Kind::Double: out = Variant(ParseDouble(text)); break;
      case Variant::Kind::Currency: out = Variant::Currency(Variant(text).AsCurrency()); break;
      case Variant::Kind::DateTime:
        out = Variant::DateTime(AttrBool(n, "days") ? ParseDouble(text) : DateTimeFromIso(text));
        break;
      case Variant::Kind::Text:
        out = std::string_view(n.attribute("enc").value()) == "base64" ? Variant(StorageBase64Decode(text))
                                                                       : Variant(text);
        break;
      case Variant::Kind::Bytes: out = Variant::Bytes(StorageBase64Decode(text)); break;
    }
    // Checked on the finished value, since a cell of an Any field names its own kind in the
    // document.
    if (!KindFits(f.type, out.kind())) Fail("has a value of the wrong kind in field '" + f.name + "'");
    return out;
  } catch (const ConversionError& e) {
    Fail("has a bad value in field '" + f.name + "': " + e.what());
  }
}

// Requires exactly one <v> per cell. With 3 fields, a fourth <v> finds i == 3 and fails before
// cells[3] would be written, and a row of two fails after the loop. Other children, such as the
// <original> of a modified row, are passed over.
void ReadCells(pugi::xml_node row, std::span<Variant> cells, const std::vector<FieldDef>& fields) {
  std::size_t i = 0;
  for (pugi::xml_node v : row.children("v")) {
    if (i == cells.size()) Fail("has a row with more values than the " + std::to_string(cells.size()) + " fields");
    cells[i] = ReadCell(v, fields[i]);
    ++i;
  }
  if (i != cells.size()) Fail("has a row of " + std::to_string(i) + " values for " + std::to_string(cells.size()) + " fields");
}

RowState StateFromName(std::string_view s) {
  if (const auto state = storage_detail::StoredStateFromName(s)) return *state;
  Fail("has a row of unknown state '" + std::string(s.substr(0, 40)) + "'");
}

}  // namespace

// Writes the root attributes, then the field definitions if asked for, the current rows and the
// deleted rows. The RowPlan built from items decides which rows go out and under which state.
std::string SaveXml(const DataSet& ds, StoreItems items) {
  const storage_detail::RowPlan plan(items);
  const bool meta = items.Has(StoreItem::siMeta);
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("dataset");
  root.append_attribute("version") = kStorageVersion;
  // Builds a comma-separated list without a leading comma: meta and delta without data gives
  // "meta,delta". LoadXml does not read this attribute.
  std::string itemText;
  if (meta) itemText += "meta";
  if (plan.data) itemText += itemText.empty() ? "data" : ",data";
  if (plan.delta) itemText += itemText.empty() ? "delta" : ",delta";
  root.append_attribute("items") = itemText.c_str();
  root.append_attribute("name") = ds.Name().c_str();
  // Written even without field definitions, because LoadXml then has no other way to know how many
  // values a row holds.
  root.append_attribute("fieldCount") = static_cast<unsigned long long>(ds.FieldCount());
  if (meta) {
    pugi::xml_node fields = root.append_child("fields");
    for (const FieldDef& f : ds.Fields()) WriteField(fields, f);
  }
  const auto changes = plan.delta ? ds.Changes() : std::vector<DataSet::Change>{};
  const auto deletedRows = plan.delta ? ds.DeletedRows() : std::vector<DataSet::Change>{};
  // Maps a row index to the sequence number of its change. It is empty when no delta is written,
  // so the lookup below relies on plan.StateOf reporting rsUnchanged for every row in that case.
  std::vector<std::uint32_t> seqOf(plan.delta ? ds.RowCount() : 0, 0);
  for (const auto& c : changes) {
    // A change whose row is npos has no current row to index; deleted rows are written from
    // deletedRows further down.
    if (c.row != DataSet::npos) seqOf[c.row] = c.seq;
  }
  pugi::xml_node rows = root.append_child("rows");
  for (std::size_t r = 0; r < ds.RowCount(); ++r) {
    const RowState st = ds.State(r);
    if (!plan.Writes(st)) continue;
    const RowState written = plan.StateOf(st);
    pugi::xml_node row = rows.append_child("row");
    if (written != RowState::rsUnchanged) {
      row.append_attribute("state") = std::string(RowStateName(written)).c_str();
      row.append_attribute("seq") = seqOf[r];
    }
    WriteCells(row, ds.Fields(), ds.Row(r));
    // A modified row carries a second full set of cells with the values before the change. LoadXml
    // rejects a modified row that lacks it.
    if (written == RowState::rsModified) {
      pugi::xml_node orig = row.append_child("original");
      for (std::size_t f = 0; f < ds.FieldCount(); ++f) WriteCell(orig, ds.Field(f), ds.OriginalValue(r, f));
    }
  }
  pugi::xml_node deleted = root.append_child("deleted");
  for (const auto& c : deletedRows) {
    pugi::xml_node row = deleted.append_child("row");
    row.append_attribute("seq") = c.seq;
    row.append_attribute("position") = static_cast<unsigned long long>(c.position);
    WriteCells(row, ds.Fields(), c.original);
  }
  std::ostringstream os;
  // pugixml's own declaration is switched off because the next line puts one with the encoding in
  // front. The indentation is harmless on reading: whitespace between elements is dropped by the
  // parse flags in LoadXml.
  doc.save(os, " ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + os.str();
}

// Well-formedness, root, version and field definitions are checked before target is touched; after
// PrepareTarget, rows are read straight into it.
void LoadXml(std::string_view data, DataSet& target) {
  pugi::xml_document doc;
  // Whitespace-only values are kept (a value is the only child of its <v>); line ends are left alone.
  const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result res = doc.load_buffer(data.data(), data.size(), flags, pugi::encoding_utf8);
  if (!res) Fail(std::string("is not well-formed XML: ") + res.description() + " at offset " + std::to_string(res.offset));
  pugi::xml_node root = doc.child("dataset");
  if (!root) Fail("has no <dataset> root");
  // A missing version reads as 0 and is refused by the next check, as is any version newer than
  // kStorageVersion.
  const std::int64_t version = AttrInt(root, "version", 0, INT32_MAX, 0);
  if (version < 1 || version > kStorageVersion) {
    Fail("has version " + std::to_string(version) + "; this build reads up to " + std::to_string(kStorageVersion));
  }
  pugi::xml_node fieldsNode = root.child("fields");
  std::vector<FieldDef> fields;
  for (pugi::xml_node f : fieldsNode.children("field")) fields.push_back(ReadField(f, 0));
  // Has to be computed before fields is moved from in the call below. Without a <fields> element
  // the count comes from the root attribute.
  const std::size_t fieldCount =
      fieldsNode ? fields.size() : static_cast<std::size_t>(AttrInt(root, "fieldCount", 0, INT32_MAX, 0));
  storage_detail::PrepareTarget(target, static_cast<bool>(fieldsNode), std::move(fields), fieldCount,
                                root.attribute("name").value(), "XML");
  // Taken after PrepareTarget and from target, since the document may hold no definitions of its
  // own.
  const auto& defs = target.Fields();
  for (pugi::xml_node row : root.child("rows").children("row")) {
    // SaveXml leaves state and seq off unchanged rows, so no state attribute means rsUnchanged and
    // any seq on such a row is ignored.
    const RowState st = row.attribute("state") ? StateFromName(row.attribute("state").value()) : RowState::rsUnchanged;
    const auto seq = static_cast<std::uint32_t>(st == RowState::rsUnchanged ? 0 : AttrInt(row, "seq", 0, UINT32_MAX, 0));
    ReadCells(row, target.AppendLoggedRow(st, seq), defs);
    if (st == RowState::rsModified) {
      pugi::xml_node orig = row.child("original");
      if (!orig) Fail("has a modified row without its original values");
      // The original values belong to the row appended just above, which is the last one, hence
      // RowCount() - 1.
      ReadCells(orig, target.LoggedRowOriginal(target.RowCount() - 1), defs);
    }
  }
  // Deleted rows hold only their old values, plus the sequence number and position that
  // AppendDeletedRow takes.
  for (pugi::xml_node row : root.child("deleted").children("row")) {
    const auto seq = static_cast<std::uint32_t>(AttrInt(row, "seq", 0, UINT32_MAX, 0));
    const auto position = static_cast<std::size_t>(AttrInt(row, "position", 0, INT32_MAX, 0));
    ReadCells(row, target.AppendDeletedRow(seq, position), defs);
  }
}

}  // namespace tessel::db
