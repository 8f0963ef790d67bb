// The option objects of commands and data sets: resource, update, format and fetch options.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/FieldType.h"
#include "platform/db/Params.h"
#include "platform/db/Variant.h"

namespace tessel::db {

// An unknown option property or a value it cannot take.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A set of enumeration members as bits (bit i = ordinal i).
template <class E>
struct EnumSet {
  std::uint32_t bits = 0;
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> members) {
    for (E m : members) bits |= 1u << static_cast<unsigned>(m);
  }
  constexpr bool Has(E m) const { return (bits >> static_cast<unsigned>(m)) & 1u; }
  constexpr void Add(E m) { bits |= 1u << static_cast<unsigned>(m); }
  constexpr void Remove(E m) { bits &= ~(1u << static_cast<unsigned>(m)); }
  friend constexpr bool operator==(EnumSet, EnumSet) = default;
};

// Enumerations; the member names are what option streams and logs show.
enum class CmdExecMode : std::uint8_t { amBlocking, amNonBlocking, amCancelDialog, amAsync };
enum class StoreItem : std::uint8_t { siMeta, siData, siDelta };
enum class MergeDataMode : std::uint8_t { dmNone, dmDataSet, dmDataAppend, dmDataMerge, dmDeltaSet, dmDeltaAppend, dmDeltaMerge };
enum class MergeMetaMode : std::uint8_t { mmNone, mmAdd, mmUpdate, mmAddOrError, mmError };
enum class StorageFormat : std::uint8_t { sfAuto, sfXML, sfBinary, sfJSON };
enum class FetchMode : std::uint8_t { fmManual, fmOnDemand, fmAll, fmExactRecsMax };
enum class CursorKind : std::uint8_t { ckAutomatic, ckDefault, ckDynamic, ckStatic, ckForwardOnly };
enum class AutoFetchAll : std::uint8_t { afAll, afTruncate, afDisable };
enum class RecordCountMode : std::uint8_t { cmVisible, cmFetched, cmTotal };
enum class FetchItem : std::uint8_t { fiBlobs, fiDetails, fiMeta };
enum class UpdateMode : std::uint8_t { upWhereAll, upWhereChanged, upWhereKeyOnly };
enum class LockMode : std::uint8_t { lmNone, lmPessimistic, lmOptimistic };
enum class LockPoint : std::uint8_t { lpImmediate, lpDeferred };
enum class RefreshMode : std::uint8_t { rmManual, rmOnDemand, rmAll };
enum class GeneratorsPoint : std::uint8_t { gpNone, gpImmediate, gpDeferred };
enum class SortOption : std::uint8_t { soNoCase, soNullFirst, soDescNullLast, soDescending, soUnique, soPrimary, soNoSymbols };

// How a property is typed when read or written by name.
enum class OptionKind : std::uint8_t { Bool, Int, Enum, Set, Text };
struct OptionProperty {
  std::string_view name;
  OptionKind kind;
  std::span<const std::string_view> members;  // Enum: names by ordinal; Set: names by bit
};

// Generic access by property name, shared by the four option classes. Get answers a Variant:
// Bool, Int (enumerations: the ordinal; sets: the bits), or Text. Set accepts the same, and for
// enumerations and sets also the member names as text ("fmAll", "[fiBlobs,fiMeta]").
// `AssignedValues` is read-only: the "ev<Property>" names of the properties that differ from defaults.
template <class Self>
class OptionsBase {
 public:
  static std::span<const OptionProperty> Properties();
  Variant Get(std::string_view property) const;  // throws OptionError for an unknown name
  void Set(std::string_view property, const Variant& value);
  bool IsDefault(std::string_view property) const;
  std::vector<std::string> AssignedValues() const;
  void RestoreDefaults() { static_cast<Self&>(*this) = Self{}; }
  bool operator==(const OptionsBase&) const = default;
};

