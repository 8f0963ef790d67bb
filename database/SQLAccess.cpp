// The statement-rights classifier over the database layer's SQL classifier.
#include "database/SQLAccess.h"

#include "platform/db/SqlTokenizer.h"

namespace tessel {

TAccessPermissions GetSQLAccess(std::string_view ASQL) {
    const db::SqlAccessSet kinds = db::ClassifySql(ASQL);
    TAccessPermissions result;
    if (kinds & db::saSelect) result.Include(arSelect);
    if (kinds & db::saInsert) result.Include(arInsert);
    if (kinds & db::saUpdate) result.Include(arUpdate);
    if (kinds & db::saDelete) result.Include(arDelete);
    if (kinds & db::saDDL) result.Include(arDDL);
    return result;
}

}  // namespace tessel
