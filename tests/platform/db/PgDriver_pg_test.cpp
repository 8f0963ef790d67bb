// Tests against a live PostgreSQL server: scripts/test-services.sh starts one and exports NIMBO_PG_*.
#include "platform/db/PgDriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/Command.h"
#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Monitor.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Env;
using dbtest::Exec;
using dbtest::Scalar;

class PgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_PG();
        text_ = "DriverID=PG;Name=PGT;" + dbtest::PgServerEntries() + ";CharacterSet=UTF8";
        manager_.AddDefinition(text_);
        // The server was announced: not reaching it is a failure, not a reason to skip.
        Connection probe("PGT", &manager_);
        ASSERT_NO_THROW(probe.Open())
            << "PostgreSQL at " << Env("NIMBO_PG_HOST") << ":" << Env("NIMBO_PG_PORT") << " is unreachable";
        suffix_ = std::to_string(getpid());
    }
    std::string T(const std::string& base) const { return base + "_" + suffix_; }

    std::string text_;
    std::string suffix_;
    ConnectionManager manager_;
};

TEST_F(PgTest, OpenDescribesFieldsAndReadsEveryCommonType) {
    Connection c("PGT", &manager_);
    EXPECT_GE(c.ServerVersion(), 100000);
    const std::string t = T("items");
    Exec(c,
         "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
             " (id serial PRIMARY KEY, code varchar(60) NOT NULL, note text, price numeric(10,2), w float8, "
             "born date, seen timestamp, at time, photo bytea, ok boolean, big int8, small int2, u uuid)");
    Command ins(c);
    ins.SetSQL(
        "INSERT INTO " + t +
        " (code, note, price, w, born, seen, at, photo, ok, big, small, u) VALUES (:code, :note, :price, :w, "
        ":born, :seen, :at, :photo, :ok, :big, :small, :u::uuid)");
    ins.Parameters().ParamByName("code").SetValue("A'); DROP TABLE " + t + "; --");
    ins.Parameters().ParamByName("note").SetValue("中文 :x $1 ::int");
    ins.Parameters().ParamByName("price").SetValue("12345678.91");
    ins.Parameters().ParamByName("w").SetValue(-0.125);
    ins.Parameters().ParamByName("born").SetValue(Variant::DateTime(EncodeDateTime({1999, 12, 31})));
    ins.Parameters().ParamByName("seen").SetValue(
        Variant::DateTime(EncodeDateTime({2024, 2, 29, 23, 59, 58, 123})));
    ins.Parameters().ParamByName("at").SetValue("13:45:10");
    ins.Parameters().ParamByName("photo").SetValue(Variant::Bytes(std::string("\0\x01\xfe\xff", 4)));
    ins.Parameters().ParamByName("ok").SetValue(true);
    ins.Parameters().ParamByName("big").SetValue(9007199254740993LL);
    ins.Parameters().ParamByName("small").SetValue(-7);
    ins.Parameters().ParamByName("u").SetValue("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
    EXPECT_EQ(ins.Execute(), 1);

    Query q(c);
    q.SetSQL("SELECT i.*, price * 2 AS twice FROM " + t + " i");
    q.Open();
    const DataSet& ds = q.Data();
    struct Expect {
        const char* name;
        FieldType type;
        int size;
        bool required, readOnly, autoInc, key;
    };
    const Expect fields[] = {
        {"id", FieldType::ftInteger, 0, false, false, true, true},
        {"code", FieldType::ftWideString, 60, true, false, false, false},
        {"note", FieldType::ftWideMemo, 0, false, false, false, false},
        {"price", FieldType::ftFMTBcd, 0, false, false, false, false},
        {"w", FieldType::ftFloat, 0, false, false, false, false},
        {"born", FieldType::ftDate, 0, false, false, false, false},
        {"seen", FieldType::ftDateTime, 0, false, false, false, false},
        {"at", FieldType::ftTime, 0, false, false, false, false},
        {"photo", FieldType::ftBlob, 0, false, false, false, false},
        {"ok", FieldType::ftBoolean, 0, false, false, false, false},
        {"big", FieldType::ftLargeint, 0, false, false, false, false},
        {"small", FieldType::ftSmallint, 0, false, false, false, false},
        {"u", FieldType::ftGuid, 38, false, false, false, false},
        {"twice", FieldType::ftFMTBcd, 0, false, true, false, false},
    };
    ASSERT_EQ(ds.FieldCount(), std::size(fields));
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const FieldDef& f = ds.Field(i);
        const Expect& e = fields[i];
        EXPECT_EQ(f.name, e.name);
        EXPECT_EQ(FieldTypeName(f.type), FieldTypeName(e.type)) << e.name;
        EXPECT_EQ(f.size, e.size) << e.name;
        EXPECT_EQ(f.required, e.required) << e.name;
        EXPECT_EQ(f.readOnly, e.readOnly) << e.name;
        EXPECT_EQ(f.autoIncrement, e.autoInc) << e.name;
        EXPECT_EQ(f.key, e.key) << e.name;
    }
    EXPECT_EQ(ds.Field(3).precision, 10);
    EXPECT_EQ(ds.Field(3).scale, 2);
    ASSERT_EQ(ds.RowCount(), 1u);
    EXPECT_EQ(ds.Value(0, "code").AsString(), "A'); DROP TABLE " + t + "; --");  // data, never SQL
    EXPECT_EQ(ds.Value(0, "note").AsString(), "中文 :x $1 ::int");
    EXPECT_EQ(ds.Value(0, "price").AsString(), "12345678.91");
    EXPECT_EQ(ds.Value(0, "w").AsDouble(), -0.125);
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "born").AsDateTime()), "1999-12-31T00:00:00");
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "seen").AsDateTime()), "2024-02-29T23:59:58.123");
    EXPECT_EQ(DateTimeToIso(ds.Value(0, "at").AsDateTime()).substr(11), "13:45:10");
    EXPECT_EQ(ds.Value(0, "photo").RawString(), std::string("\0\x01\xfe\xff", 4));
    EXPECT_TRUE(ds.Value(0, "ok").AsBool());
    EXPECT_EQ(ds.Value(0, "big").AsInt64(), 9007199254740993LL);
    EXPECT_EQ(ds.Value(0, "small").AsInt64(), -7);
    EXPECT_EQ(ds.Value(0, "u").AsString(), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
    EXPECT_EQ(q.TableName(), t);

    // Preparing asks the server for the parameter types it infers; given types stay.
    Query prep(c);
    prep.SetSQL("SELECT * FROM " + t + " WHERE id = :id AND code = :code AND seen < :seen AND w > :w");
    prep.Parameters().ParamByName("w").dataType = FieldType::ftString;
    prep.Prepare();
    EXPECT_EQ(FieldTypeName(prep.Parameters().ParamByName("id").dataType), "ftInteger");
    EXPECT_EQ(FieldTypeName(prep.Parameters().ParamByName("code").dataType), "ftWideString");
    EXPECT_EQ(FieldTypeName(prep.Parameters().ParamByName("seen").dataType), "ftDateTime");
    EXPECT_EQ(FieldTypeName(prep.Parameters().ParamByName("w").dataType), "ftString");
    Exec(c, "DROP TABLE " + t);
}

