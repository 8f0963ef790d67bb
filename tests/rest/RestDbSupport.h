// The database plugin scenarios, shared by the SQLite, PostgreSQL and MariaDB test executables:
// a Users table with users of different rights, SQLCommands, and an Items table of 60 rows.
#pragma once

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "database/DBHelper.h"
#include "platform/db/ConnectionManager.h"
#include "rest/PluginUser.h"
#include "server/ConnectionDefManager.h"
#include "server/Global.h"
#include "tests/rest/RestTestSupport.h"

namespace tessel {

inline constexpr const char* kRestDb = "RESTDB";
// `openssl passwd -6 -salt nimbosalt secret`
inline constexpr const char* kSecretHash =
    "$6$nimbosalt$lFIk1OG6CmDdNt1hg4uNkqrnBc43XOzzhXPNHONq86B8RvDMMGZRVlZ4EImRzPq3QmAwtHBRhrxhldHHJaPRK0";

// Element I of an array value.
inline const http::Value& At(const http::Value& AArray, std::size_t I) { return AArray.AsArray()[I]; }
// The value of the parameter record AName in an answer's "params" (null when there is none).
inline http::Value ParamValue(const http::Value& AAnswer, const std::string& AName) {
  for (const http::Value& p : AAnswer["params"].AsArray())
    if (p["name"].AsText() == AName) return p["value"];
  return http::Value();
}

class RestDbTest : public RestServerTest {
 protected:
  // The definition text of the database under test (without Name); "" skips the test.
  virtual std::string Definition() = 0;
  // The file of docs/schema/ that creates Users and SQLCommands on the backend.
  virtual std::string SchemaFile() = 0;
  virtual std::string TextType() { return "VARCHAR(200)"; }

  void ConfigureSettings(TSettings& s) override {
    FDefinition = Definition();
    if (FDefinition.empty()) return;
    s.SetConnectionDefString(kRestDb, FDefinition);
    // The same database behind a definition without delete rights, and behind a disabled one.
    s.SetConnectionDefString("RESTRO", FDefinition + ";EnableDelete=False");
    s.SetConnectionDefString("RESTOFF", FDefinition + ";Available=False");
    s.SetGlobalConnectionDefName(kRestDb);
    s.SetGlobalDBAccessMode(amNoDefined);  // each user's own mode
    RegisterConnectionDefs(nullptr, s, db::ConnectionManager::Instance());
  }

