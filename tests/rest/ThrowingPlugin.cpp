// Plugin libraries for the loading tests: one whose entry point throws, (NIMBO_TEST_ABI set) one
// built for another ABI version, whose entry must never run, and (NIMBO_TEST_NO_ENTRY) one without
// the entry point.
#include <stdexcept>

#include "rest/PluginInterface.h"

#ifdef NIMBO_TEST_ABI
extern "C" __attribute__((visibility("default"))) const std::uint32_t NimboPluginAbiVersion = NIMBO_TEST_ABI;
#else
NIMBO_PLUGIN_ABI_VERSION_EXPORT
#endif

#ifndef NIMBO_TEST_NO_ENTRY
extern "C" tessel::IPlugin* NimboCreatePlugin(const tessel::NimboPluginHost*) {
  throw std::runtime_error("the throwing plugin refuses to start");
}
#endif