TEST_F(PgTest, SeveralStatementsWindowsArrayDmlAndRowsAffected) {
    Connection c("PGT", &manager_);
    const std::string t = T("nums");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int PRIMARY KEY)");
    Command ins(c);
    ins.SetSQL("INSERT INTO " + t + " VALUES (:v)");
    ins.Parameters().SetArraySize(30);
    for (int i = 0; i < 30; ++i) ins.Parameters()[0].SetValue(i + 1, static_cast<std::size_t>(i));
    EXPECT_EQ(ins.Execute(30), 30);
    EXPECT_THROW(ins.Execute(31), DatabaseError);

    for (const std::string& text :
         {"SELECT v FROM " + t + " ORDER BY v",
          "SELECT v FROM " + t + " ORDER BY v; SELECT v FROM " + t + " ORDER BY v"}) {
        Query q(c);
        q.SetSQL(text);
        q.Options().fetch.RecsSkip = 10;
        q.Options().fetch.RecsMax = 3;
        q.Open();
        std::size_t sets = 0;
        do {
            ++sets;
            ASSERT_EQ(q.Data().RowCount(), 3u) << text;
            EXPECT_EQ(q.Data().Value(0, 0).AsInt64(), 11) << text;
            EXPECT_EQ(q.Data().Value(2, 0).AsInt64(), 13) << text;
        } while (q.NextRecordSet());
        EXPECT_EQ(sets, text.find(';') == std::string::npos ? 1u : 2u);
    }
    Command upd(c);
    upd.SetSQL("UPDATE " + t + " SET v = v + 100 WHERE v > :min; DELETE FROM " + t + " WHERE v < :max");
    upd.Parameters().ParamByName("min").SetValue(20);
    upd.Parameters().ParamByName("max").SetValue(3);
    EXPECT_EQ(upd.Execute(), 10 + 2);
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t + " WHERE v::text LIKE '1__'").AsInt64(), 10);
    Exec(c, "DROP TABLE " + t);
}

// Row i of the array tests: every 7th name and every 5th blob NULL, texts with quotes and
// backslashes, blobs with zero bytes.
std::string ArrayName(int i) {
    return "O'Brien \"" + std::to_string(i) + "\" \\ ;";
}
std::string ArrayBlob(int i) {
    return std::string("\0\xff'", 3) + std::to_string(i);
}

void FillArray(Command& ins, int rows) {
    Params& p = ins.Parameters();
    p.ParamByName("id").dataType = FieldType::ftLargeint;
    p.ParamByName("name").dataType = FieldType::ftWideString;
    p.ParamByName("data").dataType = FieldType::ftBlob;
    p.SetArraySize(rows);
    for (int i = 0; i < rows; ++i) {
        const auto row = static_cast<std::size_t>(i);
        p.ParamByName("id").SetValue(i + 1, row);
        if (i % 7 != 3) p.ParamByName("name").SetValue(ArrayName(i), row);
        if (i % 5 != 1) p.ParamByName("data").SetValue(Variant::Bytes(ArrayBlob(i)), row);
        p.ParamByName("score").SetValue(i * 0.5, row);
    }
}

TEST_F(PgTest, ArrayInsertsKeepEveryValueAndCountEveryRow) {
    Connection c("PGT", &manager_);
    const std::string t = T("arr");
    // 2500 rows: full batches and a shorter last one; the ON CONFLICT form runs row by row.
    for (const std::string tail : {"", " ON CONFLICT (id) DO NOTHING"}) {
        Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
                    " (id int8 PRIMARY KEY, name text, data bytea, score float8)");
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + " (id, name, data, score) VALUES (:id, :name, :data, :score)" + tail);
        constexpr int kRows = 2500;
        FillArray(ins, kRows);
        EXPECT_EQ(ins.Execute(kRows), kRows) << tail;
        EXPECT_FALSE(c.InTransaction());
        // A second run from row 2400: the conflict form skips the 100 rows present.
        if (!tail.empty()) {
            EXPECT_EQ(ins.Execute(kRows, kRows - 100), 0);
        }
        Query q(c);
        q.SetSQL("SELECT id, name, data, score FROM " + t + " ORDER BY id");
        q.Open();
        ASSERT_EQ(q.Data().RowCount(), static_cast<std::size_t>(kRows)) << tail;
        for (int i = 0; i < kRows; ++i) {
            const auto row = static_cast<std::size_t>(i);
            ASSERT_EQ(q.Data().Value(row, 0).AsInt64(), i + 1);
            if (i % 7 == 3)
                ASSERT_TRUE(q.Data().Value(row, 1).IsNull()) << i;
            else
                ASSERT_EQ(q.Data().Value(row, 1).AsString(), ArrayName(i)) << i;
            if (i % 5 == 1)
                ASSERT_TRUE(q.Data().Value(row, 2).IsNull()) << i;
            else
                ASSERT_EQ(q.Data().Value(row, 2).RawString(), ArrayBlob(i)) << i;
            ASSERT_DOUBLE_EQ(q.Data().Value(row, 3).AsDouble(), i * 0.5) << i;
        }
    }
    Exec(c, "DROP TABLE " + t);
}

