// The binary storage format of data sets ("DSET", little-endian, versioned); layout in docs/formats.md.
#include <bit>
#include <cstring>

#include "platform/db/StorageFormat.h"
#include "platform/db/StorageFormatDetail.h"

namespace tessel::db {
namespace {

using storage_detail::KindFits;
using storage_detail::kMaxFieldDepth;

constexpr std::uint8_t kHasMeta = 1, kHasData = 2, kHasDelta = 4;
constexpr std::uint8_t kRequired = 1, kReadOnly = 2, kAutoInc = 4, kKey = 8;

class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  void U8(std::uint8_t v) { s_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) {
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    s_.append(b, 2);
  }
  void U32(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    s_.append(b, 4);
  }
  void U64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    s_.append(b, 8);
  }
  void Str(std::string_view v) {
    if (v.size() > 0xFFFFFFFFu) throw StorageError("binary data set: a value is larger than 4 GiB");
    U32(static_cast<std::uint32_t>(v.size()));
    s_.append(v);
  }
  void Cell(const Variant& v) {
    U8(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case Variant::Kind::Null: break;
      case Variant::Kind::Bool: U8(v.AsBool() ? 1 : 0); break;
      case Variant::Kind::Int: U64(static_cast<std::uint64_t>(v.AsInt64())); break;
      case Variant::Kind::Currency: U64(static_cast<std::uint64_t>(v.AsCurrency())); break;
      case Variant::Kind::Double: case Variant::Kind::DateTime: U64(std::bit_cast<std::uint64_t>(v.AsDouble())); break;
      case Variant::Kind::Text: case Variant::Kind::Bytes: Str(v.RawString()); break;
    }
  }
  void Cells(std::span<const Variant> cells) {
    for (const Variant& v : cells) Cell(v);
  }
  void Field(const FieldDef& f) {
    Str(f.name);
    U8(static_cast<std::uint8_t>(f.type));
    U32(static_cast<std::uint32_t>(f.size));
    U32(static_cast<std::uint32_t>(f.precision));
    U32(static_cast<std::uint32_t>(f.scale));
    U8(static_cast<std::uint8_t>((f.required ? kRequired : 0) | (f.readOnly ? kReadOnly : 0) |
                                 (f.autoIncrement ? kAutoInc : 0) | (f.key ? kKey : 0)));
    Str(f.origin);
    U32(static_cast<std::uint32_t>(f.children.size()));
    for (const FieldDef& c : f.children) Field(c);
  }

 private:
  std::string& s_;
};

