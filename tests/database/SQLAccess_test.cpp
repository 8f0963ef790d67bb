// The statement-rights classifier: every way a write can hide at the start of a statement.
#include "database/SQLAccess.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

std::string Names(TAccessPermissions p) {
    static constexpr const char* kNames[] = {"select", "insert", "update", "delete", "ddl"};
    std::string out;
    for (int i = arSelect; i <= arDDL; ++i) {
        if (!p.Contains(static_cast<TAccessPermission>(i))) continue;
        if (!out.empty()) out += ",";
        out += kNames[i];
    }
    return out.empty() ? "(none)" : out;
}

struct AccessCase {
    const char* sql;
    TAccessPermissions expected;
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << '"' << c.sql << '"'; }

class SQLAccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(SQLAccessTest, ClassifiesTheText) {
    const AccessCase& c = GetParam();
    EXPECT_EQ(Names(GetSQLAccess(c.sql)), Names(c.expected)) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SQLAccessTest,
    ::testing::Values(
        // the plain verbs, any case, after blanks
        AccessCase{"select * from t", {arSelect}},
        AccessCase{"  UPDATE t SET a = 1", {arUpdate}},
        AccessCase{"Insert into t values (1)", {arInsert}},
        AccessCase{"delete from t", {arDelete}},
        AccessCase{"select * from t; delete from t", {arSelect, arDelete}},
        AccessCase{"drop table t", {arDDL}},
        AccessCase{"CREATE TABLE t (a int)", {arDDL}},
        AccessCase{"alter table t add b int", {arDDL}},
        AccessCase{"grant all on t to u", {arDDL}},
        AccessCase{"revoke all on t from u", {arDDL}},
        AccessCase{"TRUNCATE TABLE t", {arDDL, arDelete}},
        // a write hidden behind white space other than blanks, or behind comments
        AccessCase{"\tDELETE FROM t", {arDelete}},
        AccessCase{"\r\n  delete from t", {arDelete}},
        AccessCase{"\n\n\tUPDATE t SET a=2", {arUpdate}},
        AccessCase{"-- tidy up\ndelete from t", {arDelete}},
        AccessCase{"/* harmless */ DELETE FROM t", {arDelete}},
        AccessCase{"/* a */ -- b\n /* c */\tinsert into t values (1)", {arInsert}},
        AccessCase{"select 1;\tdrop table t", {arSelect, arDDL}},
        // the bare word is still the statement
        AccessCase{"delete", {arDelete}},
        AccessCase{"DELETE;", {arDelete}},
        // common table expressions: the statement after WITH counts, and writes inside it too
        AccessCase{"WITH x AS (SELECT id FROM t) DELETE FROM t WHERE id IN (SELECT id FROM x)",
                   {arSelect, arDelete}},
        AccessCase{"with x as (select 1) select * from x", {arSelect}},
        AccessCase{"WITH d AS (DELETE FROM t RETURNING *) INSERT INTO arch SELECT * FROM d",
                   {arSelect, arInsert, arDelete}},
        // REPLACE and the upsert forms: every write they can do
        AccessCase{"REPLACE INTO t VALUES (1)", {arInsert, arDelete}},
        AccessCase{"INSERT OR REPLACE INTO t VALUES (1)", {arInsert, arDelete}},
        AccessCase{"INSERT INTO t VALUES (1) ON CONFLICT (id) DO UPDATE SET a = 2", {arInsert, arUpdate}},
        AccessCase{"INSERT INTO t VALUES (1) ON DUPLICATE KEY UPDATE a = 2", {arInsert, arUpdate}},
        AccessCase{"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE", {arDelete}},
        AccessCase{"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = s.a "
                   "WHEN NOT MATCHED THEN INSERT (id, a) VALUES (s.id, s.a)",
                   {arInsert, arUpdate}},
        // procedure calls and unknown verbs add nothing
        AccessCase{"EXEC dbo.Cleanup", {}},
        AccessCase{"call cleanup()", {}},
        AccessCase{"PRAGMA foreign_keys = ON", {}},
        AccessCase{"", {}},
        AccessCase{"   ", {}},
        // words inside strings, quoted names and comments are not statements
        AccessCase{"select 'x; delete from t' from t", {arSelect}},
        AccessCase{"select \"delete\" from t", {arSelect}},
        AccessCase{"select * from t -- ; delete from t", {arSelect}},
        // named parameters do not hide anything
        AccessCase{"delete from t where id = :id", {arDelete}},
        AccessCase{"update t set a = :a where b = :b", {arUpdate}}));

struct RightsCase {
    const char* sql;
    const char* deniedRights;  // the definition's rights switched off: D(elete) U(pdate) I(nsert) L (DDL)
    const char* message;       // "" = allowed
};

void PrintTo(const RightsCase& c, std::ostream* os) { *os << '"' << c.sql << "\" without " << c.deniedRights; }

class SQLRightsTest : public ::testing::TestWithParam<RightsCase> {};

TEST_P(SQLRightsTest, RefusesWhatTheDefinitionDoesNotAllow) {
    const RightsCase& c = GetParam();
    TConnectionDef def;
    const std::string denied = c.deniedRights;
    def.EnableDelete = denied.find('D') == std::string::npos;
    def.EnableUpdate = denied.find('U') == std::string::npos;
    def.EnableInsert = denied.find('I') == std::string::npos;
    def.EnableDDL = denied.find('L') == std::string::npos;
    std::string message;
    try {
        CheckSQLAccess(c.sql, def);
    } catch (const ESQLAccessError& e) {
        message = e.what();
    }
    EXPECT_EQ(message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Rights, SQLRightsTest,
    ::testing::Values(RightsCase{"delete from t", "D", "没有 DELETE 权限"},
                      RightsCase{"\tDELETE FROM t", "D", "没有 DELETE 权限"},
                      RightsCase{"delete", "D", "没有 DELETE 权限"},
                      RightsCase{"delete from t", "UIL", ""},
                      RightsCase{"select * from t", "DUIL", ""},
                      RightsCase{"EXEC dbo.purge", "DUIL", ""},
                      // the first broken rule wins, in the order delete, update, insert, DDL
                      RightsCase{"insert into t values (1); delete from t", "DI", "没有 DELETE 权限"},
                      RightsCase{"insert into t values (1); update t set a = 1", "DUIL", "没有 UPDATE 权限"},
                      RightsCase{"insert into t values (1); drop table t", "IL", "没有 INSERT 权限"},
                      RightsCase{"-- rebuild\ndrop table t", "L", "没有 DDL 权限"},
                      RightsCase{"REPLACE INTO t VALUES (1)", "D", "没有 DELETE 权限"},
                      RightsCase{"WITH x AS (SELECT 1) UPDATE t SET a = 1", "U", "没有 UPDATE 权限"},
                      RightsCase{"TRUNCATE TABLE t", "L", "没有 DDL 权限"}));

}  // namespace
}  // namespace tessel
