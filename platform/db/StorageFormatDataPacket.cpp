// The XML data packet (DATAPACKET / METADATA / ROWDATA) of the compatibility encoding.
#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "platform/db/StorageFormat.h"
#include "platform/db/StorageFormatDetail.h"

namespace tessel::db {
namespace {

using storage_detail::KindFits;
using F = FieldType;

[[noreturn]] void Fail(const std::string& what) { throw StorageError("XML data packet " + what); }

struct TypeMap {
  FieldType type;
  const char* fieldtype;
  const char* subtype;  // "" = none
};
// First match wins when writing (by type) and when reading (by fieldtype + SUBTYPE, then fieldtype alone).
constexpr TypeMap kTypes[] = {
    {F::ftString, "string", ""},           {F::ftFixedChar, "string", "FixedChar"},
    {F::ftGuid, "string", "Guid"},         {F::ftOraInterval, "string", "OraInterval"},
    {F::ftWideString, "string.uni", ""},   {F::ftFixedWideChar, "string.uni", "FixedChar"},
    {F::ftInteger, "i4", ""},              {F::ftAutoInc, "i4", "Autoinc"},
    {F::ftSmallint, "i2", ""},             {F::ftWord, "ui2", ""},
    {F::ftLargeint, "i8", ""},             {F::ftLongWord, "ui4", ""},
    {F::ftShortint, "i1", ""},             {F::ftByte, "ui1", ""},
    {F::ftBoolean, "boolean", ""},         {F::ftFloat, "r8", ""},
    {F::ftCurrency, "r8", "Money"},        {F::ftExtended, "r8", "Extended"},
    {F::ftSingle, "r4", ""},               {F::ftBCD, "fixed", ""},
    {F::ftFMTBcd, "fixedFMT", ""},         {F::ftDate, "date", ""},
    {F::ftTime, "time", ""},               {F::ftDateTime, "dateTime", ""},
    {F::ftTimeStamp, "SQLdateTime", ""},   {F::ftOraTimeStamp, "SQLdateTime", "OraTimeStamp"},
    {F::ftTimeStampOffset, "SQLdateTime", "TimeStampOffset"},
    {F::ftBytes, "bin.hex", "Bytes"},      {F::ftVarBytes, "bin.hex", "VarBytes"},
    {F::ftBlob, "bin.hex", "Binary"},      {F::ftMemo, "bin.hex", "Text"},
    {F::ftWideMemo, "bin.hex", "WideText"}, {F::ftGraphic, "bin.hex", "Graphics"},
    {F::ftFmtMemo, "bin.hex", "Formatted"}, {F::ftTypedBinary, "bin.hex", "TypedBinary"},
    {F::ftOraBlob, "bin.hex", "OraBlob"},  {F::ftOraClob, "bin.hex", "OraClob"},
    {F::ftStream, "bin.hex", "Stream"},    {F::ftParadoxOle, "bin.hex", "Ole"},
    {F::ftDBaseOle, "bin.hex", "DBaseOle"},
};

const TypeMap* ForType(FieldType t) {
  for (const auto& m : kTypes) {
    if (m.type == t) return &m;
  }
  return nullptr;
}

// Every other type travels as a string whose SUBTYPE is the field type's name.
bool IsUnmapped(FieldType t) { return ForType(t) == nullptr; }

std::string Num(double d) {
  if (std::isnan(d)) return "NAN";
  if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string DateText(FieldType t, double v) {
  const DateTimeParts p = DecodeDateTime(v);
  char buf[40];
  if (t == F::ftDate) {
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", p.year, p.month, p.day);
  } else if (t == F::ftTime) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%03d", p.hour, p.minute, p.second, p.millisecond);
  } else {
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
  }
  return buf;
}

int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) Fail("has a bad date-time '" + std::string(s.substr(0, 40)) + "'");
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') Fail("has a bad date-time '" + std::string(s.substr(0, 40)) + "'");
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

double ParseDate(FieldType t, std::string_view s) {
  DateTimeParts p;
  std::size_t pos = 0;
  if (t != F::ftTime) {
    p.year = Digits(s, 0, 4);
    p.month = Digits(s, 4, 2);
    p.day = Digits(s, 6, 2);
    pos = 8;
    if (t == F::ftDate) {
      if (s.size() != 8) Fail("has a bad date '" + std::string(s.substr(0, 40)) + "'");
      return EncodeDateTime(p);
    }
    if (pos >= s.size() || s[pos] != 'T') Fail("has a bad date-time '" + std::string(s.substr(0, 40)) + "'");
    ++pos;
  }
  p.hour = Digits(s, pos, 2);
  if (pos + 2 >= s.size() || s[pos + 2] != ':') Fail("has a bad time '" + std::string(s.substr(0, 40)) + "'");
  p.minute = Digits(s, pos + 3, 2);
  if (pos + 5 >= s.size() || s[pos + 5] != ':') Fail("has a bad time '" + std::string(s.substr(0, 40)) + "'");
  p.second = Digits(s, pos + 6, 2);
  pos += 8;
  if (pos < s.size()) {
    if (s.size() - pos != 3) Fail("has a bad time '" + std::string(s.substr(0, 40)) + "'");
    p.millisecond = Digits(s, pos, 3);
  }
  return EncodeDateTime(p);
}

std::string CellText(const FieldDef& f, const Variant& v) {
  if (IsUnmapped(f.type)) return v.AsString();
  const TypeMap* m = ForType(f.type);
  if (std::strcmp(m->fieldtype, "bin.hex") == 0) return StorageBase64Encode(v.RawString());
  switch (v.kind()) {
    case Variant::Kind::Bool: return v.AsBool() ? "TRUE" : "FALSE";
    case Variant::Kind::Double: return Num(v.AsDouble());
    case Variant::Kind::DateTime: return DateText(f.type, v.AsDateTime());
    default: return v.AsString();
  }
}

Variant ParseCell(const FieldDef& f, std::string_view s) {
  try {
    if (IsUnmapped(f.type)) return Variant(s);
    const TypeMap* m = ForType(f.type);
    if (std::strcmp(m->fieldtype, "bin.hex") == 0) {
      std::string bytes = StorageBase64Decode(s);
      return StorageKindOf(f.type) == StorageKind::Text ? Variant(std::move(bytes)) : Variant::Bytes(std::move(bytes));
    }
    switch (StorageKindOf(f.type)) {
      case StorageKind::Bool: {
        if (s == "TRUE" || s == "true" || s == "True") return Variant(true);
        if (s == "FALSE" || s == "false" || s == "False") return Variant(false);
        Fail("has a bad Boolean '" + std::string(s.substr(0, 40)) + "' in field '" + f.name + "'");
      }
      case StorageKind::Int: return Variant(static_cast<long long>(Variant(s).AsInt64()));
      case StorageKind::Double:
        if (s == "NAN") return Variant(std::nan(""));
        if (s == "INF") return Variant(static_cast<double>(INFINITY));
        if (s == "-INF") return Variant(-static_cast<double>(INFINITY));
        return Variant(Variant(s).AsDouble());
      case StorageKind::Currency: return Variant::Currency(Variant(s).AsCurrency());
      case StorageKind::DateTime: return Variant::DateTime(ParseDate(f.type, s));
      case StorageKind::Text: return Variant(s);
      default: return Variant::Bytes(std::string(s));
    }
  } catch (const ConversionError& e) {
    Fail("has a bad value in field '" + f.name + "': " + e.what());
  }
}

// Field names become ROW attribute names; characters an XML name cannot hold (as in "COUNT(*)")
// are written as _xHHHH_ (UTF-8 bytes above 0x7F are kept).
std::string AttrName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (letter || (other && i > 0)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      out += buf;
    }
  }
  return out.empty() ? "_x0000_" : out;
}

