// DataSet: field definitions, typed rows, a cursor and the change log (inserted / modified / deleted rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/FieldType.h"
#include "platform/db/Variant.h"

namespace tessel::db {

// Misuse of a data set: unknown field, row out of range, field change while rows exist.
class DataSetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FieldDef {
  FieldDef() = default;
  FieldDef(std::string name, FieldType type, std::int32_t size = 0)
      : name(std::move(name)), type(type), size(size) {}

  std::string name;
  FieldType type = FieldType::ftUnknown;
  std::int32_t size = 0;       // characters of a string, bytes of ftBytes; 0 = unbounded
  std::int32_t precision = 0;  // digits of ftBCD / ftFMTBcd
  std::int32_t scale = 0;      // decimals of ftBCD / ftFMTBcd
  bool required = false;
  bool readOnly = false;
  bool autoIncrement = false;  // the database generates the value (identity, serial, auto-increment)
  // The column has a database default that fills it when an insert gives no value (PG, SQLite;
  // MySQL for NOT NULL columns). Describes the source column only; storage formats do not carry it.
  bool hasDefault = false;
  bool key = false;            // part of the primary key of `origin`'s table
  std::string origin;          // base column as "TABLE.COLUMN" when the driver knows it; may be empty
  std::vector<FieldDef> children;  // fields of a nested data set (ftDataSet); descriptive only

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

enum class RowState : std::uint8_t { rsUnchanged = 0, rsInserted = 1, rsModified = 2, rsDeleted = 3 };
std::string_view RowStateName(RowState state);  // "unchanged", "inserted", "modified", "deleted"

// One data set (one result set). Rows are held in one flat array of cells, row-major, so appending
// 100000 fetched rows costs no allocation per cell (short texts stay inside the Variant).
//
// Cells hold the storage kind of their field (StorageKindOf) or null. The editing calls convert what
// they are given; AppendFetchedRow hands out raw cells and trusts the caller (drivers, loaders).
//
// Change log: while LogChanges() is on (the default), AppendRow/InsertRow mark rows inserted, SetValue
// marks an unchanged row modified and keeps its original values, DeleteRow moves the row to the deleted
// list with its original values (an inserted row that is deleted simply disappears). Every change gets
// an increasing sequence number, so Changes() lists them in the order they were made.
//
// Not thread-safe: one thread at a time, as with any other container.
class DataSet {
 public:
  // One entry of the change log.
  struct Change {
    RowState state = RowState::rsUnchanged;
    std::uint32_t seq = 0;              // order of the change; also the key for SetChangeError
    std::size_t row = npos;             // visible row index; npos for a deleted row
    std::size_t position = 0;           // deleted row: where it stood when it was deleted
    std::span<const Variant> values;    // current values (deleted: the original values)
    std::span<const Variant> original;  // modified and deleted: values before the change; inserted: empty
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  DataSet() = default;

