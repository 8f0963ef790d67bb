// NimboConsole: the terminal server program (banner, operator commands, "-s" unattended start).
#include "server/Console.h"

int main(int argc, char** argv) { return tessel::ConsoleMain(argc, argv); }
