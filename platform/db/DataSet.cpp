// DataSet rows, cursor and change log.
#include "platform/db/DataSet.h"

#include <algorithm>

#include "system/Utils.h"

namespace tessel::db {

std::string_view RowStateName(RowState state) {
  switch (state) {
    case RowState::rsUnchanged: return "unchanged";
    case RowState::rsInserted: return "inserted";
    case RowState::rsModified: return "modified";
    case RowState::rsDeleted: return "deleted";
  }
  return "unchanged";
}

const FieldDef& DataSet::Field(std::size_t index) const {
  if (index >= fields_.size()) {
    throw DataSetError("field index " + std::to_string(index) + " out of range in data set '" + name_ + "' (" +
                       std::to_string(fields_.size()) + " fields)");
  }
  return fields_[index];
}

FieldDef& DataSet::MutableField(std::size_t index) { return const_cast<FieldDef&>(Field(index)); }

void DataSet::CheckNoRows(const char* what) const {
  if (!rows_.empty() || !deleted_.empty()) {
    throw DataSetError(std::string("cannot ") + what + " of data set '" + name_ + "' while it holds rows");
  }
}

void DataSet::AddField(FieldDef def) {
  CheckNoRows("change the fields");
  if (def.name.empty()) throw DataSetError("a field of data set '" + name_ + "' has no name");
  if (FindField(def.name) >= 0) {
    throw DataSetError("field '" + def.name + "' appears twice in data set '" + name_ + "'");
  }
  fields_.push_back(std::move(def));
}

void DataSet::SetFields(std::vector<FieldDef> defs) {
  CheckNoRows("change the fields");
  std::vector<FieldDef> old;
  old.swap(fields_);
  try {
    for (auto& d : defs) AddField(std::move(d));
  } catch (...) {
    fields_.swap(old);
    throw;
  }
}

int DataSet::FindField(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (SameText(fields_[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

std::size_t DataSet::FieldIndex(std::string_view name) const {
  int i = FindField(name);
  if (i < 0) throw DataSetError("field '" + std::string(name) + "' not found in data set '" + name_ + "'");
  return static_cast<std::size_t>(i);
}

void DataSet::SetActive(bool active) {
  if (!active) EmptyRows();
  active_ = active;
}

void DataSet::Reserve(std::size_t rows) {
  rows_.reserve(rows);
  cells_.reserve(rows * fields_.size());
}

std::span<Variant> DataSet::AppendFetchedRow() {
  const std::size_t n = fields_.size();
  rows_.push_back(RowInfo{});
  cells_.resize(cells_.size() + n);
  return {cells_.data() + cells_.size() - n, n};
}

void DataSet::CheckRow(std::size_t row) const {
  if (row >= rows_.size()) {
    throw DataSetError("row " + std::to_string(row) + " out of range in data set '" + name_ + "' (" +
                       std::to_string(rows_.size()) + " rows)");
  }
}

std::span<const Variant> DataSet::Row(std::size_t row) const {
  CheckRow(row);
  const std::size_t n = fields_.size();
  return {cells_.data() + row * n, n};
}

const Variant& DataSet::Value(std::size_t row, std::size_t field) const {
  CheckRow(row);
  Field(field);
  return cells_[row * fields_.size() + field];
}

RowState DataSet::State(std::size_t row) const {
  CheckRow(row);
  return rows_[row].state;
}

const Variant& DataSet::OriginalValue(std::size_t row, std::size_t field) const {
  const Variant& current = Value(row, field);
  const RowInfo& info = rows_[row];
  if (info.original >= 0) return originals_[static_cast<std::size_t>(info.original)][field];
  return current;
}

std::vector<Variant> DataSet::Converted(std::vector<Variant> values) const {
  if (values.size() > fields_.size()) {
    throw DataSetError(std::to_string(values.size()) + " values for the " + std::to_string(fields_.size()) +
                       " fields of data set '" + name_ + "'");
  }
  values.resize(fields_.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    try {
      values[i] = values[i].ConvertedFor(fields_[i].type);
    } catch (const ConversionError& e) {
      throw ConversionError("field '" + fields_[i].name + "': " + e.what());
    }
  }
  return values;
}

std::size_t DataSet::InsertRaw(std::size_t at, std::vector<Variant> values, RowState state) {
  const std::size_t n = fields_.size();
  RowInfo info;
  if (logChanges_ && state != RowState::rsUnchanged) {
    info.state = state;
    info.seq = nextSeq_++;
  }
  cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(at * n), std::make_move_iterator(values.begin()),
                std::make_move_iterator(values.end()));
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), info);
  return at;
}

std::size_t DataSet::AppendRow(std::vector<Variant> values) {
  return InsertRaw(rows_.size(), Converted(std::move(values)), RowState::rsInserted);
}

std::size_t DataSet::InsertRow(std::size_t at, std::vector<Variant> values) {
  if (at > rows_.size()) CheckRow(at);
  return InsertRaw(at, Converted(std::move(values)), RowState::rsInserted);
}

void DataSet::SetValue(std::size_t row, std::size_t field, Variant value) {
  CheckRow(row);
  const FieldDef& def = Field(field);
  Variant v;
  try {
    v = value.ConvertedFor(def.type);
  } catch (const ConversionError& e) {
    throw ConversionError("field '" + def.name + "': " + e.what());
  }
  const std::size_t n = fields_.size();
  RowInfo& info = rows_[row];
  if (logChanges_ && info.state == RowState::rsUnchanged) {
    if (cells_[row * n + field] == v) return;
    info.state = RowState::rsModified;
    info.seq = nextSeq_++;
    info.original = static_cast<std::int32_t>(originals_.size());
    originals_.emplace_back(cells_.begin() + static_cast<std::ptrdiff_t>(row * n),
                            cells_.begin() + static_cast<std::ptrdiff_t>((row + 1) * n));
  }
  cells_[row * n + field] = std::move(v);
}

void DataSet::DeleteRow(std::size_t row) {
  CheckRow(row);
  const std::size_t n = fields_.size();
  RowInfo info = rows_[row];
  auto first = cells_.begin() + static_cast<std::ptrdiff_t>(row * n);
  if (logChanges_ && info.state != RowState::rsInserted) {
    DeletedRow d;
    // The delete is ordered when it happens (it replaces an earlier modification of the row), so a
    // later insert of the same key is applied after it.
    d.seq = nextSeq_++;
    d.position = row;
    if (info.original >= 0) {
      d.values = std::move(originals_[static_cast<std::size_t>(info.original)]);
    } else {
      d.values.assign(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    }
    deleted_.push_back(std::move(d));
  } else if (info.original >= 0) {
    originals_[static_cast<std::size_t>(info.original)].clear();
  }
  if (info.seq != 0) {
    std::erase_if(errors_, [&](const auto& e) { return e.first == info.seq; });
  }
  cells_.erase(first, first + static_cast<std::ptrdiff_t>(n));
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(row));
  if (cursor_ > rows_.size()) cursor_ = rows_.size();
}

void DataSet::EmptyRows() {
  cells_.clear();
  rows_.clear();
  originals_.clear();
  deleted_.clear();
  errors_.clear();
  cursor_ = 0;
}

void DataSet::Clear() {
  EmptyRows();
  fields_.clear();
  name_.clear();
  nextSeq_ = 1;
  active_ = true;
}

std::size_t DataSet::ChangeCount() const noexcept {
  std::size_t count = deleted_.size();
  for (const RowInfo& r : rows_) count += r.state != RowState::rsUnchanged;
  return count;
}

std::vector<DataSet::Change> DataSet::Changes() const {
  std::vector<Change> out;
  const std::size_t n = fields_.size();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const RowInfo& r = rows_[i];
    if (r.state == RowState::rsUnchanged) continue;
    Change c;
    c.state = r.state;
    c.seq = r.seq;
    c.row = i;
    c.values = {cells_.data() + i * n, n};
    if (r.original >= 0) c.original = originals_[static_cast<std::size_t>(r.original)];
    out.push_back(c);
  }
  for (const Change& c : DeletedRows()) out.push_back(c);
  std::stable_sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.seq < b.seq; });
  return out;
}

