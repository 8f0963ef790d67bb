// A plugin library whose entry point throws (the loader must log it and go on).
#include <stdexcept>

#include "rest/PluginInterface.h"

extern "C" tessel::IPlugin* NimboCreatePlugin(const tessel::NimboPluginHost*) {
  throw std::runtime_error("the throwing plugin refuses to start");
}
