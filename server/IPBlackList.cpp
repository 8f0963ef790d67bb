// TIPBlackList: the client addresses the server refuses.
#include "server/IPBlackList.h"

#include <algorithm>

#include "config/Settings.h"
#include "system/Utils.h"

namespace tessel {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive (ASCII) ordering; addresses are ASCII.
bool LessNoCase(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

}  // namespace

TIPBlackList::TIPBlackList(TSettings* ASettings) : FSettings(ASettings ? *ASettings : GetSettings()) {}

void TIPBlackList::Load() {
  std::lock_guard lock(FLockObject);
  std::vector<std::string> values;
  FSettings.LoadBlackList(values);
  FItems.clear();
  FSettings.ClearBlackList();
  for (const auto& v : values) AddLocked(v);
  FSettings.UpdateFile();
}

int TIPBlackList::AddLocked(std::string_view AAddress) {
  auto it = std::lower_bound(FItems.begin(), FItems.end(), AAddress,
                             [](const std::string& e, std::string_view v) { return LessNoCase(e, v); });
  if (it != FItems.end() && SameText(*it, AAddress)) return -1;
  int index = static_cast<int>(it - FItems.begin());
  FItems.insert(it, std::string(AAddress));
  FSettings.SetIPBlackLists(static_cast<int>(FItems.size()) - 1, AAddress);
  return index;
}

int TIPBlackList::Add(std::string_view AAddress) {
  std::lock_guard lock(FLockObject);
  int index = AddLocked(AAddress);
  if (index >= 0) FSettings.UpdateFile();
  return index;
}

void TIPBlackList::Clear() {
  std::lock_guard lock(FLockObject);
  FItems.clear();
  FSettings.ClearBlackList();
  FSettings.UpdateFile();
}

bool TIPBlackList::Contains(std::string_view AAddress) const {
  std::lock_guard lock(FLockObject);
  if (FItems.empty()) return false;
  auto it = std::lower_bound(FItems.begin(), FItems.end(), AAddress,
                             [](const std::string& e, std::string_view v) { return LessNoCase(e, v); });
  return it != FItems.end() && SameText(*it, AAddress);
}

int TIPBlackList::Count() const {
  std::lock_guard lock(FLockObject);
  return static_cast<int>(FItems.size());
}

std::vector<std::string> TIPBlackList::Items() const {
  std::lock_guard lock(FLockObject);
  return FItems;
}

TIPBlackList& GetIPBlackList() {
  static TIPBlackList instance;
  return instance;
}

}  // namespace tessel
