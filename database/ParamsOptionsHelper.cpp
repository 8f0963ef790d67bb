// Parameter streams, parameter records, option streams, result data sets and data-set JSON.
#include "database/ParamsOptionsHelper.h"

#include <cmath>
#include <cstdio>

#include "platform/db/Query.h"
#include "platform/db/StorageFormat.h"
#include "platform/db/Tpf0.h"
#include "platform/http/JsonRpc.h"
#include "system/LogMask.h"
#include "system/Utils.h"

namespace tessel {
namespace {

using db::FieldType;
using db::Variant;

constexpr std::string_view kStorageClass = "TPersistentStorage";
constexpr std::string_view kSaveObject = "SaveObject.";

// ---- db::Variant <-> http::Value

http::Value ToValue(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::Null: return {};
    case Variant::Kind::Bool: return http::Value::Boolean(v.AsBool());
    case Variant::Kind::Int: {
      const std::int64_t i = v.AsInt64();
      if (i >= INT32_MIN && i <= INT32_MAX) return http::Value::Integer(static_cast<std::int32_t>(i));
      return http::Value::LargeInt(i);
    }
    case Variant::Kind::Double: return http::Value::Float(v.AsDouble());
    case Variant::Kind::Currency: return http::Value::CurrencyScaled(v.AsCurrency());
    case Variant::Kind::DateTime: return http::Value::DateTime(v.AsDateTime());
    case Variant::Kind::Text: return http::Value::Text(v.RawString());
    case Variant::Kind::Bytes: return http::Value::Stream(v.RawString());
  }
  return {};
}

Variant FromValue(const http::Value& v) {
  switch (v.Type()) {
    case http::ValueType::Null: return {};
    case http::ValueType::Boolean: return Variant(v.AsBoolean());
    case http::ValueType::Integer:
    case http::ValueType::LargeInt: return Variant(static_cast<long long>(v.AsLargeInt()));
    case http::ValueType::Float: return Variant(v.AsFloat());
    case http::ValueType::Currency: return Variant::Currency(v.AsCurrencyScaled());
    case http::ValueType::DateTime: return Variant::DateTime(v.AsDateTime());
    case http::ValueType::Text: return Variant(v.AsText());
    case http::ValueType::Stream: return Variant::Bytes(v.AsStream());
    default: {
      // Records and arrays have no parameter form: they travel as their JSON text.
      std::string text;
      http::JsonWriter w(text);
      w.WriteValue(v);
      return Variant(std::move(text));
    }
  }
}

bool IsRecordLob(FieldType t) {
  return t == FieldType::ftBlob || t == FieldType::ftGraphic || t == FieldType::ftTypedBinary ||
         t == FieldType::ftOraBlob || t == FieldType::ftStream;
}

// ---- option property values in a component stream

template <class TOptions>
void WriteProperty(db::Tpf0Writer& w, const TOptions& o, const db::OptionProperty& p) {
  const Variant v = o.Get(p.name);
  switch (p.kind) {
    case db::OptionKind::Bool: w.WriteBoolean(v.AsBool()); break;
    case db::OptionKind::Int: w.WriteInteger(v.AsInt64()); break;
    case db::OptionKind::Text: w.WriteString(v.RawString()); break;
    case db::OptionKind::Enum: w.WriteIdent(db::EnumMemberName(p.members, static_cast<unsigned>(v.AsInt64()))); break;
    case db::OptionKind::Set: {
      std::vector<std::string> members;
      const auto bits = static_cast<std::uint64_t>(v.AsInt64());
      for (std::size_t i = 0; i < p.members.size(); ++i) {
        if ((bits >> i) & 1u) members.emplace_back(p.members[i]);
      }
      w.WriteSet(members);
      break;
    }
  }
}

template <class TOptions>
Variant ReadProperty(db::Tpf0Reader& r, const db::OptionProperty& p) {
  switch (p.kind) {
    case db::OptionKind::Bool: return Variant(r.ReadBoolean());
    case db::OptionKind::Int: return Variant(static_cast<long long>(r.ReadInteger()));
    case db::OptionKind::Text: return Variant(r.ReadString());
    case db::OptionKind::Enum:
      if (r.PeekTag() == db::Tpf0Tag::vaIdent) return Variant(r.ReadIdent());
      return Variant(static_cast<long long>(r.ReadInteger()));
    case db::OptionKind::Set: {
      std::string text = "[";
      for (const auto& m : r.ReadSet()) {
        if (text.size() > 1) text += ",";
        text += m;
      }
      return Variant(text + "]");
    }
  }
  return {};
}

// ---- helpers for the log JSON

http::Value OptionsObject(const auto& o, std::initializer_list<std::string_view> names) {
  http::Value obj = http::Value::NewRecord();
  http::Record& rec = obj.MutableRecord();
  const auto props = std::remove_cvref_t<decltype(o)>::Properties();
  for (std::string_view name : names) {
    if (name == "AssignedValues") {
      http::Array& a = rec.NewArray(name);
      for (const auto& ev : o.AssignedValues()) a.Add(http::Value::Text(ev));
      continue;
    }
    const db::OptionProperty* prop = nullptr;
    for (const auto& p : props) {
      if (p.name == name) prop = &p;
    }
    if (!prop) continue;
    const Variant v = o.Get(name);
    switch (prop->kind) {
      case db::OptionKind::Bool: rec.SetBoolean(name, v.AsBool()); break;
      case db::OptionKind::Int: rec.Set(name, ToValue(v)); break;
      case db::OptionKind::Text: rec.SetText(name, v.RawString()); break;
      case db::OptionKind::Enum:
        rec.SetText(name, std::string(db::EnumMemberName(prop->members, static_cast<unsigned>(v.AsInt64()))));
        break;
      case db::OptionKind::Set: {
        http::Array& a = rec.NewArray(name);
        const auto bits = static_cast<std::uint64_t>(v.AsInt64());
        for (std::size_t i = 0; i < prop->members.size(); ++i) {
          if ((bits >> i) & 1u) a.Add(http::Value::Text(std::string(prop->members[i])));
        }
        break;
      }
    }
  }
  return obj;
}

std::string JsonText(const http::Value& v) {
  std::string out;
  http::JsonWriter w(out);
  w.WriteValue(v);
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

}  // namespace

// ======================================================================= parameters

std::string TFDParamsHelper::SaveToStream(const db::Params& params) {
  std::string out;
  db::Tpf0Writer w(out);
  w.WriteSignature();
  w.WriteListBegin();
  for (const db::Param& p : params) {
    const std::int32_t arraySize = p.ArraySize();
    w.WriteInteger(static_cast<int>(p.dataType));
    w.WriteInteger(static_cast<int>(p.paramType));
    w.WriteInteger(p.nativeType);
    w.WriteInteger(p.streamMode);
    w.WriteInteger(p.caseSensitive ? 1 : 0);
    w.WriteInteger(p.position);
    w.WriteInteger(arraySize);
    w.WriteInteger(p.precision);
    w.WriteInteger(p.numericScale);
    w.WriteInteger(p.size);
    w.WriteString(p.name);
    w.WriteString(db::FieldTypeName(p.dataType));
    if (arraySize < 2 && db::IsLargeObjectType(p.dataType)) {
      const Variant& v = p.Value();
      const std::string bytes = v.IsNull() ? std::string() : v.kind() == Variant::Kind::Text || v.kind() == Variant::Kind::Bytes
                                                                 ? v.RawString()
                                                                 : v.AsString();
      w.WriteInteger(static_cast<std::int64_t>(bytes.size()));
      w.WriteRaw(bytes);
    } else {
      for (std::int32_t i = 0; i < arraySize; ++i) w.WriteVariant(p.Value(static_cast<std::size_t>(i)));
    }
  }
  w.WriteListEnd();
  return out;
}

void TFDParamsHelper::LoadFromStream(db::Params& params, std::string_view stream) {
  if (stream.empty()) return;
  params.Clear();
  db::Tpf0Reader r(stream);
  try {
    r.ReadSignature();
    r.ReadListBegin();
    while (!r.AtListEnd()) {
      db::Param p;
      const std::int64_t type = r.ReadInteger();
      const auto ft = db::FieldTypeFromOrdinal(type);
      if (!ft) throw EParamsOptionsError("parameter stream has an unknown data type " + std::to_string(type));
      p.dataType = *ft;
      const std::int64_t kind = r.ReadInteger();
      if (kind < 0 || kind > 4) throw EParamsOptionsError("parameter stream has an unknown parameter kind " + std::to_string(kind));
      p.paramType = static_cast<db::ParamType>(kind);
      p.nativeType = static_cast<std::int32_t>(r.ReadInteger());
      p.streamMode = static_cast<std::int32_t>(r.ReadInteger());
      p.caseSensitive = r.ReadInteger() != 0;
      p.position = static_cast<std::int32_t>(r.ReadInteger());
      const std::int64_t arraySize = r.ReadInteger();
      p.precision = static_cast<std::int32_t>(r.ReadInteger());
      p.numericScale = static_cast<std::int32_t>(r.ReadInteger());
      p.size = static_cast<std::int32_t>(r.ReadInteger());
      p.name = r.ReadString();
      r.ReadString();  // the type name: the number above rules
      if (arraySize < 2 && db::IsLargeObjectType(p.dataType)) {
        const std::int64_t count = r.ReadInteger();
        if (count < 0) throw EParamsOptionsError("parameter '" + p.name + "' has a negative byte count");
        std::string bytes = r.ReadRaw(static_cast<std::uint64_t>(count), "a large-object parameter");
        if (!bytes.empty()) {
          p.SetValue(db::StorageKindOf(p.dataType) == db::StorageKind::Text ? Variant(std::move(bytes))
                                                                            : Variant::Bytes(std::move(bytes)));
        }
      } else if (arraySize < 2) {
        p.SetValue(r.ReadVariant());
      } else {
        // Every value takes at least its tag byte: refuse a count the stream cannot hold before sizing.
        if (static_cast<std::uint64_t>(arraySize) > r.Remaining()) {
          throw db::Tpf0Error("TPF0 stream ends inside the " + std::to_string(arraySize) + " values of parameter '" +
                              p.name + "' at offset " + std::to_string(r.Offset()));
        }
        p.SetArraySize(static_cast<std::int32_t>(arraySize));
        for (std::int64_t i = 0; i < arraySize; ++i) p.SetValue(r.ReadVariant(), static_cast<std::size_t>(i));
      }
      params.Add(std::move(p));
    }
    r.ReadListEnd();
  } catch (const db::Tpf0Error& e) {
    params.Clear();
    throw EParamsOptionsError(std::string("parameter stream: ") + e.what());
  } catch (...) {
    params.Clear();
    throw;
  }
}

void TFDParamsHelper::LoadFromStream(db::Params& params, const http::Record& record, bool compatibility) {
  const http::Value* v = record.Find("Params");
  if (!v || v->IsNull()) return;
  // A member of another shape is refused, never read as "no parameters" (which would bind NULL).
  auto refuse = [&](std::string_view AMember, std::string_view AExpected, const http::Value& AGot) {
    throw EParamsOptionsError(std::string(AMember) + " must be " + std::string(AExpected) + ", not " +
                              std::string(http::TypeName(AGot.Type())));
  };
  if (compatibility) {
    if (v->Type() != http::ValueType::Array)
      refuse("Params", "an array of parameter records (\"name\", \"value\", ...) in the compatibility encoding", *v);
    const http::Array& items = v->AsArray();
    for (std::size_t i = 0; i < items.Count(); ++i) {
      const http::Value& item = items[i];
      const std::string member = "Params[" + std::to_string(i) + "]";
      if (item.Type() != http::ValueType::Record) refuse(member, "a parameter record with a \"name\"", item);
      const http::Value* name = item.AsRecord().Find("name");
      if (!name || name->Type() != http::ValueType::Text || name->AsText().empty())
        throw EParamsOptionsError(member + " must be a parameter record with a \"name\", it has none");
    }
    LoadFromJSON(params, items);
  } else if (v->Type() == http::ValueType::Stream || v->Type() == http::ValueType::Text) {
    // JSON carries a byte stream as Base64.
    std::optional<std::string> bytes = v->Type() == http::ValueType::Stream ? v->AsStream() : http::Base64Decode(v->AsText());
    if (!bytes)
      throw EParamsOptionsError("Params must be a parameter stream (bytes, Base64 in JSON), not a text that is not Base64");
    try {
      LoadFromStream(params, *bytes);
    } catch (const EParamsOptionsError& e) {
      throw EParamsOptionsError(std::string("Params: ") + e.what());
    }
  } else {
    refuse("Params", "a parameter stream (bytes, Base64 in JSON)", *v);
  }
}

void TFDParamsHelper::SaveToStream(const db::Params& params, http::Record& record, bool compatibility,
                                   std::int64_t rowsAffected) {
  if (compatibility) {
    record.Set("Params", http::Value::NewArray(SaveToJSON(params)));
  } else {
    record.SetStream("Params", SaveToStream(params));
  }
  if (rowsAffected >= INT32_MIN && rowsAffected <= INT32_MAX) {
    record.SetInteger("RowsAffected", static_cast<std::int32_t>(rowsAffected));
  } else {
    record.SetLargeInt("RowsAffected", rowsAffected);
  }
}

void TFDParamsHelper::LoadFromJSON(db::Params& params, const http::Array& records) {
  for (const http::Value& item : records) {
    const http::Record& rec = item.AsRecord();
    const std::string name = rec.AsText("name");
    db::Param& p = params.FindOrAdd(name);
    if (const std::string kind = rec.AsText("param_type"); !kind.empty()) {
      auto k = db::ParamTypeFromName(kind);
      if (!k) throw EParamsOptionsError("parameter '" + name + "' has an unknown param_type '" + kind + "'");
      p.paramType = *k;
    }
    if (const std::string type = rec.AsText("data_type"); !type.empty()) {
      auto t = db::FieldTypeFromName(type);
      if (!t) throw EParamsOptionsError("parameter '" + name + "' has an unknown data_type '" + type + "'");
      p.dataType = *t;
    }
    const http::Value& value = rec.Get("value");
    if (value.IsNull()) {
      p.Clear();
    } else if (p.dataType == FieldType::ftString || p.dataType == FieldType::ftWideString) {
      p.SetValue(Variant(value.AsText()));
    } else if (IsRecordLob(p.dataType)) {
      p.SetValue(Variant::Bytes(value.AsStream()));
    } else if (p.dataType == FieldType::ftTimeStamp) {
      p.SetValue(Variant::DateTime(value.AsDateTime()));
    } else if (p.dataType == FieldType::ftFMTBcd) {
      p.SetValue(Variant(value.AsFloat()));
    } else {
      p.SetValue(FromValue(value));
    }
    p.size = rec.AsInteger("size");
    p.precision = rec.AsInteger("precision");
    p.numericScale = rec.AsInteger("numeric_scale");
  }
}

http::Array TFDParamsHelper::SaveToJSON(const db::Params& params) {
  http::Array out;
  for (const db::Param& p : params) {
    if (p.paramType == db::ParamType::ptInput) continue;
    http::Record rec;
    rec.SetText("name", p.name);
    const Variant& v = p.Value();
    if (p.dataType == FieldType::ftString || p.dataType == FieldType::ftWideString) {
      rec.SetText("value", v.AsString());
    } else if (IsRecordLob(p.dataType)) {
      rec.SetStream("value", v.IsNull() ? std::string() : v.kind() == Variant::Kind::Bytes || v.kind() == Variant::Kind::Text
                                                              ? v.RawString()
                                                              : v.AsString());
    } else if (p.dataType == FieldType::ftTimeStamp) {
      rec.Set("value", v.IsNull() ? http::Value() : http::Value::DateTime(v.AsDateTime()));
    } else if (p.dataType == FieldType::ftFMTBcd) {
      // A decimal without digits (null or empty) is left out.
      if (!v.IsNull() && !(v.kind() == Variant::Kind::Text && v.RawString().empty())) {
        rec.SetFloat("value", v.AsDouble());
      }
    } else {
      rec.Set("value", ToValue(v));
    }
    rec.SetText("param_type", std::string(db::ParamTypeName(p.paramType)));
    rec.SetText("data_type", std::string(db::FieldTypeName(p.dataType)));
    if (p.size > 0) rec.SetInteger("size", p.size);
    if (p.precision > 0) rec.SetInteger("precision", p.precision);
    if (p.numericScale > 0) rec.SetInteger("numeric_scale", p.numericScale);
    out.Add(http::Value::NewRecord(std::move(rec)));
  }
  return out;
}

http::Array TFDParamsHelper::SaveToJSONEx(const db::Params& params) {
  http::Array out;
  for (const db::Param& p : params) {
    http::Record rec;
    rec.SetText("Name", p.name);
    rec.Set("Value", ToValue(p.Value()));
    rec.SetText("ParamType", std::string(db::ParamTypeName(p.paramType)));
    rec.SetText("DataType", std::string(db::FieldTypeName(p.dataType)));
    rec.SetInteger("Size", p.size);
    rec.SetInteger("Precision", p.precision);
    rec.SetInteger("NumericScale", p.numericScale);
    out.Add(http::Value::NewRecord(std::move(rec)));
  }
  return out;
}

std::string TFDParamsHelper::ToJSON(const db::Params& params) { return JsonText(http::Value::NewArray(SaveToJSON(params))); }

std::string TFDParamsHelper::ToJSONEx(const db::Params& params) {
  return JsonText(http::Value::NewArray(SaveToJSONEx(params)));
}

// ======================================================================= option streams

template <class TOptions>
std::string TPersistentHelper::SaveToStream(const TOptions& options) {
  std::string out;
  db::Tpf0Writer w(out);
  w.WriteSignature();
  w.WriteShortString(kStorageClass);
  w.WriteShortString("");
  static const TOptions defaults{};
  const auto assigned = options.AssignedValues();
  if (!assigned.empty()) {
    w.WriteShortString("SaveObject.AssignedValues");
    w.WriteSet(assigned);
  }
  for (const db::OptionProperty& p : TOptions::Properties()) {
    if (options.Get(p.name) == defaults.Get(p.name)) continue;
    w.WriteShortString(std::string(kSaveObject) + std::string(p.name));
    WriteProperty(w, options, p);
  }
  w.WriteListEnd();  // properties
  w.WriteListEnd();  // child components
  return out;
}

template <class TOptions>
void TPersistentHelper::LoadFromStream(TOptions& options, std::string_view stream) {
  if (stream.empty()) return;
  db::Tpf0Reader r(stream);
  TOptions loaded = options;
  try {
    r.ReadSignature();
    // An optional prefix byte 0xF0..0xFF carries component flags (and then a child position).
    if (!r.AtEnd() && (static_cast<unsigned char>(stream[r.Offset()]) & 0xF0) == 0xF0) {
      const unsigned flags = static_cast<unsigned char>(r.ReadRaw(1, "the component flags")[0]) & 0x0F;
      if (flags & 2) r.ReadInteger();
    }
    const std::string className = r.ReadShortString();
    r.ReadShortString();  // component name
    (void)className;      // any class holding SaveObject.* properties is read the same way
    while (!r.AtListEnd()) {
      const std::string name = r.ReadShortString();
      std::string_view prop = name;
      if (prop.substr(0, kSaveObject.size()) == kSaveObject) prop.remove_prefix(kSaveObject.size());
      const db::OptionProperty* desc = nullptr;
      for (const auto& p : TOptions::Properties()) {
        if (http::NamesEqual(p.name, prop)) desc = &p;
      }
      if (!desc) {
        r.SkipValue();  // AssignedValues (derived here) and properties this build does not know
        continue;
      }
      try {
        loaded.Set(desc->name, ReadProperty<TOptions>(r, *desc));
      } catch (const db::OptionError& e) {
        throw EParamsOptionsError(std::string("option stream: ") + e.what());
      }
    }
    r.ReadListEnd();
  } catch (const db::Tpf0Error& e) {
    throw EParamsOptionsError(std::string("option stream: ") + e.what());
  }
  options = loaded;
}

template std::string TPersistentHelper::SaveToStream(const db::ResourceOptions&);
template std::string TPersistentHelper::SaveToStream(const db::UpdateOptions&);
template std::string TPersistentHelper::SaveToStream(const db::FormatOptions&);
template std::string TPersistentHelper::SaveToStream(const db::FetchOptions&);
template void TPersistentHelper::LoadFromStream(db::ResourceOptions&, std::string_view);
template void TPersistentHelper::LoadFromStream(db::UpdateOptions&, std::string_view);
template void TPersistentHelper::LoadFromStream(db::FormatOptions&, std::string_view);
template void TPersistentHelper::LoadFromStream(db::FetchOptions&, std::string_view);

void TFDAdaptedDataSetHelper::LoadOptionsFromStream(db::CommandOptions& options, const http::Record& record) {
  if (const http::Value* v = record.Find("ResourceOptions"); v && !v->IsNull())
    TPersistentHelper::LoadFromStream(options.resource, v->AsStream());
  if (const http::Value* v = record.Find("UpdateOptions"); v && !v->IsNull())
    TPersistentHelper::LoadFromStream(options.update, v->AsStream());
  if (const http::Value* v = record.Find("FormatOptions"); v && !v->IsNull())
    TPersistentHelper::LoadFromStream(options.format, v->AsStream());
  if (const http::Value* v = record.Find("FetchOptions"); v && !v->IsNull())
    TPersistentHelper::LoadFromStream(options.fetch, v->AsStream());
}

void TFDAdaptedDataSetHelper::SaveOptionsToStream(const db::CommandOptions& options, http::Record& record) {
  record.SetStream("ResourceOptions", TPersistentHelper::SaveToStream(options.resource));
  record.SetStream("UpdateOptions", TPersistentHelper::SaveToStream(options.update));
  record.SetStream("FormatOptions", TPersistentHelper::SaveToStream(options.format));
  record.SetStream("FetchOptions", TPersistentHelper::SaveToStream(options.fetch));
}

void TFDAdaptedDataSetHelper::ClearOptions(http::Record& call) {
  for (std::string_view name : {"ResourceOptions", "UpdateOptions", "FormatOptions", "FetchOptions", "Params"}) {
    if (http::Value* v = call.Find(name)) v->Clear();
  }
}

void TFDAdaptedDataSetHelper::MaskSecrets(http::Record& call) {
  for (http::Member& m : call) {
    if (IsSecretName(m.name)) {
      if (!m.value.IsNull()) m.value = http::Value::Text("***");
    } else if (m.value.IsRecord() || m.value.IsFunction()) {
      MaskSecrets(m.value.MutableRecord());
    } else if (m.value.IsArray()) {
      http::Array& items = m.value.MutableArray();
      for (std::size_t i = 0; i < items.Count(); ++i) {
        http::Value& item = items.At(i);
        if (item.IsRecord() || item.IsFunction()) MaskSecrets(item.MutableRecord());
      }
    }
  }
}

std::string TFDAdaptedDataSetHelper::OptionsToJSON(const db::CommandOptions& options, const db::Params& params,
                                                   const http::Value& call, std::uint32_t sqlLogOptions) {
  http::Value copy = call;
  if (copy.IsRecord() || copy.IsFunction()) {
    ClearOptions(copy.MutableRecord());
    MaskSecrets(copy.MutableRecord());
  }
  std::string text;
  try {
    text = JsonText(copy);
  } catch (const std::exception&) {
    return {};
  }
  if ((sqlLogOptions & kAllSQLLogOptions) == 0) return text;
  try {
    const std::string fixed = ReplaceAll(text, "\": null,,", "\":\"\",");
    const http::Value parsed = http::ParseJson(fixed);
    const http::Value& ps = parsed["params"];
    http::Value result = ps.IsArray() ? ps.AsArray()[0] : ps;
    if (!result.IsRecord()) result = http::Value::NewRecord();
    http::Record& rec = result.MutableRecord();
    rec.Set("Method", parsed["method"]);
    if (sqlLogOptions & soDataSetParams) rec.Set("Params", http::Value::NewArray(TFDParamsHelper::SaveToJSONEx(params)));
    if (sqlLogOptions & soResourceOptions) {
      rec.Set("ResourceOptions",
              OptionsObject(options.resource, {"AssignedValues", "CmdExecMode", "CmdExecTimeout", "DefaultParamType",
                                               "StoreVersion", "StoreItems", "StoreMergeData", "StoreMergeMeta",
                                               "ArrayDMLSize"}));
    }
    if (sqlLogOptions & soFetchOptions) {
      rec.Set("FetchOptions",
              OptionsObject(options.fetch, {"AssignedValues", "Mode", "CursorKind", "RowsetSize", "RecsSkip", "RecsMax",
                                            "AutoFetchAll", "RecordCountMode", "Items", "Cache"}));
    }
    if (sqlLogOptions & soUpdateOptions) {
      rec.Set("UpdateOptions", OptionsObject(options.update, {"AssignedValues", "UpdateMode", "LockMode", "LockPoint",
                                                              "RefreshMode", "FetchGeneratorsPoint", "GeneratorName"}));
    }
    if (sqlLogOptions & soFormatOptions) {
      rec.Set("FormatOptions",
              OptionsObject(options.format, {"AssignedValues", "MaxStringSize", "MaxBcdPrecision", "MaxBcdScale",
                                             "InlineDataSize", "DefaultParamDataType", "FmtDisplayDateTime",
                                             "FmtDisplayDate", "FmtDisplayTime", "FmtDisplayNumeric",
                                             "FmtEditNumeric", "SortOptions"}));
    }
    return JsonText(result);
  } catch (const std::exception&) {
    return text;
  }
}

std::string TFDAdaptedDataSetHelper::OptionsToJSON(db::Query& query, const http::Value& call,
                                                   std::uint32_t sqlLogOptions) {
  return OptionsToJSON(query.Options(), query.Parameters(), call, sqlLogOptions);
}

// ======================================================================= result data sets

void TFDRdbmsDataSetHelper::SaveToRtcStream(std::span<const db::DataSet> resultSets, const db::Params& params,
                                            bool autoClose, http::Record& result, bool compatibilityMode,
                                            db::StorageFormat format) {
  http::Record& sets = result.NewRecord("DataSet");
  const bool asText = !compatibilityMode && (format == db::StorageFormat::sfJSON || format == db::StorageFormat::sfXML);
  for (std::size_t i = 0; i < resultSets.size(); ++i) {
    if (i > 0 && autoClose) break;
    if (asText && format == db::StorageFormat::sfJSON) {
      // Written once, straight in the form the JSON answer carries it in.
      sets.Set(std::to_string(i), http::Value::JsonStringBody(db::SaveJsonStringBody(resultSets[i])));
    } else if (asText) {
      sets.SetText(std::to_string(i), db::SaveDataSet(resultSets[i], format));
    } else {
      sets.SetStream(std::to_string(i), compatibilityMode ? SaveToVariantStream(resultSets[i])
                                                          : db::SaveDataSet(resultSets[i], db::StorageFormat::sfBinary));
    }
  }
  if (compatibilityMode) {
    result.Set("Params", http::Value::NewArray(TFDParamsHelper::SaveToJSON(params)));
  } else {
    result.SetStream("Params", TFDParamsHelper::SaveToStream(params));
  }
}

void TFDRdbmsDataSetHelper::SaveToRtcStream(db::Query& query, http::Record& result, bool compatibilityMode) {
  const db::DataSetList& sets = query.ResultSets();
  const std::size_t from = std::min(query.ResultSetIndex(), sets.size());
  SaveToRtcStream(std::span<const db::DataSet>(sets).subspan(from), query.Parameters(),
                  query.Options().fetch.AutoClose, result, compatibilityMode);
}

std::string TFDRdbmsDataSetHelper::SaveToVariantStream(const db::DataSet& dataSet) {
  return db::SaveDataPacket(dataSet);
}

// ======================================================================= data sets as JSON

namespace {

// What a field's value is in the JSON answers, handed to a sink that builds it as a value
// (ValueSink) or writes it (WriterSink): Integer, LargeInt, Boolean, Float or Text.
template <class Sink>
void EmitFieldJson(Sink& sink, const db::FieldDef& field, const db::Variant& v) {
  if (v.IsNull()) return sink.Text("");
  switch (field.type) {
    case FieldType::ftSmallint: case FieldType::ftInteger: case FieldType::ftWord: case FieldType::ftLongWord:
    case FieldType::ftShortint: case FieldType::ftByte: {
      const std::int64_t i = v.AsInt64();
      if (i >= INT32_MIN && i <= INT32_MAX) return sink.Integer(static_cast<std::int32_t>(i));
      return sink.LargeInt(i);  // ftLongWord above 2^31
    }
    case FieldType::ftLargeint: return sink.LargeInt(v.AsInt64());
    case FieldType::ftBoolean: return sink.Boolean(v.AsBool());
    case FieldType::ftFloat: case FieldType::ftCurrency: case FieldType::ftFMTBcd: case FieldType::ftSingle:
      return sink.Float(v.AsDouble());
    case FieldType::ftDate: case FieldType::ftTime: case FieldType::ftDateTime: case FieldType::ftTimeStamp: {
      const db::DateTimeParts p = db::DecodeDateTime(v.AsDateTime());
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", p.year, p.month, p.day, p.hour, p.minute,
                    p.second, p.millisecond);
      return sink.Text(buf);
    }
    case FieldType::ftBlob: case FieldType::ftGraphic: case FieldType::ftTypedBinary: case FieldType::ftOraBlob:
      return sink.Base64(v.RawString());
    default:
      // Text and bytes as they are (AsString would copy them); bytes that are no UTF-8 text would make
      // the answer invalid JSON: they travel as Base64.
      if (v.kind() == Variant::Kind::Text) return sink.Text(v.RawString());
      if (v.kind() == Variant::Kind::Bytes && IsValidUtf8(v.RawString())) return sink.Text(v.RawString());
      if (v.kind() == Variant::Kind::Bytes) return sink.Base64(v.RawString());
      return sink.Text(v.AsString());
  }
}

struct ValueSink {
  http::Value out;
  void Integer(std::int32_t i) { out = http::Value::Integer(i); }
  void LargeInt(std::int64_t i) { out = http::Value::LargeInt(i); }
  void Boolean(bool b) { out = http::Value::Boolean(b); }
  void Float(double d) { out = http::Value::Float(d); }
  void Text(std::string_view t) { out = http::Value::Text(std::string(t)); }
  void Base64(std::string_view bytes) { out = http::Value::Text(http::Base64Encode(bytes)); }
};

struct WriterSink {
  http::JsonWriter& w;
  void Integer(std::int32_t i) { w.Int(i); }
  void LargeInt(std::int64_t i) { w.Int(i); }
  void Boolean(bool b) { w.Bool(b); }
  void Float(double d) { w.Double(d); }
  void Text(std::string_view t) { w.String(t); }
  void Base64(std::string_view bytes) { w.Base64(bytes); }
};

http::Value FieldJson(const db::DataSet& ds, std::size_t field, const db::Variant& v) {
  ValueSink sink;
  EmitFieldJson(sink, ds.Field(field), v);
  return std::move(sink.out);
}

// The member of a row object that field f fills, slot[f] (fields whose names differ only in case
// share one member, the later value winning, as setting them one after the other would do), and
// the row object with those members, each null.
http::Value RowTemplate(const db::DataSet& ds, std::vector<std::size_t>& slot) {
  http::Value rowTemplate = http::Value::NewRecord();
  http::Record& names = rowTemplate.MutableRecord();
  for (std::size_t f = 0; f < ds.FieldCount(); ++f) {
    names.Ensure(ds.Field(f).name);
    std::size_t i = 0;
    for (const http::Member& m : names) {
      if (&m.value == names.Find(ds.Field(f).name)) break;
      ++i;
    }
    slot.push_back(i);
  }
  return rowTemplate;
}

http::Value MetaJson(const std::vector<db::FieldDef>& fields) {
  http::Value meta = http::Value::NewArray();
  for (const db::FieldDef& f : fields) {
    http::Record rec;
    rec.SetText("field_name", f.name);
    rec.SetText("data_type", std::string(db::FieldTypeName(f.type)));
    switch (f.type) {
      case FieldType::ftString: case FieldType::ftFixedChar: case FieldType::ftWideString:
      case FieldType::ftFixedWideChar:
        rec.SetInteger("size", f.size);
        break;
      case FieldType::ftBCD:
        rec.SetInteger("size", f.size);
        rec.SetInteger("precision", f.precision);
        break;
      case FieldType::ftDataSet: rec.Set("meta", MetaJson(f.children)); break;
      default: break;
    }
    meta.MutableArray().Add(http::Value::NewRecord(std::move(rec)));
  }
  return meta;
}

}  // namespace

