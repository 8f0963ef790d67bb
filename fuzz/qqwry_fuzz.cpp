// libFuzzer target: any bytes as a QQWry database file, looked up at fixed and input-chosen addresses.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/QQWry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memfd_create("qqwry", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  try {
    tessel::TQQWry db("/proc/self/fd/" + std::to_string(fd));
    std::uint32_t probes[] = {0, 1, 0x01000000, 0x7FFFFFFF, 0xFFFFFFFF, 0, 0};
    if (size >= 16) {  // two addresses taken from the input, so the search goes where the data is
      probes[5] = data[8] | data[9] << 8 | data[10] << 16 | static_cast<std::uint32_t>(data[11]) << 24;
      probes[6] = data[12] | data[13] << 8 | data[14] << 16 | static_cast<std::uint32_t>(data[15]) << 24;
    }
    for (std::uint32_t p : probes) (void)db.GetLocation(tessel::TQQWry::NumberToIP(p));
    for (std::uint32_t i = 0; i <= 3 && i <= db.RecordCount(); ++i) (void)db.GetRecord(i);
  } catch (const tessel::EQQWryError&) {
  }
  close(fd);
  return 0;
}