  // The server databases are shared with other tests running at the same time: the Users and
  // SQLCommands tables are created only when missing, and every name of this test carries a
  // suffix of its own (user names, the stored command, the Items and Audit tables).
  void SetUp() override {
    RestServerTest::SetUp();
    if (FDefinition.empty()) GTEST_SKIP() << "no server for this backend (run through scripts/test-services.sh)";
    FSuffix = "_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device()() % 100000);
    {
      std::ifstream file(std::string(NIMBO_SOURCE_DIR) + "/docs/schema/" + SchemaFile());
      std::stringstream text;
      text << file.rdbuf();
      // Two servers' CREATE TABLE IF NOT EXISTS at the same moment can still collide (PostgreSQL
      // reports a duplicate type): the second attempt finds the table.
      for (int attempt = 0;; ++attempt) {
        try {
          TDBHelper worker(kRestDb);
          worker.Script().SetSQL(text.str());
          worker.Script().ExecuteAll();
          break;
        } catch (const std::exception&) {
          if (attempt == 4) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    }
    const std::string t = TextType();
    //      name     password                            unav   sign   rights: delete insert update ddl  limit
    AddUser("alice", "5ebe2294ecd0e0f08eab7690d2a6ee69", false, false, true, true, true, true, 0);  // md5("secret")
    AddUser("bob", "5ebe2294ecd0e0f08eab7690d2a6ee69", false, false, false, true, false, false, 50);
    AddUser("carol", "5ebe2294ecd0e0f08eab7690d2a6ee69", true, false, true, true, true, true, 0);
    AddUser("dave", kSecretHash, false, true, true, true, true, true, 0);
    Exec("INSERT INTO SQLCommands (SQLCommandID, SQLCommand, ConnectionDefName) VALUES "
         "('items.count', 'SELECT COUNT(*) AS n FROM Items', '" + std::string(kRestDb) + "')");
    Exec("CREATE TABLE Items (id INTEGER, name " + t + ")");
    std::string rows;
    for (int i = 1; i <= 60; ++i) rows += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", 'item" + std::to_string(i) + "')");
    Exec("INSERT INTO Items VALUES " + rows);
    Exec("CREATE TABLE Audit (id INTEGER PRIMARY KEY, note " + t + ")");
  }

  void TearDown() override {
    if (!FDefinition.empty() && !FSuffix.empty()) {
      std::vector<std::string> drops = FDrops;
      for (const std::string& sql : std::vector<std::string>{"DROP TABLE IF EXISTS Items", "DROP TABLE IF EXISTS Audit",
                                     "DELETE FROM SQLCommands WHERE SQLCommandID = 'items.count'",
                                     "DELETE FROM Users WHERE UserID LIKE '%" + FSuffix + "'"})
        drops.push_back(sql);
      for (const std::string& sql : drops) {
        try {
          Exec(sql);
        } catch (const std::exception& e) {
          ADD_FAILURE() << sql << ": " << e.what();
        }
      }
    }
    if (!FDefinition.empty())
      for (const char* name : {kRestDb, "RESTRO", "RESTOFF"}) db::ConnectionManager::Instance().RemoveDefinition(name);
    RestServerTest::TearDown();
  }

  // The names of this test in a text: the user names, the tables and the stored command.
  std::string Names(std::string AText) const {
    for (const char* name : {"Items", "Audit", "items.count", "alice", "bob", "carol", "dave", "add_one", "list_items", "add_pair"}) {
      const std::string from(name);
      for (auto at = AText.find(from); at != std::string::npos; at = AText.find(from, at + from.size() + FSuffix.size()))
        AText.insert(at + from.size(), FSuffix);
    }
    return AText;
  }
  std::string U(const std::string& AName) const { return AName + FSuffix; }
  // Creates a routine of this test (names as in Names) and drops it at the end with ADrop.
  void CreateRoutine(const std::string& ACreate, const std::string& ADrop) {
    Exec(ACreate);
    FDrops.push_back(ADrop);
  }

  void AddUser(const std::string& AName, const std::string& APassword, bool AUnavailable, bool ACheckSign,
               bool ADelete, bool AInsert, bool AUpdate, bool ADDL, int ALimit) {
    auto b = [](bool v) { return std::string(v ? "TRUE" : "FALSE"); };
    Exec("INSERT INTO Users (UserID, UserName, Password, Unavailable, CheckSign, DBAccessMode, AppSecret, "
         "EnableDelete, EnableInsert, EnableUpdate, EnableDDL, MaxRowLimit) VALUES ('id-" + AName + "', '" + AName +
         "', '" + APassword + "', " + b(AUnavailable) + ", " + b(ACheckSign) + ", 0, 'secret-" + AName + "', " +
         b(ADelete) + ", " + b(AInsert) + ", " + b(AUpdate) + ", " + b(ADDL) + ", " + std::to_string(ALimit) + ")");
  }

  void Exec(const std::string& ASQL) {
    TDBHelper worker(kRestDb);
    worker.Command().SetSQL(Names(ASQL));
    worker.Command().Execute();
  }
  std::int64_t Count(const std::string& ATable) {
    TDBHelper worker(kRestDb);
    worker.Query().SetSQL(Names("SELECT COUNT(*) FROM " + ATable));
    worker.Query().Open();
    return worker.Query().Data().Value(0, std::size_t{0}).AsInt64();
  }

  // A logged-in user's token ("" when the login failed).
  std::string Login(const std::string& AUser, const std::string& APassword = "5ebe2294ecd0e0f08eab7690d2a6ee69") {
    const http::Value v = Get("/rest/user/login?user_name=" + U(AUser) + "&password=" + APassword).Json();
    return v["status"].AsInteger() == 0 ? v["token"].AsText() : std::string();
  }
  // A plugin call with the data object (its names made this test's own).
  TReply Rest(const std::string& APath, const std::string& AToken, const std::string& AData,
              const std::string& AExtra = {}) {
    return Get(APath + "?token=" + AToken + "&data=" + URLEncode(Names(AData)) + AExtra);
  }

  std::string FDefinition;
  std::string FSuffix;
  std::vector<std::string> FDrops;  // the routines this test created, dropped first at the end
};

// Every scenario, each a method so that one backend can run them all in one process.
class RestDbScenarios : public RestDbTest {
 protected:
  // The procedure add_pair(IN a, IN b, OUT total, INOUT tally), made by the backend's own test
  // (it inserts a row (a, 'pair') into Audit): its outputs come back in "params", its row stays.
  void ProcedureOutputs() {
    const http::Value v = Rest("/rest/db/storedproc", Login("alice"),
                               R"({"db_name":"RESTDB","proc_name":"add_pair","method":"exec_proc",)"
                               R"("params":[{"name":"a","value":40},{"name":"b","value":2},{"name":"tally","value":7}]})")
                              .Json();
    ASSERT_EQ(v["status"].AsInteger(), 0) << v.DebugString();
    EXPECT_EQ(ParamValue(v, "total").AsInteger(), 42) << v.DebugString();
    EXPECT_EQ(ParamValue(v, "tally").AsInteger(), 8) << v.DebugString();
    EXPECT_EQ(Count("Audit WHERE id = 40"), 1);
  }

