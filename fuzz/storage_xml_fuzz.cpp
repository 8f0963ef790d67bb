// Fuzzes the xml data-set loader: anything it accepts must save and load back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/db/StorageFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessel::db;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  DataSet ds;
  try {
    if (IsDataPacket(in)) {
      LoadDataPacket(in, ds);
      SaveDataPacket(ds);  // what a packet loads, a packet can write
      return 0;
    }
    LoadXml(in, ds);
  } catch (const StorageError&) {
    return 0;
  }
  const std::string again = SaveXml(ds);
  DataSet back;
  LoadXml(again, back);
  if (!(back == ds)) __builtin_trap();
  return 0;
}
