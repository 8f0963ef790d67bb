// Option objects: property tables, access by name, assigned values.
#include "platform/db/Options.h"

#include <array>
#include <functional>

#include "system/Utils.h"

namespace tessel::db {
namespace {

constexpr std::string_view kCmdExecMode[] = {"amBlocking", "amNonBlocking", "amCancelDialog", "amAsync"};
constexpr std::string_view kParamType[] = {"ptUnknown", "ptInput", "ptOutput", "ptInputOutput", "ptResult"};
constexpr std::string_view kStoreItem[] = {"siMeta", "siData", "siDelta"};
constexpr std::string_view kMergeData[] = {"dmNone",     "dmDataSet",     "dmDataAppend", "dmDataMerge",
                                           "dmDeltaSet", "dmDeltaAppend", "dmDeltaMerge"};
constexpr std::string_view kMergeMeta[] = {"mmNone", "mmAdd", "mmUpdate", "mmAddOrError", "mmError"};
constexpr std::string_view kStorageFormat[] = {"sfAuto", "sfXML", "sfBinary", "sfJSON"};
constexpr std::string_view kFetchMode[] = {"fmManual", "fmOnDemand", "fmAll", "fmExactRecsMax"};
constexpr std::string_view kCursorKind[] = {"ckAutomatic", "ckDefault", "ckDynamic", "ckStatic", "ckForwardOnly"};
constexpr std::string_view kAutoFetchAll[] = {"afAll", "afTruncate", "afDisable"};
constexpr std::string_view kRecordCountMode[] = {"cmVisible", "cmFetched", "cmTotal"};
constexpr std::string_view kFetchItem[] = {"fiBlobs", "fiDetails", "fiMeta"};
constexpr std::string_view kUpdateMode[] = {"upWhereAll", "upWhereChanged", "upWhereKeyOnly"};
constexpr std::string_view kLockMode[] = {"lmNone", "lmPessimistic", "lmOptimistic"};
constexpr std::string_view kLockPoint[] = {"lpImmediate", "lpDeferred"};
constexpr std::string_view kRefreshMode[] = {"rmManual", "rmOnDemand", "rmAll"};
constexpr std::string_view kGeneratorsPoint[] = {"gpNone", "gpImmediate", "gpDeferred"};
constexpr std::string_view kSortOption[] = {"soNoCase",   "soNullFirst", "soDescNullLast", "soDescending",
                                            "soUnique",   "soPrimary",   "soNoSymbols"};
const std::array<std::string_view, kFieldTypeCount>& FieldTypeNames() {
  static const auto names = [] {
    std::array<std::string_view, kFieldTypeCount> a{};
    for (int i = 0; i < kFieldTypeCount; ++i) a[static_cast<std::size_t>(i)] = FieldTypeName(static_cast<FieldType>(i));
    return a;
  }();
  return names;
}

// One row of a property table: typed access through an ordinal/bit/integer/bool/text view.
template <class T>
struct Prop {
  OptionProperty desc;
  std::function<Variant(const T&)> get;
  std::function<void(T&, const Variant&)> set;
};

template <class T, class M>
Prop<T> IntProp(std::string_view name, M T::*member, std::int64_t lo, std::int64_t hi) {
  return {{name, OptionKind::Int, {}},
          [member](const T& o) { return Variant(static_cast<long long>(o.*member)); },
          [member, name, lo, hi](T& o, const Variant& v) {
            std::int64_t i = v.AsInt64();
            if (i < lo || i > hi) {
              throw OptionError("option " + std::string(name) + " cannot be " + std::to_string(i));
            }
            o.*member = static_cast<M>(i);
          }};
}

template <class T>
Prop<T> BoolProp(std::string_view name, bool T::*member) {
  return {{name, OptionKind::Bool, {}}, [member](const T& o) { return Variant(o.*member); },
          [member](T& o, const Variant& v) { o.*member = v.AsBool(); }};
}

template <class T>
Prop<T> TextProp(std::string_view name, std::string T::*member) {
  return {{name, OptionKind::Text, {}}, [member](const T& o) { return Variant(o.*member); },
          [member](T& o, const Variant& v) { o.*member = v.AsString(); }};
}

unsigned EnumOrdinal(std::string_view prop, std::span<const std::string_view> members, const Variant& v) {
  if (v.kind() == Variant::Kind::Text) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (SameText(members[i], v.RawString())) return static_cast<unsigned>(i);
    }
    throw OptionError("option " + std::string(prop) + " has no value '" + v.RawString() + "'");
  }
  std::int64_t i = v.AsInt64();
  if (i < 0 || static_cast<std::size_t>(i) >= members.size()) {
    throw OptionError("option " + std::string(prop) + " cannot be " + std::to_string(i));
  }
  return static_cast<unsigned>(i);
}