  void QueryFormsAndPaging() {
    const std::string token = Login("alice");
    ASSERT_FALSE(token.empty());
    const std::string sql = R"({"db_name":"RESTDB","sql":"SELECT id, name FROM Items ORDER BY id")";
    const http::Value page = Rest("/rest/db/opensql", token, sql + R"(,"page_size":10,"page_index":2})").Json();
    ASSERT_EQ(page["status"].AsInteger(), 0) << page.DebugString();
    EXPECT_EQ(page["count"].AsInteger(), 10);
    EXPECT_EQ(page["total"].AsInteger(), 60);
    ASSERT_EQ(page["data"].AsArray().Count(), 10u);
    EXPECT_EQ(At(At(page["data"], 0), 0).AsInteger(), 21) << "page 2 starts with row 21";
    ASSERT_EQ(page["meta"].AsArray().Count(), 2u);
    EXPECT_TRUE(SameText(At(page["meta"], 1)["field_name"].AsText(), "name"));

    const http::Value all = Rest("/rest/db/opensql", token, sql + "}", "&format=json").Json();
    EXPECT_EQ(all["count"].AsInteger(), 60);
    EXPECT_FALSE(all.AsRecord().Has("total")) << "no paging, no total";
    EXPECT_FALSE(all.AsRecord().Has("meta"));
    EXPECT_EQ(At(all["data"], 59).AsRecord().begin()->value.AsText(), "60");

    // Beyond the end, negative and huge sizes: answers, never failures.
    EXPECT_EQ(Rest("/rest/db/opensql", token, sql + R"(,"page_size":10,"page_index":99})").Json()["count"].AsInteger(), 0);
    EXPECT_EQ(Rest("/rest/db/opensql", token, sql + R"(,"page_size":-5})").Json()["count"].AsInteger(), 60);
    EXPECT_EQ(Rest("/rest/db/opensql", token, sql + R"(,"page_size":0})").Json()["count"].AsInteger(), 60);
    const http::Value huge = Rest("/rest/db/opensql", token, sql + R"(,"page_size":1000000000,"page_index":3})").Json();
    EXPECT_EQ(huge["status"].AsInteger(), 0) << huge.DebugString();
    EXPECT_EQ(huge["count"].AsInteger(), 0);

    const TReply xml = Rest("/rest/db/opensql", token, sql + "}", "&format=XML");
    EXPECT_EQ(xml.Header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(xml.Body.rfind("<?xml", 0), 0u) << xml.Body.substr(0, 80);
    EXPECT_NE(xml.Body.find("item60"), std::string::npos);

    // Parameters in the JSON parameter form.
    const http::Value one = Rest("/rest/db/opensql", token,
                                 R"({"db_name":"RESTDB","sql":"SELECT name FROM Items WHERE id=:id",)"
                                 R"("params":[{"name":"id","data_type":"ftInteger","value":7}]})").Json();
    EXPECT_EQ(At(At(one["data"], 0), 0).AsText(), "item7") << one.DebugString();
  }

  void BadData() {
    const std::string token = Login("alice");
    for (const std::string& data : {std::string(), std::string("not json"), std::string("[1,2]"), std::string("\"x\""),
                                    std::string(100, '[') + std::string(100, ']')}) {
      const http::Value v = Rest("/rest/db/opensql", token, data).Json();
      EXPECT_EQ(v["status"].AsInteger(), 11) << data.substr(0, 20);
      EXPECT_EQ(v["message"].AsText(), "JSON参数不合法");
    }
    EXPECT_EQ(Get("/rest/db/opensql?token=" + token).Json()["status"].AsInteger(), 11) << "no data at all";
    EXPECT_EQ(Rest("/rest/db/opensql", "nope", "{}").Json()["status"].AsInteger(), 2);
    EXPECT_EQ(Rest("/rest/db/opensql", token, R"({"db_name":"RESTDB"})").Json()["status"].AsInteger(), 13);
    const http::Value broken = Rest("/rest/db/opensql", token, R"({"db_name":"RESTDB","sql":"SELECT * FROM NoSuchTable"})").Json();
    EXPECT_EQ(broken["status"].AsInteger(), 4);
    EXPECT_FALSE(broken["message"].AsText().empty());
    EXPECT_EQ(Rest("/rest/db/opensql", token, R"({"db_name":"NOSUCHDB","sql":"SELECT 1"})").Json()["status"].AsInteger(), 4);
    const TReply badParam = Rest("/rest/db/opensql", token,
                                 R"({"db_name":"RESTDB","sql":"SELECT id FROM Items WHERE id=:a",)"
                                 R"("params":[{"name":"a","data_type":"ftNope","value":1}]})");
    ASSERT_EQ(badParam.Status, 200);
    EXPECT_EQ(badParam.Json()["status"].AsInteger(), 4);
    EXPECT_NE(badParam.Json()["message"].AsText().find("ftNope"), std::string::npos);
  }

  void RightsAndRowLimit() {
    const std::string bob = Login("bob");  // insert only, at most 50 rows
    ASSERT_FALSE(bob.empty());
    auto exec = [&](const std::string& sql) {
      return Rest("/rest/db/execsql", bob, R"({"db_name":"RESTDB","sql":")" + sql + "\"}").Json();
    };
    http::Value v = exec("SELECT 1 FROM Items; DELETE FROM Items");
    EXPECT_EQ(v["status"].AsInteger(), 14);
    EXPECT_EQ(v["message"].AsText(), "没有 DELETE 权限");
    EXPECT_EQ(exec("UPDATE Items SET name='x'; DELETE FROM Items")["message"].AsText(), "没有 DELETE 权限");
    EXPECT_EQ(exec("UPDATE Items SET name='x'")["message"].AsText(), "没有 UPDATE 权限");
    EXPECT_EQ(exec("DROP TABLE Items")["message"].AsText(), "没有 DDL 权限");
    EXPECT_EQ(Count("Items"), 60);
    EXPECT_EQ(exec("INSERT INTO Audit (id, note) VALUES (100, 'bob')")["rows_affected"].AsInteger(), 1);

    const std::string sql = R"({"db_name":"RESTDB","sql":"SELECT id FROM Items")";
    v = Rest("/rest/db/opensql", bob, sql + "}").Json();
    EXPECT_EQ(v["status"].AsInteger(), 15);
    EXPECT_EQ(v["message"].AsText(), "单次查询数据不能超过 50 行");
    EXPECT_FALSE(v.AsRecord().Has("data"));
    EXPECT_EQ(Rest("/rest/db/opensql", bob, sql + R"(,"page_size":50})").Json()["count"].AsInteger(), 50);
  }

