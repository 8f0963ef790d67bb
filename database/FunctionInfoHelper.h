// TRtcFunctionInfoHelper: the members of a database remote-function call that the query, update
// and procedure functions read, one accessor each. A missing member reads as empty, 0 or false.
#pragma once

#include <cstdint>
#include <string>

#include "platform/db/Options.h"
#include "platform/http/Value.h"

namespace tessel {

class TRtcFunctionInfoHelper {
  public:
    explicit TRtcFunctionInfoHelper(const http::Record& AParam) : FParam(&AParam) {}

    const http::Record& Record() const noexcept { return *FParam; }

    std::string ConnectionDefName() const { return FParam->AsText("ConnectionDefName"); }
    // "RTLVersion" truncated to an integer.
    int64_t RTLVersion() const { return static_cast<int64_t>(FParam->AsFloat("RTLVersion")); }
    // 0 < RTLVersion <= 25: parameters as records, data sets as data packets.
    bool IsCompatibilityMode() const {
        const int64_t v = RTLVersion();
        return v > 0 && v <= 25;
    }
    bool IsLessThanXE5() const { return IsCompatibilityMode(); }
    bool IsMultiRecordSet() const { return FParam->AsBoolean("IsMultiRecordSet"); }
    bool IsMSSQL2000() const { return FParam->AsBoolean("IsMSSQL2000"); }
    bool IsFetchKeyFields() const { return FParam->AsBoolean("FetchKeyFields"); }
    std::string SQL() const { return FParam->AsText("SQL"); }
    int32_t PageIndex() const { return FParam->AsInteger("PageIndex"); }
    int32_t PageSize() const { return FParam->AsInteger("PageSize"); }
    int32_t ArraySize() const { return FParam->AsInteger("ArraySize"); }
    bool WithTransaction() const { return FParam->AsBoolean("WithTransaction"); }
    std::string SDKVerison() const { return FParam->AsText("SDKVerison"); }
    std::string StoredProcName() const { return FParam->AsText("StoredProcName"); }
    std::string PackageName() const { return FParam->AsText("PackageName"); }
    int32_t Overload() const { return FParam->AsInteger("Overload"); }
    std::string TransactionCommand() const { return FParam->AsText("Command"); }

    // The extension member "StorageFormat": how the data sets of the answer are written. "binary"
    // (also when absent or empty), "json" or "xml", any case; EParamsOptionsError for another text.
    db::StorageFormat StorageFormat() const;

  private:
    const http::Record* FParam;
};

}  // namespace tessel
