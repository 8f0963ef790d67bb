// The operations endpoints: the metrics text checked against the exposition rules, /health, /ready.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "config/Settings.h"
#include "server/ConnectionDefManager.h"
#include "server/DataServer.h"
#include "server/Global.h"
#include "server/LogWriter.h"
#include "server/Metrics.h"
#include "server/OpsProvider.h"
#include "ServerTestSupport.h"

namespace tessel {
namespace {

// ---- a checker of the text exposition format (version 0.0.4) ---------------------------------------

struct TSample {
  std::string Name;
  std::map<std::string, std::string> Labels;
  double Value = 0;
};

struct TParsed {
  std::vector<std::string> Errors;
  std::map<std::string, std::string> Types;  // family -> type
  std::vector<TSample> Samples;

  // The value of the one sample with this name and these labels (NaN when absent).
  double Get(const std::string& AName, const std::map<std::string, std::string>& ALabels = {}) const {
    for (const auto& s : Samples)
      if (s.Name == AName && s.Labels == ALabels) return s.Value;
    return std::nan("");
  }
};

bool ParseValue(const std::string& AText, double& AValue) {
  if (AText == "+Inf" || AText == "Inf") return AValue = INFINITY, true;
  if (AText == "-Inf") return AValue = -INFINITY, true;
  if (AText == "NaN") return AValue = NAN, true;
  static const std::regex number(R"([-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?)");
  if (!std::regex_match(AText, number)) return false;
  AValue = std::stod(AText);
  return true;
}

// The family a sample belongs to: histogram samples carry _bucket, _sum or _count.
std::string FamilyOf(const std::string& AName, const std::map<std::string, std::string>& ATypes) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (AName.size() > s.size() && AName.compare(AName.size() - s.size(), s.size(), s) == 0) {
      const std::string base = AName.substr(0, AName.size() - s.size());
      if (auto it = ATypes.find(base); it != ATypes.end() && it->second == "histogram") return base;
    }
  }
  return AName;
}

