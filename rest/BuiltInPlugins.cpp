// The built-in plugin table: the order of registration, of the help page and of the OpenAPI paths.
#include "rest/PluginDB.h"
#include "rest/PluginManager.h"
#include "rest/PluginSystem.h"
#include "rest/PluginUser.h"
#include "rest/SMSPlugins.h"

namespace tessel {

std::vector<TPluginClass> BuiltInPluginClasses() {
  return {
      // database plugins
      PluginClassOf<TDBQueryPlugin>(),
      PluginClassOf<TDBExecutePlugin>(),
      PluginClassOf<TStoredProcPlugin>(),
      PluginClassOf<TSQLCommandsPlugin>(),
      PluginClassOf<TConnectionDefPlugin>(),
      PluginClassOf<TDBBatchInsertPlugin>(),
      // SMS plugins
      PluginClassOf<TSMSVerifyPlugin>(),
      PluginClassOf<TRequestSmsCodePlugin>(),
      PluginClassOf<TVerifySmsCodePlugin>(),
      // system plugins
      PluginClassOf<TSystemInfoPlugin>(),
      PluginClassOf<TSystemTimePlugin>(),
      PluginClassOf<TClientIPPlugin>(),
      PluginClassOf<THelpPlugin>(),
      PluginClassOf<TSnowflakeIdPlugin>(),
      PluginClassOf<THelloPlugin>(),
      // user plugins
      PluginClassOf<TUserLoginPlugin>(),
      PluginClassOf<TUserLogoutPlugin>(),
      PluginClassOf<TUserResetPlugin>(),
  };
}

}  // namespace tessel