  void ExecuteRollsBackAndBatchInsertsInOneExecution() {
    const std::string token = Login("alice");
    const std::int64_t before = Count("Audit");
    const http::Value bad = Rest("/rest/db/execsql", token,
                                 R"~({"db_name":"RESTDB","sql":"INSERT INTO Audit (id, note) VALUES (:id, :note)",)~"
                                 R"("params":[{"name":"id","data_type":"ftInteger","value":1},)"
                                 R"({"name":"note","data_type":"ftString","value":"a"}]})").Json();
    EXPECT_EQ(bad["rows_affected"].AsInteger(), 1) << bad.DebugString();
    const http::Value dup = Rest("/rest/db/execsql", token, R"~({"db_name":"RESTDB","sql":"INSERT INTO Audit (id, note) VALUES (1, 'again')"})~").Json();
    EXPECT_EQ(dup["status"].AsInteger(), 4) << "the duplicate key fails";
    EXPECT_EQ(Count("Audit"), before + 1);

    const std::string insert = R"~({"db_name":"RESTDB","sql":"INSERT INTO Audit (id, note) VALUES (:id, :note)","params":)~";
    const http::Value batch = Rest("/rest/db/batch_insert", token, insert + R"([[10,"a"],[11,"b"],[12,"c"]]})").Json();
    EXPECT_EQ(batch["status"].AsInteger(), 0) << batch.DebugString();
    EXPECT_EQ(batch["rows_affected"].AsInteger(), 3);
    EXPECT_EQ(Count("Audit"), before + 4);
    // A row of another length, or a failing row, leaves the table as it was.
    const http::Value uneven = Rest("/rest/db/batch_insert", token, insert + R"([[20,"a"],[21]]})").Json();
    EXPECT_EQ(uneven["status"].AsInteger(), 4);
    EXPECT_NE(uneven["message"].AsText().find("第 2 行"), std::string::npos) << uneven.DebugString();
    EXPECT_EQ(Rest("/rest/db/batch_insert", token, insert + R"([[30,"a"],[10,"dup"]]})").Json()["status"].AsInteger(), 4);
    EXPECT_EQ(Count("Audit"), before + 4);
    EXPECT_EQ(Rest("/rest/db/batch_insert", token, insert + "[]}").Json()["rows_affected"].AsInteger(), 0);
  }