struct ResourceOptions : OptionsBase<ResourceOptions> {
  db::CmdExecMode CmdExecMode = db::CmdExecMode::amBlocking;
  std::int64_t CmdExecTimeout = 0xFFFFFFFFLL;  // milliseconds; 4294967295 = no limit
  ParamType DefaultParamType = ParamType::ptInput;
  std::int32_t StoreVersion = -1;  // -1 = the newest storage format version
  EnumSet<StoreItem> StoreItems{StoreItem::siMeta, StoreItem::siData, StoreItem::siDelta};
  MergeDataMode StoreMergeData = MergeDataMode::dmNone;
  MergeMetaMode StoreMergeMeta = MergeMetaMode::mmNone;
  std::int32_t ArrayDMLSize = 2147483647;
  StorageFormat DefaultStoreFormat = StorageFormat::sfAuto;
  bool AutoReconnect = false;
  bool SilentMode = false;
  // CmdExecTimeout as the limit of one execution: 0 = none (0 and 4294967295 both mean no limit).
  std::int64_t ExecTimeoutMs() const noexcept {
    return CmdExecTimeout > 0 && CmdExecTimeout < 0xFFFFFFFFLL ? CmdExecTimeout : 0;
  }
  friend bool operator==(const ResourceOptions&, const ResourceOptions&) = default;
};

struct UpdateOptions : OptionsBase<UpdateOptions> {
  db::UpdateMode UpdateMode = db::UpdateMode::upWhereKeyOnly;
  db::LockMode LockMode = db::LockMode::lmNone;
  db::LockPoint LockPoint = db::LockPoint::lpDeferred;
  db::RefreshMode RefreshMode = db::RefreshMode::rmOnDemand;
  GeneratorsPoint FetchGeneratorsPoint = GeneratorsPoint::gpDeferred;
  std::string GeneratorName;
  std::string UpdateTableName;  // the table that change sets are written to
  std::string KeyFields;        // key field names joined with ';' (empty: the fields' key flags)
  bool EnableDelete = true;
  bool EnableInsert = true;
  bool EnableUpdate = true;
  bool ReadOnly = false;
  bool CheckRequired = true;
  friend bool operator==(const UpdateOptions&, const UpdateOptions&) = default;
};

struct FormatOptions : OptionsBase<FormatOptions> {
  std::int32_t MaxStringSize = 32767;
  std::int32_t MaxBcdPrecision = 2147483647;
  std::int32_t MaxBcdScale = 2147483647;
  std::int32_t InlineDataSize = 1000;
  FieldType DefaultParamDataType = FieldType::ftUnknown;
  std::string FmtDisplayDateTime;
  std::string FmtDisplayDate;
  std::string FmtDisplayTime;
  std::string FmtDisplayNumeric;
  std::string FmtEditNumeric;
  EnumSet<SortOption> SortOptions{};
  bool ADOCompatibility = false;
  bool StrsTrim = true;
  bool StrsEmpty2Null = false;
  friend bool operator==(const FormatOptions&, const FormatOptions&) = default;
};

struct FetchOptions : OptionsBase<FetchOptions> {
  FetchMode Mode = FetchMode::fmOnDemand;
  db::CursorKind CursorKind = db::CursorKind::ckAutomatic;
  std::int32_t RowsetSize = 50;
  std::int32_t RecsSkip = -1;  // rows skipped before the first one kept; -1 = none
  std::int32_t RecsMax = -1;   // most rows kept; -1 = all
  db::AutoFetchAll AutoFetchAll = db::AutoFetchAll::afAll;
  db::RecordCountMode RecordCountMode = db::RecordCountMode::cmVisible;
  EnumSet<FetchItem> Items{FetchItem::fiBlobs, FetchItem::fiDetails, FetchItem::fiMeta};
  EnumSet<FetchItem> Cache{FetchItem::fiBlobs, FetchItem::fiDetails, FetchItem::fiMeta};
  bool AutoClose = true;  // close the cursor once every row is fetched (off for several result sets)
  bool Unidirectional = false;
  friend bool operator==(const FetchOptions&, const FetchOptions&) = default;
};

// Names of enumeration members ("fmAll"); empty for an ordinal outside the enumeration.
std::string_view EnumMemberName(std::span<const std::string_view> members, unsigned ordinal);

extern template class OptionsBase<ResourceOptions>;
extern template class OptionsBase<UpdateOptions>;
extern template class OptionsBase<FormatOptions>;
extern template class OptionsBase<FetchOptions>;

}  // namespace tessel::db
