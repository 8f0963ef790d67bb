// The metrics registry: counters, gauges and fixed-bucket histograms, written in the Prometheus
// text exposition format (version 0.0.4).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::metrics {

// A monotonically growing count. Thread-safe, lock-free.
class Counter {
 public:
  void Inc(std::uint64_t AValue = 1) noexcept { FValue.fetch_add(AValue, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return FValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> FValue{0};
};

// A value that goes up and down. Thread-safe, lock-free.
class Gauge {
 public:
  void Set(double AValue) noexcept { FValue.store(AValue, std::memory_order_relaxed); }
  void Add(double AValue) noexcept { FValue.fetch_add(AValue, std::memory_order_relaxed); }
  double Value() const noexcept { return FValue.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> FValue{0};
};

// Observations counted into fixed buckets (upper bounds ascending, +Inf implied). Thread-safe,
// lock-free: each bucket, the count and the sum are atomics of their own, so a scrape may see an
// observation in its bucket a moment before it is in the count.
class Histogram {
 public:
  static constexpr std::size_t kMaxBuckets = 16;
  // ABounds: at most kMaxBuckets ascending upper bounds; must outlive the histogram.
  explicit Histogram(const std::vector<double>* ABounds) : FBounds(ABounds) {}
  void Observe(double AValue) noexcept;
  const std::vector<double>& Bounds() const noexcept { return *FBounds; }
  // Observations at or below Bounds()[i] (non-cumulative: bucket i only); i == size: above the last.
  std::uint64_t BucketCount(std::size_t AIndex) const noexcept {
    return FBuckets[AIndex].load(std::memory_order_relaxed);
  }
  std::uint64_t Count() const noexcept { return FCount.load(std::memory_order_relaxed); }
  double Sum() const noexcept { return FSum.load(std::memory_order_relaxed); }

 private:
  const std::vector<double>* FBounds;
  std::array<std::atomic<std::uint64_t>, kMaxBuckets + 1> FBuckets{};
  std::atomic<std::uint64_t> FCount{0};
  std::atomic<double> FSum{0};
};

// Label values of one series, in the order of the family's label names.
using TLabelValues = std::vector<std::string>;

// Latency buckets in seconds, from 1 ms to 10 s.
const std::vector<double>& LatencyBuckets();

class TFamilyBase {
 public:
  enum class TKind { Counter, Gauge, Histogram };
  TFamilyBase(std::string AName, std::string AHelp, TKind AKind, std::vector<std::string> ALabelNames);
  virtual ~TFamilyBase() = default;
  const std::string& Name() const { return FName; }
  void Write(std::string& AOut) const;

 protected:
  virtual void WriteSeries(std::string& AOut) const = 0;
  std::string FName, FHelp;
  TKind FKind;
  std::vector<std::string> FLabelNames;
};

// The series of one metric name, one per set of label values. With() finds an existing series
// without a lock (a published, never-changed index); a new series is added under a lock into a
// fresh copy of the index. Series live as long as the family, so callers may keep the reference.
template <class TCell>
class TFamily : public TFamilyBase {
 public:
  TFamily(std::string AName, std::string AHelp, TKind AKind, std::vector<std::string> ALabelNames,
          const std::vector<double>* ABounds = nullptr)
      : TFamilyBase(std::move(AName), std::move(AHelp), AKind, std::move(ALabelNames)), FBounds(ABounds) {
    FIndexes.push_back(std::make_unique<TIndex>());
    FIndex.store(FIndexes.back().get(), std::memory_order_release);
  }

  // The series of these label values (as many as the family has label names).
  TCell& With(const TLabelValues& AValues) {
    const TIndex* index = FIndex.load(std::memory_order_acquire);
    if (auto it = index->find(AValues); it != index->end()) return *it->second;
    return Add(AValues);
  }
  TCell& With(std::initializer_list<std::string_view> AValues) {
    return With(TLabelValues(AValues.begin(), AValues.end()));
  }

 protected:
  void WriteSeries(std::string& AOut) const override;

 private:
  using TIndex = std::map<TLabelValues, TCell*>;
  TCell& Add(const TLabelValues& AValues);
  TCell* NewCell() {
    if constexpr (std::is_same_v<TCell, Histogram>) return new Histogram(FBounds);
    else return new TCell();
  }

  const std::vector<double>* FBounds;
  std::mutex FLock;  // adding series
  std::vector<std::unique_ptr<TCell>> FCells;
  std::vector<std::unique_ptr<TIndex>> FIndexes;  // every version, so a reader's copy stays valid
  std::atomic<const TIndex*> FIndex{nullptr};
};

using TCounterFamily = TFamily<Counter>;
using TGaugeFamily = TFamily<Gauge>;
using THistogramFamily = TFamily<Histogram>;

// Writes series computed at scrape time (process figures, pool sizes) in the same format.
class TScrapeWriter {
 public:
  explicit TScrapeWriter(std::string& AOut) : FOut(AOut) {}
  // "# HELP" and "# TYPE" lines of one metric; AType is "gauge" or "counter".
  void Family(std::string_view AName, std::string_view AType, std::string_view AHelp);
  void Sample(std::string_view AName, std::initializer_list<std::pair<std::string_view, std::string_view>> ALabels,
              double AValue);

 private:
  std::string& FOut;
};

// A set of families and scrape-time collectors. Registration is meant for start-up; Exposition may
// run at any time from any thread.
class TRegistry {
 public:
  TCounterFamily& AddCounter(std::string AName, std::string AHelp, std::vector<std::string> ALabelNames = {});
  TGaugeFamily& AddGauge(std::string AName, std::string AHelp, std::vector<std::string> ALabelNames = {});
  THistogramFamily& AddHistogram(std::string AName, std::string AHelp, std::vector<std::string> ALabelNames,
                                 const std::vector<double>& ABounds);
  // Called at every exposition, after the families; a collector that throws is skipped.
  void AddCollector(std::function<void(TScrapeWriter&)> ACollector);
  // The whole text, in the order of registration.
  std::string Exposition() const;

 private:
  template <class TFam>
  TFam& Keep(std::unique_ptr<TFam> AFamily);
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TFamilyBase>> FFamilies;
  std::vector<std::function<void(TScrapeWriter&)>> FCollectors;
};

// Escapes a label value (backslash, double quote, line feed) for the exposition text.
std::string EscapeLabelValue(std::string_view AValue);
// A sample value as the exposition writes it ("+Inf", "NaN", integers without a fraction).
std::string FormatValue(double AValue);

}  // namespace tessel::metrics