std::uint32_t SetBits(std::string_view prop, std::span<const std::string_view> members, const Variant& v) {
  if (v.kind() == Variant::Kind::Text) {
    std::string_view s = v.RawString();
    if (!s.empty() && s.front() == '[') s.remove_prefix(1);
    if (!s.empty() && s.back() == ']') s.remove_suffix(1);
    std::uint32_t bits = 0;
    while (!s.empty()) {
      std::size_t comma = s.find(',');
      std::string_view item = s.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) bits |= 1u << EnumOrdinal(prop, members, Variant(item));
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    return bits;
  }
  std::int64_t i = v.AsInt64();
  if (i < 0 || (members.size() < 32 && i >= (std::int64_t{1} << members.size()))) {
    throw OptionError("option " + std::string(prop) + " cannot be " + std::to_string(i));
  }
  return static_cast<std::uint32_t>(i);
}

template <class T, class E>
Prop<T> EnumProp(std::string_view name, E T::*member, std::span<const std::string_view> members) {
  return {{name, OptionKind::Enum, members},
          [member](const T& o) { return Variant(static_cast<int>(o.*member)); },
          [member, name, members](T& o, const Variant& v) { o.*member = static_cast<E>(EnumOrdinal(name, members, v)); }};
}

template <class T, class E>
Prop<T> SetProp(std::string_view name, EnumSet<E> T::*member, std::span<const std::string_view> members) {
  return {{name, OptionKind::Set, members},
          [member](const T& o) { return Variant(static_cast<long long>((o.*member).bits)); },
          [member, name, members](T& o, const Variant& v) { (o.*member).bits = SetBits(name, members, v); }};
}

constexpr std::int64_t kI32Min = -2147483648LL, kI32Max = 2147483647LL;

template <class T>
const std::vector<Prop<T>>& Table();

template <>
const std::vector<Prop<ResourceOptions>>& Table<ResourceOptions>() {
  using R = ResourceOptions;
  static const std::vector<Prop<R>> t = {
      EnumProp("CmdExecMode", &R::CmdExecMode, kCmdExecMode),
      // An unsigned 32-bit property: streams of other writers may carry it as a signed 32-bit integer.
      Prop<R>{{"CmdExecTimeout", OptionKind::Int, {}},
              [](const R& o) { return Variant(static_cast<long long>(o.CmdExecTimeout)); },
              [](R& o, const Variant& v) {
                std::int64_t i = v.AsInt64();
                if (i < 0 && i >= kI32Min) i += 0x100000000LL;
                if (i < 0 || i > 0xFFFFFFFFLL) throw OptionError("option CmdExecTimeout cannot be " + std::to_string(i));
                o.CmdExecTimeout = i;
              }},
      EnumProp("DefaultParamType", &R::DefaultParamType, kParamType),
      IntProp("StoreVersion", &R::StoreVersion, kI32Min, kI32Max),
      SetProp("StoreItems", &R::StoreItems, kStoreItem),
      EnumProp("StoreMergeData", &R::StoreMergeData, kMergeData),
      EnumProp("StoreMergeMeta", &R::StoreMergeMeta, kMergeMeta),
      IntProp("ArrayDMLSize", &R::ArrayDMLSize, kI32Min, kI32Max),
      EnumProp("DefaultStoreFormat", &R::DefaultStoreFormat, kStorageFormat),
      BoolProp("AutoReconnect", &R::AutoReconnect),
      BoolProp("SilentMode", &R::SilentMode),
  };
  return t;
}

template <>
const std::vector<Prop<UpdateOptions>>& Table<UpdateOptions>() {
  using U = UpdateOptions;
  static const std::vector<Prop<U>> t = {
      EnumProp("UpdateMode", &U::UpdateMode, kUpdateMode),
      EnumProp("LockMode", &U::LockMode, kLockMode),
      EnumProp("LockPoint", &U::LockPoint, kLockPoint),
      EnumProp("RefreshMode", &U::RefreshMode, kRefreshMode),
      EnumProp("FetchGeneratorsPoint", &U::FetchGeneratorsPoint, kGeneratorsPoint),
      TextProp("GeneratorName", &U::GeneratorName),
      TextProp("UpdateTableName", &U::UpdateTableName),
      TextProp("KeyFields", &U::KeyFields),
      BoolProp("EnableDelete", &U::EnableDelete),
      BoolProp("EnableInsert", &U::EnableInsert),
      BoolProp("EnableUpdate", &U::EnableUpdate),
      BoolProp("ReadOnly", &U::ReadOnly),
      BoolProp("CheckRequired", &U::CheckRequired),
  };
  return t;
}

