// TMoniCustomClientLink: the data server's SQL trace, written as ltSQLMonitor lines under the log name "Monitor".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/db/Monitor.h"

namespace tessel {

class TLogWriter;

// The data server's custom monitor link: the output of the database layer's trace link for
// definitions with MonitorBy=Custom. Every trace message becomes the ltSQLMonitor line "%s" (the
// message unchanged) under the log name "Monitor", so the trace fills a dated file log of its own;
// the class and object names that come with it are not used.
//
// Tracing and EventKinds are those of the database layer's link, which is process-wide: the link of
// the server that configured it last (Configure, run by StartListen) receives the trace. Before the
// first Configure, EventKinds is ekError, ekConnConnect, ekCmdPrepare, ekCmdExecute, ekCmdDataIn,
// ekCmdDataOut and ekAdaptUpdate, and Tracing is off.
//
// Thread-safe: the output runs on every worker thread that uses the database layer (the log writer
// serialises the lines). Destruction waits for outputs in progress.
class TMoniCustomClientLink : public db::MonitorOutput {
 public:
  // ALink: the trace link (default: that of the process-wide connection manager); AWriter: where
  // the lines go (default: GetLogWriter()). Both must outlive this object.
  explicit TMoniCustomClientLink(db::MonitorLink* ALink = nullptr, TLogWriter* AWriter = nullptr);
  ~TMoniCustomClientLink() override;
  TMoniCustomClientLink(const TMoniCustomClientLink&) = delete;
  TMoniCustomClientLink& operator=(const TMoniCustomClientLink&) = delete;

  bool Tracing() const;
  void SetTracing(bool ATracing);
  // Bit n = event kind n (ekLiveCycle = bit 0 ... ekComponent = bit 11); higher bits are dropped.
  std::uint32_t EventKinds() const;
  void SetEventKinds(std::uint32_t AEventKinds);

  // The start-up configuration: Tracing := bit 7 (ltSQLMonitor) of ALogSaveTypes; EventKinds :=
  // the bits 0 to 11 of AEventKinds (the setting EventKinds). Makes this link the trace's output.
  void Configure(std::uint32_t ALogSaveTypes, std::uint32_t AEventKinds);

  // Writes AMessage as it is (a "%" in it stays a "%").
  void MoniCustomClientLinkOutput(std::string_view AClassName, std::string_view AObjName, std::string_view AMessage);

  void MonitorMessage(db::MonitorEventKind AKind, std::string_view AClassName, std::string_view AObjName,
                      std::string_view AMessage) override;

 private:
  db::MonitorLink* FLink;
  TLogWriter* FWriter;
  std::mutex FAttachLock;
  std::unique_ptr<db::MonitorAttachment> FAttachment;
};

}  // namespace tessel
