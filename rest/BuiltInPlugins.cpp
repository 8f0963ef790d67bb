// The built-in plugin table: the order of registration, of the help page and of the OpenAPI paths.
#include "rest/PluginManager.h"
#include "rest/PluginSystem.h"

namespace tessel {

std::vector<TPluginClass> BuiltInPluginClasses() {
  return {
      // database plugins
      // SMS plugins
      // system plugins
      PluginClassOf<TSystemInfoPlugin>(),
      PluginClassOf<TSystemTimePlugin>(),
      PluginClassOf<TClientIPPlugin>(),
      PluginClassOf<THelpPlugin>(),
      PluginClassOf<TSnowflakeIdPlugin>(),
      PluginClassOf<THelloPlugin>(),
      // user plugins
  };
}

}  // namespace tessel
