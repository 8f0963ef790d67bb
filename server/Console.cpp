#include "server/Console.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <ostream>
#include <thread>

#include <boost/json.hpp>

#include "config/Settings.h"
#include "platform/db/ConnectionManager.h"
#include "platform/http/FileLog.h"
#include "server/ConnectionDefManager.h"
#include "server/Consts.h"
#include "server/DataServer.h"
#include "server/ServerInfo.h"

namespace tessel {

namespace {

const std::string kDots(52, '.');

// Seated figure of the banner; every line is padded to 52 columns when printed.
const char* const kFigure[] = {
    R"(                       _oo0oo_)",
    R"(                      o8888888o)",
    R"(                      88" . "88)",
    R"(                      (| -_- |))",
    R"(                      0\  =  /0)",
    R"(                    ___/`---'\___)",
    R"(                  .' \\|     |// '.)",
    R"(                 / \\|||  :  |||// \)",
    R"(                / _||||| -:- |||||- \)",
    R"(               |   | \\\  -  /// |   |)",
    R"(               | \_|  ''\---/''  |_/ |)",
    R"(               \  .-\__  '-'  ___/-. /)",
    R"(             ___'. .'  /--.--\  `. .'___)",
    R"(          ."" '<  `.___\_<|>_/___.' >' "".)",
    R"(         | | :  `- \`.;`\ _ /`;.`/ - ` : | |)",
    R"(         \  \ `_.   \_ __\ /__ _/   .-` /  /)",
    R"(     =====`-.____`.___ \_____/___.-`___.-'=====)",
    R"(                       `=---=')",
};

// A JSON array of strings, one element per line, indented by AIndent blanks.
std::string FormatJSONStringArray(const std::vector<std::string>& AItems, int AIndent) {
  std::string out = "[";
  for (std::size_t i = 0; i < AItems.size(); ++i) {
    out += i == 0 ? "\n" : ",\n";
    out.append(static_cast<std::size_t>(AIndent), ' ');
    out += boost::json::serialize(boost::json::string(AItems[i]));
  }
  out += AItems.empty() ? "]" : "\n]";
  return out;
}

std::string PadTo52(std::string ALine) {
  if (ALine.size() < 52) ALine.append(52 - ALine.size(), ' ');
  return ALine;
}

// The class name of the exception without its namespaces: "ESnowflakeError" for
// tessel::ESnowflakeError, "invalid_argument" for std::invalid_argument; the mangled name when
// demangling fails.
std::string ClassName(const std::exception& AError) {
  const char* mangled = typeid(AError).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  if (name.find('<') == std::string::npos)
    if (const std::size_t colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

}  // namespace

TConsole::TConsole(std::istream& AIn, std::ostream& AOut, TServerFactory AFactory,
                   TWaitForStop AWaitForStop, TSettings* ASettings)
    : FIn(AIn),
      FOut(AOut),
      FFactory(std::move(AFactory)),
      FWaitForStop(std::move(AWaitForStop)),
      FSettings(ASettings ? ASettings : &GetSettings()) {
  // Null stays null, so that the server shares the process-wide black list with everyone else.
  if (!FFactory) FFactory = [ASettings] { return std::make_unique<TDataServer>(ASettings); };
}

TConsole::~TConsole() = default;

std::string TConsole::OSDescription() { return GetOSDescription(); }

std::vector<std::string> TConsole::BannerLines() {
  std::vector<std::string> lines;
  lines.push_back(OSDescription());
  lines.push_back(".......................我佛慈悲.....................");
  lines.push_back("....................佛祖开光,永无BUG................");
  lines.push_back("code is far away from bug with the Buddha protecting");
  for (const char* line : kFigure) lines.push_back(PadTo52(line));
  lines.push_back(kDots);
  // The version line keeps its 53 columns whatever the version's length.
  std::string product = std::string(23, '.') + "NIMBO v" + std::string(kProductVersion);
  product.append(product.size() < 51 ? 53 - product.size() : 2, '.');
  lines.push_back(product);
  lines.push_back("............安全、稳定、高效、易用的中间件 .........");
  lines.push_back(kDots);
  lines.push_back("...............s - 启动服务.........................");
  lines.push_back("...............t - 停止服务 ........................");
  lines.push_back("...............c - 打印所有客户端...................");
  lines.push_back("...............d - 显示控制台描述 ..................");
  lines.push_back("...............q - 退出程序.........................");
  lines.push_back(kDots);
  return lines;
}

void TConsole::WriteLine(const std::string& AText) {
  FOut << AText << '\n';
  FOut.flush();
}

void TConsole::WritePlain(const std::string& AText) {
  FOut << AText;
  FOut.flush();
}

void TConsole::PrintBanner() {
  for (const std::string& line : BannerLines()) WriteLine(line);
}

void TConsole::RegisterStoredConnectionDefs() {
  RegisterConnectionDefs(nullptr, *FSettings, db::ConnectionManager::Instance());
}

bool TConsole::StartService() {
  if (!FDataServer) FDataServer = FFactory();
  if (FDataServer->IsListening()) {
    WriteLine("Server is running...");
    return true;
  }
  FDataServer->StartListen();
  // Lets the listener's start line reach the terminal before the next prompt.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Not listening and not trying again: the listener has given up (its line says why).
  return FDataServer->IsListening() || FSettings->RestartOnListenError();
}

void TConsole::StopService() {
  if (!FDataServer) return;
  FDataServer->StopListen();
  FDataServer.reset();
}

void TConsole::PrintClients() {
  std::vector<std::string> clients;
  if (FDataServer) clients = FDataServer->ClientJSONTexts();
  if (clients.empty()) {
    WriteLine("No client connected.");
    return;
  }
  WriteLine(FormatJSONStringArray(clients, 4));
}

bool TConsole::HandleLine(const std::string& ALine) {
  // Only the first character decides; a multi-byte first character is simply unknown.
  const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(ALine.front())));
  switch (first) {
    case 's':
      if (!StartService()) WriteLine("请输入 t 再输入 s 重试");
      break;
    case 't': StopService(); break;
    case 'c': PrintClients(); break;
    case 'd': PrintBanner(); break;
    case 'q': return false;
    default: WriteLine("输入的指令不存在！"); break;
  }
  return true;
}

void TConsole::CommandLoop() {
  std::string line;
  // End of input ends the loop like "q": nothing more can be read, so nothing more can be asked.
  while (std::getline(FIn, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      WritePlain("指令不能为空，请输入指令: ");
      continue;
    }
    if (!HandleLine(line)) return;
    WritePlain("请输入指令: ");
  }
}

int TConsole::Run(const std::vector<std::string>& AArgs) {
  try {
    if (AArgs.empty()) {
      RegisterStoredConnectionDefs();
      PrintBanner();
      WriteLine("请输入指令：");
      CommandLoop();
      return 0;
    }
    if (AArgs.front() != "-s") return 0;
    RegisterStoredConnectionDefs();
    PrintBanner();
    if (!StartService()) {
      // Unattended, nobody can retry by hand: the listener's line has said why, and the exit
      // code lets a service manager act.
      StopService();
      return 1;
    }
    WriteLine("请输入指令：");
    if (FWaitForStop) {
      FWaitForStop();
      // A clean stop: StopListen keeps the traffic totals in the settings file for the next run.
      StopService();
    }
    return 0;
  } catch (const std::exception& e) {
    WriteLine(ClassName(e) + ": " + e.what());
    return 1;
  }
}

int ConsoleMain(int argc, char** argv, const std::function<void()>& AInstallServices) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  TConsole::TWaitForStop wait;
  if (!args.empty() && args.front() == "-s") {
    // Blocked before any thread exists, so every server thread inherits the mask and the
    // signals are taken here by sigwait instead of killing the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    wait = [set] {
      int signal = 0;
      while (sigwait(&set, &signal) != 0) {
      }
    };
  }
  if (!args.empty() && args.front() != "-s") return 0;  // nothing at all for other arguments
  try {
    // Read before anything else: a settings file that cannot be read stops the program here and
    // stays as it is, instead of being replaced with defaults later.
    (void)GetSettings();
  } catch (const EIniStoreError& e) {
    std::cout << ClassName(e) << ": " << e.what() << std::endl;
    return 1;
  }
  // The database layer keeps definitions in memory only and reopens lost links; the pack's file
  // log writes beside the program from now until the end.
  db::ConnectionManager::Instance().SetAutoReconnect(true);
  if (AInstallServices) AInstallServices();
  try {
    http::GetFileLog().Start();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;  // the log folder cannot be made: standard output still works
  }
  int code = 0;
  {
    TConsole console(std::cin, std::cout, {}, wait);
    code = console.Run(args);
  }
  http::GetFileLog().Stop();
  return code;
}

}  // namespace tessel