  // ---- definition
  const std::string& Name() const noexcept { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const std::vector<FieldDef>& Fields() const noexcept { return fields_; }
  std::size_t FieldCount() const noexcept { return fields_.size(); }
  const FieldDef& Field(std::size_t index) const;
  // Only the flags, sizes and origin may be changed through this; the type is fixed once rows exist.
  FieldDef& MutableField(std::size_t index);
  // Throws DataSetError when rows (or deleted rows) exist or the name is empty or already used.
  void AddField(FieldDef def);
  void SetFields(std::vector<FieldDef> defs);
  // Case-insensitive; -1 when absent.
  int FindField(std::string_view name) const noexcept;
  // Throws DataSetError "field 'NAME' not found in data set 'DS'".
  std::size_t FieldIndex(std::string_view name) const;

  // Open state as a query reports it; a closed data set keeps its definition but has no rows.
  bool Active() const noexcept { return active_; }
  void SetActive(bool active);

  // ---- bulk fill, no change log (drivers and storage loaders)
  void Reserve(std::size_t rows);
  // A new row of nulls in state rsUnchanged; the span stays valid until the next row is added or removed.
  std::span<Variant> AppendFetchedRow();

  // ---- rows
  std::size_t RowCount() const noexcept { return rows_.size(); }
  std::span<const Variant> Row(std::size_t row) const;
  const Variant& Value(std::size_t row, std::size_t field) const;
  const Variant& Value(std::size_t row, std::string_view field) const { return Value(row, FieldIndex(field)); }
  RowState State(std::size_t row) const;
  // Modified rows: the value before the first change; other rows: the current value.
  const Variant& OriginalValue(std::size_t row, std::size_t field) const;

  // ---- edits (logged while LogChanges() is on)
  // Missing trailing values are null; more values than fields throws. Values are converted to the
  // fields' storage kinds (ConversionError when impossible). Returns the new row's index.
  std::size_t AppendRow(std::vector<Variant> values);
  std::size_t InsertRow(std::size_t at, std::vector<Variant> values);
  void SetValue(std::size_t row, std::size_t field, Variant value);
  void SetValue(std::size_t row, std::string_view field, Variant value) {
    SetValue(row, FieldIndex(field), std::move(value));
  }
  void DeleteRow(std::size_t row);
  // Removes every row and the change log; keeps the fields.
  void EmptyRows();
  // Removes everything: fields, rows, log, name.
  void Clear();

  bool LogChanges() const noexcept { return logChanges_; }
  void SetLogChanges(bool on) noexcept { logChanges_ = on; }

  // ---- change log
  std::size_t ChangeCount() const noexcept;
  std::vector<Change> Changes() const;
  // The deleted rows alone, in the order they are held (writers keep that order).
  std::vector<Change> DeletedRows() const;
  // Accepts every change: deleted rows are dropped, all rows become unchanged, errors are cleared.
  void MergeChangeLog();
  // Reverts every change: inserted rows go, modified rows get their original values, deleted rows come
  // back (at their old position as far as the remaining rows allow).
  void CancelChanges();
  // Per-change error text (set by whoever applies the changes); empty when none.
  void SetChangeError(std::uint32_t seq, std::string message);
  std::string_view ChangeError(std::uint32_t seq) const noexcept;
  bool HasChangeErrors() const noexcept { return !errors_.empty(); }

  // ---- loaders only: rebuild a logged state exactly as it was saved
  // Appends a visible row with its state, sequence number and (modified) original values.
  std::span<Variant> AppendLoggedRow(RowState state, std::uint32_t seq);
  std::span<Variant> LoggedRowOriginal(std::size_t row);  // valid for a row appended as rsModified
  // Appends a deleted row; returns its original values to fill.
  std::span<Variant> AppendDeletedRow(std::uint32_t seq, std::size_t position);
  std::uint32_t NextSeq() const noexcept { return nextSeq_; }

  // ---- cursor (current row); RecNo is 0-based, Eof when past the last row
  void First() noexcept { cursor_ = 0; }
  void Last() noexcept { cursor_ = rows_.empty() ? 0 : rows_.size() - 1; }
  void Next() noexcept {
    if (cursor_ < rows_.size()) ++cursor_;
  }
  void Prior() noexcept {
    if (cursor_ > 0) --cursor_;
  }
  void MoveTo(std::size_t row);
  bool Eof() const noexcept { return cursor_ >= rows_.size(); }
  bool Bof() const noexcept { return cursor_ == 0; }
  std::size_t RecNo() const noexcept { return cursor_; }
  // Throws DataSetError at Eof.
  const Variant& FieldValue(std::size_t field) const;
  const Variant& FieldValue(std::string_view field) const { return FieldValue(FieldIndex(field)); }

  // Same definition, same rows, states, originals, deleted rows and sequence numbers.
  friend bool operator==(const DataSet& a, const DataSet& b);

 private:
  struct RowInfo {
    RowState state = RowState::rsUnchanged;
    std::uint32_t seq = 0;
    std::int32_t original = -1;  // index into originals_ (modified rows)
  };
  struct DeletedRow {
    std::uint32_t seq = 0;
    std::size_t position = 0;
    std::vector<Variant> values;  // the original values
  };

  void CheckRow(std::size_t row) const;
  void CheckNoRows(const char* what) const;
  std::vector<Variant> Converted(std::vector<Variant> values) const;
  std::size_t InsertRaw(std::size_t at, std::vector<Variant> values, RowState state);

  std::string name_;
  std::vector<FieldDef> fields_;
  std::vector<Variant> cells_;
  std::vector<RowInfo> rows_;
  std::vector<std::vector<Variant>> originals_;
  std::vector<DeletedRow> deleted_;
  std::vector<std::pair<std::uint32_t, std::string>> errors_;
  std::uint32_t nextSeq_ = 1;
  std::size_t cursor_ = 0;
  bool logChanges_ = true;
  bool active_ = true;
};

// The result sets of one statement, in order.
using DataSetList = std::vector<DataSet>;

}  // namespace tessel::db
