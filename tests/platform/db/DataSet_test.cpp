#include "platform/db/DataSet.h"

#include <gtest/gtest.h>

namespace tessel::db {
namespace {

DataSet People() {
  DataSet ds;
  ds.SetName("PEOPLE");
  FieldDef id("ID", FieldType::ftInteger);
  id.required = true;
  id.key = true;
  ds.AddField(id);
  ds.AddField({"Name", FieldType::ftString, 20});
  ds.SetLogChanges(false);
  ds.AppendRow({1, "ann"});
  ds.AppendRow({2, "bob"});
  ds.AppendRow({3, "cid"});
  ds.SetLogChanges(true);
  return ds;
}

std::string Names(const DataSet& ds) {
  std::string s;
  for (std::size_t r = 0; r < ds.RowCount(); ++r) s += ds.Value(r, 1).AsString() + ",";
  return s;
}

TEST(DataSet, FieldsAreFoundWithoutCaseAndGuarded) {
  DataSet ds = People();
  EXPECT_EQ(ds.FindField("name"), 1);
  EXPECT_EQ(ds.FindField("nope"), -1);
  EXPECT_EQ(ds.Value(0, "NAME"), Variant("ann"));
  try {
    ds.FieldIndex("nope");
    FAIL();
  } catch (const DataSetError& e) {
    EXPECT_STREQ(e.what(), "field 'nope' not found in data set 'PEOPLE'");
  }
  EXPECT_THROW(ds.AddField({"X", FieldType::ftInteger}), DataSetError);  // rows exist
  DataSet empty;
  empty.AddField({"A", FieldType::ftInteger});
  EXPECT_THROW(empty.AddField({"a", FieldType::ftInteger}), DataSetError);
  EXPECT_THROW(empty.AddField({"", FieldType::ftInteger}), DataSetError);
  EXPECT_THROW(ds.Value(3, 0), DataSetError);
  EXPECT_THROW(ds.Value(0, 2), DataSetError);
}

TEST(DataSet, EditsConvertToTheFieldKinds) {
  DataSet ds = People();
  std::size_t r = ds.AppendRow({"4", 5});
  EXPECT_EQ(ds.Value(r, 0), Variant(4));
  EXPECT_EQ(ds.Value(r, 1), Variant("5"));
  EXPECT_THROW(ds.AppendRow({"four"}), ConversionError);
  EXPECT_THROW(ds.AppendRow({1, "a", "extra"}), DataSetError);
  EXPECT_EQ(ds.RowCount(), 4u);  // the failed appends left nothing behind
  EXPECT_TRUE(ds.Value(ds.AppendRow({}), 1).IsNull());
}

TEST(DataSet, ChangeLogRecordsStatesOriginalsAndOrder) {
  DataSet ds = People();
  ds.SetValue(1, "Name", Variant("bea"));   // modify bob
  ds.SetValue(1, "Name", Variant("bee"));   // still one modification, original kept
  ds.DeleteRow(0);                          // delete ann
  std::size_t ins = ds.AppendRow({9, "zed"});
  ds.SetValue(ins, 1, Variant("zoe"));      // an inserted row stays inserted
  ds.SetValue(1, 1, Variant("cid"));        // same value: no change recorded
  auto changes = ds.Changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].state, RowState::rsModified);
  EXPECT_EQ(changes[0].values[1], Variant("bee"));
  EXPECT_EQ(changes[0].original[1], Variant("bob"));
  EXPECT_EQ(changes[1].state, RowState::rsDeleted);
  EXPECT_EQ(changes[1].original[1], Variant("ann"));
  EXPECT_EQ(changes[1].row, DataSet::npos);
  EXPECT_EQ(changes[2].state, RowState::rsInserted);
  EXPECT_EQ(changes[2].values[1], Variant("zoe"));
  EXPECT_TRUE(changes[2].original.empty());
  EXPECT_LT(changes[0].seq, changes[1].seq);
  EXPECT_LT(changes[1].seq, changes[2].seq);
  EXPECT_EQ(ds.OriginalValue(0, 1), Variant("bob"));
  EXPECT_EQ(Names(ds), "bee,cid,zoe,");
}

TEST(DataSet, DeletingAModifiedRowKeepsItsOriginalAndAnInsertedOneVanishes) {
  DataSet ds = People();
  ds.SetValue(0, 1, Variant("xx"));
  ds.DeleteRow(0);
  ds.DeleteRow(ds.AppendRow({7, "new"}));
  auto changes = ds.Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].state, RowState::rsDeleted);
  EXPECT_EQ(changes[0].original[1], Variant("ann"));
}

TEST(DataSet, CancelRestoresAndMergeAccepts) {
  DataSet ds = People();
  const DataSet before = ds;
  ds.SetValue(2, 1, Variant("cy"));
  ds.DeleteRow(0);
  ds.DeleteRow(0);
  ds.InsertRow(0, {8, "eve"});
  ds.SetChangeError(ds.Changes()[0].seq, "boom");
  EXPECT_TRUE(ds.HasChangeErrors());
  ds.CancelChanges();
  EXPECT_EQ(ds, before);
  EXPECT_FALSE(ds.HasChangeErrors());

  ds.SetValue(2, 1, Variant("cy"));
  ds.DeleteRow(0);
  ds.MergeChangeLog();
  EXPECT_EQ(ds.ChangeCount(), 0u);
  EXPECT_EQ(Names(ds), "bob,cy,");
  EXPECT_EQ(ds.State(1), RowState::rsUnchanged);
}

TEST(DataSet, CursorWalksVisibleRows) {
  DataSet ds = People();
  ds.DeleteRow(1);
  std::string seen;
  for (ds.First(); !ds.Eof(); ds.Next()) seen += ds.FieldValue("name").AsString();
  EXPECT_EQ(seen, "anncid");
  EXPECT_THROW(ds.FieldValue(0), DataSetError);
  ds.Last();
  EXPECT_EQ(ds.RecNo(), 1u);
  ds.MoveTo(0);
  EXPECT_TRUE(ds.Bof());
  EXPECT_THROW(ds.MoveTo(5), DataSetError);
}

TEST(DataSet, FetchedRowsAreRawAndUnlogged) {
  DataSet ds;
  ds.AddField({"A", FieldType::ftLargeint});
  ds.AddField({"B", FieldType::ftString});
  ds.Reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    auto cells = ds.AppendFetchedRow();
    cells[0] = Variant(i);
    cells[1] = Variant("row");
  }
  EXPECT_EQ(ds.RowCount(), 1000u);
  EXPECT_EQ(ds.ChangeCount(), 0u);
  EXPECT_EQ(ds.Value(999, 0), Variant(999));
  ds.SetActive(false);
  EXPECT_EQ(ds.RowCount(), 0u);
  EXPECT_EQ(ds.FieldCount(), 2u);
}

}  // namespace
}  // namespace tessel::db