std::vector<DataSet::Change> DataSet::DeletedRows() const {
  std::vector<Change> out;
  out.reserve(deleted_.size());
  for (const DeletedRow& d : deleted_) {
    Change c;
    c.state = RowState::rsDeleted;
    c.seq = d.seq;
    c.position = d.position;
    c.values = d.values;
    c.original = d.values;
    out.push_back(c);
  }
  return out;
}

void DataSet::MergeChangeLog() {
  for (RowInfo& r : rows_) r = RowInfo{};
  originals_.clear();
  deleted_.clear();
  errors_.clear();
}

void DataSet::CancelChanges() {
  const std::size_t n = fields_.size();
  // Drop inserted rows and restore modified ones, back to front so indices stay valid.
  for (std::size_t i = rows_.size(); i-- > 0;) {
    RowInfo& r = rows_[i];
    if (r.state == RowState::rsInserted) {
      auto first = cells_.begin() + static_cast<std::ptrdiff_t>(i * n);
      cells_.erase(first, first + static_cast<std::ptrdiff_t>(n));
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (r.state == RowState::rsModified) {
      auto& orig = originals_[static_cast<std::size_t>(r.original)];
      std::move(orig.begin(), orig.end(), cells_.begin() + static_cast<std::ptrdiff_t>(i * n));
      r = RowInfo{};
    }
  }
  // Deleted rows come back in reverse order of deletion, each at its recorded place.
  for (auto it = deleted_.rbegin(); it != deleted_.rend(); ++it) {
    const std::size_t at = std::min(it->position, rows_.size());
    cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(at * n), std::make_move_iterator(it->values.begin()),
                  std::make_move_iterator(it->values.end()));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), RowInfo{});
  }
  originals_.clear();
  deleted_.clear();
  errors_.clear();
  if (cursor_ > rows_.size()) cursor_ = rows_.size();
}

