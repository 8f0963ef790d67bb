// The console program's logic: banner, prompts, one-letter operator commands and the "-s" mode.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

class TDataServer;
class TSettings;

// One console session over an input and an output stream (standard input and output in the
// program, string streams in tests). Owns at most one data server: "s" creates it, "t" stops and
// destroys it. Commands run on the calling thread; the server's own threads write their log lines
// to standard output at any time.
class TConsole {
 public:
  using TServerFactory = std::function<std::unique_ptr<TDataServer>()>;
  // Blocks until the unattended mode should end (the program waits for SIGINT/SIGTERM).
  using TWaitForStop = std::function<void()>;

  // AFactory makes the data server of the start command; empty means a TDataServer on ASettings.
  // AWaitForStop is called in "-s" mode after the service has started; empty returns at once.
  // ASettings (null: the process-wide settings) holds the connection definitions registered at start.
  TConsole(std::istream& AIn, std::ostream& AOut, TServerFactory AFactory = {},
           TWaitForStop AWaitForStop = {}, TSettings* ASettings = nullptr);
  ~TConsole();
  TConsole(const TConsole&) = delete;
  TConsole& operator=(const TConsole&) = delete;

  // The whole program for these arguments (without the program name). Returns the exit code:
  // 0 after a normal end, 1 when an exception escaped a command (its type and message are
  // written as one line first) or when "-s" cannot listen and the listener does not retry
  // (restart_on_listen_error=0).
  int Run(const std::vector<std::string>& AArgs);

  // The pieces of Run, usable on their own.
  void PrintBanner();
  void CommandLoop();        // interactive mode after the banner; returns on "q" or end of input
  // "s". False when nothing listens and the listener will not try again.
  bool StartService();
  void StopService();        // "t"
  void PrintClients();       // "c"
  // Handles one input line; false when the loop should end ("q").
  bool HandleLine(const std::string& ALine);

  TDataServer* DataServer() const { return FDataServer.get(); }

  // The banner's first line: "<platform> <distribution> (Version a.b.c)".
  static std::string OSDescription();
  // The banner, one entry per line.
  static std::vector<std::string> BannerLines();

 private:
  void WriteLine(const std::string& AText);
  void WritePlain(const std::string& AText);  // flushed at once, no line break
  void RegisterStoredConnectionDefs();

  std::istream& FIn;
  std::ostream& FOut;
  TServerFactory FFactory;
  TWaitForStop FWaitForStop;
  TSettings* FSettings;
  std::unique_ptr<TDataServer> FDataServer;
};

// Entry of the NimboConsole program: sets up the process-wide services (database manager, file
// log), runs a console on the standard streams; SIGINT/SIGTERM end the "-s" mode.
// AInstallServices joins the services above the server core to the data server (its hooks). It runs
// after SIGINT/SIGTERM have been blocked, so threads it starts leave the signals to the console.
int ConsoleMain(int argc, char** argv, const std::function<void()>& AInstallServices = {});

}  // namespace tessel