void WriteRow(pugi::xml_node rows, const std::vector<FieldDef>& fields, std::span<const Variant> cells, int rowState) {
  pugi::xml_node row = rows.append_child("ROW");
  if (rowState != 0) row.append_attribute("RowState") = rowState;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i].IsNull()) continue;
    row.append_attribute(AttrName(fields[i].name).c_str()) = CellText(fields[i], cells[i]).c_str();
  }
}

void ReadRow(pugi::xml_node row, std::span<Variant> cells, const std::vector<FieldDef>& fields) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    pugi::xml_attribute a = row.attribute(AttrName(fields[i].name).c_str());
    cells[i] = a ? ParseCell(fields[i], a.value()) : Variant();
    if (!KindFits(fields[i].type, cells[i].kind())) Fail("has a value of the wrong kind in field '" + fields[i].name + "'");
  }
}

std::int32_t IntAttr(pugi::xml_node n, const char* name) {
  std::string_view s = n.attribute(name).value();
  if (s.empty()) return 0;
  std::int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) Fail(std::string("has a bad ") + name + " '" + std::string(s.substr(0, 40)) + "'");
  return v;
}

bool TrueAttr(pugi::xml_node n, const char* name) {
  std::string_view s = n.attribute(name).value();
  return s == "true" || s == "TRUE" || s == "True" || s == "1";
}

}  // namespace

