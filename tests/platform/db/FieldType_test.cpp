#include "platform/db/FieldType.h"

#include <gtest/gtest.h>

namespace tessel::db {
namespace {

TEST(FieldType, OrdinalsAndNamesMatchTheWireTable) {
  struct Case {
    FieldType type;
    int ordinal;
    const char* name;
  };
  const Case cases[] = {
      {FieldType::ftUnknown, 0, "ftUnknown"},   {FieldType::ftString, 1, "ftString"},
      {FieldType::ftBoolean, 5, "ftBoolean"},   {FieldType::ftCurrency, 7, "ftCurrency"},
      {FieldType::ftDateTime, 11, "ftDateTime"}, {FieldType::ftAutoInc, 14, "ftAutoInc"},
      {FieldType::ftBlob, 15, "ftBlob"},        {FieldType::ftWideString, 24, "ftWideString"},
      {FieldType::ftLargeint, 25, "ftLargeint"}, {FieldType::ftDataSet, 29, "ftDataSet"},
      {FieldType::ftGuid, 35, "ftGuid"},        {FieldType::ftTimeStamp, 36, "ftTimeStamp"},
      {FieldType::ftFMTBcd, 37, "ftFMTBcd"},    {FieldType::ftLongWord, 42, "ftLongWord"},
      {FieldType::ftStream, 48, "ftStream"},    {FieldType::ftTimeStampOffset, 49, "ftTimeStampOffset"},
      {FieldType::ftSingle, 51, "ftSingle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.type), c.ordinal) << c.name;
    EXPECT_EQ(FieldTypeName(c.type), c.name);
    EXPECT_EQ(FieldTypeFromName(c.name), c.type);
    EXPECT_EQ(FieldTypeFromOrdinal(c.ordinal), c.type);
  }
}

TEST(FieldType, EveryNameRoundTripsAndUnknownsAreRejected) {
  for (int i = 0; i < kFieldTypeCount; ++i) {
    auto t = static_cast<FieldType>(i);
    EXPECT_EQ(FieldTypeFromName(FieldTypeName(t)), t) << i;
  }
  EXPECT_EQ(FieldTypeFromName("FTSTRING"), FieldType::ftString);
  EXPECT_FALSE(FieldTypeFromName("ftNothing"));
  EXPECT_FALSE(FieldTypeFromName(""));
  EXPECT_FALSE(FieldTypeFromOrdinal(52));
  EXPECT_FALSE(FieldTypeFromOrdinal(-1));
  EXPECT_EQ(FieldTypeName(static_cast<FieldType>(200)), "ftUnknown");
}

TEST(FieldType, StorageKindsAndLargeObjects) {
  EXPECT_EQ(StorageKindOf(FieldType::ftAutoInc), StorageKind::Int);
  EXPECT_EQ(StorageKindOf(FieldType::ftSingle), StorageKind::Double);
  EXPECT_EQ(StorageKindOf(FieldType::ftFMTBcd), StorageKind::Text);  // exact decimal digits
  EXPECT_EQ(StorageKindOf(FieldType::ftTimeStamp), StorageKind::DateTime);
  EXPECT_EQ(StorageKindOf(FieldType::ftVarBytes), StorageKind::Bytes);
  EXPECT_EQ(StorageKindOf(FieldType::ftVariant), StorageKind::Any);
  for (FieldType t : {FieldType::ftBlob, FieldType::ftGraphic, FieldType::ftOraBlob, FieldType::ftOraClob,
                      FieldType::ftStream})
    EXPECT_TRUE(IsLargeObjectType(t)) << FieldTypeName(t);
  for (FieldType t : {FieldType::ftMemo, FieldType::ftBytes, FieldType::ftTypedBinary, FieldType::ftString})
    EXPECT_FALSE(IsLargeObjectType(t)) << FieldTypeName(t);
}

}  // namespace
}  // namespace tessel::db
