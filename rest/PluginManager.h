// TPluginManager: the registry of REST plugins (URL path -> plugin) and the loading of plugin
// libraries from the Plugins folder.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "rest/Attribute.h"
#include "rest/PluginInterface.h"

namespace tessel {

// Failures of registration and loading. ELoadPluginError: a library that cannot be loaded
// ("Plugin package not found: <file>", "Plugin function <entry> not found in <file>", ...).
// ECantRegisterPlugInError: a path that is filed already, or a plugin without a path.
class EPlugInError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ELoadPluginError : public EPlugInError {
 public:
  using EPlugInError::EPlugInError;
};
class ECantRegisterPlugInError : public EPlugInError {
 public:
  using EPlugInError::EPlugInError;
};

// Paths are compared exactly (case matters). The three collections always hold the same paths.
//
// Threading: every change (creation, the folder scan, registration) happens at program start on
// one thread, before the listeners run; request threads afterwards only read, without a lock.
class TPluginManager {
 public:
  // APluginFolder: the folder scanned for "*.dll" and "*.bpl" plugin libraries (with its
  // subfolders), "" for none. ALanguage: the display language of the attribute texts.
  // AConnectionStrings: the "name=definition" lines handed to plugin libraries.
  // Scans the folder at once (LoadPluginsFromFile).
  explicit TPluginManager(std::string APluginFolder = {}, int ALanguage = 0,
                          std::vector<std::string> AConnectionStrings = {});
  ~TPluginManager();
  TPluginManager(const TPluginManager&) = delete;
  TPluginManager& operator=(const TPluginManager&) = delete;

  // Builds the information from the class's attributes, creates the instance and files it under
  // its path, with the class's MayBlock. A class whose category comes out empty is not filed
  // (false). A path filed already raises ECantRegisterPlugInError and changes nothing.
  bool RegisterPlugin(const TPluginClass& APluginClass);
  // Removes the path named by the class's attributes (nothing when it is not filed).
  void UnRegisterPlugin(const TPluginClass& APluginClass);
  // Files a plugin under Info().FFileName with the kind given (the library and test path).
  // AMayBlock false: its handlers only read memory (see TPluginClass::MayBlock). Library plugins
  // are always filed as may-block.
  void AddPlugin(std::shared_ptr<IPlugin> APlugin, TPluginKind AKind, bool AMayBlock = true);

  bool PluginExits(const std::string& APath) const;
  // Whether a request for the path must run on the worker pool: true unless the plugin was filed
  // as never blocking and needs no token (the token check asks the session store, which may wait).
  // True for a path that is not filed.
  bool PluginMayBlock(const std::string& APath) const;
  // EPlugInError for a path that is not filed / an index outside 0 .. PluginCount() - 1.
  std::shared_ptr<IPlugin> GetPlugin(const std::string& APath) const;
  const TPluginInfo& GetPluginInfo(std::size_t AIndex) const;
  const TPluginInfo& GetPluginInfo(const std::string& APath) const;
  std::size_t PluginCount() const { return FFileNames.size(); }
  // The paths in registration order.
  const std::vector<std::string>& FileNames() const { return FFileNames; }
  const std::string& PluginFolder() const { return FPluginFolder; }

  // Loads every plugin library of the folder (recursively, in listing order). A file that fails
  // gives one ltError line "Error starting Plugin Library: <reason>"; the others still load.
  void LoadPluginsFromFile();
  // Loads one library (kind plgDLL or plgPackage) and files its plugin. ELoadPluginError when the
  // file is no shared object, lacks the entry, was built for another ABI version, or its entry
  // fails; ECantRegisterPlugInError for a path filed already.
  void LoadPluginLibrary(const std::string& AFileName, TPluginKind AKind);

 private:
  void File(std::shared_ptr<IPlugin> APlugin, bool AMayBlock);

  std::string FPluginFolder;
  int FLanguage;
  std::vector<std::string> FConnectionStrings;
  std::vector<std::string> FFileNames;
  std::map<std::string, std::shared_ptr<IPlugin>> FPlugins;
  std::map<std::string, const TPluginInfo*> FPluginInfos;  // owned by the plugins
  std::set<std::string> FNeverBlock;  // paths of the plugins filed with MayBlock false
  std::vector<void*> FLibraries;  // dlopen handles, kept open for the life of the manager's plugins
};

// The process-wide manager: created on first use with the "Plugins" folder beside the program
// (when it exists), the setting defaultLanguage and the stored connection definitions, then
// filled with the built-in plugins in their table order. Lives to the end of the program.
TPluginManager& GetPluginManager();

// The built-in plugin classes in registration order: database, SMS, system, then user plugins.
std::vector<TPluginClass> BuiltInPluginClasses();
// Registers every built-in class into AManager; a class that cannot be registered (its path taken
// by a library plugin) is logged as ltError and skipped.
void RegisterBuiltInPlugins(TPluginManager& AManager);

}  // namespace tessel
