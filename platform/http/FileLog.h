// The server pack's dated file log: text lines appended to one buffered file per name in one folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel::http {

// Raised when the log folder cannot be created.
class FileLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends lines to "<folder>/<name>.log". Callers that want one file per day put the date into the
// name (FileLog::DatedName). Each line is written as "yyyy-mm-dd hh:nn:ss.zzz; <text>\n" (local time).
//
// Lines are buffered per file and written out when a buffer passes 64 KiB, on Flush/Stop, and by a
// background flusher about once a second, so at most about a second of lines is lost on a crash.
// Files not written for a minute are closed. Files of the folder ending in ".log" whose last change
// is older than the kept number of days are removed at Start and whenever the day changes.
//
// Thread-safe: every member may be called from any thread at once. Append never throws: a file
// that cannot be opened or written loses its lines and the failure is reported once per file on
// standard error (a log has nowhere better to say it).
class FileLog {
 public:
  FileLog();
  ~FileLog();  // Stop()
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Switches the log on, writing into `folder` (created when missing; FileLogError when it cannot
  // be). Starting an active log again only changes the folder (open files are flushed and closed).
  void Start(const std::filesystem::path& folder);
  void Start() { Start(DefaultFolder()); }
  // Flushes and closes every file and switches the log off; Append then does nothing.
  void Stop();
  bool Active() const;
  std::filesystem::path Folder() const;

  // Days of files kept; 0 or less keeps everything. Takes effect at the next removal pass, which
  // this call also runs when the log is active.
  void SetHistoryDays(int days);
  int HistoryDays() const;

  // Appends one line to the file of `name`. A name that could leave the folder ('/', '\\', a leading
  // '.') has those characters replaced by '_'; an empty name writes to "log.log".
  void Append(std::string_view name, std::string_view text);
  // Writes every buffered line out to its file.
  void Flush();

  // `name` followed by the local date of `when` as yyyymmdd ("Monitor" -> "Monitor20261231").
  static std::string DatedName(std::string_view name,
                               std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
  // The folder "log" beside the running program.
  static std::filesystem::path DefaultFolder();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide file log (created off; the program switches it on at start).
FileLog& GetFileLog();

}  // namespace tessel::http