void DataSet::SetChangeError(std::uint32_t seq, std::string message) {
  for (auto& e : errors_) {
    if (e.first == seq) {
      e.second = std::move(message);
      return;
    }
  }
  errors_.emplace_back(seq, std::move(message));
}

std::string_view DataSet::ChangeError(std::uint32_t seq) const noexcept {
  for (const auto& e : errors_) {
    if (e.first == seq) return e.second;
  }
  return {};
}

std::span<Variant> DataSet::AppendLoggedRow(RowState state, std::uint32_t seq) {
  if (state == RowState::rsDeleted) throw DataSetError("a deleted row cannot be appended as visible");
  std::span<Variant> cells = AppendFetchedRow();
  RowInfo& info = rows_.back();
  info.state = state;
  info.seq = state == RowState::rsUnchanged ? 0 : seq;
  if (state == RowState::rsModified) {
    info.original = static_cast<std::int32_t>(originals_.size());
    originals_.emplace_back(fields_.size());
  }
  if (info.seq >= nextSeq_) nextSeq_ = info.seq + 1;
  return cells;
}

std::span<Variant> DataSet::LoggedRowOriginal(std::size_t row) {
  CheckRow(row);
  const RowInfo& info = rows_[row];
  if (info.original < 0) throw DataSetError("row " + std::to_string(row) + " has no original values");
  return originals_[static_cast<std::size_t>(info.original)];
}

std::span<Variant> DataSet::AppendDeletedRow(std::uint32_t seq, std::size_t position) {
  DeletedRow d;
  d.seq = seq;
  d.position = position;
  d.values.resize(fields_.size());
  deleted_.push_back(std::move(d));
  if (seq >= nextSeq_) nextSeq_ = seq + 1;
  return deleted_.back().values;
}

void DataSet::MoveTo(std::size_t row) {
  if (row > rows_.size()) CheckRow(row);
  cursor_ = row;
}

const Variant& DataSet::FieldValue(std::size_t field) const {
  if (Eof()) throw DataSetError("data set '" + name_ + "' has no current row");
  return Value(cursor_, field);
}

bool operator==(const DataSet& a, const DataSet& b) {
  if (a.name_ != b.name_ || a.fields_ != b.fields_ || a.cells_ != b.cells_ || a.rows_.size() != b.rows_.size() ||
      a.deleted_.size() != b.deleted_.size())
    return false;
  for (std::size_t i = 0; i < a.rows_.size(); ++i) {
    const auto& x = a.rows_[i];
    const auto& y = b.rows_[i];
    if (x.state != y.state || x.seq != y.seq || (x.original < 0) != (y.original < 0)) return false;
    if (x.original >= 0 && a.originals_[static_cast<std::size_t>(x.original)] !=
                               b.originals_[static_cast<std::size_t>(y.original)])
      return false;
  }
  for (std::size_t i = 0; i < a.deleted_.size(); ++i) {
    if (a.deleted_[i].seq != b.deleted_[i].seq || a.deleted_[i].values != b.deleted_[i].values) return false;
  }
  return true;
}

}  // namespace tessel::db
