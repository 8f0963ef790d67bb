// The statement-rights classifier over the database layer's SQL classifier.
#include "database/SQLAccess.h"

#include "platform/db/SqlScript.h"

namespace tessel {

TAccessPermissions GetSQLAccess(std::string_view ASQL) {
    return SQLAccessOf(db::ClassifyScript(ASQL));
}

TAccessPermissions SQLAccessOf(db::SqlAccessSet kinds) {
    TAccessPermissions result;
    // What cannot be proven harmless counts as every kind of write.
    if (kinds & db::saUnsafe) {
        result.Include(arInsert);
        result.Include(arUpdate);
        result.Include(arDelete);
        result.Include(arDDL);
    }
    if (kinds & db::saSelect) result.Include(arSelect);
    if (kinds & db::saInsert) result.Include(arInsert);
    if (kinds & db::saUpdate) result.Include(arUpdate);
    if (kinds & db::saDelete) result.Include(arDelete);
    if (kinds & db::saDDL) result.Include(arDDL);
    return result;
}

db::SqlAccessSet CheckSQLAccess(std::string_view ASQL, const TConnectionDef& AConnectionDef) {
    const db::SqlAccessSet kinds = db::ClassifyScript(ASQL);
    CheckSQLAccess(kinds, AConnectionDef);
    return kinds;
}

void CheckSQLAccess(db::SqlAccessSet AKinds, const TConnectionDef& AConnectionDef) {
    const TAccessPermissions access = SQLAccessOf(AKinds);
    if (access.Contains(arDelete) && !AConnectionDef.EnableDelete) throw ESQLAccessError("没有 DELETE 权限");
    if (access.Contains(arUpdate) && !AConnectionDef.EnableUpdate) throw ESQLAccessError("没有 UPDATE 权限");
    if (access.Contains(arInsert) && !AConnectionDef.EnableInsert) throw ESQLAccessError("没有 INSERT 权限");
    if (access.Contains(arDDL) && !AConnectionDef.EnableDDL) throw ESQLAccessError("没有 DDL 权限");
}

}  // namespace tessel
