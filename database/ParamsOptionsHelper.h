// Tessel.System.ParamsOptionsHelper: how parameters, option objects and data sets travel inside
// remote-function values (the normal byte-stream encoding and the compatibility encoding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/db/Connection.h"
#include "platform/db/DataSet.h"
#include "platform/db/Options.h"
#include "platform/db/Params.h"
#include "platform/http/Value.h"

namespace tessel::http {
class JsonWriter;
}

namespace tessel {

namespace db {
class Query;
}

// A stream or record that cannot be read into parameters or options; the text names the member,
// parameter or property and why.
class EParamsOptionsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parameters <-> parameter stream (normal encoding) and parameter records (compatibility encoding).
struct TFDParamsHelper {
  // "TPF0", list begin, per parameter: ten integers (data type, kind, native type, stream mode,
  // case-sensitivity, position, array size, precision, numeric scale, size), the name and the type
  // name, then the value(s); list end. Byte layout in docs/formats.md.
  static std::string SaveToStream(const db::Params& params);
  // An empty stream changes nothing; otherwise the list is cleared and read again. Throws
  // EParamsOptionsError (with the TPF0 offset) for a truncated or forged stream; the list is then empty.
  static void LoadFromStream(db::Params& params, std::string_view stream);

  // From the call member "Params": the records array (compatibility) or the stream; absent: nothing.
  static void LoadFromStream(db::Params& params, const http::Record& record, bool compatibility);
  // Writes "Params" (stream or records array) and the integer "RowsAffected".
  static void SaveToStream(const db::Params& params, http::Record& record, bool compatibility,
                           std::int64_t rowsAffected);

  // Records {"name","param_type","data_type","size","precision","numeric_scale","value"}; unknown
  // names are added. Throws EParamsOptionsError for an unknown kind or type name.
  static void LoadFromJSON(db::Params& params, const http::Array& records);
  // Only ptUnknown, ptOutput, ptInputOutput and ptResult parameters (input ones are left out).
  static http::Array SaveToJSON(const db::Params& params);
  // Every parameter, for log lines: "Name","Value","ParamType","DataType","Size","Precision","NumericScale".
  static http::Array SaveToJSONEx(const db::Params& params);
  static std::string ToJSON(const db::Params& params);
  static std::string ToJSONEx(const db::Params& params);
};

// Any option object <-> binary component stream: one TPersistentStorage component whose properties
// are "SaveObject.<property>" entries, only those that differ from their defaults.
struct TPersistentHelper {
  template <class TOptions>
  static std::string SaveToStream(const TOptions& options);
  // Sets the properties the stream carries on top of the current values; unknown properties are
  // skipped. An empty stream changes nothing. Throws EParamsOptionsError for a bad stream or value.
  template <class TOptions>
  static void LoadFromStream(TOptions& options, std::string_view stream);
};

// The four option objects of a query inside a call.
struct TFDAdaptedDataSetHelper {
  // Bits of the setting SQLLogOptions.
  static constexpr std::uint32_t soDataSetParams = 1u << 0;
  static constexpr std::uint32_t soResourceOptions = 1u << 1;
  static constexpr std::uint32_t soFetchOptions = 1u << 2;
  static constexpr std::uint32_t soUpdateOptions = 1u << 3;
  static constexpr std::uint32_t soFormatOptions = 1u << 4;
  static constexpr std::uint32_t kAllSQLLogOptions = 31;

  // Members "ResourceOptions", "UpdateOptions", "FormatOptions", "FetchOptions"; a missing member
  // leaves that option object unchanged.
  static void LoadOptionsFromStream(db::CommandOptions& options, const http::Record& record);
  static void SaveOptionsToStream(const db::CommandOptions& options, http::Record& record);
  // Sets the four option members and "Params" to null where present (binary streams never reach a log).
  static void ClearOptions(http::Record& call);
  // Sets every member named as a secret (IsSecretName of system/LogMask.h: Token, Password, ...),
  // at any depth, to "***" where present: credentials never reach a log line.
  static void MaskSecrets(http::Record& call);
  // The call as JSON for a log line, rebuilt with the selected options and parameters (see the
  // source for the exact shape); the plain JSON of the call (without its streams) when rebuilding fails.
  // Token and Password are written as "***".
  // The call itself is not changed.
  static std::string OptionsToJSON(const db::CommandOptions& options, const db::Params& params,
                                   const http::Value& call, std::uint32_t sqlLogOptions = kAllSQLLogOptions);
  static std::string OptionsToJSON(db::Query& query, const http::Value& call,
                                   std::uint32_t sqlLogOptions = kAllSQLLogOptions);
};

// Result data sets into a result record.
struct TFDRdbmsDataSetHelper {
  // "DataSet": {"0": stream, "1": stream, ...} - the binary storage format (normal) or the XML data
  // packet (compatibility) of each result set from the current one; further result sets only when
  // the query does not close automatically after fetching (FetchOptions.AutoClose off).
  // "Params": the parameter stream (normal) or the parameter records array (compatibility).
  static void SaveToRtcStream(db::Query& query, http::Record& result, bool compatibilityMode);
  // AFormat (normal encoding only): sfBinary writes byte streams; sfJSON and sfXML write each data set
  // as the text of that storage format (a text member, readable without the binary format).
  static void SaveToRtcStream(std::span<const db::DataSet> resultSets, const db::Params& params, bool autoClose,
                              http::Record& result, bool compatibilityMode,
                              db::StorageFormat format = db::StorageFormat::sfBinary);
  // The data packet bytes of the compatibility encoding.
  static std::string SaveToVariantStream(const db::DataSet& dataSet);
};

// Data sets as JSON for the REST plugins: {"meta":[...],"data":[[...],...]} with field descriptions,
// {"data":[{...},...]} without. Null values are empty texts; date-times "YYYY-MM-DDThh:mm:ss.zzzZ".
struct TDataSetHelper {
  static http::Value ToJSONObject(const db::DataSet& dataSet, bool containMeta);
  static std::string ToJSON(const db::DataSet& dataSet, bool containMeta);
  // The "meta" (with containMeta) and "data" members of that object, written into an open object
  // of `writer` straight from the data set. Throws JsonError for a value JSON cannot carry (NaN).
  static void WriteJSONMembers(http::JsonWriter& writer, const db::DataSet& dataSet, bool containMeta);
};

struct TRtcRecordHelper {
  // False (and the record untouched) when the text is not valid JSON or not a JSON object.
  static bool TyrParse(std::string_view text, http::Record& record);
  static std::optional<http::Record> FromJSONString(std::string_view text);
};

}  // namespace tessel