class In {
 public:
  explicit In(std::string_view d) : d_(d) {}
  std::size_t Remaining() const { return d_.size() - pos_; }
  std::size_t Offset() const { return pos_; }
  [[noreturn]] void Fail(const std::string& what) const {
    throw StorageError("binary data set " + what + " at offset " + std::to_string(pos_));
  }
  void Need(std::uint64_t n, const char* what) const {
    if (n > Remaining()) Fail(std::string("ends inside ") + what);
  }
  std::uint8_t U8(const char* what) {
    Need(1, what);
    return static_cast<std::uint8_t>(d_[pos_++]);
  }
  std::uint16_t U16(const char* what) {
    Need(2, what);
    const auto* p = reinterpret_cast<const unsigned char*>(d_.data() + pos_);
    pos_ += 2;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::uint32_t U32(const char* what) {
    Need(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::uint64_t U64(const char* what) {
    Need(8, what);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }
  std::string_view StrView(const char* what) {
    const std::uint32_t n = U32(what);
    Need(n, what);
    std::string_view v = d_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  void Cell(Variant& out, const FieldDef& f) {
    const std::size_t at = pos_;
    const std::uint8_t k = U8("a value");
    if (k > static_cast<std::uint8_t>(Variant::Kind::Bytes) || !KindFits(f.type, static_cast<Variant::Kind>(k))) {
      pos_ = at;
      Fail("has a value of kind " + std::to_string(k) + " in field '" + f.name + "' of type " +
           std::string(FieldTypeName(f.type)));
    }
    switch (static_cast<Variant::Kind>(k)) {
      case Variant::Kind::Null: out = Variant(); break;
      case Variant::Kind::Bool: out = Variant(U8("a value") != 0); break;
      case Variant::Kind::Int: out = Variant(static_cast<long long>(U64("a value"))); break;
      case Variant::Kind::Currency: out = Variant::Currency(static_cast<std::int64_t>(U64("a value"))); break;
      case Variant::Kind::Double: out = Variant(std::bit_cast<double>(U64("a value"))); break;
      case Variant::Kind::DateTime: out = Variant::DateTime(std::bit_cast<double>(U64("a value"))); break;
      case Variant::Kind::Text: out = Variant(StrView("a value")); break;
      case Variant::Kind::Bytes: {
        std::string_view b = StrView("a value");
        out = Variant::Bytes(b.data(), b.size());
        break;
      }
    }
  }
  void Cells(std::span<Variant> cells, const std::vector<FieldDef>& fields) {
    for (std::size_t i = 0; i < cells.size(); ++i) Cell(cells[i], fields[i]);
  }
  FieldDef Field(int depth) {
    if (depth > kMaxFieldDepth) Fail("nests field definitions too deeply");
    FieldDef f;
    f.name = std::string(StrView("a field definition"));
    const std::uint8_t type = U8("a field definition");
    if (!FieldTypeFromOrdinal(type)) Fail("has an unknown field type " + std::to_string(type));
    f.type = static_cast<FieldType>(type);
    f.size = static_cast<std::int32_t>(U32("a field definition"));
    f.precision = static_cast<std::int32_t>(U32("a field definition"));
    f.scale = static_cast<std::int32_t>(U32("a field definition"));
    const std::uint8_t flags = U8("a field definition");
    f.required = flags & kRequired;
    f.readOnly = flags & kReadOnly;
    f.autoIncrement = flags & kAutoInc;
    f.key = flags & kKey;
    f.origin = std::string(StrView("a field definition"));
    const std::uint32_t children = U32("a field definition");
    Need(static_cast<std::uint64_t>(children) * kMinFieldBytes, "a field definition");
    for (std::uint32_t i = 0; i < children; ++i) f.children.push_back(Field(depth + 1));
    return f;
  }
  static constexpr std::uint64_t kMinFieldBytes = 4 + 1 + 12 + 1 + 4 + 4;

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string SaveBinary(const DataSet& ds, StoreItems items) {
  const storage_detail::RowPlan plan(items);
  const bool meta = items.Has(StoreItem::siMeta);
  std::string s;
  s.reserve(64 + ds.RowCount() * (ds.FieldCount() * 12 + 1));
  Out out(s);
  s.append("DSET");
  out.U16(kStorageVersion);
  out.U8(static_cast<std::uint8_t>((meta ? kHasMeta : 0) | (plan.data ? kHasData : 0) | (plan.delta ? kHasDelta : 0)));
  out.Str(ds.Name());
  out.U32(static_cast<std::uint32_t>(ds.FieldCount()));
  if (meta) {
    for (const FieldDef& f : ds.Fields()) out.Field(f);
  }
  std::uint32_t count = 0;
  for (std::size_t r = 0; r < ds.RowCount(); ++r) count += plan.Writes(ds.State(r));
  out.U32(count);
  const auto changes = plan.delta ? ds.Changes() : std::vector<DataSet::Change>{};
  const auto deletedRows = plan.delta ? ds.DeletedRows() : std::vector<DataSet::Change>{};
  std::vector<std::uint32_t> seqOf(plan.delta ? ds.RowCount() : 0, 0);
  for (const auto& c : changes) {
    if (c.row != DataSet::npos) seqOf[c.row] = c.seq;
  }
  for (std::size_t r = 0; r < ds.RowCount(); ++r) {
    const RowState st = ds.State(r);
    if (!plan.Writes(st)) continue;
    const RowState written = plan.StateOf(st);
    out.U8(static_cast<std::uint8_t>(written));
    if (written != RowState::rsUnchanged) out.U32(seqOf[r]);
    out.Cells(ds.Row(r));
    if (written == RowState::rsModified) {
      for (std::size_t f = 0; f < ds.FieldCount(); ++f) out.Cell(ds.OriginalValue(r, f));
    }
  }
  out.U32(static_cast<std::uint32_t>(deletedRows.size()));
  for (const auto& c : deletedRows) {
    out.U32(c.seq);
    out.U32(static_cast<std::uint32_t>(c.position));
    out.Cells(c.original);
  }
  return s;
}

void LoadBinary(std::string_view data, DataSet& target) {
  In in(data);
  in.Need(4, "the signature");
  if (data.substr(0, 4) != "DSET") throw StorageError("binary data set has no DSET signature");
  in.U32("the signature");
  const std::uint16_t version = in.U16("the header");
  if (version == 0 || version > kStorageVersion) {
    throw StorageError("binary data set has version " + std::to_string(version) + "; this build reads up to " +
                       std::to_string(kStorageVersion));
  }
  const std::uint8_t items = in.U8("the header");
  std::string name(in.StrView("the header"));
  const std::uint32_t fieldCount = in.U32("the header");
  std::vector<FieldDef> fields;
  if (items & kHasMeta) {
    in.Need(static_cast<std::uint64_t>(fieldCount) * In::kMinFieldBytes, "the field definitions");
    fields.reserve(fieldCount);
    for (std::uint32_t i = 0; i < fieldCount; ++i) fields.push_back(in.Field(0));
  }
  storage_detail::PrepareTarget(target, items & kHasMeta, std::move(fields), fieldCount, std::move(name), "binary");
  const auto& defs = target.Fields();
  const std::uint64_t n = defs.size();
  const std::uint32_t rows = in.U32("the row count");
  // Each row needs at least its state byte and one kind byte per cell.
  in.Need(static_cast<std::uint64_t>(rows) * (1 + n), "the rows");
  target.Reserve(rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t st = in.U8("a row");
    if (st > static_cast<std::uint8_t>(RowState::rsModified)) in.Fail("has a row of unknown state " + std::to_string(st));
    const auto state = static_cast<RowState>(st);
    std::uint32_t seq = 0;
    if (state != RowState::rsUnchanged) seq = in.U32("a row");
    in.Need(n, "a row");
    std::span<Variant> cells = target.AppendLoggedRow(state, seq);
    in.Cells(cells, defs);
    if (state == RowState::rsModified) in.Cells(target.LoggedRowOriginal(target.RowCount() - 1), defs);
  }
  const std::uint32_t deleted = in.U32("the deleted rows");
  in.Need(static_cast<std::uint64_t>(deleted) * (8 + n), "the deleted rows");
  for (std::uint32_t d = 0; d < deleted; ++d) {
    const std::uint32_t seq = in.U32("a deleted row");
    const std::uint32_t position = in.U32("a deleted row");
    in.Need(n, "a deleted row");
    in.Cells(target.AppendDeletedRow(seq, position), defs);
  }
  if (in.Remaining() != 0) in.Fail("has " + std::to_string(in.Remaining()) + " bytes after its end");
}

}  // namespace tessel::db