TEST_F(PgTest, ArrayInsertsOfEveryShapeBindEachRowsOwnValues) {
    Connection c("PGT", &manager_);
    const std::string t = T("arrshape");
    struct Case {
        std::string values;  // what follows "INSERT INTO t (id, name)"
        std::string (*name)(const std::string&);
    };
    const Case cases[] = {
        {" VALUES (:id, upper(:name)) -- the end", [](const std::string& n) { return "N" + n.substr(1); }},
        {" VALUES (:id, :name || '-' || :name)", [](const std::string& n) { return n + "-" + n; }},
        {" VALUES (:id, ':name(' || :name || ')')", [](const std::string& n) { return ":name(" + n + ")"; }},
        {" VALUES (:id, (SELECT 'v' || :name))", [](const std::string& n) { return "v" + n; }},
        {" SELECT :id, :name", [](const std::string& n) { return n; }},
    };
    constexpr int kRows = 1500;
    for (const Case& k : cases) {
        Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id int8 PRIMARY KEY, name text)");
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + " (id, name)" + k.values);
        ins.Parameters().ParamByName("id").dataType = FieldType::ftLargeint;
        ins.Parameters().ParamByName("name").dataType = FieldType::ftWideString;
        ins.Parameters().SetArraySize(kRows);
        for (int i = 0; i < kRows; ++i) {
            ins.Parameters().ParamByName("id").SetValue(i, static_cast<std::size_t>(i));
            ins.Parameters().ParamByName("name").SetValue("n" + std::to_string(i),
                                                          static_cast<std::size_t>(i));
        }
        EXPECT_EQ(ins.Execute(kRows), kRows) << k.values;
        Query q(c);
        q.SetSQL("SELECT id, name FROM " + t + " ORDER BY id");
        q.Open();
        ASSERT_EQ(q.Data().RowCount(), static_cast<std::size_t>(kRows)) << k.values;
        for (int i = 0; i < kRows; ++i) {
            const std::string n = "n" + std::to_string(i);
            ASSERT_EQ(q.Data().Value(static_cast<std::size_t>(i), 1).AsString(), k.name(n))
                << k.values << " row " << i;
        }
    }
    Exec(c, "DROP TABLE " + t);
}

TEST_F(PgTest, AFailingArrayRowNamesItsRowsAndLeavesNothingBehind) {
    Connection c("PGT", &manager_);
    const std::string t = T("arrbad");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
                " (id int8 PRIMARY KEY, name text, data bytea, score float8)");
    struct Case {
        std::string tail;
        std::string where;  // the rows the error names
    };
    for (const Case& k : {Case{"", "rows 1001-2000: "}, Case{" RETURNING id", "row 1501: "}}) {
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + " (id, name, data, score) VALUES (:id, :name, :data, :score)" +
                   k.tail);
        FillArray(ins, 2500);
        ins.Parameters().ParamByName("id").SetValue(10, 1500);  // row 1501 repeats row 10's key
        for (const bool outer : {false, true}) {
            if (outer) {
                c.StartTransaction();
                Exec(c, "INSERT INTO " + t + " (id) VALUES (-1)");
            }
            try {
                ins.Execute(2500);
                FAIL() << "no error" << k.tail;
            } catch (const DatabaseError& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind(k.where, 0), 0u) << what;
                EXPECT_NE(what.find("duplicate key value"), std::string::npos) << what;
                EXPECT_EQ(e.SqlState(), "23505");
            }
            // The caller's transaction stays open (failed) for the caller to roll back.
            EXPECT_EQ(c.InTransaction(), outer);
            if (outer) c.Rollback();
            EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t).AsInt64(), 0) << k.tail;
        }
    }
    Exec(c, "DROP TABLE " + t);
}

// An array insert whose row holds only marks and constants goes as INSERT ... SELECT over unnest()
// of one array per parameter: every value must read as the same row inserted on its own reads.
TEST_F(PgTest, UnnestedArrayInsertsStoreEveryTypeAsSingleInsertsDo) {
    Connection c("PGT", &manager_);
    const std::string a = T("unnest_a"), b = T("unnest_b");
    const std::string columns =
        " (id int8 PRIMARY KEY, t text, vc varchar(20), big int8, i4 int4, num numeric(30,10), f8 float8, "
        "ok bool, d date, ts timestamp, bin bytea, u uuid, j jsonb, m int4)";
    Exec(c, "DROP TABLE IF EXISTS " + a + ", " + b + "; CREATE TABLE " + a + columns + "; CREATE TABLE " + b +
                columns);
    const std::vector<std::string> texts{"",     "NULL",        "null",    "a,b",
                                         "{x}",  "\"q\" \\ ,",  " lead",   "trail ",
                                         "中文", "line\nbreak", "O'Brien", "\\\\\"{,}\"\\"};
    const std::vector<std::int64_t> bigs{INT64_MAX, INT64_MIN, 0, -1, 9007199254740993LL};
    constexpr int kRows = 1100;  // a full batch and a shorter one
    const auto fill = [&](Command& ins) {
        Params& p = ins.Parameters();
        const std::pair<const char*, FieldType> types[] = {
            {"id", FieldType::ftLargeint},  {"t", FieldType::ftWideMemo}, {"vc", FieldType::ftWideString},
            {"big", FieldType::ftLargeint}, {"i4", FieldType::ftInteger}, {"num", FieldType::ftWideString},
            {"f8", FieldType::ftFloat},     {"ok", FieldType::ftBoolean}, {"d", FieldType::ftDate},
            {"ts", FieldType::ftDateTime},  {"bin", FieldType::ftBlob},   {"u", FieldType::ftWideString},
            {"j", FieldType::ftWideMemo}};
        for (const auto& [name, type] : types) p.ParamByName(name).dataType = type;
        p.SetArraySize(kRows);
        for (int i = 0; i < kRows; ++i) {
            const auto row = static_cast<std::size_t>(i);
            p.ParamByName("id").SetValue(i + 1, row);
            // A parameter of no declared type whose values are numbers and texts by turns.
            if (i % 2)
                p.ParamByName("m").SetValue(i, row);
            else
                p.ParamByName("m").SetValue(std::to_string(i), row);
            if (i % 7 == 3) continue;  // every other value NULL
            const std::string& text = texts[row % texts.size()];
            p.ParamByName("t").SetValue(text + std::to_string(i), row);
            p.ParamByName("vc").SetValue(text, row);
            p.ParamByName("big").SetValue(bigs[row % bigs.size()], row);
            p.ParamByName("i4").SetValue(i * 1000 - 600000, row);
            p.ParamByName("num").SetValue(
                i % 2 ? "12345678901234567890.0123456789" : "-0." + std::to_string(i), row);
            p.ParamByName("f8").SetValue(i * 0.1, row);
            p.ParamByName("ok").SetValue(i % 3 == 0, row);
            p.ParamByName("d").SetValue(
                Variant::DateTime(EncodeDateTime({1900 + i % 200, 1 + i % 12, 1 + i % 28})), row);
            p.ParamByName("ts").SetValue(
                Variant::DateTime(EncodeDateTime({2024, 2, 29, i % 24, i % 60, i % 60, i % 1000})), row);
            p.ParamByName("bin").SetValue(
                Variant::Bytes(i % 11 ? std::string("\0\xff\"\\{", 5) + std::to_string(i) : std::string()),
                row);
            p.ParamByName("u").SetValue("a0eebc99-9c0b-4ef8-bb6d-6bb9bd" + std::to_string(100000 + i), row);
            p.ParamByName("j").SetValue(
                "{\"k\": \"v\\\"中" + std::to_string(i % 10) + "\", \"n\": [1, " + std::to_string(i) + "]}",
                row);
        }
    };
    const std::string values =
        " (id, t, vc, big, i4, num, f8, ok, d, ts, bin, u, j, m) VALUES (:id, :t, :vc, :big, :i4, "
        ":num, :f8, :ok, :d, :ts, :bin, :u, :j, :m)";
    Command arrays(c);
    arrays.SetSQL("INSERT INTO " + a + values);
    fill(arrays);
    EXPECT_EQ(arrays.Execute(kRows), kRows);
    Command single(c);
    single.SetSQL("INSERT INTO " + b + values);
    fill(single);
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(single.Execute(i + 1, i), 1) << i;
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}})
        EXPECT_EQ(
            Scalar(c, "SELECT count(*) FROM (SELECT * FROM " + x + " EXCEPT ALL SELECT * FROM " + y + ") d")
                .AsInt64(),
            0)
            << x << " holds rows " << y << " does not";
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + a).AsInt64(), kRows);
    // Spot checks that the values are what was bound, not just the same on both sides.
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + a + " WHERE vc = 'NULL'").AsInt64(), 79);
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + a + " WHERE t IS NULL AND bin IS NULL").AsInt64(), 157);
    EXPECT_EQ(Scalar(c, "SELECT vc FROM " + a + " WHERE id = 12").AsString(), texts[11]);
    EXPECT_EQ(Scalar(c, "SELECT big FROM " + a + " WHERE id = 1").AsInt64(), INT64_MAX);
    EXPECT_EQ(Scalar(c, "SELECT sum(m - id + 1) FROM " + a).AsInt64(), 0);
    EXPECT_EQ(Scalar(c, "SELECT big FROM " + a + " WHERE id = 2").AsInt64(), INT64_MIN);
    EXPECT_EQ(Scalar(c, "SELECT encode(bin, 'hex') FROM " + a + " WHERE id = 2").AsString(), "00ff225c7b31");
    EXPECT_EQ(Scalar(c, "SELECT length(bin) FROM " + a + " WHERE id = 1").AsInt64(), 0);
    EXPECT_EQ(Scalar(c, "SELECT d::text || ' ' || ts::text FROM " + a + " WHERE id = 6").AsString(),
              "1905-06-06 2024-02-29 05:05:05.005");
    Exec(c, "DROP TABLE " + a + ", " + b);
}

