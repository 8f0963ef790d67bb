// Field-type names and classification.
#include "platform/db/FieldType.h"

#include <array>

#include "system/Utils.h"

namespace tessel::db {
namespace {

constexpr std::array<std::string_view, kFieldTypeCount> kNames = {
    "ftUnknown",     "ftString",      "ftSmallint",     "ftInteger",     "ftWord",         "ftBoolean",
    "ftFloat",       "ftCurrency",    "ftBCD",          "ftDate",        "ftTime",         "ftDateTime",
    "ftBytes",       "ftVarBytes",    "ftAutoInc",      "ftBlob",        "ftMemo",         "ftGraphic",
    "ftFmtMemo",     "ftParadoxOle",  "ftDBaseOle",     "ftTypedBinary", "ftCursor",       "ftFixedChar",
    "ftWideString",  "ftLargeint",    "ftADT",          "ftArray",       "ftReference",    "ftDataSet",
    "ftOraBlob",     "ftOraClob",     "ftVariant",      "ftInterface",   "ftIDispatch",    "ftGuid",
    "ftTimeStamp",   "ftFMTBcd",      "ftFixedWideChar", "ftWideMemo",   "ftOraTimeStamp", "ftOraInterval",
    "ftLongWord",    "ftShortint",    "ftByte",         "ftExtended",    "ftConnection",   "ftParams",
    "ftStream",      "ftTimeStampOffset", "ftObject",   "ftSingle",
};
static_assert(kNames[static_cast<int>(FieldType::ftSingle)] == "ftSingle");
static_assert(kNames[static_cast<int>(FieldType::ftLongWord)] == "ftLongWord");

}  // namespace

std::string_view FieldTypeName(FieldType type) {
  auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

std::optional<FieldType> FieldTypeFromName(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (SameText(kNames[i], name)) return static_cast<FieldType>(i);
  }
  return std::nullopt;
}

std::optional<FieldType> FieldTypeFromOrdinal(std::int64_t ordinal) {
  if (ordinal < 0 || ordinal >= kFieldTypeCount) return std::nullopt;
  return static_cast<FieldType>(ordinal);
}

StorageKind StorageKindOf(FieldType type) {
  using F = FieldType;
  switch (type) {
    case F::ftBoolean:
      return StorageKind::Bool;
    case F::ftSmallint: case F::ftInteger: case F::ftWord: case F::ftAutoInc: case F::ftLargeint:
    case F::ftLongWord: case F::ftShortint: case F::ftByte:
      return StorageKind::Int;
    case F::ftFloat: case F::ftExtended: case F::ftSingle:
      return StorageKind::Double;
    case F::ftCurrency:
      return StorageKind::Currency;
    case F::ftDate: case F::ftTime: case F::ftDateTime: case F::ftTimeStamp: case F::ftOraTimeStamp:
    case F::ftTimeStampOffset:
      return StorageKind::DateTime;
    // Decimals are kept as their exact decimal text: a double would lose digits of wide numerics.
    case F::ftBCD: case F::ftFMTBcd:
    case F::ftString: case F::ftFixedChar: case F::ftWideString: case F::ftFixedWideChar: case F::ftMemo:
    case F::ftWideMemo: case F::ftFmtMemo: case F::ftOraClob: case F::ftGuid: case F::ftOraInterval:
      return StorageKind::Text;
    case F::ftBytes: case F::ftVarBytes: case F::ftBlob: case F::ftGraphic: case F::ftTypedBinary:
    case F::ftOraBlob: case F::ftStream: case F::ftParadoxOle: case F::ftDBaseOle:
      return StorageKind::Bytes;
    default:
      return StorageKind::Any;
  }
}

bool IsTextType(FieldType type) {
  using F = FieldType;
  switch (type) {
    case F::ftString: case F::ftFixedChar: case F::ftWideString: case F::ftFixedWideChar: case F::ftMemo:
    case F::ftWideMemo: case F::ftFmtMemo: case F::ftOraClob: case F::ftGuid:
      return true;
    default:
      return false;
  }
}

bool IsIntegerType(FieldType type) { return StorageKindOf(type) == StorageKind::Int; }
bool IsFloatType(FieldType type) { return StorageKindOf(type) == StorageKind::Double; }
bool IsDateTimeType(FieldType type) { return StorageKindOf(type) == StorageKind::DateTime; }
bool IsBinaryType(FieldType type) { return StorageKindOf(type) == StorageKind::Bytes; }

bool IsLargeObjectType(FieldType type) {
  using F = FieldType;
  return type == F::ftBlob || type == F::ftGraphic || type == F::ftOraBlob || type == F::ftOraClob ||
         type == F::ftStream;
}

}  // namespace tessel::db
