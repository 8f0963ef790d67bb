// Statement texts on the live MariaDB server: output parameters of CALL written back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/MySqlDriver.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Exec;
using dbtest::Scalar;

class MySqlStatementsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_MYSQL();
        RegisterDriver(MakeMySqlDriver());
        manager_.AddDefinition("DriverID=MySQL;Name=MYS;" + dbtest::MySqlServerEntries());
        Connection probe("MYS", &manager_);
        ASSERT_NO_THROW(probe.Open()) << "the announced MariaDB server is unreachable";
        suffix_ = std::to_string(getpid());
    }
    std::string T(const std::string& base) const { return base + "_" + suffix_; }
    std::string suffix_;
    ConnectionManager manager_;
};

TEST_F(MySqlStatementsTest, OutputParametersOfACallAreWrittenBack) {
    Connection c("MYS", &manager_);
    const std::string acc = T("out_acc");
    Exec(c, "DROP PROCEDURE IF EXISTS " + acc);
    Exec(c, "CREATE PROCEDURE " + acc +
                "(IN step int, INOUT counter int, OUT doubled decimal(10,2)) BEGIN "
                "SELECT step AS echoed; SET counter = counter + step; SET doubled = counter * 2.5; END");
    Command call(c);
    call.SetSQL("CALL " + acc + "(:step, :counter, :doubled)");
    call.Parameters().ParamByName("step").SetValue(2);
    Param& counter = call.Parameters().ParamByName("counter");
    counter.paramType = ParamType::ptInputOutput;
    counter.SetValue(40);
    call.Parameters().ParamByName("doubled").paramType = ParamType::ptOutput;
    call.Execute();
    EXPECT_EQ(call.Parameters().ParamByName("counter").Value().AsInt64(), 42);
    EXPECT_EQ(call.Parameters().ParamByName("doubled").Value().AsDouble(), 105.0);
    EXPECT_EQ(Scalar(c, "SELECT 1").AsInt64(), 1);  // the link is ready again
    Exec(c, "DROP PROCEDURE " + acc);
}

}  // namespace
}  // namespace tessel::db