TParsed ParseExposition(const std::string& AText) {
  TParsed out;
  static const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
  std::set<std::string> closedFamilies, seenSeries;
  std::string currentFamily;
  std::size_t lineNo = 0;
  auto fail = [&](const std::string& AWhy) { out.Errors.push_back("line " + std::to_string(lineNo) + ": " + AWhy); };
  if (!AText.empty() && AText.back() != '\n') out.Errors.push_back("the text does not end with a line feed");
  std::size_t at = 0;
  while (at < AText.size()) {
    const std::size_t eol = AText.find('\n', at);
    const std::string line = AText.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at = eol == std::string::npos ? AText.size() : eol + 1;
    ++lineNo;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line.substr(1));
      std::string keyword, name, rest;
      words >> keyword >> name;
      if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
      if (!std::regex_match(name, metricName)) fail("bad metric name in " + keyword + ": " + name);
      if (keyword == "TYPE") {
        words >> rest;
        static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!types.count(rest)) fail("unknown type " + rest);
        if (out.Types.count(name)) fail("second TYPE line for " + name);
        if (closedFamilies.count(name) || currentFamily == name) fail("TYPE after samples of " + name);
        out.Types[name] = rest;
      } else {
        const std::string help = line.substr(line.find(name) + name.size());
        for (std::size_t i = 0; i < help.size(); ++i)
          if (help[i] == '\\' && (i + 1 >= help.size() || (help[i + 1] != '\\' && help[i + 1] != 'n')))
            fail("bad escape in HELP of " + name);
          else if (help[i] == '\\')
            ++i;
      }
      continue;
    }
    TSample sample;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    sample.Name = line.substr(0, i);
    if (!std::regex_match(sample.Name, metricName)) {
      fail("bad metric name " + sample.Name);
      continue;
    }
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t eq = line.find('=', i);
        if (eq == std::string::npos) break;
        const std::string name = line.substr(i, eq - i);
        if (!std::regex_match(name, labelName)) fail("bad label name " + name);
        if (eq + 1 >= line.size() || line[eq + 1] != '"') {
          fail("label value without quotes");
          break;
        }
        std::string value;
        std::size_t j = eq + 2;
        bool closed = false;
        for (; j < line.size(); ++j) {
          if (line[j] == '\\') {
            if (j + 1 >= line.size()) break;
            const char e = line[++j];
            if (e == '\\') value += '\\';
            else if (e == '"') value += '"';
            else if (e == 'n') value += '\n';
            else fail("bad escape in a label value");
          } else if (line[j] == '"') {
            closed = true;
            break;
          } else {
            value += line[j];
          }
        }
        if (!closed) {
          fail("unterminated label value");
          break;
        }
        if (sample.Labels.count(name)) fail("label " + name + " twice");
        sample.Labels[name] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size() || line[i] != '}') {
        fail("label set not closed");
        continue;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      fail("no value after " + sample.Name);
      continue;
    }
    std::istringstream rest(line.substr(i + 1));
    std::string value, timestamp, extra;
    rest >> value >> timestamp >> extra;
    if (!ParseValue(value, sample.Value)) fail("bad value " + value);
    if (!timestamp.empty() && !std::regex_match(timestamp, std::regex("-?[0-9]+"))) fail("bad timestamp");
    if (!extra.empty()) fail("text after the timestamp");
    const std::string family = FamilyOf(sample.Name, out.Types);
    if (family != currentFamily) {
      if (closedFamilies.count(family)) fail("samples of " + family + " are not together");
      if (!currentFamily.empty()) closedFamilies.insert(currentFamily);
      currentFamily = family;
    }
    std::string key = sample.Name;
    for (const auto& [k, v] : sample.Labels) key += "|" + k + "=" + v;
    if (!seenSeries.insert(key).second) fail("series twice: " + key);
    out.Samples.push_back(std::move(sample));
  }
  // Histograms: cumulative buckets ending with +Inf equal to _count, per label set.
  for (const auto& [family, type] : out.Types) {
    if (type != "histogram") continue;
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    for (const auto& s : out.Samples) {
      if (s.Name != family + "_bucket") continue;
      auto labels = s.Labels;
      double le = 0;
      if (!labels.count("le") || !ParseValue(labels["le"], le)) {
        out.Errors.push_back(family + ": bucket without a valid le");
        continue;
      }
      labels.erase("le");
      buckets[labels].emplace_back(le, s.Value);
    }
    for (const auto& [labels, list] : buckets) {
      for (std::size_t k = 1; k < list.size(); ++k)
        if (list[k].first <= list[k - 1].first || list[k].second < list[k - 1].second)
          out.Errors.push_back(family + ": buckets not ascending and cumulative");
      if (list.empty() || !std::isinf(list.back().first)) out.Errors.push_back(family + ": no +Inf bucket");
      else if (out.Get(family + "_count", labels) != list.back().second)
        out.Errors.push_back(family + ": _count differs from the +Inf bucket");
      if (std::isnan(out.Get(family + "_sum", labels))) out.Errors.push_back(family + ": no _sum");
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& AErrors) {
  std::string text;
  for (const auto& e : AErrors) text += e + "\n";
  return text;
}

// The checker itself must catch what a broken writer would produce.
TEST(ExpositionChecker, RefusesBrokenTexts) {
  const std::vector<std::string> broken = {
      "a_total{x=\"1\"} 1",                                     // no final line feed
      "1abc 1\n",                                               // bad name
      "a{x=1} 1\n",                                             // unquoted label value
      "a{x=\"\\t\"} 1\n",                                       // bad escape
      "a{x=\"1\" 1\n",                                          // label set not closed
      "a one\n",                                                // bad value
      "a 1\nb 1\na 2\n",                                        // family split
      "# TYPE a counter\n# TYPE a gauge\na 1\n",                // two TYPE lines
      "a 1\n# TYPE a counter\n",                                // TYPE after samples
      "a{x=\"1\"} 1\na{x=\"1\"} 2\n",                           // the same series twice
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",  // no +Inf
  };
  for (const auto& text : broken) EXPECT_FALSE(ParseExposition(text).Errors.empty()) << text;
  EXPECT_TRUE(ParseExposition("# HELP a x\\\\y\\n\n# TYPE a counter\na{x=\"q\\\"\\n\\\\\"} 1 123\n").Errors.empty());
}

TEST(MetricsRegistry, EscapesLabelsAndCountsHistogramBuckets) {
  metrics::TRegistry registry;
  auto& counter = registry.AddCounter("t_things_total", "Things, with \\ and\nline.", {"name"});
  counter.With({"a\"b\\c\nd"}).Inc(3);
  counter.With({"plain"}).Inc();
  auto& histogram = registry.AddHistogram("t_wait_seconds", "Waits.", {"kind"}, metrics::LatencyBuckets());
  for (double v : {0.0005, 0.001, 0.003, 0.3, 20.0}) histogram.With({"x"}).Observe(v);
  registry.AddCollector([](metrics::TScrapeWriter& w) {
    w.Family("t_temperature", "gauge", "A gauge of the scrape.");
    w.Sample("t_temperature", {{"room", "1"}}, 21.5);
  });
  registry.AddCollector([](metrics::TScrapeWriter&) { throw std::runtime_error("unreadable"); });
  const std::string text = registry.Exposition();
  const TParsed parsed = ParseExposition(text);
  ASSERT_TRUE(parsed.Errors.empty()) << Joined(parsed.Errors) << text;
  EXPECT_EQ(parsed.Get("t_things_total", {{"name", "a\"b\\c\nd"}}), 3);
  EXPECT_EQ(parsed.Get("t_wait_seconds_bucket", {{"kind", "x"}, {"le", "0.001"}}), 2);  // le is inclusive
  EXPECT_EQ(parsed.Get("t_wait_seconds_bucket", {{"kind", "x"}, {"le", "0.005"}}), 3);
  EXPECT_EQ(parsed.Get("t_wait_seconds_bucket", {{"kind", "x"}, {"le", "10"}}), 4);
  EXPECT_EQ(parsed.Get("t_wait_seconds_count", {{"kind", "x"}}), 5);
  EXPECT_NEAR(parsed.Get("t_wait_seconds_sum", {{"kind", "x"}}), 20.3045, 1e-9);
  EXPECT_EQ(parsed.Get("t_temperature", {{"room", "1"}}), 21.5);
  EXPECT_THROW(counter.With({"a", "b"}), std::invalid_argument);
}

// ---- the endpoints of a running data server ---------------------------------------------------------

struct TReply {
  int Status = 0;
  std::string Head, Body;
};

TReply Get(std::uint16_t APort, const std::string& APath, const std::string& AMethod = "GET") {
  TRawClient client(APort);
  // Closed after the answer, so that a HEAD answer (a length, no body) ends too.
  client.Send(AMethod + " " + APath + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  const std::string response = client.ReadResponse();
  TReply reply;
  if (response.size() < 12) return reply;
  reply.Status = std::stoi(response.substr(9, 3));
  const auto end = response.find("\r\n\r\n");
  reply.Head = response.substr(0, end);
  reply.Body = response.substr(end + 4);
  return reply;
}

class OpsProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSettings = FFolder.NewSettings();
    FServer = std::make_unique<TDataServer>(FSettings.get());
  }
  void TearDown() override {
    {
      std::lock_guard lock(ConnectionDefsLock());
      TGlobal::ConnectionDefs.erase("OPSLOST");
    }
    if (FServer->IsListening()) FServer->StopListen();
    FServer.reset();
  }
  void Start() {
    ASSERT_TRUE(FServer->StartListen());
    FPort = FServer->LocalPort();
  }
  std::uint16_t Call(const std::string& AFunction) {
    TRawClient client(FPort);
    const std::string body = R"({"jsonrpc":"2.0","method":")" + AFunction + R"(","params":{},"id":1})";
    client.Send("POST /RemoteFunction HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return client.ReadResponse().empty() ? 0 : 1;
  }

  TTempFolder FFolder;
  std::unique_ptr<TSettings> FSettings;
  std::unique_ptr<TDataServer> FServer;
  std::uint16_t FPort = 0;
};

TEST_F(OpsProviderTest, MetricsFollowTheRulesAndCountWhatHappened) {
  Start();
  const TParsed before = ParseExposition(Get(FPort, "/metrics").Body);
  ASSERT_EQ(Call("GetProduct"), 1);
  ASSERT_EQ(Call("SendSMS"), 1);  // not available in this build: an error outcome
  GetLogWriter().Write(ltWarning, "ops test warning");
  TRawClient held(FPort);  // an open connection while the metrics are read
  held.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  held.ReadResponse();

  const TReply reply = Get(FPort, "/metrics");
  ASSERT_EQ(reply.Status, 200);
  EXPECT_NE(reply.Head.find("text/plain; version=0.0.4"), std::string::npos) << reply.Head;
  const TParsed m = ParseExposition(reply.Body);
  ASSERT_TRUE(m.Errors.empty()) << Joined(m.Errors) << reply.Body;
  auto grew = [&](const std::string& AName, const std::map<std::string, std::string>& ALabels) {
    const double was = before.Get(AName, ALabels);
    return m.Get(AName, ALabels) - (std::isnan(was) ? 0 : was);
  };
  EXPECT_EQ(grew("nimbo_remote_calls_total", {{"function", "GetProduct"}, {"outcome", "ok"}}), 1);
  EXPECT_EQ(grew("nimbo_remote_calls_total", {{"function", "SendSMS"}, {"outcome", "error"}}), 1);
  EXPECT_EQ(grew("nimbo_remote_call_duration_seconds_count", {{"function", "GetProduct"}}), 1);
  EXPECT_GE(grew("nimbo_http_requests_total", {{"listener", "http"}}), 4);
  EXPECT_GT(grew("nimbo_http_received_bytes_total", {{"listener", "http"}}), 100);
  EXPECT_GT(grew("nimbo_http_sent_bytes_total", {{"listener", "http"}}), 100);
  EXPECT_GE(grew("nimbo_log_lines_total", {{"type", "warning"}}), 1);
  EXPECT_GE(m.Get("nimbo_open_connections", {{"listener", "http"}}), 2);  // the held one and this scrape
  EXPECT_EQ(m.Get("nimbo_listening", {{"listener", "https"}}), 0);  // no certificate set
  EXPECT_EQ(m.Get("nimbo_websocket_clients"), 0);
  EXPECT_EQ(m.Get("nimbo_listening", {{"listener", "http"}}), 1);
  EXPECT_GT(m.Get("nimbo_process_cpu_seconds_total"), 0);
  EXPECT_GT(m.Get("nimbo_process_resident_memory_bytes"), 1 << 20);
  EXPECT_EQ(m.Types.at("nimbo_remote_call_duration_seconds"), "histogram");
  for (const auto& [family, type] : m.Types) {
    EXPECT_EQ(family.rfind("nimbo_", 0), 0u) << family;
    EXPECT_EQ(type == "counter", family.size() > 6 && family.ends_with("_total")) << family;
  }
  // HEAD answers the header only, other methods are refused.
  EXPECT_EQ(Get(FPort, "/metrics", "HEAD").Status, 200);
  const TReply post = Get(FPort, "/metrics", "POST");
  EXPECT_EQ(post.Status, 405);
  EXPECT_NE(post.Head.find("Allow: GET, HEAD"), std::string::npos);
}

TEST_F(OpsProviderTest, HealthReadyAndTheMetricsPathSetting) {
  FSettings->SetMetricsPath("/ops/metrics");
  FSettings->UpdateFile();
  Start();
  EXPECT_EQ(Get(FPort, "/health").Body, "ok\n");
  TReply ready = Get(FPort, "/ready");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "ready\n");
  EXPECT_EQ(Get(FPort, "/ops/metrics").Status, 200);
  EXPECT_EQ(Get(FPort, "/metrics").Status, 404);  // nothing else serves it here

  {
    std::lock_guard lock(ConnectionDefsLock());
    TConnectionDef lost;
    lost.Name = "OpsLost";
    lost.Disconnected = true;
    TGlobal::ConnectionDefs["OPSLOST"] = lost;
  }
  ready = Get(FPort, "/ready");
  EXPECT_EQ(ready.Status, 503);
  EXPECT_EQ(ready.Body, "not ready: connection definitions not reachable: OpsLost\n");
  const TParsed m = ParseExposition(Get(FPort, "/ops/metrics").Body);
  EXPECT_EQ(m.Get("nimbo_db_definition_up", {{"definition", "OpsLost"}}), 0);

  FSettings->SetMetricsPath("");
  FSettings->UpdateFile();
  FServer->StopListen();
  Start();
  EXPECT_EQ(Get(FPort, "/ops/metrics").Status, 404);
  EXPECT_EQ(Get(FPort, "/health").Status, 200);
}

}  // namespace
}  // namespace tessel
