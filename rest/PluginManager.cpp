// The plugin registry, the Plugins folder scan and the built-in plugin table.
#include "rest/PluginManager.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "config/RttiIniFile.h"
#include "config/Settings.h"
#include "server/LogWriter.h"
#include "system/Utils.h"

namespace tessel {

namespace {

void HostLog(int ALogType, const char* AText) {
  if (ALogType < 0 || ALogType > ltWebRequest) ALogType = ltInfo;
  GetLogWriter().Write(static_cast<TLogType>(ALogType), AText ? AText : "");
}

}  // namespace

TPluginManager::TPluginManager(std::string APluginFolder, int ALanguage, std::vector<std::string> AConnectionStrings)
    : FPluginFolder(std::move(APluginFolder)), FLanguage(ALanguage), FConnectionStrings(std::move(AConnectionStrings)) {
  LoadPluginsFromFile();
}

// The libraries stay loaded: the code of their plugins may still run during program end.
TPluginManager::~TPluginManager() = default;

void TPluginManager::File(std::shared_ptr<IPlugin> APlugin, bool AMayBlock) {
  const TPluginInfo& info = APlugin->Info();
  const std::string path = info.FFileName;
  if (path.empty()) throw ECantRegisterPlugInError("Plugin \"" + info.FName + "\" has no URL path");
  if (FPluginInfos.count(path) || FPlugins.count(path))
    throw ECantRegisterPlugInError("Duplicate plugin path: " + path);
  FPluginInfos.emplace(path, &info);
  FPlugins.emplace(path, std::move(APlugin));
  FFileNames.push_back(path);
  if (!AMayBlock) FNeverBlock.insert(path);
}

bool TPluginManager::RegisterPlugin(const TPluginClass& APluginClass) {
  if (!APluginClass.Attributes || !APluginClass.Create)
    throw ECantRegisterPlugInError("Plugin class without attributes or constructor");
  TPluginInfo info = PluginInfoFromAttributes(*APluginClass.Attributes, FLanguage);
  if (info.FCategory.empty()) return false;
  if (PluginExits(info.FFileName)) throw ECantRegisterPlugInError("Duplicate plugin path: " + info.FFileName);
  std::shared_ptr<IPlugin> plugin = APluginClass.Create();
  plugin->SetInfo(std::move(info));
  File(std::move(plugin), APluginClass.MayBlock);
  return true;
}

void TPluginManager::UnRegisterPlugin(const TPluginClass& APluginClass) {
  if (!APluginClass.Attributes) return;
  const std::string path(APluginClass.Attributes->FileName);
  FPluginInfos.erase(path);
  FPlugins.erase(path);
  FNeverBlock.erase(path);
  std::erase(FFileNames, path);
}

void TPluginManager::AddPlugin(std::shared_ptr<IPlugin> APlugin, TPluginKind AKind, bool AMayBlock) {
  if (!APlugin) throw ECantRegisterPlugInError("No plugin");
  TPluginInfo info = APlugin->Info();
  info.FKind = AKind;
  APlugin->SetInfo(std::move(info));
  File(std::move(APlugin), AMayBlock);
}

bool TPluginManager::PluginExits(const std::string& APath) const { return FPlugins.count(APath) != 0; }

bool TPluginManager::PluginMayBlock(const std::string& APath) const {
  if (!FNeverBlock.count(APath)) return true;
  const auto it = FPluginInfos.find(APath);
  return it == FPluginInfos.end() || it->second->FTokenRequired;
}

std::shared_ptr<IPlugin> TPluginManager::GetPlugin(const std::string& APath) const {
  const auto it = FPlugins.find(APath);
  if (it == FPlugins.end()) throw EPlugInError("No plugin is registered under " + APath);
  return it->second;
}

const TPluginInfo& TPluginManager::GetPluginInfo(std::size_t AIndex) const {
  if (AIndex >= FFileNames.size())
    throw EPlugInError("Plugin index " + std::to_string(AIndex) + " out of bounds (" +
                       std::to_string(FFileNames.size()) + " plugins)");
  return GetPluginInfo(FFileNames[AIndex]);
}

const TPluginInfo& TPluginManager::GetPluginInfo(const std::string& APath) const {
  const auto it = FPluginInfos.find(APath);
  if (it == FPluginInfos.end()) throw EPlugInError("No plugin is registered under " + APath);
  return *it->second;
}

void TPluginManager::LoadPluginsFromFile() {
  if (FPluginFolder.empty()) return;
  std::vector<std::string> files;
  try {
    files = GetFiles(FPluginFolder, "*.dll;*.bpl", true);
  } catch (const std::exception& e) {
    GetLogWriter().Write(ltError, std::string("Error starting Plugin Library: ") + e.what());
    return;
  }
  for (const std::string& file : files) {
    const std::string ext = LowerCase(std::filesystem::path(file).extension().string());
    const TPluginKind kind = ext == ".dll" ? plgDLL : ext == ".bpl" ? plgPackage : plgCustom;
    if (kind == plgCustom) continue;
    try {
      LoadPluginLibrary(file, kind);
    } catch (const std::exception& e) {
      GetLogWriter().Write(ltError, std::string("Error starting Plugin Library: ") + e.what());
    } catch (...) {
      GetLogWriter().Write(ltError, "Error starting Plugin Library: " + file + ": unknown exception");
    }
  }
}

void TPluginManager::LoadPluginLibrary(const std::string& AFileName, TPluginKind AKind) {
  if (!std::filesystem::is_regular_file(AFileName)) throw ELoadPluginError("Plugin package not found: " + AFileName);
  void* library = ::dlopen(AFileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    throw ELoadPluginError(why ? std::string(why) : AFileName + ": not a loadable shared object");  // names the file
  }
  FLibraries.push_back(library);
  const auto* version = static_cast<const std::uint32_t*>(::dlsym(library, NIMBO_PLUGIN_ABI_SYMBOL));
  if (!version)
    throw ELoadPluginError(AFileName + " states no plugin ABI version (" NIMBO_PLUGIN_ABI_SYMBOL
                           "): rebuild it with rest/PluginInterface.h");
  if (*version != kNimboPluginAbiVersion)
    throw ELoadPluginError(AFileName + " was built for plugin ABI version " + std::to_string(*version) +
                           ", this server speaks version " + std::to_string(kNimboPluginAbiVersion));
  auto entry = reinterpret_cast<NimboCreatePluginFunc>(::dlsym(library, NIMBO_PLUGIN_ENTRY_NAME));
  if (!entry)
    throw ELoadPluginError(std::string("Plugin function ") + NIMBO_PLUGIN_ENTRY_NAME + " not found in " + AFileName);
  std::vector<const char*> lines;
  lines.reserve(FConnectionStrings.size());
  for (const std::string& line : FConnectionStrings) lines.push_back(line.c_str());
  const NimboPluginHost host{kNimboPluginAbiVersion, static_cast<std::uint32_t>(lines.size()), lines.data(), HostLog};
  IPlugin* raw = nullptr;
  try {
    raw = entry(&host);
  } catch (const std::exception& e) {
    throw ELoadPluginError(std::string(NIMBO_PLUGIN_ENTRY_NAME) + " of " + AFileName + " failed: " + e.what());
  } catch (...) {
    throw ELoadPluginError(std::string(NIMBO_PLUGIN_ENTRY_NAME) + " of " + AFileName + " failed");
  }
  if (!raw) throw ELoadPluginError(std::string(NIMBO_PLUGIN_ENTRY_NAME) + " of " + AFileName + " gave no plugin");
  std::shared_ptr<IPlugin> plugin(raw);
  try {
    AddPlugin(plugin, AKind);
  } catch (const EPlugInError& e) {
    throw ECantRegisterPlugInError(AFileName + ": " + e.what());
  }
}

void RegisterBuiltInPlugins(TPluginManager& AManager) {
  for (const TPluginClass& pluginClass : BuiltInPluginClasses()) {
    try {
      AManager.RegisterPlugin(pluginClass);
    } catch (const EPlugInError& e) {
      GetLogWriter().Write(ltError, std::string("插件注册失败: ") + e.what());
    }
  }
}

TPluginManager& GetPluginManager() {
  static TPluginManager* manager = [] {
    std::string folder = TRttiIniFile::ProgramDir() + "Plugins";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) folder.clear();
    else folder += "/";
    TSettings& settings = GetSettings();
    std::vector<std::string> connectionStrings;
    settings.LoadConnectionDefStrings(connectionStrings);
    auto* created = new TPluginManager(folder, settings.defaultLanguage(), std::move(connectionStrings));
    RegisterBuiltInPlugins(*created);
    return created;
  }();
  return *manager;
}

}  // namespace tessel
