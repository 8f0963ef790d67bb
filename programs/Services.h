// The services above the server core that both programs run, joined to the data server's hooks.
#pragma once

#include "config/Settings.h"
#include "database/DataServerHooks.h"
#include "database/DatabaseFunctions.h"
#include "rest/RestProvider.h"
#include "rest/SMSFunctions.h"
#include "web/FileFunctions.h"
#include "web/WebServerProvider.h"
#include "web/WebSocketProvider.h"
#include "wechat/WechatDM.h"

namespace tessel {

// Call once at program start, before the first StartListen (NimboConsole and NimboDesktop alike),
// after the settings file has been read. The WeChat functions come with AWechat (NimboDesktop) or
// the setting WechatEnabled. A new service adds its install call here and its library to
// programs/Services.cmake.
inline void InstallServices(bool AWechat = false) {
  InstallDatabaseHooks();
  InstallDatabaseFunctions();
  InstallWebServerProvider();
  InstallFileFunctions();
  InstallWebSocketProvider();
  InstallSmsFunctions();  // before the REST provider: the SMS plugins read its configuration
  InstallRestProvider();
  if (AWechat || GetSettings().WechatEnabled()) InstallWechatFunctions();
}

}  // namespace tessel
