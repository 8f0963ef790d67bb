// NimboConsole: the terminal server program (banner, operator commands, "-s" unattended start).
#include "database/DataServerHooks.h"
#include "database/DatabaseFunctions.h"
#include "rest/RestProvider.h"
#include "server/Console.h"
#include "web/FileFunctions.h"
#include "web/WebServerProvider.h"
#include "web/WebSocketProvider.h"

int main(int argc, char** argv) {
  // The services above the server core join the data server through its hooks.
  return tessel::ConsoleMain(argc, argv, [] {
    tessel::InstallDatabaseHooks();
    tessel::InstallDatabaseFunctions();
    tessel::InstallWebServerProvider();
    tessel::InstallFileFunctions();
    tessel::InstallWebSocketProvider();
    tessel::InstallRestProvider();
  });
}
