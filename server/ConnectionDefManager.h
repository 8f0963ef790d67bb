// Connection definitions: the parser of the server's own keys, the loaders from the settings and
// the registry operations (check, add, delete, close).
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/Global.h"

namespace tessel {

namespace http {
class Value;
}
namespace db {
class ConnectionManager;
class ConnectionParams;
}
class TSettings;

// A call names a definition that is unknown, disconnected or disabled; the message is the
// client's answer.
class EConnectionDefError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the server's keys of a definition text ("Key=Value;..."; keys compared with case; later
// entries win). Throws EConvertError for a Pooled or POOL_MaximumItems value that is not a
// Boolean / decimal integer (the message names the key, never the whole text).
TConnectionDef ParseConnectionDef(std::string_view AText);

// One row of the desktop's definition list.
struct TConnectionDefRow {
    int DBNo = 0;  // position in the stored list, from 1
    std::string DefName;
    std::string DriverID;
    std::string Database;
    bool Pooled = false;
    int64_t PoolMaximumItems = 0;
    bool EnableDelete = true;
    bool EnableInsert = true;
    bool EnableUpdate = true;
    bool EnableDDL = true;
    bool Available = true;
};
using TConnectionDefTable = std::vector<TConnectionDefRow>;

// The row of one definition: driver, database and pooling as the database layer reads them from
// ARegistered, the flags as parsed from the definition text.
TConnectionDefRow MakeConnectionDefRow(int ADBNo, const std::string& AName, const TConnectionDef& AParsed,
                                       const db::ConnectionParams& ARegistered);

// Registers every stored definition with the database layer's manager (storing the default
// "ORVA" definition first when the settings hold none). A definition whose Database is a
// drive-letter path ("C:\...") to a missing file is removed from the settings and the manager.
// Fills ATable when given (emptied first; rows in the order the definitions were walked, last
// stored first). Writes the settings file when it changed it.
void RegisterConnectionDefs(TConnectionDefTable* ATable, TSettings& ASettings,
                            db::ConnectionManager& AManager);
void RegisterConnectionDefs(TConnectionDefTable* ATable = nullptr);

// Rebuilds ARegistry from the stored definitions: parsed, Name = the settings key, keyed by the
// upper-cased name.
void LoadConnectionDefs(TConnectionDefs& ARegistry, const TSettings& ASettings);
void LoadConnectionDefs(TConnectionDefs& ARegistry);

// The lock of the registry operations below (and of anyone else touching a registry, such as the
// connection check writing Disconnected and DBVersion back into TGlobal::ConnectionDefs).
// Recursive: a caller may hold it around several of the operations.
std::recursive_mutex& ConnectionDefsLock();

// The check before database work: looks up the upper-cased name and copies the record into
// AConnectionDef. Throws EConnectionDefError "连接名称“%s”不存在", "无法连接数据库服务" or
// "数据库连接名称“%s”已停用". Registering the caller in the client registry is the data
// server's part.
void CheckConnectionDef(TConnectionDef& AConnectionDef, std::string_view AConnectionDefName,
                        const TConnectionDefs& ARegistry = TGlobal::ConnectionDefs);
// The same with the name taken from the call parameter "ConnectionDefName".
void CheckConnectionDef(TConnectionDef& AConnectionDef, const http::Value& AParam,
                        const TConnectionDefs& ARegistry = TGlobal::ConnectionDefs);

// Adds a definition under the upper-cased name (Name upper-cased, Available true) unless one is
// registered there already, which is left unchanged. Throws EConvertError like the parser.
void AddConnectionDefName(std::string_view AName, std::string_view AConnectionString,
                          TConnectionDefs& ARegistry = TGlobal::ConnectionDefs);
// Removes a definition that is not in use. False with AError "数据库连接正在被使用，不允许删除"
// when in use; true with AError "连接名称“%s”不存在" (the name as given) when unknown.
bool DeleteConnectionDefName(std::string_view AName, std::string& AError,
                             TConnectionDefs& ARegistry = TGlobal::ConnectionDefs);
// Closes the pooled database connections of every registered definition.
void CloseConnectionDefs(const TConnectionDefs& ARegistry, db::ConnectionManager& AManager);
void CloseConnectionDefs();

}  // namespace tessel
