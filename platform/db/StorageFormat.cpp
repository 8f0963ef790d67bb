// Storage formats: dispatch, format detection and the shared text helpers.
#include "platform/db/StorageFormat.h"

#include "system/Utils.h"

namespace tessel::db {

char* StorageBase64EncodeTo(char* out, std::string_view in) noexcept { return Base64EncodeTo(out, in); }

std::string StorageBase64Encode(std::string_view in) {
  std::string out(StorageBase64Length(in.size()), '\0');
  StorageBase64EncodeTo(out.data(), in);
  return out;
}

std::string StorageBase64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  int pad = 0;
  std::size_t count = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    ++count;
    if (c == '=') {
      ++pad;
      continue;
    }
    const int v = value(c);
    if (v < 0 || pad > 0) throw StorageError("invalid Base64 text in a data set");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (count % 4 != 0 || pad > 2) throw StorageError("invalid Base64 text in a data set");
  return out;
}

StorageFormat DetectStorageFormat(std::string_view data) {
  if (data.substr(0, 4) == "DSET") return StorageFormat::sfBinary;
  std::string_view s = data;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  if (!s.empty() && s.front() == '{') return StorageFormat::sfJSON;
  if (!s.empty() && s.front() == '<') return StorageFormat::sfXML;
  throw StorageError("data set stream of " + std::to_string(data.size()) +
                     " bytes is in no known storage format (binary, JSON or XML)");
}

std::string SaveDataSet(const DataSet& ds, StorageFormat format, StoreItems items) {
  switch (format) {
    case StorageFormat::sfJSON: return SaveJson(ds, items);
    case StorageFormat::sfXML: return SaveXml(ds, items);
    case StorageFormat::sfAuto:
    case StorageFormat::sfBinary: break;
  }
  return SaveBinary(ds, items);
}

void LoadDataSet(std::string_view data, DataSet& target, StorageFormat format) {
  if (format == StorageFormat::sfAuto) format = DetectStorageFormat(data);
  try {
    switch (format) {
      case StorageFormat::sfJSON: LoadJson(data, target); return;
      case StorageFormat::sfXML:
        if (IsDataPacket(data)) {
          LoadDataPacket(data, target);
        } else {
          LoadXml(data, target);
        }
        return;
      case StorageFormat::sfAuto:
      case StorageFormat::sfBinary: LoadBinary(data, target); return;
    }
  } catch (...) {
    target.EmptyRows();
    throw;
  }
}

DataSet LoadDataSet(std::string_view data, StorageFormat format) {
  DataSet ds;
  LoadDataSet(data, ds, format);
  return ds;
}

}  // namespace tessel::db
