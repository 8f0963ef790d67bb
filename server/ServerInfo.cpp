#include "server/ServerInfo.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>

namespace tessel {

namespace {

std::string DistributionName() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "Linux";
}

}  // namespace

std::string GetOSDescription() {
  utsname names{};
  std::string platform = "Linux";
  int major = 0, minor = 0, patch = 0;
  if (uname(&names) == 0) {
    platform = names.sysname;
    std::sscanf(names.release, "%d.%d.%d", &major, &minor, &patch);
  }
  return platform + " " + DistributionName() + " (Version " + std::to_string(major) + "." +
         std::to_string(minor) + "." + std::to_string(patch) + ")";
}

}  // namespace tessel
