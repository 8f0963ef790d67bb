// Helpers shared by the storage-format writers and loaders (not for use outside them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/StorageFormat.h"

namespace tessel::db::storage_detail {

inline constexpr int kMaxFieldDepth = 16;  // nesting of ftDataSet field definitions

// True when a cell of `kind` may sit in a field of `type` (its storage kind, or null).
inline bool KindFits(FieldType type, Variant::Kind kind) {
  if (kind == Variant::Kind::Null) return true;
  switch (StorageKindOf(type)) {
    case StorageKind::Any: return true;
    case StorageKind::Bool: return kind == Variant::Kind::Bool;
    case StorageKind::Int: return kind == Variant::Kind::Int;
    case StorageKind::Double: return kind == Variant::Kind::Double;
    case StorageKind::Currency: return kind == Variant::Kind::Currency;
    case StorageKind::DateTime: return kind == Variant::Kind::DateTime;
    case StorageKind::Text: return kind == Variant::Kind::Text;
    case StorageKind::Bytes: return kind == Variant::Kind::Bytes;
  }
  return false;
}

// True when the ISO text of the date-time reads back as the same value (whole milliseconds in the
// years 1..9999), so a writer may store the text instead of the number.
inline bool IsoExact(double d) {
  try {
    return EncodeDateTime(DecodeDateTime(d)) == d;
  } catch (const ConversionError&) {
    return false;
  }
}

// The value kind / stored row state of a name as VariantKindName / RowStateName write it;
// nullopt for any other text (rsDeleted is never stored).
inline std::optional<Variant::Kind> KindFromName(std::string_view name) {
  for (int k = 0; k <= static_cast<int>(Variant::Kind::Bytes); ++k) {
    if (VariantKindName(static_cast<Variant::Kind>(k)) == name) return static_cast<Variant::Kind>(k);
  }
  return std::nullopt;
}
inline std::optional<RowState> StoredStateFromName(std::string_view name) {
  for (RowState st : {RowState::rsUnchanged, RowState::rsInserted, RowState::rsModified}) {
    if (RowStateName(st) == name) return st;
  }
  return std::nullopt;
}

// Which rows a writer emits for the chosen items.
struct RowPlan {
  bool data, delta;
  explicit RowPlan(StoreItems items) : data(items.Has(StoreItem::siData)), delta(items.Has(StoreItem::siDelta)) {}
  // Visible row of state `s`: written?  With what state?
  bool Writes(RowState s) const { return delta ? (s != RowState::rsUnchanged || data) : data; }
  RowState StateOf(RowState s) const { return delta ? s : RowState::rsUnchanged; }
};

// Installs the loaded definition into the target (or checks the target's when the stream has none)
// and empties its rows.
inline void PrepareTarget(DataSet& target, bool hasMeta, std::vector<FieldDef> fields, std::size_t fieldCount,
                          std::string name, const char* format) {
  target.EmptyRows();
  target.SetActive(true);
  if (hasMeta) {
    try {
      target.SetFields(std::move(fields));
    } catch (const DataSetError& e) {
      throw StorageError(std::string(format) + " data set has bad field definitions: " + e.what());
    }
  } else if (target.FieldCount() != fieldCount) {
    throw StorageError(std::string(format) + " data set carries " + std::to_string(fieldCount) +
                       " fields without their definitions, but the target data set '" + target.Name() + "' has " +
                       std::to_string(target.FieldCount()));
  }
  if (hasMeta || !name.empty()) target.SetName(std::move(name));
}

}  // namespace tessel::db::storage_detail
