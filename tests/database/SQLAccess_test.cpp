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

// What a statement the classifier cannot prove harmless counts as.
const TAccessPermissions kEvery{arInsert, arUpdate, arDelete, arDDL};
const TAccessPermissions kEverySelect{arSelect, arInsert, arUpdate, arDelete, arDDL};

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
        AccessCase{"grant all on t to u", kEvery},
        AccessCase{"revoke all on t from u", kEvery},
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
        AccessCase{"PRAGMA foreign_keys = ON", kEvery},
        AccessCase{"", {}},
        AccessCase{"   ", {}},
        // words inside strings, quoted names and comments are not statements
        AccessCase{"select 'x; delete from t' from t", {arSelect}},
        AccessCase{"select \"delete\" from t", {arSelect}},
        AccessCase{"select * from t -- ; delete from t", {arSelect}},
        // named parameters do not hide anything
        AccessCase{"delete from t where id = :id", {arDelete}},
        AccessCase{"update t set a = :a where b = :b", {arUpdate}}));

// Statements that got past a definition without rights, each with what it now counts as. Every one
// of them can write, run server code or undo the read-only state of its connection; the harmless
// neighbours show where the line is drawn.
INSTANTIATE_TEST_SUITE_P(
    Bypasses, SQLAccessTest,
    ::testing::Values(
        // PostgreSQL
        AccessCase{"COPY (SELECT 1) TO PROGRAM 'touch /tmp/x'", kEverySelect},
        AccessCase{"COPY t TO '/tmp/t.csv'", kEvery}, AccessCase{"COPY t FROM STDIN", kEvery},
        AccessCase{"DO 'BEGIN DELETE FROM t; END'", kEvery},
        AccessCase{"DO $$BEGIN PERFORM 1; END$$", kEvery},
        AccessCase{"SELECT lo_import('/etc/passwd')", kEverySelect},
        AccessCase{"SELECT pg_catalog.lo_export(1, '/tmp/x')", kEverySelect},
        AccessCase{"SELECT \"lo_unlink\"(16400)", kEverySelect},
        AccessCase{"SELECT pg_read_file('/etc/passwd')", kEverySelect},
        AccessCase{"SELECT set_config('default_transaction_read_only', 'off', false)", kEverySelect},
        AccessCase{"SELECT dblink_exec('dbname=x', 'DELETE FROM t')", kEverySelect},
        AccessCase{"SELECT query_to_xml('DELETE FROM t RETURNING *', true, true, '')", kEverySelect},
        AccessCase{"SELECT nextval('s')", kEverySelect},
        AccessCase{"PREPARE s AS DELETE FROM t", kEvery}, AccessCase{"EXECUTE s", kEvery},
        AccessCase{"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", kEvery},
        AccessCase{"SET default_transaction_read_only = off", kEvery},
        AccessCase{"SET LOCAL transaction_read_only TO off", kEvery},
        AccessCase{"BEGIN READ WRITE", kEvery},
        AccessCase{"START TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ WRITE", kEvery},
        AccessCase{"RESET ALL", kEvery}, AccessCase{"DISCARD ALL", kEvery},
        AccessCase{"SET ROLE postgres", kEvery}, AccessCase{"SET SESSION AUTHORIZATION other", kEvery},
        AccessCase{"LOAD 'plpython3u'", kEvery}, AccessCase{"IMPORT FOREIGN SCHEMA s FROM SERVER x INTO y", kEvery},
        AccessCase{"REFRESH MATERIALIZED VIEW v", kEvery}, AccessCase{"REASSIGN OWNED BY a TO b", kEvery},
        AccessCase{"VACUUM t", kEvery}, AccessCase{"NOTIFY chan, 'x'", kEvery},
        AccessCase{"LOCK TABLE t IN ACCESS EXCLUSIVE MODE", kEvery},
        // MariaDB / MySQL: the bodies of executable comments are code
        AccessCase{"SELECT 1; /*M! DELETE FROM t */", {arSelect, arDelete}},
        AccessCase{"SELECT 1 /*M!100000 ; DELETE FROM t */", {arSelect, arDelete}},
        AccessCase{"SELECT 1 /*!50000 ; DELETE FROM t */", {arSelect, arDelete}},
        AccessCase{"PREPARE s FROM 'DELETE FROM t'", kEvery}, AccessCase{"EXECUTE s USING @a", kEvery},
        AccessCase{"EXECUTE IMMEDIATE 'DELETE FROM t'", kEvery},
        AccessCase{"SELECT * FROM t INTO OUTFILE '/tmp/t.txt'", kEverySelect},
        AccessCase{"SELECT LOAD_FILE('/etc/passwd')", kEverySelect},
        AccessCase{"SET GLOBAL read_only = 0", kEvery}, AccessCase{"SET @@global.max_connections = 1", kEvery},
        AccessCase{"SET SESSION TRANSACTION READ WRITE", kEvery},
        AccessCase{"SET tx_read_only = 0", kEvery}, AccessCase{"SET PASSWORD = PASSWORD('x')", kEvery},
        AccessCase{"SET STATEMENT max_statement_time = 1 FOR UPDATE t SET a = 1", kEvery},
        AccessCase{"SET a = 1, GLOBAL b = 2", kEvery},
        AccessCase{"LOAD DATA INFILE '/tmp/x' INTO TABLE t", kEvery}, AccessCase{"INSTALL SONAME 'x'", kEvery},
        AccessCase{"KILL QUERY 12", kEvery}, AccessCase{"HANDLER t OPEN", kEvery},
        AccessCase{"CALL sys.execute_prepared_stmt('DELETE FROM t')", kEvery},
        // SQLite
        AccessCase{"PRAGMA user_version = 7", kEvery}, AccessCase{"PRAGMA main.user_version(7)", kEvery},
        AccessCase{"PRAGMA query_only = OFF", kEvery}, AccessCase{"PRAGMA optimize", kEvery},
        AccessCase{"ATTACH DATABASE '/tmp/other.db' AS o", kEvery}, AccessCase{"DETACH DATABASE o", kEvery},
        AccessCase{"VACUUM INTO '/tmp/copy.db'", kEvery},
        AccessCase{"SELECT load_extension('/tmp/x.so')", kEverySelect},
        AccessCase{"DELIMITER //\nPRAGMA user_version = 7//", kEvery},
        AccessCase{"SELECT 1\n  go\nPRAGMA user_version = 7", kEverySelect},
        AccessCase{"SET TERM ^ ;\nVACUUM INTO 'x'^", kEvery},
        // T-SQL
        AccessCase{"SET NOCOUNT ON DELETE FROM t", {arDelete}},
        AccessCase{"SET NOCOUNT ON UPDATE t SET a = 1", {arUpdate}},
        AccessCase{"EXEC('DELETE FROM t')", kEvery}, AccessCase{"EXEC (@sql)", kEvery},
        AccessCase{"EXEC @sql", kEvery}, AccessCase{"EXEC sp_executesql N'DELETE FROM t'", kEvery},
        AccessCase{"EXEC master..xp_cmdshell 'dir'", kEvery},
        AccessCase{"SET NOCOUNT ON EXEC('DELETE FROM t')", kEvery},
        AccessCase{"SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'DELETE FROM t')", kEverySelect},
        AccessCase{"DECLARE @s nvarchar(99) = N'DELETE FROM t'; EXEC(@s)", kEvery},
        AccessCase{"BACKUP DATABASE d TO DISK = 'x'", kEvery}, AccessCase{"DBCC CHECKDB", kEvery},
        AccessCase{"{? = call f(?)} ", {}},
        // unknown verbs and what is not a statement
        AccessCase{"FROBNICATE t", kEvery}, AccessCase{"@x", kEvery}, AccessCase{"'text'", kEvery},
        AccessCase{"{fn delete}", kEvery},
        // harmless neighbours: plain session variables, reading pragmas, transactions, named routines
        AccessCase{"SET search_path TO app, public", {}}, AccessCase{"SET NAMES utf8mb4", {}},
        AccessCase{"SET @a = 1, @b := 2", {}}, AccessCase{"SET NOCOUNT ON", {}},
        AccessCase{"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", {}},
        AccessCase{"PRAGMA user_version", {}}, AccessCase{"PRAGMA table_info(t)", {}},
        AccessCase{"BEGIN; COMMIT", {}}, AccessCase{"START TRANSACTION READ ONLY", {}},
        AccessCase{"ROLLBACK", {}}, AccessCase{"EXEC dbo.Report 1, 'x'", {}},
        AccessCase{"CALL report(:a)", {}}, AccessCase{"{call report(?)}", {}},
        AccessCase{"SELECT edit FROM t", {arSelect}}, AccessCase{"SELECT nextval FROM t", {arSelect}}));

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
