// Fuzzes the TPF0 reader, the parameter stream loader and the option stream loader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/ParamsOptionsHelper.h"
#include "platform/db/Tpf0.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    tessel::db::Tpf0Reader r(in);
    for (int i = 0; i < 10000 && !r.AtEnd(); ++i) r.SkipValue();
  } catch (const tessel::db::Tpf0Error&) {
  }
  tessel::db::Params params;
  try {
    tessel::TFDParamsHelper::LoadFromStream(params, in);
    // What loads must save and load back to the same list.
    const std::string again = tessel::TFDParamsHelper::SaveToStream(params);
    tessel::db::Params back;
    tessel::TFDParamsHelper::LoadFromStream(back, again);
    if (!(back == params)) __builtin_trap();
  } catch (const tessel::EParamsOptionsError&) {
  }
  try {
    tessel::db::FetchOptions fetch;
    tessel::TPersistentHelper::LoadFromStream(fetch, in);
    tessel::db::ResourceOptions resource;
    tessel::TPersistentHelper::LoadFromStream(resource, in);
  } catch (const tessel::EParamsOptionsError&) {
  }
  return 0;
}