static std::string SavePacket(const DataSet& ds);

bool IsDataPacket(std::string_view data) {
  std::size_t at = data.find('<');
  while (at != std::string_view::npos && at + 1 < data.size() && (data[at + 1] == '?' || data[at + 1] == '!')) {
    at = data.find('<', at + 1);
  }
  return at != std::string_view::npos && data.substr(at, 11) == "<DATAPACKET";
}

std::string SaveDataPacket(const DataSet& ds) {
  try {
    return SavePacket(ds);
  } catch (const ConversionError& e) {
    Fail(std::string("cannot be written: ") + e.what());
  }
}

std::string SavePacket(const DataSet& ds) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("DATAPACKET");
  root.append_attribute("Version") = "2.0";
  pugi::xml_node fields = root.append_child("METADATA").append_child("FIELDS");
  for (const FieldDef& f : ds.Fields()) {
    pugi::xml_node n = fields.append_child("FIELD");
    n.append_attribute("attrname") = f.name.c_str();
    const TypeMap* m = ForType(f.type);
    n.append_attribute("fieldtype") = m ? m->fieldtype : "string";
    const char* subtype = m ? m->subtype : nullptr;
    if (!m) n.append_attribute("SUBTYPE") = std::string(FieldTypeName(f.type)).c_str();
    if (subtype && *subtype) n.append_attribute("SUBTYPE") = subtype;
    if (f.type == F::ftBCD || f.type == F::ftFMTBcd) {
      n.append_attribute("DECIMALS") = f.scale;
      n.append_attribute("WIDTH") = f.precision;
    } else if (m && (std::strcmp(m->fieldtype, "string.uni") == 0)) {
      n.append_attribute("WIDTH") = f.size * 2;  // bytes of UTF-16
    } else if (f.size > 0) {
      n.append_attribute("WIDTH") = f.size;
    }
    if (f.required) n.append_attribute("required") = "true";
    if (f.readOnly) n.append_attribute("readonly") = "true";
    if (f.autoIncrement && f.type != F::ftAutoInc) n.append_attribute("autoinc") = "true";
    if (f.key) n.append_attribute("key") = "true";
    if (!f.origin.empty()) n.append_attribute("origin") = f.origin.c_str();
  }
  root.child("METADATA").append_child("PARAMS");
  pugi::xml_node rows = root.append_child("ROWDATA");
  for (std::size_t r = 0; r < ds.RowCount(); ++r) {
    switch (ds.State(r)) {
      case RowState::rsUnchanged: WriteRow(rows, ds.Fields(), ds.Row(r), 0); break;
      case RowState::rsInserted: WriteRow(rows, ds.Fields(), ds.Row(r), 4); break;
      case RowState::rsModified: {
        std::vector<Variant> orig;
        for (std::size_t f = 0; f < ds.FieldCount(); ++f) orig.push_back(ds.OriginalValue(r, f));
        WriteRow(rows, ds.Fields(), orig, 1);
        WriteRow(rows, ds.Fields(), ds.Row(r), 8);
        break;
      }
      case RowState::rsDeleted: break;
    }
  }
  for (const auto& c : ds.DeletedRows()) WriteRow(rows, ds.Fields(), c.original, 2);
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return "<?xml version=\"1.0\" standalone=\"yes\"?>" + os.str();
}

