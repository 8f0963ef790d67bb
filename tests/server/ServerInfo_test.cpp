// GetServerInfo's result built directly must be exactly what the record's JSON form reads back as,
// in zones with and without daylight saving.
#include "server/ServerInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>

#include "platform/http/JsonRpc.h"
#include "platform/http/Value.h"
#include "server/Global.h"

namespace tessel {
namespace {

// Fills the record with values that are easy to get wrong in JSON: quotes and a backslash that
// need escaping, the largest 64-bit integer, and a thread count of 4000000000, which does not fit
// a signed 32-bit integer.
TServerInfo Sample(TDateTime when, float cpu, std::int64_t big) {
  TServerInfo info;
  info.FVersion = "v\"1\"";
  info.FOS = "Linux Test \\ OS";
  info.FCpuUsage = cpu;
  info.FMemoryAvail = big;
  info.FMemoryTotal = -big;
  info.FDateTime = when;
  TServerRunningStatus& s = info.FRunningStatus;
  s.StartTime = when - 10.5;
  s.RequestCount = big;
  s.DataInBytes = 7;
  s.DataOutTotal = std::numeric_limits<std::int64_t>::max();
  s.Activity = when + 1.0 / 86400;
  s.ClientCount = 3;
  s.ConnectionPeakTime = when;
  s.CpuUsage = cpu;
  s.ThreadCount = 4000000000u;
  return info;
}

TEST(ServerInfo, BuiltValueEqualsTheRecordsJsonReadBack) {
  const TDateTime may1 = 43952.0 + (13 * 3600 + 45 * 60 + 10.25) / 86400.0;  // summer time in Europe
  const TDateTime jan15 = 45306.0 + (23 * 3600 + 59 * 60 + 59.999) / 86400.0;
  // Besides zero and two ordinary dates, the list has a date far before and one far after the
  // usual calendar range, and a NaN.
  const TDateTime times[] = {0, may1, jan15, -700000.0, 1e9, std::nan("")};
  const float cpus[] = {0.0f, 2.5f, 0.1f, 1e-7f, 100.0f, 3e9f};
  // 2147483647 and 2147483648 lie on either side of the signed 32-bit limit.
  const std::int64_t bigs[] = {0, 2147483647, 2147483648LL, -5};
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"}) {
    // With its zone file missing, the C library would quietly use UTC and the zone would not be
    // tested.
    if (std::string(zone) != "UTC" && !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone))
      continue;
    ::setenv("TZ", zone, 1);
    ::tzset();
    // The zone is cached apart from the C library, so tzset alone would leave the previous zone in
    // use.
    ForgetCachedZone();
    for (TDateTime t : times)
      for (float cpu : cpus)
        for (std::int64_t big : bigs) {
          const TServerInfo info = Sample(t, cpu, big);
          const http::Value expected = http::ParseJson(info.ToJSON(false));
          EXPECT_EQ(ServerInfoValue(info), expected)
              << zone << " " << t << " " << cpu << " " << big << "\n"
              << ServerInfoValue(info).DebugString() << "\n"
              << expected.DebugString();
        }
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  ForgetCachedZone();
}

TEST(ServerInfo, NowThroughTheCachedZoneIsNow) {
  for (const char* zone : {"UTC", "Asia/Kolkata"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    ForgetCachedZone();
    const TDateTime before = Now();
    const TDateTime cached = NowCachedZone();
    const TDateTime after = Now();
    // The cached reading must lie between two plain ones. The tolerance of 1e-9 days is about 86
    // microseconds.
    EXPECT_GE(cached, before - 1e-9) << zone;
    EXPECT_LE(cached, after + 1e-9) << zone;
  }
  ::unsetenv("TZ");
  ::tzset();
  ForgetCachedZone();
}

TEST(ServerInfo, OSDescriptionIsReadOnce) {
  EXPECT_EQ(CachedOSDescription(), GetOSDescription());
  // Equal addresses show that both calls return the same stored object, not a fresh copy.
  EXPECT_EQ(&CachedOSDescription(), &CachedOSDescription());
}

}  // namespace
}  // namespace tessel
