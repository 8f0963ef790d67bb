#include "server/Metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tessel::metrics {

namespace {

const char* KindName(TFamilyBase::TKind AKind) {
  switch (AKind) {
    case TFamilyBase::TKind::Counter:
      return "counter";
    case TFamilyBase::TKind::Gauge:
      return "gauge";
    case TFamilyBase::TKind::Histogram:
      return "histogram";
  }
  return "untyped";
}

// Backslash and line feed escaped, and the double quote too in label values (not in HELP text).
std::string Escape(std::string_view AText, bool AQuote) {
  std::string out;
  out.reserve(AText.size());
  for (char c : AText) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && AQuote) out += "\\\"";
    else out += c;
  }
  return out;
}

std::string EscapeHelp(std::string_view AText) { return Escape(AText, false); }

void WriteLabels(std::string& AOut, const std::vector<std::string>& ANames, const TLabelValues& AValues,
                 std::string_view AExtraName = {}, std::string_view AExtraValue = {}) {
  if (ANames.empty() && AExtraName.empty()) return;
  AOut += '{';
  bool first = true;
  for (std::size_t i = 0; i < ANames.size(); ++i) {
    if (!first) AOut += ',';
    first = false;
    AOut += ANames[i];
    AOut += "=\"";
    AOut += EscapeLabelValue(i < AValues.size() ? AValues[i] : std::string());
    AOut += '"';
  }
  if (!AExtraName.empty()) {
    if (!first) AOut += ',';
    AOut += AExtraName;
    AOut += "=\"";
    AOut += AExtraValue;
    AOut += '"';
  }
  AOut += '}';
}

void WriteSample(std::string& AOut, std::string_view AName, const std::vector<std::string>& ANames,
                 const TLabelValues& AValues, double AValue, std::string_view AExtraName = {},
                 std::string_view AExtraValue = {}) {
  AOut += AName;
  WriteLabels(AOut, ANames, AValues, AExtraName, AExtraValue);
  AOut += ' ';
  AOut += FormatValue(AValue);
  AOut += '\n';
}

void WriteCell(std::string& AOut, const std::string& AName, const std::vector<std::string>& ANames,
               const TLabelValues& AValues, const Counter& ACell) {
  WriteSample(AOut, AName, ANames, AValues, static_cast<double>(ACell.Value()));
}

void WriteCell(std::string& AOut, const std::string& AName, const std::vector<std::string>& ANames,
               const TLabelValues& AValues, const Gauge& ACell) {
  WriteSample(AOut, AName, ANames, AValues, ACell.Value());
}

void WriteCell(std::string& AOut, const std::string& AName, const std::vector<std::string>& ANames,
               const TLabelValues& AValues, const Histogram& ACell) {
  // Buckets are cumulative in the text; the count is read after them, so that it is never below
  // the +Inf bucket of the same scrape.
  std::uint64_t running = 0;
  const auto& bounds = ACell.Bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    running += ACell.BucketCount(i);
    const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : std::string("+Inf");
    WriteSample(AOut, AName + "_bucket", ANames, AValues, static_cast<double>(running), "le", le);
  }
  WriteSample(AOut, AName + "_sum", ANames, AValues, ACell.Sum());
  WriteSample(AOut, AName + "_count", ANames, AValues, static_cast<double>(running));
}

}  // namespace

std::string EscapeLabelValue(std::string_view AValue) { return Escape(AValue, true); }

std::string FormatValue(double AValue) {
  if (std::isnan(AValue)) return "NaN";
  if (std::isinf(AValue)) return AValue > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same double ("0.005", not "0.0050000000000000001").
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, AValue);
  return std::string(buf, result.ptr);
}

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10};
  return bounds;
}

void Histogram::Observe(double AValue) noexcept {
  const auto& bounds = *FBounds;
  std::size_t i = 0;
  while (i < bounds.size() && AValue > bounds[i]) ++i;
  FBuckets[i].fetch_add(1, std::memory_order_relaxed);
  FSum.fetch_add(AValue, std::memory_order_relaxed);
  FCount.fetch_add(1, std::memory_order_relaxed);
}

TFamilyBase::TFamilyBase(std::string AName, std::string AHelp, TKind AKind, std::vector<std::string> ALabelNames)
    : FName(std::move(AName)), FHelp(std::move(AHelp)), FKind(AKind), FLabelNames(std::move(ALabelNames)) {}

