// Constants of the server core: the default connection definition and the message texts that
// several units share. Message texts are printf-style templates ("%s", "%d").
#pragma once

#include <string_view>

namespace tessel {

// The product's version: the console banner, the about box's picture and the REST description
// show it (the about box's title line shows the kernel's).
inline constexpr std::string_view kProductVersion = "1.0.0";

// Version of the system's own component classes.
inline constexpr std::string_view SDKVersion = "21.8.11";

// The connection definition stored when the settings hold none: an SQLite file in the working
// directory.
inline constexpr std::string_view DefaultConnectionDefName = "ORVA";
inline constexpr std::string_view DefaultConnectionDefString =
    "DriverID=SQLite;Name=ORVA;Database=./ORVA.db;Pooled=True;MonitorBy=Custom;StringFormat=Unicode;"
    "GUIDFormat=Binary;DateTimeFormat=Binary;SQLiteAdvanced=temp_store=MEMORY;CacheSize=1048576;"
    "JournalMode=WAL;EnableDelete=True;EnableUpdate=True;EnableInsert=True;EnableDDL=True;Available=True";

// Connection definitions. %s: the definition name.
inline constexpr std::string_view SConnectionDefNotExists = "连接名称“%s”不存在";
inline constexpr std::string_view SDBConnectFailed = "无法连接数据库服务";
inline constexpr std::string_view SConnectionDefDisabled = "数据库连接名称“%s”已停用";
inline constexpr std::string_view SConnectionDefInUse = "数据库连接正在被使用，不允许删除";

// Rights of a connection definition or user over the statements a client sends.
inline constexpr std::string_view SNoDeletePermission = "没有 DELETE 权限";
inline constexpr std::string_view SNoUpdatePermission = "没有 UPDATE 权限";
inline constexpr std::string_view SNoInsertPermission = "没有 INSERT 权限";
inline constexpr std::string_view SNoDDLPermission = "没有 DDL 权限";

// %s: the peer address.
inline constexpr std::string_view SIPInBlackList = "%s 已在IP黑名单中！";
// %d: milliseconds, %s: what was timed.
inline constexpr std::string_view SElapsedTime = "耗时 %d ms %s";

}  // namespace tessel