TEST_F(PgTest, UnnestedArrayInsertsFireTriggersAndRulesAsRowInsertsDo) {
    Connection c("PGT", &manager_);
    const std::string t = T("unnest_trig"), audit = T("unnest_audit"), ruled = T("unnest_ruled"),
                      stmts = T("unnest_stmts");
    Exec(c, "DROP TABLE IF EXISTS " + t + ", " + audit + ", " + ruled + ", " + stmts +
                " CASCADE; CREATE TABLE " + t +
                " (id int8 PRIMARY KEY, name text, tag text, n int4, note text DEFAULT 'd'); CREATE TABLE " +
                audit + " (id int8); CREATE TABLE " + ruled + " (id int8); CREATE TABLE " + stmts +
                " (q text);"
                "CREATE OR REPLACE FUNCTION " +
                t +
                "_upper() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "NEW.name := upper(NEW.name); RETURN NEW; END $$;"
                "CREATE OR REPLACE FUNCTION " +
                t +
                "_audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "INSERT INTO " +
                audit +
                " VALUES (NEW.id); RETURN NULL; END $$;"
                "CREATE OR REPLACE FUNCTION " +
                t +
                "_stmt() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "INSERT INTO " +
                stmts +
                " VALUES (current_query()); RETURN NULL; END $$;"
                "CREATE TRIGGER up BEFORE INSERT ON " +
                t + " FOR EACH ROW EXECUTE FUNCTION " + t +
                "_upper();"
                "CREATE TRIGGER au AFTER INSERT ON " +
                t + " FOR EACH ROW EXECUTE FUNCTION " + t +
                "_audit();"
                "CREATE TRIGGER st AFTER INSERT ON " +
                t + " FOR EACH STATEMENT EXECUTE FUNCTION " + t +
                "_stmt();"
                "CREATE RULE hundreds AS ON INSERT TO " +
                t + " WHERE NEW.id % 100 = 0 DO ALSO INSERT INTO " + ruled + " VALUES (NEW.id)");
    struct Case {
        std::string row;
        bool unnested;     // the form it goes in (DEFAULT keeps VALUES)
        const char* note;  // what note holds
    };
    for (const Case& k : {Case{"(:id, :name, 'const', -1, NULL)", true, nullptr},
                          Case{"(:id, :name, 'const', -1, DEFAULT)", false, "d"}}) {
        SCOPED_TRACE(k.row);
        Exec(c, "TRUNCATE " + t + ", " + audit + ", " + ruled + ", " + stmts);
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + " (id, name, tag, n, note) VALUES " + k.row);
        ins.Parameters().ParamByName("id").dataType = FieldType::ftLargeint;
        ins.Parameters().ParamByName("name").dataType = FieldType::ftWideString;
        ins.Parameters().SetArraySize(2500);
        for (int i = 0; i < 2500; ++i) {
            ins.Parameters().ParamByName("id").SetValue(i + 1, static_cast<std::size_t>(i));
            ins.Parameters().ParamByName("name").SetValue("n" + std::to_string(i),
                                                          static_cast<std::size_t>(i));
        }
        EXPECT_EQ(ins.Execute(2500), 2500);
        const std::string note = k.note ? "note = '" + std::string(k.note) + "'" : "note IS NULL";
        EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t +
                                " WHERE name = 'N' || (id - 1) AND tag = 'const' AND n = -1 AND " + note)
                      .AsInt64(),
                  2500);
        EXPECT_EQ(Scalar(c, "SELECT count(DISTINCT id) FROM " + audit).AsInt64(), 2500);
        EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + ruled).AsInt64(), 25);
        // One statement per batch of 1000 rows, either way.
        EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + stmts).AsInt64(), 3);
        EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + stmts + " WHERE q LIKE '%unnest(%'").AsInt64(),
                  k.unnested ? 3 : 0);
    }
    Exec(c, "DROP TABLE " + t + ", " + audit + ", " + ruled + ", " + stmts + " CASCADE; DROP FUNCTION " + t +
                "_upper(), " + t + "_audit(), " + t + "_stmt()");
}

