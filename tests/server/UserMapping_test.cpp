// The login rules (password forms, the order of the states) and the Users / SQLCommands look-ups
// on a real SQLite file.
#include "server/UserMapping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// A stored text recognised as a crypt hash is checked by hashing the given password; other stored
// texts must equal it exactly, including case and trailing spaces.
TEST(PasswordMatches, PlainTextAndCryptHashes) {
    struct Case {
        const char* stored;
        const char* given;
        bool match;
    };
    const Case cases[] = {
        {"secret", "secret", true},
        {"secret", "Secret", false},
        {"secret", "secret ", false},
        {"secret", "", false},
        {"", "", true},  // an empty stored password is what it was: an empty one
        // SHA-512 crypt (openssl passwd -6 -salt abcdefgh secret)
        {"$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.",
         "secret", true},
        {"$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.",
         "secreT", false},
        // the hash itself is not the password
        {"$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.",
         "$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/O6IND4WQhG.",
         false},
        // yescrypt and bcrypt
        {"$y$j9T$abcdefghijklmnop$3dL1LkYnZM.OVXuVdnnaKVDlLYT92dRwOzDZ5XiVCe.", "secret", true},
        {"$y$j9T$abcdefghijklmnop$3dL1LkYnZM.OVXuVdnnaKVDlLYT92dRwOzDZ5XiVCe.", "other", false},
        {"$2b$04$DkT5qajOTB6E99N4NBf4XeQ1D1IRacytxL77LFFIxtByYsdb7T9Fe", "secret", true},
        {"$2b$04$DkT5qajOTB6E99N4NBf4XeQ1D1IRacytxL77LFFIxtByYsdb7T9Fe", "secret1", false},
        // a plain password that merely starts with "$" stays a plain password
        {"$money", "$money", true},
        {"$money", "money", false},
    };
    // Both texts go into the failure message, since the loop does not otherwise tell which row
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(PasswordMatches(c.stored, c.given), c.match) << c.stored << " / " << c.given;
    EXPECT_TRUE(
        IsCryptHash("$6$abcdefgh$ltjgWl6579NluT/Vi1nwEvcil.G5Nbc4NiXZaNGStk8PSwGfQv72N2CKPPrVACtLtip/cZ/1GM/"
                    "O6IND4WQhG."));
    // A leading dollar sign alone does not make a hash. If it did, the "$money" rows above would
    // take the hashing path and the right password would be refused.
    EXPECT_FALSE(IsCryptHash("$money"));
    EXPECT_FALSE(IsCryptHash("secret"));
}

// One user is changed step by step, so each check depends on the fields set before it. Together
// they fix the order: missing user, locked device, wrong password, unavailable account, success.
TEST(DecideLoginState, FirstMatchWins) {
    TUser user;
    user.Password = "pw";
    EXPECT_EQ(DecideLoginState(nullptr, "pw", "d1"), lsUserNotExist);
    EXPECT_EQ(DecideLoginState(&user, "pw", "d1"), lsSucceed);
    EXPECT_EQ(DecideLoginState(&user, "bad", "d1"), lsInvalidPassword);
    user.Unavailable = true;
    EXPECT_EQ(DecideLoginState(&user, "pw", "d1"), lsUnavailable);
    // Both faults apply here, and the password is reported first.
    EXPECT_EQ(DecideLoginState(&user, "bad", "d1"), lsInvalidPassword);
    user.Unavailable = false;
    user.EnableDeviceLocker = true;
    // Entries are separated by semicolons and by commas inside them. Here d2 is accepted although
    // it stands after both, while d3 is not in the list.
    user.DeviceIDs = "phone,d1;tablet,d2";
    EXPECT_EQ(DecideLoginState(&user, "pw", "d2"), lsSucceed);
    // a device that is not listed is reported before a wrong password
    EXPECT_EQ(DecideLoginState(&user, "bad", "d3"), lsDeviceLocked);
    // An empty list locks nobody out, even with the locker still enabled.
    user.DeviceIDs = "";
    EXPECT_EQ(DecideLoginState(&user, "pw", "anything"), lsSucceed);
}