  void StoredCommandMode() {
    TGlobal::DBAccessMode = amSQLCommandId;  // the out-of-the-box server-wide mode
    const std::string token = Login("alice");
    EXPECT_EQ(Rest("/rest/db/opensql", token, R"({"db_name":"RESTDB","sql":"SELECT 1"})").Json()["status"].AsInteger(), 13)
        << "SQL text is ignored";
    const http::Value v = Rest("/rest/db/opensql", token, R"({"db_name":"RESTDB","sql_command_id":"items.count"})").Json();
    EXPECT_EQ(v["status"].AsInteger(), 0) << v.DebugString();
    EXPECT_EQ(At(At(v["data"], 0), 0).AsInteger(), 60);
    EXPECT_EQ(Rest("/rest/db/opensql", token, R"({"db_name":"RESTDB","sql_command_id":"nope"})").Json()["status"].AsInteger(), 13);
    TGlobal::DBAccessMode = amNoDefined;

    const http::Value list = Get("/rest/db/sqlcommands?db_name=RESTDB&token=" + token).Json();
    EXPECT_EQ(list["status"].AsInteger(), 0);
    bool found = false;
    for (const http::Value& row : list["data"].AsArray()) found = found || row.AsArray()[0].AsText() == Names("items.count");
    EXPECT_TRUE(found) << list.DebugString();
    EXPECT_EQ(list["meta"].AsArray().Count(), 3u);
  }