void TFamilyBase::Write(std::string& AOut) const {
  AOut += "# HELP " + FName + " " + EscapeHelp(FHelp) + "\n";
  AOut += "# TYPE " + FName + " " + KindName(FKind) + "\n";
  WriteSeries(AOut);
}

template <class TCell>
TCell& TFamily<TCell>::Add(const TLabelValues& AValues) {
  if (AValues.size() != FLabelNames.size())
    throw std::invalid_argument("metric " + FName + " takes " + std::to_string(FLabelNames.size()) +
                                " label values, not " + std::to_string(AValues.size()));
  std::lock_guard lock(FLock);
  const TIndex* current = FIndex.load(std::memory_order_acquire);
  if (auto it = current->find(AValues); it != current->end()) return *it->second;
  FCells.emplace_back(NewCell());
  auto next = std::make_unique<TIndex>(*current);
  (*next)[AValues] = FCells.back().get();
  FIndex.store(next.get(), std::memory_order_release);
  FIndexes.push_back(std::move(next));
  return *FCells.back();
}

template <class TCell>
void TFamily<TCell>::WriteSeries(std::string& AOut) const {
  const TIndex* index = FIndex.load(std::memory_order_acquire);
  for (const auto& [values, cell] : *index) WriteCell(AOut, FName, FLabelNames, values, *cell);
}

template class TFamily<Counter>;
template class TFamily<Gauge>;
template class TFamily<Histogram>;

void TScrapeWriter::Family(std::string_view AName, std::string_view AType, std::string_view AHelp) {
  FOut += "# HELP ";
  FOut += AName;
  FOut += ' ';
  FOut += EscapeHelp(AHelp);
  FOut += "\n# TYPE ";
  FOut += AName;
  FOut += ' ';
  FOut += AType;
  FOut += '\n';
}

void TScrapeWriter::Sample(std::string_view AName,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> ALabels,
                           double AValue) {
  std::vector<std::string> names;
  TLabelValues values;
  for (const auto& [name, value] : ALabels) {
    names.emplace_back(name);
    values.emplace_back(value);
  }
  WriteSample(FOut, AName, names, values, AValue);
}

template <class TFam>
TFam& TRegistry::Keep(std::unique_ptr<TFam> AFamily) {
  auto& ref = *AFamily;
  std::lock_guard lock(FLock);
  FFamilies.push_back(std::move(AFamily));
  return ref;
}

TCounterFamily& TRegistry::AddCounter(std::string AName, std::string AHelp, std::vector<std::string> ALabelNames) {
  return Keep(std::make_unique<TCounterFamily>(std::move(AName), std::move(AHelp), TFamilyBase::TKind::Counter,
                                               std::move(ALabelNames)));
}

TGaugeFamily& TRegistry::AddGauge(std::string AName, std::string AHelp, std::vector<std::string> ALabelNames) {
  return Keep(std::make_unique<TGaugeFamily>(std::move(AName), std::move(AHelp), TFamilyBase::TKind::Gauge,
                                             std::move(ALabelNames)));
}

THistogramFamily& TRegistry::AddHistogram(std::string AName, std::string AHelp, std::vector<std::string> ALabelNames,
                                          const std::vector<double>& ABounds) {
  if (ABounds.size() > Histogram::kMaxBuckets)
    throw std::invalid_argument("histogram " + AName + " has more than 16 buckets");
  return Keep(std::make_unique<THistogramFamily>(std::move(AName), std::move(AHelp), TFamilyBase::TKind::Histogram,
                                                 std::move(ALabelNames), &ABounds));
}

void TRegistry::AddCollector(std::function<void(TScrapeWriter&)> ACollector) {
  std::lock_guard lock(FLock);
  FCollectors.push_back(std::move(ACollector));
}

std::string TRegistry::Exposition() const {
  std::string out;
  std::lock_guard lock(FLock);
  for (const auto& family : FFamilies) family->Write(out);
  for (const auto& collector : FCollectors) {
    std::string part;
    TScrapeWriter writer(part);
    try {
      collector(writer);
      out += part;
    } catch (...) {
      // A figure that cannot be read this time is left out, the rest still answers.
    }
  }
  return out;
}

}  // namespace tessel::metrics