TEST_F(PgTest, ABadValueInAnUnnestedArrayInsertNamesItsRowsAndLeavesNothingBehind) {
    Connection c("PGT", &manager_);
    const std::string t = T("unnest_bad");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t +
                " (id int8 PRIMARY KEY, code varchar(5) NOT NULL, day date, n int4)");
    struct Case {
        const char* param;
        Variant value;      // given to row 1501
        const char* where;  // the rows the error names
        const char* state;
    };
    const Case cases[] = {
        {"day", Variant(std::string("2021-13-01")), "rows 1001-2000: ", "22008"},
        {"code", Variant(std::string("toolong")), "rows 1001-2000: ", "22001"},
        {"code", Variant(), "rows 1001-2000: ", "23502"},
        {"id", Variant(std::string("x")), "rows 1001-2000: ", "22P02"},
        {"n", Variant(3000000000LL), "rows 1001-2000: ", "22003"},
        {"code", Variant(std::string("a\0b", 3)), "row 1501: ", "22021"},  // a text cannot hold NUL
    };
    for (const Case& k : cases) {
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + " (id, code, day, n) VALUES (:id, :code, :day, :n)");
        Params& p = ins.Parameters();
        p.ParamByName("id").dataType = FieldType::ftWideString;
        p.ParamByName("code").dataType = FieldType::ftWideString;
        p.ParamByName("day").dataType = FieldType::ftWideString;
        p.ParamByName("n").dataType = FieldType::ftLargeint;
        p.SetArraySize(2500);
        for (int i = 0; i < 2500; ++i) {
            const auto row = static_cast<std::size_t>(i);
            p.ParamByName("id").SetValue(std::to_string(i + 1), row);
            p.ParamByName("code").SetValue("c" + std::to_string(i % 1000), row);
            p.ParamByName("day").SetValue(std::string("2020-01-01"), row);
            p.ParamByName("n").SetValue(i, row);
        }
        p.ParamByName(k.param).SetValue(k.value, 1500);
        for (const bool outer : {false, true}) {
            SCOPED_TRACE(std::string(k.param) + (outer ? " in the caller's transaction" : ""));
            if (outer) {
                c.StartTransaction();
                Exec(c, "INSERT INTO " + t + " (id, code) VALUES (-1, 'x')");
            }
            try {
                ins.Execute(2500);
                FAIL() << "no error";
            } catch (const DatabaseError& e) {
                EXPECT_EQ(std::string(e.what()).rfind(k.where, 0), 0u) << e.what();
                EXPECT_EQ(e.SqlState(), k.state) << e.what();
            }
            EXPECT_EQ(c.InTransaction(), outer);
            if (outer) c.Rollback();
            EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t).AsInt64(), 0);
        }
    }
    Exec(c, "DROP TABLE " + t);
}

TEST_F(PgTest, ABatchGoesInOnePipelineAndEndsAtItsFailingStatement) {
    Connection c("PGT", &manager_);
    const std::string t = T("batch");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (id int PRIMARY KEY, name text)");
    const auto params = [](int id, const char* name) {
        Params p;
        p.Add("id", FieldType::ftInteger).SetValue(id);
        p.Add("name", FieldType::ftWideString).SetValue(std::string(name));
        return p;
    };
    const std::string insert = "INSERT INTO " + t + " (id, name) VALUES (:id, :name)";
    const std::string returning = insert + " RETURNING id * 10 AS x";
    const std::string update = "UPDATE " + t + " SET name = :name WHERE id = :id";
    const std::vector<Params> values{params(1, "a"), params(1, "b"), params(99, "c"), params(1, "d"),
                                     params(5, "e")};
    const std::vector<const std::string*> texts{&returning, &update, &update, &insert, &insert};
    const auto requests = [&](std::size_t count) {
        std::vector<ExecRequest> out;
        for (std::size_t i = 0; i < count; ++i) {
            ExecRequest r;
            r.sql = *texts[i];
            r.params = &values[i];
            out.push_back(r);
        }
        return out;
    };
    const auto count = [&] { return Scalar(c, "SELECT count(*) FROM " + t).AsInt64(); };
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer ? "in the caller's transaction" : "in a transaction of its own");
        if (outer) c.StartTransaction();
        const std::vector<ExecRequest> all = requests(5);
        const BatchResult r = c.ExecuteBatch(all);
        // The fourth repeats the first one's key: the three before it answered, the fifth never ran.
        ASSERT_EQ(r.results.size(), 3u);
        ASSERT_EQ(r.results[0].sets.size(), 1u);
        EXPECT_EQ(r.results[0].sets[0].Value(0, 0).AsInt64(), 10);
        EXPECT_EQ(r.results[0].rowsAffected, 1);
        EXPECT_EQ(r.results[1].rowsAffected, 1);
        EXPECT_EQ(r.results[2].rowsAffected, 0);
        ASSERT_TRUE(r.error);
        try {
            std::rethrow_exception(r.error);
        } catch (const ConnectionLostError& e) {
            FAIL() << e.what();
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("duplicate key value"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("row", 0), std::string::npos) << e.what();
            EXPECT_EQ(e.SqlState(), "23505");
        }
        EXPECT_EQ(c.InTransaction(), outer);  // the caller's, failed, is the caller's to roll back
        if (outer) c.Rollback();
        EXPECT_EQ(count(), 0);
    }
    // Without the failing statement everything runs and is committed; the link works on.
    const std::vector<ExecRequest> good = requests(3);
    const BatchResult ok = c.ExecuteBatch(good);
    ASSERT_TRUE(ok.Ok());
    ASSERT_EQ(ok.results.size(), 3u);
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(Scalar(c, "SELECT name FROM " + t).AsString(), "b");
    Exec(c, "DROP TABLE " + t);
}