  void DefinitionList() {
    const std::string token = Login("alice");
    const http::Value v = Get("/rest/db/list?token=" + token).Json();
    EXPECT_FALSE(v.AsRecord().Has("status"));
    bool found = false;
    for (const http::Value& item : v["list"].AsArray())
      if (item["name"].AsText() == kRestDb) {
        found = true;
        EXPECT_EQ(FDefinition.find("DriverID=" + item["driverid"].AsText() + ";"), 0u) << item.DebugString();
        EXPECT_FALSE(item["driverid"].AsText().empty());
      }
    EXPECT_TRUE(found) << v.DebugString();
    // A token of a session tied to another address is refused here as by the database plugins.
    http::SessionHandle foreign =
        FServer->SessionStore().Open({"10.9.9.9", ""}, http::SessionLock::ClientAddress, std::chrono::seconds(600));
    const std::string foreignId = foreign->Id();
    foreign.Reset();
    const http::Value refused = Get("/rest/db/list?token=" + foreignId).Json();
    EXPECT_EQ(refused["status"].AsInteger(), 2) << refused.DebugString();
    EXPECT_FALSE(refused.AsRecord().Has("list"));
  }

  void Fences() {
    const std::string token = Login("alice");  // every right of her own
    auto exec = [&](const std::string& db, const std::string& t) {
      return Rest("/rest/db/execsql", t, R"({"db_name":")" + db + R"(","sql":"DELETE FROM Audit"})").Json();
    };
    http::Value v = exec("RESTRO", token);
    EXPECT_EQ(v["status"].AsInteger(), 14) << "the definition's rights hold for REST as well";
    EXPECT_EQ(v["message"].AsText(), "没有 DELETE 权限");
    v = exec("RESTOFF", token);
    EXPECT_EQ(v["status"].AsInteger(), 4);
    EXPECT_EQ(v["message"].AsText(), "数据库连接名称“RESTOFF”已停用");
    EXPECT_EQ(Get("/rest/db/sqlcommands?db_name=RESTOFF&token=" + token).Json()["status"].AsInteger(), 4);
    const http::Value off = Get("/rest/user/login?db_name=RESTOFF&user_name=" + U("alice") +
                                "&password=5ebe2294ecd0e0f08eab7690d2a6ee69").Json();
    EXPECT_EQ(off["status"].AsInteger(), 4) << off.DebugString();

    // A session tied to another address passes the existence check but not the user look-up.
    http::Record values;
    values.SetText("UserName", U("alice"));
    values.SetText("ConnectionDefName", kRestDb);
    http::SessionHandle foreign =
        FServer->SessionStore().Open({"10.9.9.9", ""}, http::SessionLock::ClientAddress, std::chrono::seconds(600));
    foreign->Values() = values;
    const std::string foreignId = foreign->Id();
    foreign.Reset();
    v = exec(kRestDb, foreignId);
    EXPECT_EQ(v["status"].AsInteger(), 2) << v.DebugString();
    // A session whose user row is gone runs nothing.
    values.SetText("UserName", "ghost" + FSuffix);
    v = exec(kRestDb, OpenSession(values));
    EXPECT_EQ(v["status"].AsInteger(), 5) << v.DebugString();
    EXPECT_EQ(v["message"].AsText(), "用户未登录");
  }

