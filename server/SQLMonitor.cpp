#include "server/SQLMonitor.h"

#include "server/LogWriter.h"

namespace tessel {

TMoniCustomClientLink::TMoniCustomClientLink(db::MonitorLink* ALink, TLogWriter* AWriter)
    : FLink(ALink ? ALink : &db::ConnectionManager::Instance().CustomMonitor()),
      FWriter(AWriter ? AWriter : &GetLogWriter()) {
  FAttachment = std::make_unique<db::MonitorAttachment>(*FLink, *this);
}

TMoniCustomClientLink::~TMoniCustomClientLink() {
  std::lock_guard guard(FAttachLock);
  FAttachment.reset();
}

bool TMoniCustomClientLink::Tracing() const { return FLink->Tracing(); }
void TMoniCustomClientLink::SetTracing(bool ATracing) { FLink->SetTracing(ATracing); }
std::uint32_t TMoniCustomClientLink::EventKinds() const { return FLink->EventKinds(); }
void TMoniCustomClientLink::SetEventKinds(std::uint32_t AEventKinds) {
  FLink->SetEventKinds(AEventKinds & db::kAllMonitorEventKinds);
}

void TMoniCustomClientLink::Configure(std::uint32_t ALogSaveTypes, std::uint32_t AEventKinds) {
  {
    // Another server may have taken the trace since this one was made.
    std::lock_guard guard(FAttachLock);
    FAttachment.reset();
    FAttachment = std::make_unique<db::MonitorAttachment>(*FLink, *this);
  }
  SetEventKinds(AEventKinds);
  SetTracing((ALogSaveTypes >> ltSQLMonitor & 1u) != 0);
}

void TMoniCustomClientLink::MoniCustomClientLinkOutput(std::string_view, std::string_view,
                                                       std::string_view AMessage) {
  FWriter->Write(ltSQLMonitor, AMessage, "Monitor");
}

void TMoniCustomClientLink::MonitorMessage(db::MonitorEventKind, std::string_view AClassName,
                                           std::string_view AObjName, std::string_view AMessage) {
  MoniCustomClientLinkOutput(AClassName, AObjName, AMessage);
}

}  // namespace tessel
