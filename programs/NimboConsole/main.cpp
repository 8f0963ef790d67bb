// NimboConsole: the terminal server program (banner, operator commands, "-s" unattended start).
#include "programs/Services.h"
#include "server/Console.h"

int main(int argc, char** argv) {
  // The services above the server core join the data server through its hooks (the same list as
  // NimboDesktop's: programs/Services.h).
  return tessel::ConsoleMain(argc, argv, [] { tessel::InstallServices(); });
}
