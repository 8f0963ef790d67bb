// The server pack's dated file log.
#include "platform/http/FileLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tessel::http {

namespace {

constexpr std::size_t kFlushBytes = 64 * 1024;
constexpr auto kFlushEvery = std::chrono::seconds(1);
constexpr auto kCloseIdleAfter = std::chrono::seconds(60);

int LocalDateNumber(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::string SafeFileStem(std::string_view name) {
  if (name.empty()) return "log";
  std::string stem(name);
  for (char& c : stem) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (stem.front() == '.') stem.front() = '_';
  return stem;
}

// Writes all of `data` to `fd`; false on an error other than EINTR.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct FileLog::Impl {
  struct File {
    int fd = -1;
    std::string buffer;
    std::chrono::steady_clock::time_point lastAppend;
    bool failed = false;  // reported once; lines of a failed file are dropped until it is reopened
  };

  mutable std::mutex mu;
  std::condition_variable wake;
  bool active = false;
  bool stopping = false;
  std::filesystem::path folder;
  int historyDays = 7;
  int lastPruneDay = 0;
  std::unordered_map<std::string, File> files;
  std::thread flusher;

  // Cached local time of the current second, so most lines format without localtime_r.
  std::time_t stampSecond = -1;
  char stampPrefix[20] = {};  // "yyyy-mm-dd hh:nn:ss"

  void Report(const std::string& stem, int err) {
    std::fprintf(stderr, "file log: cannot write \"%s\": %s\n", (folder / (stem + ".log")).c_str(),
                 std::strerror(err));
  }

  void Open(const std::string& stem, File& f) {
    std::filesystem::path p = folder / (stem + ".log");
    f.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (f.fd < 0 && !f.failed) {
      f.failed = true;
      Report(stem, errno);
    }
  }

  void FlushFile(const std::string& stem, File& f) {
    if (f.buffer.empty()) return;
    if (f.fd < 0) Open(stem, f);
    if (f.fd >= 0 && !WriteAll(f.fd, f.buffer.data(), f.buffer.size()) && !f.failed) {
      f.failed = true;
      Report(stem, errno);
    }
    f.buffer.clear();
  }

  void FlushAll() {
    for (auto& [stem, f] : files) FlushFile(stem, f);
  }

  void CloseAll() {
    FlushAll();
    for (auto& [stem, f] : files) {
      if (f.fd >= 0) ::close(f.fd);
    }
    files.clear();
  }

  void CloseIdle(std::chrono::steady_clock::time_point now) {
    for (auto it = files.begin(); it != files.end();) {
      if (now - it->second.lastAppend >= kCloseIdleAfter) {
        FlushFile(it->first, it->second);
        if (it->second.fd >= 0) ::close(it->second.fd);
        it = files.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Prune() {
    lastPruneDay = LocalDateNumber(std::time(nullptr));
    if (historyDays <= 0) return;
    std::error_code ec;
    auto limit = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24) * historyDays;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension() != ".log" || !it->is_regular_file(ec)) continue;
      if (files.count(path.stem().string())) continue;  // being written now
      auto changed = it->last_write_time(ec);
      if (!ec && changed < limit) std::filesystem::remove(path, ec);
      ec.clear();
    }
  }

  void AppendStamp(std::string& out, std::chrono::system_clock::time_point when) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::time_t second = static_cast<std::time_t>(ms / 1000);
    if (second != stampSecond) {
      std::tm tm{};
      localtime_r(&second, &tm);
      std::strftime(stampPrefix, sizeof stampPrefix, "%Y-%m-%d %H:%M:%S", &tm);
      stampSecond = second;
    }
    char tail[8];
    int milli = static_cast<int>(ms % 1000);
    tail[0] = '.';
    tail[1] = static_cast<char>('0' + milli / 100);
    tail[2] = static_cast<char>('0' + milli / 10 % 10);
    tail[3] = static_cast<char>('0' + milli % 10);
    tail[4] = ';';
    tail[5] = ' ';
    out.append(stampPrefix, 19);
    out.append(tail, 6);
  }

  void Run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      wake.wait_for(lock, kFlushEvery, [this] { return stopping; });
      if (stopping) break;
      FlushAll();
      CloseIdle(std::chrono::steady_clock::now());
      if (LocalDateNumber(std::time(nullptr)) != lastPruneDay) Prune();
    }
  }

  void StopThread(std::unique_lock<std::mutex>& lock) {
    if (!flusher.joinable()) return;
    stopping = true;
    wake.notify_all();
    std::thread t = std::move(flusher);
    lock.unlock();
    t.join();
    lock.lock();
    stopping = false;
  }
};

FileLog::FileLog() : impl_(std::make_unique<Impl>()) {}

FileLog::~FileLog() { Stop(); }

void FileLog::Start(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder)) {
    throw FileLogError("cannot create the log folder \"" + folder.string() + "\": " +
                       (ec ? ec.message() : std::string("not a folder")));
  }
  std::unique_lock lock(impl_->mu);
  impl_->CloseAll();
  impl_->folder = folder;
  impl_->active = true;
  impl_->Prune();
  if (!impl_->flusher.joinable()) impl_->flusher = std::thread([this] { impl_->Run(); });
}

void FileLog::Stop() {
  std::unique_lock lock(impl_->mu);
  impl_->StopThread(lock);
  impl_->CloseAll();
  impl_->active = false;
}

bool FileLog::Active() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

std::filesystem::path FileLog::Folder() const {
  std::lock_guard lock(impl_->mu);
  return impl_->folder;
}

void FileLog::SetHistoryDays(int days) {
  std::lock_guard lock(impl_->mu);
  impl_->historyDays = days;
  if (impl_->active) impl_->Prune();
}

int FileLog::HistoryDays() const {
  std::lock_guard lock(impl_->mu);
  return impl_->historyDays;
}

void FileLog::Append(std::string_view name, std::string_view text) {
  auto when = std::chrono::system_clock::now();
  std::lock_guard lock(impl_->mu);
  if (!impl_->active) return;
  auto it = impl_->files.find(std::string(name));  // fast path: names are usually already safe
  if (it == impl_->files.end()) {
    std::string stem = SafeFileStem(name);
    it = impl_->files.try_emplace(std::move(stem)).first;
  }
  Impl::File& f = it->second;
  f.lastAppend = std::chrono::steady_clock::now();
  impl_->AppendStamp(f.buffer, when);
  f.buffer.append(text);
  f.buffer.push_back('\n');
  if (f.buffer.size() >= kFlushBytes) impl_->FlushFile(it->first, f);
}

void FileLog::Flush() {
  std::lock_guard lock(impl_->mu);
  impl_->FlushAll();
}

std::string FileLog::DatedName(std::string_view name, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  char date[16];
  std::snprintf(date, sizeof date, "%08d", LocalDateNumber(t));
  std::string out(name);
  out += date;
  return out;
}

std::filesystem::path FileLog::DefaultFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec) / "log";
  return exe.parent_path() / "log";
}

FileLog& GetFileLog() {
  static FileLog log;
  return log;
}

}  // namespace tessel::http
