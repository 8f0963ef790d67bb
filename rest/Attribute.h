// The registration record of a plugin class: its category and information texts, and the display
// language they are stored in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rest/PluginInterface.h"

namespace tessel {

// The two class attributes of a plugin, as one declarative record. Every plugin class declares one:
//   static constexpr TPluginAttributes Attributes{"系统", "系统时间", "GET/POST", "/system/systime",
//                                                 "token", "", false, true};
struct TPluginAttributes {
  std::string_view Category;     // PluginCategoryAttribute
  std::string_view Name;         // PluginInfoAttribute, in its constructor's order:
  std::string_view Method;       //   name, method, file name (URL path), params, description,
  std::string_view FileName;     //   token required, available
  std::string_view Params;
  std::string_view Description;
  bool TokenRequired = false;
  bool Available = true;
};

// A plugin class as registration takes it: its attributes, its constructor and whether its
// handlers may wait.
struct TPluginClass {
  const TPluginAttributes* Attributes = nullptr;
  std::shared_ptr<IPlugin> (*Create)() = nullptr;
  // False: CheckRequest and ProcessRequest only read memory (no database, no file, no outside
  // call, no settings file), so the REST provider runs them on the network thread that read the
  // request. True (the default) runs them on the worker pool.
  bool MayBlock = true;
};

// The class record of T (T declares `static constexpr TPluginAttributes Attributes`, and
// `static constexpr bool MayBlock = false` when its handlers never wait).
template <class T>
TPluginClass PluginClassOf() {
  bool mayBlock = true;
  if constexpr (requires { T::MayBlock; }) mayBlock = T::MayBlock;
  return {&T::Attributes, [] () -> std::shared_ptr<IPlugin> { return std::make_shared<T>(); }, mayBlock};
}

// Display languages of the attribute texts (setting defaultLanguage).
enum TPluginLanguage : int { plSimplifiedChinese = 0, plTraditionalChinese = 1 };

// The information the attributes give in ALanguage: with 1 (traditional Chinese) the category and
// name are looked up in the name table and the description in the description table; a text without
// an entry stays as written. Method, path and params are always as written; any other language
// keeps every text as written. FKind is plgBuiltIn.
TPluginInfo PluginInfoFromAttributes(const TPluginAttributes& AAttributes, int ALanguage);

// The traditional form of a category or plugin name ("" when the table has none). The two names
// that only the plugin-name table has ("保存位置数据", "查询订单状态") are found only with APluginName.
std::string_view TraditionalName(std::string_view ASimplified, bool APluginName);
// The traditional form of a description ("" when the table has none).
std::string_view TraditionalDescription(std::string_view ASimplified);

}  // namespace tessel
