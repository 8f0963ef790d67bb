// Storage formats of data sets: binary, JSON and XML (ours, versioned) and the XML data packet.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/db/DataSet.h"
#include "platform/db/Options.h"

namespace tessel::db {

// A stream that is truncated, forged, of a newer version, or that does not fit the target data set.
// The text names the format and what was wrong: "binary data set ends inside a row at offset 120".
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The version every writer of ours puts in its stream; loaders refuse a larger one.
inline constexpr int kStorageVersion = 1;

// What a stream carries (ResourceOptions.StoreItems):
//  siMeta  - the field definitions; without it the target's fields are used (their count must match);
//  siData  - the unchanged rows;
//  siDelta - the change log: inserted and modified rows with their states (modified rows with their
//            original values), deleted rows with their original values.
// Data without delta writes every visible row as unchanged; delta without data writes only the changes.
using StoreItems = EnumSet<StoreItem>;
inline constexpr StoreItems kStoreAll{StoreItem::siMeta, StoreItem::siData, StoreItem::siDelta};

// sfAuto writes binary. Throws StorageError when a value cannot be written.
std::string SaveDataSet(const DataSet& ds, StorageFormat format = StorageFormat::sfBinary,
                        StoreItems items = kStoreAll);
// sfAuto detects the format. Replaces the target's rows (and, when the stream has them, its fields).
// On failure the target is left empty of rows; the error says why.
void LoadDataSet(std::string_view data, DataSet& target, StorageFormat format = StorageFormat::sfAuto);
DataSet LoadDataSet(std::string_view data, StorageFormat format = StorageFormat::sfAuto);
// sfBinary, sfJSON or sfXML (our XML or the data packet); throws StorageError for anything else.
StorageFormat DetectStorageFormat(std::string_view data);

// The XML data packet (DATAPACKET / METADATA / FIELDS / ROWDATA) of the compatibility encoding.
std::string SaveDataPacket(const DataSet& ds);
void LoadDataPacket(std::string_view data, DataSet& target);
bool IsDataPacket(std::string_view data);

// The individual formats, as SaveDataSet / LoadDataSet dispatch to them.
std::string SaveBinary(const DataSet& ds, StoreItems items = kStoreAll);
void LoadBinary(std::string_view data, DataSet& target);
std::string SaveJson(const DataSet& ds, StoreItems items = kStoreAll);
// SaveJson's text as the body of a JSON string (escaped as a JSON writer escapes a text, without
// the quotes), written in one pass: for http::Value::JsonStringBody, so that a JSON answer carries
// the data set without writing its text twice.
std::string SaveJsonStringBody(const DataSet& ds, StoreItems items = kStoreAll);
void LoadJson(std::string_view data, DataSet& target);
std::string SaveXml(const DataSet& ds, StoreItems items = kStoreAll);
void LoadXml(std::string_view data, DataSet& target);

// Standard Base64 with padding and no line breaks, as the text formats carry bytes.
std::string StorageBase64Encode(std::string_view bytes);
// Its length for `size` bytes, and the same written at `out` (StorageBase64Length bytes of room);
// returns the end of what was written.
constexpr std::size_t StorageBase64Length(std::size_t size) noexcept { return (size + 2) / 3 * 4; }
char* StorageBase64EncodeTo(char* out, std::string_view bytes) noexcept;
// Ignores ASCII whitespace; throws StorageError for anything that is not Base64.
std::string StorageBase64Decode(std::string_view text);

}  // namespace tessel::db
