// Log writer throughput: 8 threads writing 100-byte lines with the file log on and standard output
// sent to /dev/null. Prints "log_lines_per_s <value> lines/s".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/FileLog.h"
#include "server/LogWriter.h"

int main() {
  namespace fs = std::filesystem;
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 100000;

  const char* work = std::getenv("NIMBO_BENCH_WORK");
  fs::path folder = fs::path(work ? work : fs::temp_directory_path().string()) / ("log_bench_" + std::to_string(::getpid()));
  tessel::http::FileLog fileLog;
  fileLog.Start(folder);
  tessel::TLogWriter writer(tessel::kLogSaveTypesAll, &fileLog, (folder / "none.dat").string());
  tessel::TSharedLogItems* ring = writer.Items();

  std::fflush(stdout);
  int savedStdout = ::dup(STDOUT_FILENO);
  int devNull = ::open("/dev/null", O_WRONLY);
  if (savedStdout < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "log_bench: cannot redirect standard output to /dev/null\n");
    return 1;
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      std::string line = "thread " + std::to_string(t) + " ";
      line.resize(100, 'x');
      for (int i = 0; i < kLinesPerThread; ++i) writer.Write(tessel::ltInfo, line);
    });
  }
  for (auto& th : threads) th.join();
  fileLog.Flush();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::fflush(stdout);
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);
  ::close(devNull);

  fileLog.Stop();
  std::error_code ec;
  std::uintmax_t fileBytes = 0;
  for (auto& e : fs::directory_iterator(folder, ec)) fileBytes += e.file_size(ec);
  fs::remove_all(folder, ec);
  if (writer.Items() != ring || fileBytes == 0) {
    std::fprintf(stderr, "log_bench: the ring moved or the file log stayed empty\n");
    return 1;
  }
  std::printf("log_lines_per_s %.0f lines/s\n", kThreads * double(kLinesPerThread) / seconds);
  return 0;
}
