// Output parameters of statement texts on SQLite: RETURNING rows written back into the parameters
// of kind output, input-output and result, by name or by place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/db/Command.h"
#include "platform/db/ConnectionManager.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

namespace fs = std::filesystem;

class OutputsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tessel-outputs-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        manager_.AddDefinition("DriverID=SQLite;Name=OUTS;Database=" + (dir_ / "o.db").string());
        c_ = std::make_unique<Connection>("OUTS", &manager_);
        dbtest::Exec(*c_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, made TEXT DEFAULT 'now')");
    }
    void TearDown() override {
        c_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    ConnectionManager manager_;
    std::unique_ptr<Connection> c_;
};

TEST_F(OutputsTest, ReturningRowsFillTheOutputParametersByNameThenByPlace) {
    Command cmd(*c_);
    cmd.SetSQL("INSERT INTO t (name) VALUES (:name) RETURNING made, id");
    cmd.Parameters().ParamByName("name").SetValue("a");
    // Not marks of the text: output parameters added after SetSQL.
    cmd.Parameters().Add("stamp", FieldType::ftWideString, ParamType::ptInputOutput).SetValue("old");
    cmd.Parameters().Add("ID", FieldType::ftUnknown, ParamType::ptOutput);
    cmd.Execute();
    EXPECT_EQ(cmd.Parameters().ParamByName("id").Value().AsInt64(), 1);  // by name
    EXPECT_EQ(FieldTypeName(cmd.Parameters().ParamByName("id").dataType), "ftLargeint");
    // By place among the output parameters: the first one takes the first field.
    EXPECT_EQ(cmd.Parameters().ParamByName("stamp").Value().AsString(), "now");
    EXPECT_EQ(cmd.Parameters().ParamByName("name").Value().AsString(), "a") << "inputs are left alone";

    // Array execution: one RETURNING row per parameter row.
    cmd.SetSQL("INSERT INTO t (name) VALUES (:name) RETURNING id");
    cmd.Parameters().ParamByName("name").SetArraySize(3);
    for (int i = 0; i < 3; ++i) cmd.Parameters().ParamByName("name").SetValue("n" + std::to_string(i), i);
    Param& id = cmd.Parameters().Add("id", FieldType::ftInteger, ParamType::ptOutput);
    id.SetArraySize(3);
    EXPECT_EQ(cmd.Execute(3), 3);
    Param& back = cmd.Parameters().ParamByName("id");
    EXPECT_EQ(back.Value(0).AsInt64(), 2);
    EXPECT_EQ(back.Value(2).AsInt64(), 4);

    // A statement that returns nothing leaves the outputs as they were.
    cmd.SetSQL("UPDATE t SET name = 'x' WHERE id = 99");
    cmd.Parameters().Add("gone", FieldType::ftInteger, ParamType::ptOutput).SetValue(7);
    cmd.Execute();
    EXPECT_EQ(cmd.Parameters().ParamByName("gone").Value().AsInt64(), 7);
}

}  // namespace
}  // namespace tessel::db