  void LoginRules() {
    auto login = [&](const std::string& user, const std::string& password, const std::string& extra = {}) {
      return Get("/rest/user/login?user_name=" + (user.empty() || user == "nobody" ? user : U(user)) + "&password=" +
                 password + extra).Json();
    };
    EXPECT_EQ(login("", "x")["status"].AsInteger(), 1);
    EXPECT_EQ(Get("/rest/user/login?user_name=" + U("alice")).Json()["status"].AsInteger(), 1);
    EXPECT_EQ(login("nobody", "x")["status"].AsInteger(), 3);
    EXPECT_EQ(login("alice", "wrong")["message"].AsText(), "用户名或密码错误.");
    EXPECT_EQ(login("carol", "5ebe2294ecd0e0f08eab7690d2a6ee69")["status"].AsInteger(), 17);
    EXPECT_EQ(login("carol", "wrong")["status"].AsInteger(), 3) << "unavailable users learn it only with the password";
    EXPECT_EQ(Get("/rest/user/login?password=x&user_name=" + URLEncode(U("alice") + "' OR '1'='1")).Json()["status"].AsInteger(), 3)
        << "the name is a parameter";
    // A crypt(3) hash in the table: the client sends the password it stands for.
    const http::Value dave = login("dave", "secret");
    ASSERT_EQ(dave["status"].AsInteger(), 0) << dave.DebugString();
    EXPECT_EQ(login("dave", URLEncode(kSecretHash))["status"].AsInteger(), 3) << "the hash itself is no password";

    // The token is the session id in lower case; expire_time is SessionTimeout minutes away.
    const http::Value ok = login("alice", "5ebe2294ecd0e0f08eab7690d2a6ee69", "&db_name=RESTDB");
    ASSERT_EQ(ok["status"].AsInteger(), 0);
    const std::string token = ok["token"].AsText();
    EXPECT_EQ(token, LowerCase(token));
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(ok["db_access_mode"].AsInteger(), 0);
    EXPECT_NEAR(*http::ParseIsoDateTime(ok["expire_time"].AsText()), Now() + TGlobal::SessionTimeout / 1440.0, 0.001);

    // By POST form as by GET; reset reports the session; logout once.
    const TReply posted = Post("/rest/user/login", "user_name=" + U("alice") + "&password=5ebe2294ecd0e0f08eab7690d2a6ee69");
    EXPECT_EQ(posted.Json()["status"].AsInteger(), 0) << posted.Body;
    const http::Value reset = Get("/rest/user/token/reset?token=" + UpperCase(token)).Json();
    ASSERT_EQ(reset["status"].AsInteger(), 0) << reset.DebugString();
    EXPECT_EQ(reset["session"]["keep_alive"].AsInteger(), TGlobal::SessionTimeout * 60);
    for (const char* member : {"created", "expire_time", "final_expire", "last_used"})
      EXPECT_TRUE(http::ParseIsoDateTime(reset["session"][member].AsText())) << member;
    EXPECT_EQ(Get("/rest/user/logout?token=" + token).Json()["status"].AsInteger(), 0);
    EXPECT_EQ(Get("/rest/user/logout?token=" + token).Json()["status"].AsInteger(), 2);
    EXPECT_EQ(Get("/rest/user/token/reset?token=" + token).Json()["status"].AsInteger(), 2);
  }

  void FailureTable() {
    auto* plugin = dynamic_cast<TUserLoginPlugin*>(FManager->GetPlugin("/rest/user/login").get());
    ASSERT_NE(plugin, nullptr);
    auto now = TUserLoginPlugin::TClock::now();
    plugin->SetClock([&] { return now; });
    auto login = [&](const std::string& password, const std::string& extra = {}) {
      return Get("/rest/user/login?user_name=" + U("alice") + "&password=" + password + extra).Json()["status"].AsInteger();
    };
    const std::string right = "5ebe2294ecd0e0f08eab7690d2a6ee69";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong"), 3);
    EXPECT_EQ(login(right), 0) << "a success resets the count";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong"), 3);
    EXPECT_EQ(login("wrong"), 3) << "the sixth failure";
    EXPECT_EQ(login(right), 9) << "from now on the code is demanded, even with the right password";
    EXPECT_EQ(login(right, "&verify_code=123456"), 6) << "no code was issued: any code is wrong";
    EXPECT_EQ(plugin->FailureCount(U("alice")), 6);
    plugin->SetValidateCode(U("alice"), "424242");
    EXPECT_EQ(login(right, "&verify_code=424242"), 0);
    for (int i = 0; i < 6; ++i) login("wrong");
    EXPECT_EQ(login(right), 9);
    now += std::chrono::minutes(31);
    EXPECT_EQ(login(right), 0) << "the entry is forgotten 30 minutes after its last failure";
    EXPECT_EQ(Get("/rest/user/login?user_name=" + U("alice") + "&password=").Json()["status"].AsInteger(), 1);
    EXPECT_EQ(Get("/rest/user/login?user_name=" + U("carol") + "&password=" + right).Json()["status"].AsInteger(), 17);
    EXPECT_EQ(plugin->FailureCount(U("carol")), 0) << "an unavailable account does not count as a failure";
  }
};

}  // namespace tessel