http::Value TDataSetHelper::ToJSONObject(const db::DataSet& ds, bool containMeta) {
  http::Value obj = http::Value::NewRecord();
  http::Record& rec = obj.MutableRecord();
  if (containMeta) rec.Set("meta", MetaJson(ds.Fields()));
  http::Array& data = rec.NewArray("data");
  if (!ds.Active()) return obj;
  // The members of a row object, named once: each row starts as a copy of this one.
  std::vector<std::size_t> slot;
  const http::Value rowTemplate = containMeta ? http::Value() : RowTemplate(ds, slot);
  for (std::size_t r = 0; r < ds.RowCount(); ++r) {
    const auto row = ds.Row(r);
    if (containMeta) {
      http::Value cells = http::Value::NewArray();
      for (std::size_t f = 0; f < row.size(); ++f) cells.MutableArray().Add(FieldJson(ds, f, row[f]));
      data.Add(std::move(cells));
    } else {
      http::Value cells = rowTemplate;
      const auto members = cells.MutableRecord().begin();
      for (std::size_t f = 0; f < row.size(); ++f) members[static_cast<std::ptrdiff_t>(slot[f])].value = FieldJson(ds, f, row[f]);
      data.Add(std::move(cells));
    }
  }
  return obj;
}

void TDataSetHelper::WriteJSONMembers(http::JsonWriter& writer, const db::DataSet& ds, bool containMeta) {
  if (containMeta) {
    writer.Key("meta");
    writer.WriteValue(MetaJson(ds.Fields()));
  }
  writer.Key("data");
  writer.BeginArray();
  if (ds.Active()) {
    const std::vector<db::FieldDef>& fields = ds.Fields();
    WriterSink sink{writer};
    if (containMeta) {
      for (std::size_t r = 0; r < ds.RowCount(); ++r) {
        const auto row = ds.Row(r);
        writer.BeginArray();
        for (std::size_t f = 0; f < row.size(); ++f) EmitFieldJson(sink, fields[f], row[f]);
        writer.EndArray();
      }
    } else {
      // Each member of the row object takes the value of the last field that fills it; a field whose
      // value another one replaces is still read, as building the object would.
      std::vector<std::size_t> slot;
      const http::Value rowTemplate = RowTemplate(ds, slot);
      std::vector<std::size_t> filler(rowTemplate.AsRecord().Count(), 0);
      for (std::size_t f = 0; f < slot.size(); ++f) filler[slot[f]] = f;
      std::vector<std::string> keys;  // each member's name in its JSON form, made once
      for (const http::Member& member : rowTemplate.AsRecord()) http::JsonWriter(keys.emplace_back()).String(member.name);
      for (std::size_t r = 0; r < ds.RowCount(); ++r) {
        const auto row = ds.Row(r);
        for (std::size_t f = 0; f < row.size(); ++f)
          if (filler[slot[f]] != f) (void)FieldJson(ds, f, row[f]);
        writer.BeginObject();
        for (std::size_t m = 0; m < keys.size(); ++m) {
          writer.KeyJson(keys[m]);
          EmitFieldJson(sink, fields[filler[m]], row[filler[m]]);
        }
        writer.EndObject();
      }
    }
  }
  writer.EndArray();
}

std::string TDataSetHelper::ToJSON(const db::DataSet& ds, bool containMeta) {
  std::string text;
  http::JsonWriter writer(text);
  writer.BeginObject();
  WriteJSONMembers(writer, ds, containMeta);
  writer.EndObject();
  return text;
}

bool TRtcRecordHelper::TyrParse(std::string_view text, http::Record& record) {
  try {
    http::Value v = http::ParseJson(text);
    if (!v.IsRecord()) return false;
    record = v.AsRecord();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<http::Record> TRtcRecordHelper::FromJSONString(std::string_view text) {
  http::Record r;
  if (!TyrParse(text, r)) return std::nullopt;
  return r;
}

}  // namespace tessel
