// The plugin registry: the built-in table, path rules, the attribute languages and plugin libraries.
#include "rest/PluginManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rest/PluginSystem.h"
#include "tests/rest/RestTestSupport.h"

namespace tessel {
namespace {

struct TBuiltIn {
  const char* Path;
  const char* Category;
  const char* Name;
  const char* Method;
  const char* Params;
  bool Token;
};

// The built-in table in registration order. The SMS rows join once their plugins are built.
const TBuiltIn kBuiltIns[] = {
    {"/rest/db/opensql", "数据", "查询数据", "GET/POST", "data,token", true},
    {"/rest/db/execsql", "数据", "执行语句", "GET/POST", "data,token", true},
    {"/rest/db/storedproc", "数据", "存储过程", "GET/POST", "data,token", true},
    {"/rest/db/sqlcommands", "数据", "获取SQL列表", "GET/POST", "db_name,token", true},
    {"/rest/db/list", "数据", "数据库连接列表", "GET/POST", "token", true},
    {"/rest/db/batch_insert", "数据", "批量入库", "GET/POST", "data,token", true},
    {"/rest/v2/verify/sms", "短信", "短信验证", "GET/POST", "num,code,token", false},
    {"/rest/smscode/request", "短信", "获取短信验证码", "GET/POST", "phone", false},
    {"/rest/smscode/verify", "短信", "验证短信验证码", "GET/POST", "code,token,password,phone", true},
    {"/system/sysinfo", "系统", "系统信息", "GET/POST", "token", false},
    {"/system/systime", "系统", "系统时间", "GET/POST", "token", false},
    {"/system/myip", "系统", "客户端IP", "GET/POST", "token", false},
    {"/system/help", "系统", "帮助信息", "GET/POST", "token", false},
    {"/system/newid", "系统", "获得64位唯一Id", "GET/POST", "token", false},
    {"/api/test", "测试", "Hello", "GET/POST", "hello", false},
    {"/rest/user/login", "用户", "用户登录", "GET", "db_name,user_name,password", false},
    {"/rest/user/logout", "用户", "用户注销", "GET", "token", true},
    {"/rest/user/token/reset", "用户", "重置 Token", "GET", "token", true},
};

bool IsSmsPath(const std::string& APath) { return APath.find("sms") != std::string::npos; }

TEST(PluginManagerTest, BuiltInsAreFiledInTableOrderWithTheirAttributes) {
  TPluginManager manager;
  RegisterBuiltInPlugins(manager);
  std::vector<const TBuiltIn*> expected;
  for (const TBuiltIn& b : kBuiltIns)
    if (!IsSmsPath(b.Path) || manager.PluginExits(b.Path)) expected.push_back(&b);
  ASSERT_GE(expected.size(), 15u);
  ASSERT_EQ(manager.PluginCount(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const TPluginInfo& info = manager.GetPluginInfo(i);
    const TBuiltIn& b = *expected[i];
    EXPECT_EQ(info.FFileName, b.Path) << i;
    EXPECT_EQ(info.FCategory, b.Category) << b.Path;
    EXPECT_EQ(info.FName, b.Name) << b.Path;
    EXPECT_EQ(info.FMethod, b.Method) << b.Path;
    EXPECT_EQ(info.FParams, b.Params) << b.Path;
    EXPECT_EQ(info.FTokenRequired, b.Token) << b.Path;
    EXPECT_TRUE(info.FAvailable) << b.Path;
    EXPECT_EQ(info.FKind, plgBuiltIn) << b.Path;
    EXPECT_EQ(&manager.GetPluginInfo(b.Path), &info) << "one information object per plugin";
    EXPECT_EQ(&manager.GetPlugin(b.Path)->Info(), &info);
  }
  EXPECT_EQ(manager.GetPluginInfo("/rest/user/login").FDescription, "password 为密码 MD5 后的值");
}

TEST(PluginManagerTest, PathsAreCaseSensitiveAndDuplicatesAreRefused) {
  TPluginManager manager;
  RegisterBuiltInPlugins(manager);
  const std::size_t count = manager.PluginCount();
  EXPECT_TRUE(manager.PluginExits("/system/systime"));
  EXPECT_FALSE(manager.PluginExits("/SYSTEM/SYSTIME"));
  EXPECT_FALSE(manager.PluginExits("/system/systime/"));
  EXPECT_THROW(manager.RegisterPlugin(PluginClassOf<TSystemTimePlugin>()), ECantRegisterPlugInError);
  EXPECT_EQ(manager.PluginCount(), count);
  EXPECT_THROW(manager.GetPlugin("/nope"), EPlugInError);
  EXPECT_THROW(manager.GetPluginInfo("/nope"), EPlugInError);
  EXPECT_THROW(manager.GetPluginInfo(count), EPlugInError);

  TPluginManager empty;
  empty.UnRegisterPlugin(PluginClassOf<TSystemTimePlugin>());  // not filed: nothing happens
  EXPECT_EQ(empty.PluginCount(), 0u);
  manager.UnRegisterPlugin(PluginClassOf<TSystemTimePlugin>());
  EXPECT_FALSE(manager.PluginExits("/system/systime"));
  EXPECT_EQ(manager.PluginCount(), count - 1);
  EXPECT_TRUE(manager.RegisterPlugin(PluginClassOf<TSystemTimePlugin>()));
  EXPECT_EQ(manager.FileNames().back(), "/system/systime");
}

// A class whose category is empty in the language in force is not filed.
struct TNoCategoryPlugin : TPlugin {
  static constexpr TPluginAttributes Attributes{"", "x", "GET", "/x", "", "", false, true};
};

TEST(PluginManagerTest, AttributeTextsFollowTheDisplayLanguage) {
  TPluginManager traditional({}, 1);
  RegisterBuiltInPlugins(traditional);
  EXPECT_EQ(traditional.GetPluginInfo("/system/sysinfo").FName, "系統資訊");
  EXPECT_EQ(traditional.GetPluginInfo("/system/sysinfo").FCategory, "系統");
  EXPECT_EQ(traditional.GetPluginInfo("/rest/db/opensql").FName, "查詢數據");
  EXPECT_EQ(traditional.GetPluginInfo("/rest/db/opensql").FParams, "data,token") << "params stay as written";
  EXPECT_EQ(traditional.GetPluginInfo("/rest/user/login").FDescription, "password 為密碼 MD5 後的值");
  EXPECT_EQ(traditional.GetPluginInfo("/rest/user/login").FName, "用戶登入");
  // Texts without a translation stay as written, so the test and logout plugins keep their names.
  EXPECT_EQ(traditional.GetPluginInfo("/api/test").FCategory, "测试");
  EXPECT_EQ(traditional.GetPluginInfo("/rest/user/logout").FName, "用户注销");
  EXPECT_EQ(TraditionalName("保存位置数据", true), "保存位置數據");
  EXPECT_EQ(TraditionalName("保存位置数据", false), "") << "a plugin-name-only row";

  TPluginManager other({}, 2);
  RegisterBuiltInPlugins(other);
  EXPECT_EQ(other.GetPluginInfo("/system/sysinfo").FName, "系统信息");
  EXPECT_FALSE(other.RegisterPlugin(PluginClassOf<TNoCategoryPlugin>()));
  EXPECT_FALSE(other.PluginExits("/x"));
}

TEST(PluginManagerTest, InformationRoundTripsThroughJson) {
  TPluginInfo info = PluginInfoFromAttributes(THelloPlugin::Attributes, 0);
  info.FKind = plgDLL;
  for (bool indented : {false, true}) {
    const TPluginInfo back = PluginInfoFromJSON(PluginInfoToJSON(info, indented));
    EXPECT_EQ(back.FName, "Hello");
    EXPECT_EQ(back.FCategory, "测试");
    EXPECT_EQ(back.FFileName, "/api/test");
    EXPECT_EQ(back.FKind, plgDLL);
    EXPECT_TRUE(back.FAvailable);
  }
  EXPECT_THROW(PluginInfoFromJSON("[1]"), EJsonError);
  EXPECT_THROW(PluginInfoFromJSON("{"), EJsonError);
}

// ---- plugin libraries ------------------------------------------------------------------------------

TEST(PluginLibraryTest, GoodLibrariesLoadAndEveryBrokenOneIsLoggedAndSkipped) {
  TTempFolder folder;
  const auto plugins = folder.Path() / "Plugins";
  std::filesystem::create_directories(plugins / "more");
  std::filesystem::copy_file(NIMBO_SAMPLE_PLUGIN, plugins / "more" / "Sample.bpl");
  std::filesystem::copy_file(NIMBO_SAMPLE_PLUGIN, plugins / "ignored.so");  // neither extension
  std::filesystem::copy_file(NIMBO_THROWING_PLUGIN, plugins / "throwing.dll");
  std::filesystem::copy_file(NIMBO_OLDABI_PLUGIN, plugins / "old.dll");
  std::filesystem::copy_file(NIMBO_NOENTRY_PLUGIN, plugins / "more" / "noentry.bpl");
  std::ofstream(plugins / "text.dll") << "not a shared object";
  // A real shared object that is no plugin (no ABI version, no entry point).
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libz.so.1", plugins / "noentry.dll");
  TakeLogLines();

  TPluginManager manager(plugins.string() + "/", 0, {"SQLite=DriverID=SQLite;Database=a.db", "PG=DriverID=PG;Password=s"});
  const auto lines = TakeLogLines();
  EXPECT_TRUE(HasLine(lines, "Error starting Plugin Library: ")) << "one line per broken file";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Error starting Plugin Library: ") != std::string::npos; }),
            5);
  EXPECT_TRUE(HasLine(lines, "throwing plugin refuses to start"));
  EXPECT_TRUE(HasLine(lines, "was built for plugin ABI version 999, this server speaks version 1"));
  EXPECT_TRUE(HasLine(lines, "states no plugin ABI version")) << "a shared object that is no plugin";
  EXPECT_TRUE(HasLine(lines, "Plugin function NimboCreatePlugin not found in"));
  EXPECT_TRUE(HasLine(lines, "text.dll: file too short"));
  EXPECT_TRUE(HasLine(lines, "text.dll"));

  ASSERT_EQ(manager.PluginCount(), 1u);
  const TPluginInfo& info = manager.GetPluginInfo(0);
  EXPECT_EQ(info.FFileName, "/sample/echo");
  EXPECT_EQ(info.FKind, plgPackage);
  // Built-ins register after the scan and are unaffected.
  RegisterBuiltInPlugins(manager);
  EXPECT_TRUE(manager.PluginExits("/system/help"));
  EXPECT_EQ(manager.FileNames().front(), "/sample/echo");
}

TEST(PluginLibraryTest, NoFolderMeansNoScanAndNoMessage) {
  TakeLogLines();
  TPluginManager manager("");
  EXPECT_EQ(manager.PluginCount(), 0u);
  EXPECT_TRUE(TakeLogLines().empty());
  EXPECT_THROW(manager.LoadPluginLibrary("/nonexistent/x.dll", plgDLL), ELoadPluginError);
}

}  // namespace
}  // namespace tessel