// Gives each test a new SQLite file with two users and one stored command, reached through the
// fixture's own manager under the name USERS.
class UserMappingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. Tests within one process share the
        // name, which works because they run in turn and TearDown removes the folder in between.
        FFolder = fs::temp_directory_path() / ("nimbo_usermapping_" + std::to_string(::getpid()));
        fs::create_directories(FFolder);
        FManager.AddDefinition("Name=USERS;DriverID=SQLite;Database=" + (FFolder / "users.db").string());
        db::Connection connection("USERS", &FManager);
        db::Command command(connection);
        // The two users differ in every flag. EnableDDL is text while the other flags are
        // integers, so the mapping has to read both forms. The doubled quote in 'bob''s' is SQL
        // escaping and stores bob's. His NULL columns show that missing values do not break a
        // look-up.
        for (const char* sql : {
                 "CREATE TABLE Users (UserID TEXT, UserName TEXT PRIMARY KEY, Password TEXT, Unavailable "
                 "INTEGER, "
                 "DBAccessMode INTEGER, CheckSign INTEGER, EnableDeviceLocker INTEGER, DeviceIDs TEXT, "
                 "CreatedTime REAL, MaxSizeLimit INTEGER, EnableDDL TEXT)",
                 "INSERT INTO Users VALUES ('u1', 'alice', 'pw', 0, 1, 1, 0, NULL, 44000.5, 5000000000, "
                 "'True')",
                 "INSERT INTO Users VALUES ('u2', 'bob''s', 'x', 1, 0, 0, 1, 'p,d1', NULL, NULL, 'False')",
                 "CREATE TABLE SQLCommands (SQLCommandID INTEGER, SQLCommand TEXT, ConnectionDefName TEXT)",
                 "INSERT INTO SQLCommands VALUES (7, 'SELECT 1', 'USERS')",
             }) {
            command.SetSQL(sql);
            command.Execute();
        }
    }
    void TearDown() override {
        // With an error_code, a failed removal is ignored and does not throw.
        std::error_code ec;
        fs::remove_all(FFolder, ec);
    }
    fs::path FFolder;
    db::ConnectionManager FManager;
};

TEST_F(UserMappingTest, FindsUsersByBoundName) {
    TUserMapping mapping(&FManager);
    const auto alice = mapping.FindUser("USERS", "alice");
    ASSERT_TRUE(alice.has_value());
    EXPECT_EQ(alice->UserID, "u1");
    EXPECT_EQ(alice->Password, "pw");
    EXPECT_FALSE(alice->Unavailable);
    EXPECT_EQ(alice->DBAccessMode, 1);
    EXPECT_TRUE(alice->CheckSign);
    EXPECT_DOUBLE_EQ(alice->CreatedTime, 44000.5);
    // 5000000000 is above the 32-bit maximum of 4294967295, so a narrower read on the way would
    // change it.
    EXPECT_EQ(alice->MaxSizeLimit, 5000000000LL);
    EXPECT_TRUE(alice->EnableDDL);

    const auto bob = mapping.FindUser("USERS", "bob's");  // a quote in the name is data, not SQL
    ASSERT_TRUE(bob.has_value());
    EXPECT_TRUE(bob->Unavailable);
    EXPECT_TRUE(bob->EnableDeviceLocker);
    // The list comes back as stored; splitting it is left to DecideLoginState.
    EXPECT_EQ(bob->DeviceIDs, "p,d1");
    EXPECT_FALSE(bob->EnableDDL);

    EXPECT_FALSE(mapping.FindUser("USERS", "nobody").has_value());
    // Pasted into the statement, this text would make the condition true for every row. As a bound
    // value it is just a name that no user has.
    EXPECT_FALSE(mapping.FindUser("USERS", "' OR '1'='1").has_value());
    // An unknown definition throws, so it cannot be mistaken for a user who does not exist.
    EXPECT_ANY_THROW(mapping.FindUser("NO_SUCH_DEF", "alice"));
}

TEST_F(UserMappingTest, GetUserWithoutSessionIsEmpty) {
    TUserMapping mapping(&FManager);
    // The cast gives the null pointer a type, so that the overload taking a session is chosen. No
    // session yields a default user, not an exception, and callers can tell it by the empty name.
    const TUser user = mapping.GetUser(static_cast<const http::Session*>(nullptr));
    EXPECT_TRUE(user.UserName.empty());
}

TEST_F(UserMappingTest, GetSQLCommand) {
    TUserMapping mapping(&FManager);
    // The id is passed and returned as text although its column is an integer.
    const TSQLCommand command = mapping.GetSQLCommand("USERS", "7");
    EXPECT_EQ(command.Id, "7");
    EXPECT_EQ(command.Value, "SELECT 1");
    EXPECT_EQ(command.ConnectionDefName, "USERS");
    // An unknown id gives a command with empty fields and neither throws nor returns an optional
    // as FindUser does, so callers have to check for an empty Id or Value.
    const TSQLCommand none = mapping.GetSQLCommand("USERS", "8");
    EXPECT_TRUE(none.Id.empty());
    EXPECT_TRUE(none.Value.empty());
}

}  // namespace
}  // namespace tessel
