// TIPBlackList: the client addresses the server refuses, kept in the settings section "blackList".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

class TSettings;

// A sorted list of addresses (dotted text, exactly as a connection's peer address is written),
// compared without regard to case, without duplicates, wildcards or ranges.
//
// Every change is written to the settings section "blackList" (key = decimal number, value = the
// address) and to the settings file at once; a file that cannot be written raises the settings'
// error after the list itself has changed.
//
// Thread-safe: every operation holds FLockObject. Contains is the per-connection check: a binary
// search, and no search at all while the list is empty.
class TIPBlackList {
 public:
  // ASettings must outlive the list; null uses the process-wide settings.
  explicit TIPBlackList(TSettings* ASettings = nullptr);
  TIPBlackList(const TIPBlackList&) = delete;
  TIPBlackList& operator=(const TIPBlackList&) = delete;

  // Reads the section, then Clear and Add for each value in the order read, so the section is
  // rewritten with keys numbered from 0 (and repeated values dropped).
  void Load();
  // Inserts AAddress when it is absent and stores it under the key (number of entries - 1).
  // Returns its index in the sorted list, or -1 when it was already listed (nothing is written).
  int Add(std::string_view AAddress);
  // Removes every entry and erases the settings section.
  void Clear();
  // Whether exactly this address is listed (case-insensitive); false for an empty list.
  bool Contains(std::string_view AAddress) const;

  int Count() const;
  // A copy of the entries in sorted order.
  std::vector<std::string> Items() const;

 private:
  int AddLocked(std::string_view AAddress);

  TSettings& FSettings;
  mutable std::mutex FLockObject;
  std::vector<std::string> FItems;  // sorted case-insensitively
};

// The process-wide black list over the process-wide settings, created on first use (empty until
// Load).
TIPBlackList& GetIPBlackList();

}  // namespace tessel
