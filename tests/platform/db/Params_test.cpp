#include "platform/db/Params.h"

#include <gtest/gtest.h>

namespace tessel::db {
namespace {

TEST(Params, LookupWithoutCaseAndArrayRows) {
  Params ps;
  ps.Add("Id", FieldType::ftInteger, ParamType::ptInput).SetValue(Variant(5));
  ps.Add("Out", FieldType::ftString, ParamType::ptOutput);
  EXPECT_EQ(ps.ParamByName("ID").Value(), Variant(5));
  EXPECT_EQ(ps.ParamByName("out").position, 2);
  EXPECT_EQ(ps.Find("nope"), nullptr);
  try {
    ps.ParamByName("nope");
    FAIL();
  } catch (const ParamError& e) {
    EXPECT_STREQ(e.what(), "parameter 'nope' not found");
  }
  ps.SetArraySize(3);
  EXPECT_EQ(ps.ArraySize(), 3);
  EXPECT_EQ(ps[0].Value(0), Variant(5));  // growing keeps the first row
  ps[0].SetValue(Variant(7), 2);
  EXPECT_EQ(ps[0].Value(2), Variant(7));
  EXPECT_THROW(ps[0].Value(3), ParamError);
  ps.SetArraySize(0);
  EXPECT_EQ(ps[0].ArraySize(), 1);
  EXPECT_EQ(&ps.FindOrAdd("id"), &ps[0]);
  ps.FindOrAdd("new");
  EXPECT_EQ(ps.size(), 3u);
  EXPECT_TRUE(ps.Remove("NEW"));
  EXPECT_FALSE(ps.Remove("NEW"));
}

TEST(Params, KindNames) {
  for (int i = 0; i <= 4; ++i) {
    auto t = static_cast<ParamType>(i);
    EXPECT_EQ(ParamTypeFromName(ParamTypeName(t)), t);
  }
  EXPECT_EQ(ParamTypeName(ParamType::ptInputOutput), "ptInputOutput");
  EXPECT_FALSE(ParamTypeFromName("ptSideways"));
}

}  // namespace
}  // namespace tessel::db
