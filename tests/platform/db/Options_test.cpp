#include "platform/db/Options.h"

#include <gtest/gtest.h>

namespace tessel::db {
namespace {

TEST(Options, DefaultsLeaveNothingAssigned) {
  EXPECT_TRUE(ResourceOptions{}.AssignedValues().empty());
  EXPECT_TRUE(UpdateOptions{}.AssignedValues().empty());
  EXPECT_TRUE(FormatOptions{}.AssignedValues().empty());
  EXPECT_TRUE(FetchOptions{}.AssignedValues().empty());
  FetchOptions f;
  EXPECT_EQ(f.Get("RecsMax"), Variant(-1));
  EXPECT_EQ(f.Get("Mode"), Variant(static_cast<int>(FetchMode::fmOnDemand)));
  EXPECT_EQ(f.Get("rowsetsize"), Variant(50));
}

TEST(Options, SetByNameWithOrdinalsOrMemberNames) {
  FetchOptions f;
  f.Set("Mode", Variant("fmAll"));
  f.Set("RecsSkip", Variant(20));
  f.Set("Items", Variant("[fiBlobs, fiMeta]"));
  EXPECT_EQ(f.Mode, FetchMode::fmAll);
  EXPECT_EQ(f.RecsSkip, 20);
  EXPECT_TRUE(f.Items.Has(FetchItem::fiMeta));
  EXPECT_FALSE(f.Items.Has(FetchItem::fiDetails));
  EXPECT_EQ(f.AssignedValues(), (std::vector<std::string>{"evMode", "evRecsSkip", "evItems"}));
  UpdateOptions u;
  u.Set("UpdateTableName", Variant("T1"));
  u.Set("EnableDelete", Variant(false));
  u.Set("UpdateMode", Variant(0));
  EXPECT_EQ(u.UpdateTableName, "T1");
  EXPECT_FALSE(u.EnableDelete);
  EXPECT_EQ(u.UpdateMode, UpdateMode::upWhereAll);
  FormatOptions fo;
  fo.Set("DefaultParamDataType", Variant("ftWideString"));
  EXPECT_EQ(fo.DefaultParamDataType, FieldType::ftWideString);
  u.RestoreDefaults();
  EXPECT_EQ(u, UpdateOptions{});
}

TEST(Options, BadNamesAndValuesAreRefused) {
  FetchOptions f;
  EXPECT_THROW(f.Set("NoSuch", Variant(1)), OptionError);
  EXPECT_THROW(f.Get("NoSuch"), OptionError);
  EXPECT_THROW(f.Set("Mode", Variant(9)), OptionError);
  EXPECT_THROW(f.Set("Mode", Variant("fmSometimes")), OptionError);
  EXPECT_THROW(f.Set("Items", Variant(8)), OptionError);
  EXPECT_THROW(f.Set("RecsMax", Variant(5000000000LL)), OptionError);
  EXPECT_THROW(f.Set("RecsMax", Variant("many")), OptionError);
  EXPECT_EQ(f, FetchOptions{});
  ResourceOptions r;
  r.Set("CmdExecTimeout", Variant(-1));  // the unsigned maximum written as a signed 32-bit integer
  EXPECT_EQ(r.CmdExecTimeout, 0xFFFFFFFFLL);
  EXPECT_THROW(r.Set("CmdExecTimeout", Variant(0x100000000LL)), OptionError);
}

}  // namespace
}  // namespace tessel::db