template <>
const std::vector<Prop<FormatOptions>>& Table<FormatOptions>() {
  using F = FormatOptions;
  static const std::vector<Prop<F>> t = {
      IntProp("MaxStringSize", &F::MaxStringSize, 0, kI32Max),
      IntProp("MaxBcdPrecision", &F::MaxBcdPrecision, 0, kI32Max),
      IntProp("MaxBcdScale", &F::MaxBcdScale, 0, kI32Max),
      IntProp("InlineDataSize", &F::InlineDataSize, kI32Min, kI32Max),
      EnumProp("DefaultParamDataType", &F::DefaultParamDataType, std::span<const std::string_view>(FieldTypeNames())),
      TextProp("FmtDisplayDateTime", &F::FmtDisplayDateTime),
      TextProp("FmtDisplayDate", &F::FmtDisplayDate),
      TextProp("FmtDisplayTime", &F::FmtDisplayTime),
      TextProp("FmtDisplayNumeric", &F::FmtDisplayNumeric),
      TextProp("FmtEditNumeric", &F::FmtEditNumeric),
      SetProp("SortOptions", &F::SortOptions, kSortOption),
      BoolProp("ADOCompatibility", &F::ADOCompatibility),
      BoolProp("StrsTrim", &F::StrsTrim),
      BoolProp("StrsEmpty2Null", &F::StrsEmpty2Null),
  };
  return t;
}

template <>
const std::vector<Prop<FetchOptions>>& Table<FetchOptions>() {
  using F = FetchOptions;
  static const std::vector<Prop<F>> t = {
      EnumProp("Mode", &F::Mode, kFetchMode),
      EnumProp("CursorKind", &F::CursorKind, kCursorKind),
      IntProp("RowsetSize", &F::RowsetSize, kI32Min, kI32Max),
      IntProp("RecsSkip", &F::RecsSkip, kI32Min, kI32Max),
      IntProp("RecsMax", &F::RecsMax, kI32Min, kI32Max),
      EnumProp("AutoFetchAll", &F::AutoFetchAll, kAutoFetchAll),
      EnumProp("RecordCountMode", &F::RecordCountMode, kRecordCountMode),
      SetProp("Items", &F::Items, kFetchItem),
      SetProp("Cache", &F::Cache, kFetchItem),
      BoolProp("AutoClose", &F::AutoClose),
      BoolProp("Unidirectional", &F::Unidirectional),
  };
  return t;
}

template <class T>
const Prop<T>& Lookup(std::string_view name) {
  for (const auto& p : Table<T>()) {
    if (SameText(p.desc.name, name)) return p;
  }
  throw OptionError("unknown option property '" + std::string(name) + "'");
}

}  // namespace

std::string_view EnumMemberName(std::span<const std::string_view> members, unsigned ordinal) {
  return ordinal < members.size() ? members[ordinal] : std::string_view{};
}

template <class Self>
std::span<const OptionProperty> OptionsBase<Self>::Properties() {
  static const std::vector<OptionProperty> descs = [] {
    std::vector<OptionProperty> d;
    for (const auto& p : Table<Self>()) d.push_back(p.desc);
    return d;
  }();
  return descs;
}

template <class Self>
Variant OptionsBase<Self>::Get(std::string_view property) const {
  return Lookup<Self>(property).get(static_cast<const Self&>(*this));
}

template <class Self>
void OptionsBase<Self>::Set(std::string_view property, const Variant& value) {
  const auto& p = Lookup<Self>(property);
  try {
    p.set(static_cast<Self&>(*this), value);
  } catch (const ConversionError& e) {
    throw OptionError("option " + std::string(p.desc.name) + ": " + e.what());
  }
}

template <class Self>
bool OptionsBase<Self>::IsDefault(std::string_view property) const {
  static const Self defaults{};
  const auto& p = Lookup<Self>(property);
  return p.get(static_cast<const Self&>(*this)) == p.get(defaults);
}

template <class Self>
std::vector<std::string> OptionsBase<Self>::AssignedValues() const {
  std::vector<std::string> out;
  for (const auto& p : Table<Self>()) {
    if (!IsDefault(p.desc.name)) out.push_back("ev" + std::string(p.desc.name));
  }
  return out;
}

template class OptionsBase<ResourceOptions>;
template class OptionsBase<UpdateOptions>;
template class OptionsBase<FormatOptions>;
template class OptionsBase<FetchOptions>;

}  // namespace tessel::db