TEST_F(PgTest, ErrorsCarryTheServerMessageAndState) {
    Connection c("PGT", &manager_);
    Query q(c);
    q.SetSQL("SELECT * FROM no_such_table_here");
    try {
        q.Open();
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("relation \"no_such_table_here\" does not exist"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(e.SqlState(), "42P01");
        EXPECT_EQ(e.DriverId(), "PG");
    }
}

// A failed connect tells the caller the definition and the server's reason, one line, and leaves
// where the database lives (host, port, database, login) to the log text. The password is in neither.
TEST_F(PgTest, AFailedConnectNamesTheDefinitionAndLeavesTheLocationToTheLog) {
    const std::string wrong = "Wr0ngPassw0rd";
    struct Case {
        const char* name;
        std::string server, port;
        const char* reason;
    };
    const Case cases[] = {
        {"BADPW", Env("NIMBO_PG_HOST"), Env("NIMBO_PG_PORT"), "password authentication failed"},
        {"NOSERVER", "127.0.0.1", "1", "Connection refused"},  // nothing listens on port 1
    };
    for (const Case& k : cases) {
        ConnectionManager other;
        other.AddDefinition(std::string("DriverID=PG;Name=") + k.name + ";Server=" + k.server +
                            ";Port=" + k.port + ";Database=" + Env("NIMBO_PG_DATABASE") +
                            ";User_Name=" + Env("NIMBO_PG_USER") + ";Password=" + wrong);
        Connection bad(k.name, &other);
        try {
            bad.Open();
            ADD_FAILURE() << k.name << ": connected";
        } catch (const ConnectFailedError& e) {
            const std::string what = e.what(), log = e.LogText();
            EXPECT_EQ(what.rfind(std::string("PG: cannot connect through the connection definition '") +
                                     k.name + "': ",
                                 0),
                      0u)
                << what;
            EXPECT_NE(what.find(k.reason), std::string::npos) << what;
            EXPECT_NE(e.Reason().find(k.reason), std::string::npos) << e.Reason();
            for (const std::string& hidden :
                 {k.server + ":", "port " + k.port, std::string("as '"), "\"" + k.server + "\"",
                  "'" + Env("NIMBO_PG_DATABASE") + "'", std::string("\n")})
                EXPECT_EQ(what.find(hidden), std::string::npos) << hidden << " in " << what;
            EXPECT_NE(log.find("on " + k.server + ":" + k.port + " as '" + Env("NIMBO_PG_USER") + "'"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(std::string("(connection definition '") + k.name + "')"), std::string::npos)
                << log;
            EXPECT_NE(log.find(k.reason), std::string::npos) << log;
            EXPECT_EQ(what.find(wrong), std::string::npos) << what;
            EXPECT_EQ(log.find(wrong), std::string::npos) << log;
        } catch (const std::exception& e) {
            ADD_FAILURE() << k.name << ": " << e.what();
        }
    }
}

TEST_F(PgTest, TransactionsAndMetadata) {
    Connection c("PGT", &manager_);
    const std::string a = T("meta_a"), b = T("meta_b");
    Exec(c, "DROP TABLE IF EXISTS " + a + ", " + b + " CASCADE; CREATE TABLE " + a +
                " (x int, y text, z int, PRIMARY KEY (z, x));"
                "CREATE TABLE " +
                b + " (q int); CREATE VIEW " + T("meta_v") + " AS SELECT * FROM " + b +
                "; CREATE TEMP TABLE " + T("meta_tmp") + " (q int)");
    const auto tables = c.TableNames("", "", "meta\\_%" + suffix_);
    EXPECT_EQ(tables, (std::vector<std::string>{a, b}));
    EXPECT_EQ(c.FieldNames("", "", a), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(c.KeyFieldNames("", "", a), (std::vector<std::string>{"z", "x"}));
    EXPECT_EQ(c.KeyFieldNames("", "public", a), (std::vector<std::string>{"z", "x"}));
    EXPECT_TRUE(c.KeyFieldNames("", "", b).empty());
    EXPECT_THROW(c.FieldNames("", "", ""), DatabaseError);
    EXPECT_THROW(c.KeyFieldNames("", "", "missing_" + suffix_), DatabaseError);

    c.StartTransaction();
    Exec(c, "INSERT INTO " + b + " VALUES (1)");
    c.Rollback();
    c.StartTransaction();
    Exec(c, "INSERT INTO " + b + " VALUES (2)");
    EXPECT_THROW(Exec(c, "INSERT INTO " + b + " VALUES ('x')"), DatabaseError);
    c.Close();  // the failed transaction is rolled back and the link can be lent again
    Connection d("PGT", &manager_);
    EXPECT_EQ(Scalar(d, "SELECT count(*) FROM " + b).AsInt64(), 0);
    Exec(d, "DROP TABLE " + a + ", " + b + " CASCADE");
}

TEST_F(PgTest, ALostLinkIsReopenedOnTheNextUse) {
    Connection c("PGT", &manager_);
    Connection admin("PGT", &manager_);
    const std::string t = T("lost");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int)");
    auto kill = [&] {
        const auto pid = Scalar(c, "SELECT pg_backend_pid()").AsInt64();
        EXPECT_TRUE(Scalar(admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")").AsBool());
        const std::string gone = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
        for (int i = 0; i < 1000 && Scalar(admin, gone).AsInt64() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid;
    };
    // A read runs again on a new link.
    const auto before = kill();
    EXPECT_NE(Scalar(c, "SELECT pg_backend_pid()").AsInt64(), before);
    // A write is not repeated (it may have been done); the error names the loss, and the next use works.
    kill();
    EXPECT_THROW(Exec(c, "INSERT INTO " + t + " VALUES (1)"), ConnectionLostError);
    Exec(c, "INSERT INTO " + t + " VALUES (2)");
    EXPECT_EQ(Scalar(c, "SELECT sum(v) FROM " + t).AsInt64(), 2);
    // Inside a transaction nothing is retried: the transaction is gone.
    c.StartTransaction();
    Exec(c, "INSERT INTO " + t + " VALUES (3)");
    kill();
    EXPECT_THROW(Scalar(c, "SELECT 1"), ConnectionLostError);
    EXPECT_FALSE(c.InTransaction());
    EXPECT_EQ(Scalar(c, "SELECT sum(v) FROM " + t).AsInt64(), 2);
    Exec(c, "DROP TABLE " + t);
}

// Readers and writers on a pooled definition while its sessions are terminated again and again,
// mid-statement and while idle in the pool: every read answers (a cut one runs once more on a new
// link), a write fails only with ConnectionLostError and never runs twice. Sessions younger than
// 300 ms are spared, so a statement run again is not cut a second time.
// Counts the links lost and whether the statement then ran again.
class LossCounter : public MonitorOutput {
  public:
    void MonitorMessage(MonitorEventKind, std::string_view, std::string_view,
                        std::string_view message) override {
        if (!message.starts_with("Link lost: ")) return;
        ++(message.ends_with("; reopening and running again") ? retried : notRepeated);
    }
    std::atomic<int> retried{0}, notRepeated{0};
};

TEST_F(PgTest, BackendsTerminatedUnderLoadFailNoRead) {
    const std::string app = "load_" + suffix_, t = T("load");
    manager_.AddDefinition(
        text_ + ";Name=LOAD;Pooled=True;POOL_MaximumItems=12;MonitorBy=Custom;ApplicationName=" + app);
    LossCounter losses;
    MonitorLink& monitor = manager_.CustomMonitor();
    monitor.SetTracing(true);
    monitor.SetEventKinds(MonitorEventKindMask({MonitorEventKind::ekConnService}));
    const MonitorAttachment attach(monitor, losses);
    Connection admin("PGT", &manager_);
    Exec(admin, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (w int, seq int)");

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, writesCut{0};
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::pair<int, int>> acknowledged;
    auto fail = [&](const std::string& what) {
        std::lock_guard l(lock);
        if (failures.size() < 10) failures.push_back(what);
    };
    std::vector<std::thread> load;
    for (int r = 0; r < 8; ++r)
        load.emplace_back([&] {
            while (!stop) {
                try {
                    Connection c("LOAD", &manager_);
                    if (Scalar(c,
                               "SELECT count(*) FROM (SELECT pg_sleep(0.002) FROM generate_series(1, 5)) s")
                            .AsInt64() != 5)
                        fail("a read gave a wrong count");
                    ++reads;
                } catch (const std::exception& e) {
                    fail(std::string("read: ") + e.what());
                }
            }
        });
    for (int w = 0; w < 2; ++w)
        load.emplace_back([&, w] {
            for (int seq = 0; !stop; ++seq) {
                try {
                    Connection c("LOAD", &manager_);
                    Exec(c, "INSERT INTO " + t + " SELECT " + std::to_string(w) + ", " + std::to_string(seq) +
                                " FROM pg_sleep(0.005)");
                    std::lock_guard l(lock);
                    acknowledged.emplace_back(w, seq);
                } catch (const ConnectionLostError&) {
                    ++writesCut;
                } catch (const std::exception& e) {
                    fail(std::string("write: ") + e.what());
                }
            }
        });
    std::int64_t terminated = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        // The second argument waits until each session has ended.
        terminated +=
            Scalar(admin,
                   "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 2000)) FROM pg_stat_activity "
                   "WHERE application_name = '" +
                       app + "' AND backend_start < clock_timestamp() - interval '300 ms'")
                .AsInt64();
    }
    stop = true;
    for (std::thread& th : load) th.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    EXPECT_GE(terminated, 20);
    EXPECT_GE(reads.load(), 100);
    EXPECT_GT(losses.retried.load(), 0);  // reads were cut, and ran again
    // Every acknowledged write is there once; a cut one at most once (it may have been done).
    Query q(admin);
    q.SetSQL("SELECT w, seq, count(*) FROM " + t + " GROUP BY w, seq HAVING count(*) > 1");
    q.Open();
    EXPECT_EQ(q.Data().RowCount(), 0u);
    std::size_t present = 0;
    for (const auto& [w, seq] : acknowledged)
        present += Scalar(admin, "SELECT count(*) FROM " + t + " WHERE w = " + std::to_string(w) +
                                     " AND seq = " + std::to_string(seq))
                       .AsInt64();
    EXPECT_EQ(present, acknowledged.size());
    Exec(admin, "DROP TABLE " + t);
    RecordProperty("terminated", static_cast<int>(terminated));
    RecordProperty("reads_run_again", losses.retried.load());
    RecordProperty("writes_cut", writesCut.load());
}

// The error's class alone says that the link is gone, whatever the link's state: a read that fails
// with one of them runs once more on a new link, a write does not, and any other error is the
// statement's own. The server raises the state here once (a sequence counts the calls, outside
// any rollback), on a link that is in fact still fine.
TEST_F(PgTest, AnErrorOfTheLostLinkClassesRunsAReadOnceMore) {
    Connection c("PGT", &manager_);
    const std::string seq = T("cut_calls"), fn = T("cut_once");
    Exec(c, "CREATE SEQUENCE IF NOT EXISTS " + seq);
    const std::string calls = "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + seq;
    for (const char* state : {"57P01", "57P02", "57P03", "08006", "08003", "42P01"}) {
        const bool lost = state[0] != '4';
        Exec(c, "CREATE OR REPLACE FUNCTION " + fn +
                    "() RETURNS int LANGUAGE plpgsql AS $$ BEGIN IF nextval('" + seq +
                    "') = 1 THEN RAISE EXCEPTION 'cut' USING ERRCODE = '" + state +
                    "'; END IF; RETURN 1; END $$");
        Exec(c, "ALTER SEQUENCE " + seq + " RESTART");
        try {
            EXPECT_EQ(Scalar(c, "SELECT " + fn + "()").AsInt64(), 1) << state;
            EXPECT_TRUE(lost) << state << ": run again";
        } catch (const ConnectionLostError& e) {
            ADD_FAILURE() << state << ": not run again: " << e.what();
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(lost) << state << ": " << e.what();
            EXPECT_EQ(e.SqlState(), state);
        }
        EXPECT_EQ(Scalar(c, calls).AsInt64(), lost ? 2 : 1) << state;
        // A write that meets it fails as a lost link and is not repeated.
        Exec(c, "ALTER SEQUENCE " + seq + " RESTART");
        if (lost)
            EXPECT_THROW(Exec(c, "DO $$ BEGIN PERFORM " + fn + "(); END $$"), ConnectionLostError) << state;
        else
            EXPECT_THROW(Exec(c, "DO $$ BEGIN PERFORM " + fn + "(); END $$"), DatabaseError) << state;
        EXPECT_EQ(Scalar(c, calls).AsInt64(), 1) << state;
    }
    Exec(c, "DROP FUNCTION " + fn + "(); DROP SEQUENCE " + seq);
}

TEST_F(PgTest, ADeadIdleLinkIsReplacedBeforeItIsLent) {
    manager_.AddDefinition(text_ + ";Pooled=True");
    manager_.SetIdleCheckAfter(std::chrono::milliseconds(0));
    ConnectionManager adminManager;
    adminManager.AddDefinition(text_);
    Connection admin("PGT", &adminManager);
    const std::string t = T("idle");
    std::int64_t pid = 0;
    {
        Connection c("PGT", &manager_);
        Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int)");
        pid = Scalar(c, "SELECT pg_backend_pid()").AsInt64();
    }
    EXPECT_TRUE(Scalar(admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")").AsBool());
    const std::string gone = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid);
    for (int i = 0; i < 1000 && Scalar(admin, gone).AsInt64() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The pooled link is dead; a write (never repeated) still succeeds on a fresh link.
    Connection c("PGT", &manager_);
    Exec(c, "INSERT INTO " + t + " VALUES (1)");
    EXPECT_NE(Scalar(c, "SELECT pg_backend_pid()").AsInt64(), pid);
    Exec(c, "DROP TABLE " + t);
}

// The server ended every session of a pooled definition while its links sat idle (a restart): the
// read that meets the first dead link runs again, and the link it then gets is checked first, so
// it is not the next dead one (both were idle for less than the 5 s after which links are pinged).
TEST_F(PgTest, AfterALostLinkTheIdleOnesArePingedBeforeTheyAreLent) {
    manager_.AddDefinition(text_ + ";Name=IDLE2;Pooled=True");
    Connection admin("PGT", &manager_);
    std::vector<std::int64_t> pids;
    {
        Connection a("IDLE2", &manager_), b("IDLE2", &manager_);
        pids = {Scalar(a, "SELECT pg_backend_pid()").AsInt64(),
                Scalar(b, "SELECT pg_backend_pid()").AsInt64()};
    }
    ASSERT_NE(pids[0], pids[1]);
    for (const std::int64_t pid : pids)
        EXPECT_TRUE(Scalar(admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)").AsBool());
    Connection c("IDLE2", &manager_);
    const std::int64_t now = Scalar(c, "SELECT pg_backend_pid()").AsInt64();
    EXPECT_NE(now, pids[0]);
    EXPECT_NE(now, pids[1]);
}

TEST_F(PgTest, PooledLinksAreReusedAndClosedWithTheirDefinition) {
    manager_.AddDefinition(text_ + ";Pooled=True;ApplicationName=pool_" + suffix_);
    auto count = [&](Connection& admin) {
        return Scalar(admin,
                      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'pool_" + suffix_ + "'")
            .AsInt64();
    };
    ConnectionManager adminManager;
    adminManager.AddDefinition(text_);
    Connection admin("PGT", &adminManager);
    std::int64_t pid = 0;
    {
        Connection c("PGT", &manager_);
        pid = Scalar(c, "SELECT pg_backend_pid()").AsInt64();
    }
    {
        Connection c("PGT", &manager_);
        EXPECT_EQ(Scalar(c, "SELECT pg_backend_pid()").AsInt64(), pid);  // the same server process again
    }
    EXPECT_EQ(count(admin), 1);
    manager_.CloseDefinition("PGT");
    std::int64_t left = 1;
    for (int i = 0; i < 500 && (left = count(admin)) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(left, 0);
}

TEST_F(PgTest, StoredProceduresAreDescribedAndRunWithBoundValues) {
    Connection c("PGT", &manager_);
    const std::string tax = T("add_tax"), log = T("proc_log"), bump = T("bump"), rows = T("some_rows"),
                      twice = T("twice");
    Exec(c, "DROP TABLE IF EXISTS " + log + "; CREATE TABLE " + log +
                " (msg text);"
                "CREATE OR REPLACE FUNCTION " +
                tax +
                "(amount numeric, rate numeric, OUT total numeric, OUT tax numeric) "
                "AS $$ SELECT amount * (1 + rate), amount * rate $$ LANGUAGE sql;"
                "CREATE OR REPLACE PROCEDURE " +
                bump +
                "(msg text, INOUT counter int) AS $$ BEGIN "
                "INSERT INTO " +
                log +
                " VALUES (msg); counter := counter + 1; END $$ LANGUAGE plpgsql;"
                "CREATE OR REPLACE FUNCTION " +
                rows +
                "(n int) RETURNS TABLE (k int, label text) "
                "AS $$ SELECT g, 'row ' || g FROM generate_series(1, n) g $$ LANGUAGE sql;"
                "CREATE OR REPLACE FUNCTION " +
                twice +
                "(x int) RETURNS int AS $$ SELECT x * 2 $$ LANGUAGE sql;"
                "CREATE OR REPLACE FUNCTION " +
                twice + "(x text) RETURNS text AS $$ SELECT x || x $$ LANGUAGE sql");

    // Two inputs and two outputs, described in signature order.
    ProcedureInfo info = c.DescribeProcedure("", tax);
    ASSERT_EQ(info.params.size(), 4u);
    const ParamType kinds[] = {ParamType::ptInput, ParamType::ptInput, ParamType::ptOutput,
                               ParamType::ptOutput};
    const char* names[] = {"amount", "rate", "total", "tax"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(info.params[i].name, names[i]);
        EXPECT_EQ(ParamTypeName(info.params[i].paramType), ParamTypeName(kinds[i]));
        EXPECT_EQ(FieldTypeName(info.params[i].dataType), "ftFMTBcd");
    }
    Params p;
    p.Add("RATE").SetValue("0.5");  // by name, without case
    p.Add("amount").SetValue(10);
    c.ExecProcedure(info, p);
    EXPECT_EQ(p.ParamByName("total").Value().AsDouble(), 15.0);
    EXPECT_EQ(p.ParamByName("tax").Value().AsDouble(), 5.0);

    // A procedure with an input-output argument; the text value is bound, never run.
    info = c.DescribeProcedure("public", bump);
    EXPECT_FALSE(info.isFunction);
    Params q;
    q.Add("msg").SetValue("x'); DROP TABLE " + log + "; --");
    q.Add("counter").SetValue(41);
    c.ExecProcedure(info, q);
    EXPECT_EQ(q.ParamByName("counter").Value().AsInt64(), 42);
    EXPECT_EQ(Scalar(c, "SELECT msg FROM " + log).AsString(), "x'); DROP TABLE " + log + "; --");

    // A set-returning function gives its rows.
    info = c.DescribeProcedure("", rows);
    EXPECT_TRUE(info.returnsSet);
    Params r;
    r.Add("n").SetValue(3);
    const ExecResult rs = c.ExecProcedure(info, r);
    ASSERT_EQ(rs.sets.size(), 1u);
    ASSERT_EQ(rs.sets[0].RowCount(), 3u);
    EXPECT_EQ(rs.sets[0].Value(2, "label").AsString(), "row 3");

    // Overloads must be chosen; a scalar function's value comes back as Result.
    EXPECT_THROW(c.DescribeProcedure("", twice), DatabaseError);
    for (int overload : {1, 2}) {
        info = c.DescribeProcedure("", twice, overload);
        ASSERT_EQ(info.params[0].name, "Result");
        Params v;
        v.Add("x").SetValue(info.params[1].dataType == FieldType::ftInteger ? Variant(21) : Variant("ab"));
        c.ExecProcedure(info, v);
        EXPECT_EQ(v.ParamByName("Result").Value().AsString(),
                  info.params[1].dataType == FieldType::ftInteger ? "42" : "abab");
    }
    EXPECT_THROW(c.DescribeProcedure("", twice, 3), DatabaseError);
    EXPECT_THROW(c.DescribeProcedure("", "x; DROP TABLE " + log), DatabaseError);
    Exec(c, "DROP TABLE " + log);
}

}  // namespace
}  // namespace tessel::db