void LoadDataPacket(std::string_view data, DataSet& target) {
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_escapes;
  pugi::xml_parse_result res = doc.load_buffer(data.data(), data.size(), flags, pugi::encoding_utf8);
  if (!res) Fail(std::string("is not well-formed XML: ") + res.description() + " at offset " + std::to_string(res.offset));
  pugi::xml_node root = doc.child("DATAPACKET");
  if (!root) Fail("has no DATAPACKET root");
  pugi::xml_node fieldsNode = root.child("METADATA").child("FIELDS");
  if (!fieldsNode) Fail("has no METADATA/FIELDS");
  std::vector<FieldDef> fields;
  for (pugi::xml_node n : fieldsNode.children("FIELD")) {
    FieldDef f;
    f.name = n.attribute("attrname").value();
    std::string_view fieldtype = n.attribute("fieldtype").value();
    std::string_view subtype = n.attribute("SUBTYPE").value();
    const TypeMap* found = nullptr;
    for (const auto& m : kTypes) {
      if (fieldtype == m.fieldtype && subtype == m.subtype) {
        found = &m;
        break;
      }
    }
    if (!found && fieldtype == "string" && !subtype.empty()) {
      if (auto t = FieldTypeFromName(subtype); t && IsUnmapped(*t)) f.type = *t;
    }
    if (!found && f.type == F::ftUnknown) {
      for (const auto& m : kTypes) {
        if (fieldtype == m.fieldtype) {
          found = &m;
          break;
        }
      }
    }
    if (found) f.type = found->type;
    if (!found && f.type == F::ftUnknown) {
      Fail("has field '" + f.name + "' of unsupported type '" + std::string(fieldtype.substr(0, 40)) + "'");
    }
    if (f.type == F::ftBCD || f.type == F::ftFMTBcd) {
      f.precision = IntAttr(n, "WIDTH");
      f.scale = IntAttr(n, "DECIMALS");
    } else if (fieldtype == "string.uni") {
      f.size = IntAttr(n, "WIDTH") / 2;
    } else {
      f.size = IntAttr(n, "WIDTH");
    }
    f.required = TrueAttr(n, "required");
    f.readOnly = TrueAttr(n, "readonly");
    f.autoIncrement = f.type == F::ftAutoInc || TrueAttr(n, "autoinc");
    f.key = TrueAttr(n, "key");
    f.origin = n.attribute("origin").value();
    fields.push_back(std::move(f));
  }
  storage_detail::PrepareTarget(target, true, std::move(fields), 0, {}, "XML data packet");
  const auto& defs = target.Fields();
  std::uint32_t seq = 0;
  bool pendingOriginal = false;
  std::vector<Variant> original(defs.size());
  for (pugi::xml_node row : root.child("ROWDATA").children("ROW")) {
    const std::int32_t state = IntAttr(row, "RowState");
    if (pendingOriginal && state != 8) Fail("has an original row without its modified row");
    switch (state) {
      case 0: ReadRow(row, target.AppendLoggedRow(RowState::rsUnchanged, 0), defs); break;
      case 4: ReadRow(row, target.AppendLoggedRow(RowState::rsInserted, ++seq), defs); break;
      case 1:
        ReadRow(row, original, defs);
        pendingOriginal = true;
        break;
      case 8: {
        ReadRow(row, target.AppendLoggedRow(RowState::rsModified, ++seq), defs);
        std::span<Variant> orig = target.LoggedRowOriginal(target.RowCount() - 1);
        if (pendingOriginal) {
          std::move(original.begin(), original.end(), orig.begin());
          original.assign(defs.size(), Variant());
        } else {
          auto cur = target.Row(target.RowCount() - 1);
          std::copy(cur.begin(), cur.end(), orig.begin());
        }
        pendingOriginal = false;
        break;
      }
      case 2: ReadRow(row, target.AppendDeletedRow(++seq, target.RowCount()), defs); break;
      default: Fail("has a row of unknown RowState " + std::to_string(state));
    }
  }
  if (pendingOriginal) Fail("ends with an original row without its modified row");
}

}  // namespace tessel::db
