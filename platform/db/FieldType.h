// Field types of the database layer (ordinals fixed: they travel in parameter streams and storage formats).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel::db {

// The ordinals are part of every wire and file format: never reorder or insert.
enum class FieldType : std::uint8_t {
  ftUnknown = 0,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftCursor,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftADT,
  ftArray,
  ftReference,
  ftDataSet,
  ftOraBlob,
  ftOraClob,
  ftVariant,
  ftInterface,
  ftIDispatch,
  ftGuid,
  ftTimeStamp,
  ftFMTBcd,
  ftFixedWideChar,
  ftWideMemo,
  ftOraTimeStamp,
  ftOraInterval,
  ftLongWord,
  ftShortint,
  ftByte,
  ftExtended,
  ftConnection,
  ftParams,
  ftStream,
  ftTimeStampOffset,
  ftObject,
  ftSingle = 51,
};

inline constexpr int kFieldTypeCount = 52;

// How a cell of a field type is held in memory (see Variant). `Any` keeps whatever it is given.
enum class StorageKind : std::uint8_t { Any, Bool, Int, Double, Currency, DateTime, Text, Bytes };

// "ftString" for ftString; "ftUnknown" for an ordinal outside the table.
std::string_view FieldTypeName(FieldType type);
// Case-insensitive inverse of FieldTypeName; nullopt for an unknown name.
std::optional<FieldType> FieldTypeFromName(std::string_view name);
// nullopt for an ordinal outside 0..51.
std::optional<FieldType> FieldTypeFromOrdinal(std::int64_t ordinal);

StorageKind StorageKindOf(FieldType type);
bool IsTextType(FieldType type);      // fixed/variable/wide strings, memos, GUID
bool IsIntegerType(FieldType type);   // every whole-number type, ftAutoInc included
bool IsFloatType(FieldType type);     // ftFloat, ftExtended, ftSingle
bool IsDateTimeType(FieldType type);  // ftDate, ftTime, ftDateTime, ftTimeStamp, ftOraTimeStamp, ftTimeStampOffset
bool IsBinaryType(FieldType type);    // every byte-valued type, blobs included
// The large objects that parameter streams carry as a raw byte count + bytes:
// ftBlob, ftGraphic, ftOraBlob, ftOraClob, ftStream.
bool IsLargeObjectType(FieldType type);

}  // namespace tessel::db
