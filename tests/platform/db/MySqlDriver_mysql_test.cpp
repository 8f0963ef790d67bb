// Tests against a live MariaDB/MySQL server: scripts/test-services.sh starts one and exports NIMBO_MYSQL_*.
#include "platform/db/MySqlDriver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/Connection.h"
#include "platform/db/ConnectionManager.h"
#include "platform/db/Query.h"
#include "tests/platform/db/DbTestSupport.h"

namespace tessel::db {
namespace {

using dbtest::Env;
using dbtest::Exec;
using dbtest::Scalar;

class MySqlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBO_SKIP_WITHOUT_MYSQL();
        RegisterDriver(MakeMySqlDriver());
        text_ = "DriverID=MySQL;Name=MYT;" + dbtest::MySqlServerEntries() + ";CharacterSet=utf8mb4";
        manager_.AddDefinition(text_);
        // The server was announced: not reaching it is a failure, not a reason to skip.
        Connection probe("MYT", &manager_);
        ASSERT_NO_THROW(probe.Open()) << "MariaDB/MySQL at " << Env("NIMBO_MYSQL_HOST") << ":"
                                      << Env("NIMBO_MYSQL_PORT") << " is unreachable";
        suffix_ = std::to_string(getpid());
    }
    std::string T(const std::string& base) const { return base + "_" + suffix_; }

    std::string text_;
    std::string suffix_;
    ConnectionManager manager_;
};

TEST_F(MySqlTest, EveryMappedColumnTypeRoundTripsThroughBoundParametersWithNulls) {
    Connection c("MYT", &manager_);
    EXPECT_GE(c.ServerVersion(), 50700);
    EXPECT_FALSE(c.ServerVersionText().empty());
    EXPECT_EQ(c.IdentifierQuoteChar(), '`');
    const std::string t = T("types");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Exec(c, "CREATE TABLE " + t +
                " (id int AUTO_INCREMENT PRIMARY KEY, ti tinyint, si smallint, mi mediumint, i int NOT NULL,"
                " bi bigint, ubi bigint unsigned, price decimal(12,2), f float, d double, born date, at time,"
                " seen datetime(3), stamp timestamp(3) NULL DEFAULT NULL, code char(4), name varchar(40), "
                "note text,"
                " raw blob, vb varbinary(8), flag bit(1), bits bit(12), ok bool, doc json)");
    const std::string longText(60000, 'x');
    const std::string bytes("\0\x01\xfe\xff'\\", 6);
    std::string longBytes(50000, '\0');
    for (std::size_t k = 0; k < longBytes.size(); ++k) longBytes[k] = static_cast<char>(k * 7);
    Command ins(c);
    ins.SetSQL(
        "INSERT INTO " + t +
        " (ti, si, mi, i, bi, ubi, price, f, d, born, at, seen, stamp, code, name, note, raw, vb, flag, bits,"
        " ok, doc) VALUES (:ti, :si, :mi, :i, :bi, :ubi, :price, :f, :d, :born, :at, :seen, :stamp, :code,"
        " :name, :note, :raw, :vb, :flag, :bits, :ok, :doc)");
    auto& p = ins.Parameters();
    p.ParamByName("ti").SetValue(-128);
    p.ParamByName("si").SetValue(-32768);
    p.ParamByName("mi").SetValue(8388607);
    p.ParamByName("i").SetValue(-2147483647 - 1);
    p.ParamByName("bi").SetValue(9007199254740993LL);
    p.ParamByName("ubi").SetValue(9223372036854775807LL);
    p.ParamByName("price").SetValue("-1234567890.25");
    p.ParamByName("f").SetValue(1.5);
    p.ParamByName("d").SetValue(-0.1);
    p.ParamByName("born").dataType = FieldType::ftDate;
    p.ParamByName("born").SetValue(Variant::DateTime(EncodeDateTime({1999, 12, 31})));
    p.ParamByName("at").dataType = FieldType::ftTime;
    p.ParamByName("at").SetValue(Variant::DateTime(EncodeDateTime({1899, 12, 30, 13, 45, 10})));
    p.ParamByName("seen").SetValue(Variant::DateTime(EncodeDateTime({2024, 2, 29, 23, 59, 58, 123})));
    p.ParamByName("stamp").SetValue("2021-06-01T08:00:00.5");
    p.ParamByName("code").SetValue("AB");
    p.ParamByName("name").SetValue("x'); DROP TABLE " + t + "; -- 中文 :y ?");
    p.ParamByName("note").SetValue(longText);
    p.ParamByName("raw").SetValue(Variant::Bytes(longBytes));
    p.ParamByName("vb").SetValue(Variant::Bytes(bytes));
    p.ParamByName("flag").SetValue(true);
    p.ParamByName("bits").SetValue(0xABC);
    p.ParamByName("ok").SetValue(false);
    p.ParamByName("doc").SetValue(R"({"a": [1, "二"]})");
    EXPECT_EQ(ins.Execute(), 1);
    EXPECT_EQ(ins.LastInsertId(), 1);
    // Every column null but the required one.
    for (auto& param : p) param.Clear();
    p.ParamByName("i").SetValue(0);
    EXPECT_EQ(ins.Execute(), 1);
    EXPECT_EQ(ins.LastInsertId(), 2);
    // Short values after long ones (the fetch room grew), and a zero date, which has no day count.
    p.ParamByName("note").SetValue("short");
    p.ParamByName("raw").SetValue(Variant::Bytes(bytes));
    p.ParamByName("born").dataType = FieldType::ftUnknown;
    p.ParamByName("born").SetValue("0000-00-00");
    Exec(c, "SET SESSION sql_mode = ''");
    EXPECT_EQ(ins.Execute(), 1);

    Query q(c);
    q.SetSQL("SELECT x.*, price * 2 AS twice FROM " + t + " x ORDER BY id");
    q.Open();
    const DataSet& ds = q.Data();
    struct Expect {
        const char* name;
        FieldType type;
        int size;
        bool required, readOnly, autoInc, key;
        std::string value;  // of the first row, as text ("" for the null row checks only)
    };
    const Expect fields[] = {
        {"id", FieldType::ftInteger, 0, false, false, true, true, "1"},
        {"ti", FieldType::ftShortint, 0, false, false, false, false, "-128"},
        {"si", FieldType::ftSmallint, 0, false, false, false, false, "-32768"},
        {"mi", FieldType::ftInteger, 0, false, false, false, false, "8388607"},
        {"i", FieldType::ftInteger, 0, true, false, false, false, "-2147483648"},
        {"bi", FieldType::ftLargeint, 0, false, false, false, false, "9007199254740993"},
        {"ubi", FieldType::ftLargeint, 0, false, false, false, false, "9223372036854775807"},
        {"price", FieldType::ftFMTBcd, 0, false, false, false, false, "-1234567890.25"},
        {"f", FieldType::ftSingle, 0, false, false, false, false, "1.5"},
        {"d", FieldType::ftFloat, 0, false, false, false, false, "-0.1"},
        {"born", FieldType::ftDate, 0, false, false, false, false, "1999-12-31T00:00:00"},
        {"at", FieldType::ftTime, 0, false, false, false, false, "1899-12-30T13:45:10"},
        {"seen", FieldType::ftDateTime, 0, false, false, false, false, "2024-02-29T23:59:58.123"},
        {"stamp", FieldType::ftDateTime, 0, false, false, false, false, "2021-06-01T08:00:00.500"},
        {"code", FieldType::ftFixedWideChar, 4, false, false, false, false, "AB"},
        {"name", FieldType::ftWideString, 40, false, false, false, false,
         "x'); DROP TABLE " + t + "; -- 中文 :y ?"},
        {"note", FieldType::ftWideMemo, 0, false, false, false, false, longText},
        {"raw", FieldType::ftBlob, 0, false, false, false, false, longBytes},
        {"vb", FieldType::ftVarBytes, 8, false, false, false, false, bytes},
        {"flag", FieldType::ftBoolean, 0, false, false, false, false, "True"},
        {"bits", FieldType::ftLargeint, 0, false, false, false, false, "2748"},
        {"ok", FieldType::ftBoolean, 0, false, false, false, false, "False"},
        {"doc", FieldType::ftWideMemo, 0, false, false, false, false, R"({"a": [1, "二"]})"},
        {"twice", FieldType::ftFMTBcd, 0, false, true, false, false, "-2469135780.50"},
    };
    ASSERT_EQ(ds.FieldCount(), std::size(fields));
    ASSERT_EQ(ds.RowCount(), 3u);
    EXPECT_EQ(ds.Value(2, "note").AsString(), "short");
    EXPECT_EQ(ds.Value(2, "raw").RawString(), bytes);
    EXPECT_TRUE(ds.Value(2, "born").IsNull());
    for (std::size_t k = 0; k < std::size(fields); ++k) {
        const FieldDef& f = ds.Field(k);
        const Expect& e = fields[k];
        EXPECT_EQ(f.name, e.name);
        EXPECT_EQ(FieldTypeName(f.type), FieldTypeName(e.type)) << e.name;
        if (e.size) {
            EXPECT_EQ(f.size, e.size) << e.name;
        }
        EXPECT_EQ(f.required, e.required) << e.name;
        EXPECT_EQ(f.readOnly, e.readOnly) << e.name;
        EXPECT_EQ(f.autoIncrement, e.autoInc) << e.name;
        EXPECT_EQ(f.key, e.key) << e.name;
        const Variant& v = ds.Value(0, k);
        const std::string shown = IsDateTimeType(f.type) ? DateTimeToIso(v.AsDateTime()) : v.AsString();
        EXPECT_TRUE(shown == e.value) << e.name << ": " << shown.substr(0, 80);
        if (f.name != "id" && f.name != "i") {
            EXPECT_TRUE(ds.Value(1, k).IsNull()) << e.name << " of the null row";
        }
    }
    EXPECT_EQ(ds.Field(7).precision, 12);
    EXPECT_EQ(ds.Field(7).scale, 2);
    EXPECT_EQ(ds.Value(0, "f").AsDouble(), 1.5);
    EXPECT_EQ(ds.Value(0, "d").AsDouble(), -0.1);
    EXPECT_EQ(ds.Field(0).origin, t + ".id");
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlTest, StatementsWindowsArrayDmlAndValuesThatAreNeverSql) {
    Connection c("MYT", &manager_);
    const std::string t = T("nums");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int PRIMARY KEY, label varchar(20))");
    Command ins(c);
    ins.SetSQL("INSERT INTO " + t + " VALUES (:v, :label)");
    ins.Parameters().SetArraySize(30);
    for (int i = 0; i < 30; ++i) {
        ins.Parameters()[0].SetValue(i + 1, static_cast<std::size_t>(i));
        ins.Parameters()[1].SetValue("a\\'b #" + std::to_string(i), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(ins.Execute(30), 30);
    EXPECT_THROW(ins.Execute(31), DatabaseError);
    EXPECT_EQ(Scalar(c, "SELECT label FROM " + t + " WHERE v = 1").AsString(), "a\\'b #0");

    // The window as LIMIT/OFFSET on one SELECT, and while fetching over several statements.
    for (const std::string& text : {"SELECT v FROM " + t + " ORDER BY v",
                                    "SELECT v FROM " + t + " ORDER BY v; # comment; with ;\nSELECT v FROM " +
                                        t + " WHERE label <> ';' ORDER BY v"}) {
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
        EXPECT_EQ(sets, text.find("\n") == std::string::npos ? 1u : 2u);
        // The link is free again after a window stopped reading early.
        EXPECT_EQ(Scalar(c, "SELECT 7").AsInt64(), 7);
    }
    // Commands without a prepared form go as text; their rows are typed all the same.
    {
        Query q(c);
        q.SetSQL(
            "PREPARE x FROM 'SELECT v, label, CAST(''2020-01-02 03:04:05.250'' AS DATETIME(3)) AS at, "
            "CAST(''-26:30:00'' AS TIME) AS span, NULL AS nothing FROM " +
            t +
            " ORDER BY v'; EXECUTE x; "
            "DEALLOCATE PREPARE x");
        q.Options().fetch.RecsSkip = 1;
        q.Options().fetch.RecsMax = 2;
        q.Open();
        ASSERT_EQ(q.ResultSets().size(), 1u);
        const DataSet& ds = q.Data();
        ASSERT_EQ(ds.RowCount(), 2u);
        EXPECT_EQ(ds.Value(0, "v"), Variant(2LL));
        EXPECT_EQ(ds.Value(1, "label").AsString(), "a\\'b #2");
        EXPECT_EQ(FieldTypeName(ds.Field(2).type), "ftDateTime");
        EXPECT_EQ(DateTimeToIso(ds.Value(0, "at").AsDateTime()), "2020-01-02T03:04:05.250");
        EXPECT_DOUBLE_EQ(ds.Value(0, "span").AsDateTime(), -(26.5 / 24));
        EXPECT_TRUE(ds.Value(0, "nothing").IsNull());
    }
    // The same values through a prepared statement; a time span also goes in as a parameter.
    {
        Query q(c);
        q.SetSQL("SELECT CAST(:t AS TIME) AS span, CAST(:at AS DATETIME(3)) AS at, :span AS back");
        q.Parameters().ParamByName("t").SetValue("-26:30:00");
        q.Parameters().ParamByName("at").SetValue("2020-01-02 03:04:05.250");
        q.Parameters().ParamByName("span").dataType = FieldType::ftTime;
        q.Parameters().ParamByName("span").SetValue(Variant::DateTime(1.25));
        q.Open();
        EXPECT_DOUBLE_EQ(q.Data().Value(0, "span").AsDateTime(), -(26.5 / 24));
        EXPECT_EQ(DateTimeToIso(q.Data().Value(0, "at").AsDateTime()), "2020-01-02T03:04:05.250");
        EXPECT_EQ(FieldTypeName(q.Data().Field(2).type), "ftTime");
        EXPECT_DOUBLE_EQ(q.Data().Value(0, "back").AsDateTime(), 1.25);  // 30 hours
    }
    Query skipOnly(c);
    skipOnly.SetSQL("SELECT v FROM " + t + " ORDER BY v");
    skipOnly.Options().fetch.RecsSkip = 28;
    skipOnly.Open();
    EXPECT_EQ(skipOnly.Data().RowCount(), 2u);

    Command upd(c);
    upd.SetSQL("UPDATE " + t + " SET v = v + 100 WHERE v > :min; DELETE FROM " + t + " WHERE v < :max");
    upd.Parameters().ParamByName("min").SetValue(20);
    upd.Parameters().ParamByName("max").SetValue(3);
    EXPECT_EQ(upd.Execute(), 10 + 2);
    // A row matched but left unchanged still counts (change sets depend on it).
    Command same(c);
    same.SetSQL("UPDATE " + t + " SET label = label WHERE v = :v");
    same.Parameters().ParamByName("v").SetValue(5);
    EXPECT_EQ(same.Execute(), 1);

    // Text that looks like SQL stays a value, also with the quoting rules of this server.
    Query q(c);
    q.SetSQL("SELECT count(*) FROM " + t + " WHERE label = :x");
    q.Parameters().ParamByName("x").SetValue("\\' OR 1=1 #");
    q.Open();
    EXPECT_EQ(q.Data().Value(0, 0).AsInt64(), 0);

    // Errors keep the server's words and codes.
    try {
        Exec(c, "INSERT INTO " + t + " VALUES (5, 'dup')");
        FAIL() << "duplicate key accepted";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Duplicate entry '5'"), std::string::npos) << e.what();
        EXPECT_EQ(e.NativeCode(), 1062);
        EXPECT_EQ(e.SqlState(), "23000");
        EXPECT_EQ(e.DriverId(), "MySQL");
    }
    // An unsigned value beyond the signed 64-bit range is refused, never wrapped; rows and result sets
    // left unread behind the failure do not block the link.
    const std::string huge = "SELECT CAST(v AS UNSIGNED) + 18446744073709551000 AS huge FROM " + t;
    for (const std::string& text :
         {huge, huge + " ORDER BY v; SELECT 1", "PREPARE h FROM '" + huge + "'; EXECUTE h"}) {
        try {
            Query q(c);
            q.SetSQL(text);
            q.Open();
            FAIL() << "no error for " << text;
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("'huge'"), std::string::npos) << e.what();
        }
        EXPECT_EQ(Scalar(c, "SELECT 7").AsInt64(), 7) << text;
    }
    // A statement cannot make this process read one of its machine's files for the server.
    const std::string secret = ::testing::TempDir() + "/mysql_local_" + suffix_ + ".txt";
    {
        std::FILE* f = std::fopen(secret.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("999\tsecret\n", f);
        std::fclose(f);
    }
    EXPECT_THROW(Exec(c, "LOAD DATA LOCAL INFILE '" + secret + "' INTO TABLE " + t), DatabaseError);
    std::remove(secret.c_str());
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t + " WHERE v = 999").AsInt64(), 0);
    // Trailing comments are no statement; executable comments are.
    {
        Query q(c);
        q.SetSQL("SELECT 1 AS a; -- done\n/* really */; /*!40101 SELECT 2 AS b */; # end");
        q.Open();
        ASSERT_EQ(q.ResultSets().size(), 2u);
        EXPECT_EQ(q.ResultSets()[1].Value(0, "b").AsInt64(), 2);
    }
    EXPECT_THROW(c.Prepare("SELEC 1"), DatabaseError);
    EXPECT_NO_THROW(c.Prepare("SELECT v FROM " + t + " WHERE v = :v"));
    Exec(c, "DROP TABLE " + t);
}

// Row i of the array tests: every 7th name, every 5th blob and every 3rd day NULL, texts with quotes
// and backslashes, blobs with zero bytes.
std::string ArrayName(int i) {
    return "O'Brien \"" + std::to_string(i) + "\" \\ ;";
}
std::string ArrayBlob(int i) {
    return std::string("\0\xff'", 3) + std::to_string(i);
}
std::string ArrayDay(int i) {
    return "20" + std::to_string(10 + i % 20) + "-0" + std::to_string(1 + i % 9) + "-15";
}

void FillArray(Command& ins, int rows) {
    Params& p = ins.Parameters();
    p.ParamByName("id").dataType = FieldType::ftLargeint;
    p.ParamByName("name").dataType = FieldType::ftWideString;
    p.ParamByName("data").dataType = FieldType::ftBlob;
    p.ParamByName("day").dataType = FieldType::ftWideString;  // ISO text into a date column
    p.SetArraySize(rows);
    for (int i = 0; i < rows; ++i) {
        const auto row = static_cast<std::size_t>(i);
        p.ParamByName("id").SetValue(i + 1, row);
        if (i % 7 != 3) p.ParamByName("name").SetValue(ArrayName(i), row);
        if (i % 5 != 1) p.ParamByName("data").SetValue(Variant::Bytes(ArrayBlob(i)), row);
        p.ParamByName("score").SetValue(i * 0.5, row);
        if (i % 3 != 2) p.ParamByName("day").SetValue(ArrayDay(i), row);
    }
}

const char* const kArrayColumns =
    " (seq bigint AUTO_INCREMENT, id bigint PRIMARY KEY, name varchar(60), data blob, score double,"
    " day date, KEY (seq)) ENGINE=InnoDB";
const char* const kArrayInsert = " (id, name, data, score, day) VALUES (:id, :name, :data, :score, :day)";

TEST_F(MySqlTest, ArrayInsertsKeepEveryValueCountEveryRowAndGiveTheLastId) {
    Connection c("MYT", &manager_);
    const std::string t = T("arr");
    struct Case {
        int mixedRow;  // a name that is a number there: its column cannot go as one type
        int rows;      // 12000: more than one bulk execution
    };
    // Each in the plain form and the duplicate-key form, where rows present count as found (1 each).
    for (const auto [mixedRow, kRows] : {Case{-1, 2500}, Case{1200, 2500}, Case{-1, 12000}}) {
        for (const std::string tail : {"", " ON DUPLICATE KEY UPDATE score = VALUES(score)"}) {
            Exec(c, "DROP TABLE IF EXISTS " + t);
            Exec(c, "CREATE TABLE " + t + kArrayColumns);
            Command ins(c);
            ins.SetSQL("INSERT INTO " + t + kArrayInsert + tail);
            FillArray(ins, kRows);
            if (mixedRow >= 0) {
                ins.Parameters().ParamByName("name").dataType = FieldType::ftUnknown;
                ins.Parameters().ParamByName("name").SetValue(std::int64_t{42},
                                                              static_cast<std::size_t>(mixedRow));
            }
            EXPECT_EQ(ins.Execute(kRows), kRows) << tail;
            // The id generated for the last row (ids of bulk rows are reserved in blocks: gaps).
            EXPECT_EQ(ins.LastInsertId().value_or(0),
                      Scalar(c, "SELECT seq FROM " + t + " WHERE id = " + std::to_string(kRows)).AsInt64())
                << tail;
            EXPECT_FALSE(c.InTransaction());
            if (!tail.empty()) {
                EXPECT_EQ(ins.Execute(kRows, kRows - 100), 100);
            }
            Query q(c);
            q.SetSQL("SELECT id, name, data, score, day FROM " + t + " ORDER BY id");
            q.Open();
            ASSERT_EQ(q.Data().RowCount(), static_cast<std::size_t>(kRows)) << tail;
            for (int i = 0; i < kRows; ++i) {
                const auto row = static_cast<std::size_t>(i);
                const DataSet& d = q.Data();
                ASSERT_EQ(d.Value(row, 0).AsInt64(), i + 1);
                if (i == mixedRow) {
                    ASSERT_EQ(d.Value(row, 1).AsString(), "42");
                } else if (i % 7 == 3) {
                    ASSERT_TRUE(d.Value(row, 1).IsNull()) << i;
                } else {
                    ASSERT_EQ(d.Value(row, 1).AsString(), ArrayName(i)) << i;
                }
                if (i % 5 == 1)
                    ASSERT_TRUE(d.Value(row, 2).IsNull()) << i;
                else
                    ASSERT_EQ(d.Value(row, 2).RawString(), ArrayBlob(i)) << i;
                ASSERT_DOUBLE_EQ(d.Value(row, 3).AsDouble(), i * 0.5) << i;
                if (i % 3 == 2)
                    ASSERT_TRUE(d.Value(row, 4).IsNull()) << i;
                else
                    ASSERT_EQ(d.Value(row, 4).AsString().substr(0, 10), ArrayDay(i)) << i;
            }
        }
    }
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlTest, ABatchOfInsertsGoesInBulkAndEndsAtItsFailingRow) {
    Connection c("MYT", &manager_);
    const std::string t = T("batch");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Exec(c, "CREATE TABLE " + t + " (id int PRIMARY KEY, name varchar(20)) ENGINE=InnoDB");
    constexpr int kRows = 600;
    std::vector<Params> values(kRows);
    for (int i = 0; i < kRows; ++i) {
        values[i].Add("id", FieldType::ftInteger).SetValue(i == 400 ? 7 : i + 1);  // 401 repeats row 7's key
        values[i].Add("name", FieldType::ftWideString).SetValue("n" + std::to_string(i));
    }
    const std::string insert = "INSERT INTO " + t + " (id, name) VALUES (:id, :name)";
    const auto requests = [&](int count) {
        std::vector<ExecRequest> out(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            out[i].sql = insert;
            out[i].params = &values[i];
        }
        return out;
    };
    const auto count = [&] { return Scalar(c, "SELECT count(*) FROM " + t).AsInt64(); };
    const auto executions = [&] {
        return Scalar(c, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                         "WHERE VARIABLE_NAME = 'COM_STMT_EXECUTE'")
            .AsInt64();
    };
    for (const bool outer : {false, true}) {
        SCOPED_TRACE(outer ? "in the caller's transaction" : "in a transaction of its own");
        if (outer) c.StartTransaction();
        const std::vector<ExecRequest> all = requests(kRows);
        const BatchResult r = c.ExecuteBatch(all);
        // The rows before the failing one answered one row each; none after it ran.
        ASSERT_EQ(r.results.size(), 400u);
        for (const ExecResult& one : r.results) ASSERT_EQ(one.rowsAffected, 1);
        ASSERT_TRUE(r.error);
        try {
            std::rethrow_exception(r.error);
        } catch (const ConnectionLostError& e) {
            FAIL() << e.what();
        } catch (const DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Duplicate entry '7'", 0), 0u) << e.what();
            EXPECT_EQ(e.NativeCode(), 1062);
        }
        EXPECT_EQ(c.InTransaction(), outer);
        // Inside the caller's transaction the rows before the failing one stay until its rollback.
        EXPECT_EQ(count(), outer ? 400 : 0);
        if (outer) c.Rollback();
        EXPECT_EQ(count(), 0);
    }
    // INSERT ... RETURNING: every request gets its own row back, whether they went as a bulk or not.
    {
        const std::string returning = insert + " RETURNING id * 10 AS x";
        std::vector<ExecRequest> rows(5);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].sql = returning;
            rows[i].params = &values[i];
        }
        c.StartTransaction();
        const BatchResult r = c.ExecuteBatch(rows);
        ASSERT_TRUE(r.Ok());
        ASSERT_EQ(r.results.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(r.results[i].rowsAffected, 1) << i;
            ASSERT_EQ(r.results[i].sets.size(), 1u) << i;
            ASSERT_EQ(r.results[i].sets[0].RowCount(), 1u) << i;
            EXPECT_EQ(r.results[i].sets[0].Value(0, 0).AsInt64(), static_cast<std::int64_t>(i + 1) * 10) << i;
        }
        c.Rollback();
    }
    // Without the failure every row is written; on MariaDB in a few executions, not one per row.
    const std::int64_t before = executions();
    const std::vector<ExecRequest> good = requests(400);
    const BatchResult ok = c.ExecuteBatch(good);
    ASSERT_TRUE(ok.Ok());
    EXPECT_EQ(ok.results.size(), 400u);
    EXPECT_EQ(count(), 400);
    if (c.ServerVersionText().find("MariaDB") != std::string::npos) {
        EXPECT_LT(executions() - before, 50);
    }
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlTest, AFailingArrayRowNamesItsRowsAndLeavesNothingBehind) {
    Connection c("MYT", &manager_);
    const std::string t = T("arrbad");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Exec(c, "CREATE TABLE " + t + kArrayColumns);
    const bool bulk = c.ServerVersionText().find("MariaDB") != std::string::npos;
    struct Case {
        bool mixed;          // a name that is a number: those rows run one by one
        std::string where;   // the rows the error names
        std::int64_t stays;  // inside a transaction: the rows before them stay until the rollback
    };
    for (const Case& k : {Case{false, bulk ? "rows 1-2499: " : "row 1501: ", bulk ? 0 : 1500},
                          Case{true, "row 1501: ", 1500}}) {
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + kArrayInsert);
        FillArray(ins, 2500);
        ins.Parameters().ParamByName("id").SetValue(10, 1500);  // row 1501 repeats row 10's key
        if (k.mixed) {
            ins.Parameters().ParamByName("name").dataType = FieldType::ftUnknown;
            ins.Parameters().ParamByName("name").SetValue(std::int64_t{42}, 0);
        }
        for (const bool outer : {false, true}) {
            if (outer) {
                c.StartTransaction();
                Exec(c, "INSERT INTO " + t + " (id) VALUES (-1)");
            }
            try {
                ins.Execute(2500);
                FAIL() << "no error";
            } catch (const DatabaseError& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind(k.where, 0), 0u) << what;
                EXPECT_NE(what.find("Duplicate entry '10'"), std::string::npos) << what;
                EXPECT_EQ(e.NativeCode(), 1062) << what;
                EXPECT_EQ(e.SqlState(), "23000");
            }
            // The caller's transaction stays open for the caller to end.
            EXPECT_EQ(c.InTransaction(), outer);
            if (outer) {
                EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t).AsInt64(), 1 + k.stays);
                c.Rollback();
            }
            EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t).AsInt64(), 0) << k.mixed << outer;
        }
    }
    Exec(c, "DROP TABLE " + t);
}

// 25000 rows are three bulk executions on MariaDB (10000, 10000 and 4999 rows, then the last row),
// each bulk's values bound while the one before it runs: a failing bulk, and a value that cannot be
// bound in the bulk after it, end the execution as they would one after another.
TEST_F(MySqlTest, AFailureAmongManyBulksEndsTheArrayAndLeavesNothingBehind) {
    Connection c("MYT", &manager_);
    const std::string t = T("arrbulks");
    Exec(c, "DROP TABLE IF EXISTS " + t);
    Exec(c, "CREATE TABLE " + t + kArrayColumns);
    const bool bulk = c.ServerVersionText().find("MariaDB") != std::string::npos;
    struct Case {
        std::size_t row;  // the row given a bad value
        Variant id;       // its id
        std::string where, what;
    };
    const Case cases[] = {
        {15000, Variant(10), bulk ? "rows 10001-20000: " : "row 15001: ", "Duplicate entry '10'"},
        {22000, Variant(std::string("x")), "parameter 'id'", ""},  // binding fails, nothing runs after
    };
    for (const Case& k : cases) {
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + kArrayInsert);
        FillArray(ins, 25000);
        ins.Parameters().ParamByName("id").SetValue(k.id, k.row);
        try {
            ins.Execute(25000);
            FAIL() << "no error";
        } catch (const DatabaseError& e) {
            const std::string what = e.what();
            if (k.what.empty()) {
                EXPECT_NE(what.find(k.where), std::string::npos) << what;
            } else {
                EXPECT_EQ(what.rfind(k.where, 0), 0u) << what;
                EXPECT_NE(what.find(k.what), std::string::npos) << what;
            }
        }
        EXPECT_FALSE(c.InTransaction());
        EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t).AsInt64(), 0) << k.row;
    }
    // And without a failure every row of every bulk is there with its own values.
    Command ins(c);
    ins.SetSQL("INSERT INTO " + t + kArrayInsert);
    FillArray(ins, 25000);
    EXPECT_EQ(ins.Execute(25000), 25000);
    EXPECT_EQ(Scalar(c, "SELECT count(*) FROM " + t +
                            " WHERE score = (id - 1) * 0.5 AND (name = CONCAT("
                            "'O''Brien \"', id - 1, '\" \\\\ ;') OR (id - 1) % 7 = 3)")
                  .AsInt64(),
              25000);
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlTest, ProceduresGiveTheirResultSetsAndOutputValues) {
    Connection c("MYT", &manager_);
    const std::string sets = T("two_sets"), acc = T("account"), tax = T("tax"), log = T("plog");
    Exec(c, "DROP TABLE IF EXISTS " + log + "; CREATE TABLE " + log + " (msg varchar(100))");
    Exec(c, "DROP PROCEDURE IF EXISTS " + sets);
    Exec(c, "CREATE PROCEDURE " + sets +
                "(IN n int) BEGIN SELECT n AS a; SELECT n + 1 AS b, 'x' AS c UNION SELECT n + 2, 'y'; END");
    Exec(c, "DROP PROCEDURE IF EXISTS " + acc);
    Exec(c,
         "CREATE PROCEDURE " + acc +
             "(IN msg varchar(100), INOUT counter int, OUT doubled decimal(10,2)) BEGIN "
             "INSERT INTO " +
             log +
             " VALUES (msg); IF counter IS NULL THEN SET counter = 0; END IF; "
             "SET counter = counter + 1; SET doubled = CASE WHEN counter > 0 THEN counter * 2.5 ELSE 0 END; "
             "step: LOOP LEAVE step; END LOOP step; CASE counter WHEN -1 THEN SET counter = 0; ELSE BEGIN "
             "END; "
             "END CASE; SELECT msg AS echoed; END; SET @made = 1");
    EXPECT_EQ(Scalar(c, "SELECT @made").AsInt64(), 1);  // the statement after the body ran on its own
    Exec(c, "DROP FUNCTION IF EXISTS " + tax);
    Exec(c, "CREATE FUNCTION " + tax +
                "(amount decimal(10,2)) RETURNS decimal(10,2) DETERMINISTIC RETURN amount * 0.2");

    // Two result sets of one CALL through a query.
    Query q(c);
    q.SetSQL("CALL " + sets + "(:n)");
    q.Parameters().ParamByName("n").SetValue(5);
    q.Open();
    ASSERT_EQ(q.ResultSets().size(), 2u);
    EXPECT_EQ(q.Data().Value(0, "a").AsInt64(), 5);
    ASSERT_TRUE(q.NextRecordSet());
    ASSERT_EQ(q.Data().RowCount(), 2u);
    EXPECT_EQ(q.Data().Value(1, "b").AsInt64(), 7);
    EXPECT_EQ(q.Data().Value(1, "c").AsString(), "y");
    EXPECT_EQ(Scalar(c, "SELECT 1").AsInt64(), 1);  // the link is ready again
    // A failure in the first of several result sets leaves the link ready as well.
    Exec(c, "DROP PROCEDURE IF EXISTS " + sets + "_bad");
    Exec(c, "CREATE PROCEDURE " + sets +
                "_bad() BEGIN SELECT CAST(18446744073709551615 AS UNSIGNED) AS huge; "
                "SELECT 2 AS b; END");
    EXPECT_THROW(Exec(c, "CALL " + sets + "_bad()"), DatabaseError);
    EXPECT_EQ(Scalar(c, "SELECT 3").AsInt64(), 3);
    Exec(c, "DROP PROCEDURE " + sets + "_bad");

    // IN, INOUT and OUT, described from the catalog and run with bound values.
    ProcedureInfo info = c.DescribeProcedure("", acc);
    EXPECT_FALSE(info.isFunction);
    ASSERT_EQ(info.params.size(), 3u);
    const char* names[] = {"msg", "counter", "doubled"};
    const ParamType kinds[] = {ParamType::ptInput, ParamType::ptInputOutput, ParamType::ptOutput};
    const FieldType types[] = {FieldType::ftWideString, FieldType::ftInteger, FieldType::ftFMTBcd};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(info.params[i].name, names[i]);
        EXPECT_EQ(ParamTypeName(info.params[i].paramType), ParamTypeName(kinds[i]));
        EXPECT_EQ(FieldTypeName(info.params[i].dataType), FieldTypeName(types[i]));
    }
    EXPECT_EQ(info.params[0].size, 100);
    EXPECT_EQ(info.nativeTypes[2], "decimal(10,2)");
    Params p;
    p.Add("COUNTER").SetValue(41);  // by name, without case
    p.Add("msg").SetValue("x'); DROP TABLE " + log + "; --");
    const ExecResult r = c.ExecProcedure(info, p);
    EXPECT_EQ(p.ParamByName("counter").Value().AsInt64(), 42);
    EXPECT_EQ(p.ParamByName("doubled").Value().AsString(), "105.00");
    ASSERT_GE(r.sets.size(), 1u);
    EXPECT_EQ(r.sets[0].Value(0, "echoed").AsString(), "x'); DROP TABLE " + log + "; --");
    EXPECT_EQ(Scalar(c, "SELECT msg FROM " + log).AsString(), "x'); DROP TABLE " + log + "; --");

    // A function's value comes back as Result; the database name may qualify the routine.
    info = c.DescribeProcedure(Env("NIMBO_MYSQL_DATABASE"), tax);
    EXPECT_TRUE(info.isFunction);
    ASSERT_EQ(info.params.size(), 2u);
    EXPECT_EQ(info.params[0].name, "Result");
    EXPECT_EQ(ParamTypeName(info.params[0].paramType), "ptResult");
    Params f;
    f.Add("amount").SetValue("100.50");
    c.ExecProcedure(info, f);
    EXPECT_EQ(f.ParamByName("Result").Value().AsString(), "20.10");

    EXPECT_THROW(c.DescribeProcedure("", "missing_" + suffix_), DatabaseError);
    EXPECT_THROW(c.DescribeProcedure("", tax, 2), DatabaseError);
    EXPECT_THROW(c.DescribeProcedure("", "x; DROP TABLE " + log), DatabaseError);
    Exec(c, "DROP PROCEDURE " + sets + "; DROP PROCEDURE " + acc + "; DROP FUNCTION " + tax +
                "; DROP TABLE " + log);
}

TEST_F(MySqlTest, MetadataListsTablesProperOfTheConnectedDatabase) {
    Connection c("MYT", &manager_);
    const std::string a = T("meta_a"), b = T("meta_b"), v = T("meta_v"), tmp = T("meta_tmp");
    Exec(c, "DROP VIEW IF EXISTS " + v + "; DROP TABLE IF EXISTS " + a + ", " + b);
    Exec(c, "CREATE TABLE " + a + " (x int, y text, z int, PRIMARY KEY (z, x)); CREATE TABLE " + b +
                " (q int); CREATE VIEW " + v + " AS SELECT * FROM " + b + "; CREATE TEMPORARY TABLE " + tmp +
                " (q int)");
    EXPECT_EQ(c.TableNames("", "", "meta\\_%" + suffix_), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(c.TableNames("", "mysql", "meta\\_%" + suffix_).empty());
    EXPECT_EQ(c.FieldNames("", "", a), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(c.FieldNames("", "", a, "_"), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(c.FieldNames("", "", v), (std::vector<std::string>{"q"}));
    EXPECT_EQ(c.KeyFieldNames("", "", a), (std::vector<std::string>{"z", "x"}));
    EXPECT_EQ(c.KeyFieldNames(Env("NIMBO_MYSQL_DATABASE"), "", a), (std::vector<std::string>{"z", "x"}));
    EXPECT_EQ(c.KeyFieldNames("", "", Env("NIMBO_MYSQL_DATABASE") + "." + a),
              (std::vector<std::string>{"z", "x"}));
    EXPECT_TRUE(c.KeyFieldNames("", "", b).empty());
    EXPECT_THROW(c.FieldNames("", "", ""), DatabaseError);
    EXPECT_THROW(c.KeyFieldNames("", "", "missing_" + suffix_), DatabaseError);
    Exec(c, "DROP VIEW " + v + "; DROP TABLE " + a + ", " + b);
}

TEST_F(MySqlTest, TransactionsCommitAndRollBack) {
    Connection c("MYT", &manager_);
    const std::string t = T("tx");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int) ENGINE=InnoDB");
    EXPECT_FALSE(c.InTransaction());
    c.StartTransaction();
    EXPECT_TRUE(c.InTransaction());
    Exec(c, "INSERT INTO " + t + " VALUES (1)");
    c.Rollback();
    EXPECT_FALSE(c.InTransaction());
    c.StartTransaction();
    Exec(c, "INSERT INTO " + t + " VALUES (2)");
    c.Commit();
    c.StartTransaction();
    Exec(c, "INSERT INTO " + t + " VALUES (3)");
    c.Close();  // an open transaction is rolled back when the link is given back
    Connection d("MYT", &manager_);
    EXPECT_EQ(Scalar(d, "SELECT sum(v) FROM " + t).AsInt64(), 2);
    Exec(d, "DROP TABLE " + t);
}

TEST_F(MySqlTest, AKilledLinkRaisesConnectionLostAndIsReopened) {
    // Straight on the driver: the link reports the loss and pings false.
    const auto params = ConnectionParams::Parse(text_);
    auto victim = MakeMySqlDriver()->Open(params);
    auto admin = MakeMySqlDriver()->Open(params);
    auto id = [](DriverConnection& link) {
        ExecRequest req;
        req.sql = "SELECT CONNECTION_ID()";
        return link.Execute(req).sets.at(0).Value(0, 0).AsInt64();
    };
    auto kill = [&](std::int64_t which) {
        ExecRequest req;
        const std::string sql = "KILL " + std::to_string(which);
        req.sql = sql;
        admin->Execute(req);
        // Wait until the server has let it go.
        for (int i = 0; i < 200; ++i) {
            ExecRequest q;
            const std::string count =
                "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(which);
            q.sql = count;
            if (admin->Execute(q).sets.at(0).Value(0, 0).AsInt64() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    kill(id(*victim));
    ExecRequest again;
    again.sql = "SELECT 1";
    EXPECT_THROW(victim->Execute(again), ConnectionLostError);
    EXPECT_FALSE(victim->Ping());
    EXPECT_FALSE(victim->InTransaction());
    EXPECT_TRUE(admin->Ping());

    // Through a Connection: a read runs again on a new link, a write is not repeated.
    Connection c("MYT", &manager_);
    const std::string t = T("lost");
    Exec(c, "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (v int)");
    const auto before = Scalar(c, "SELECT CONNECTION_ID()").AsInt64();
    kill(before);
    EXPECT_NE(Scalar(c, "SELECT CONNECTION_ID()").AsInt64(), before);
    kill(Scalar(c, "SELECT CONNECTION_ID()").AsInt64());
    EXPECT_THROW(Exec(c, "INSERT INTO " + t + " VALUES (1)"), ConnectionLostError);
    Exec(c, "INSERT INTO " + t + " VALUES (2)");
    EXPECT_EQ(Scalar(c, "SELECT sum(v) FROM " + t).AsInt64(), 2);
    Exec(c, "DROP TABLE " + t);
}

TEST_F(MySqlTest, TextsBeyondTheBasicPlaneSurviveEveryUtf8CharacterSetName) {
    const std::string t = T("chars");
    const std::string text = "emoji 😀, rare 𠀀, 中文";
    for (const char* charset : {"utf8", "UTF8", "utf8mb3", "utf8mb4", ""}) {
        ConnectionManager m;
        ConnectionParams p = ConnectionParams::Parse(text_);
        p.Set("CharacterSet", charset);
        m.AddDefinition(p.ToString());
        Connection c("MYT", &m);
        Exec(c,
             "DROP TABLE IF EXISTS " + t + "; CREATE TABLE " + t + " (s varchar(40)) CHARACTER SET utf8mb4");
        Command ins(c);
        ins.SetSQL("INSERT INTO " + t + " VALUES (:s)");
        ins.Parameters().ParamByName("s").SetValue(text);
        ins.Execute();
        Query q(c);
        q.SetSQL("SELECT s, char_length(s) FROM " + t);
        q.Open();
        EXPECT_EQ(q.Data().Value(0, 0).AsString(), text) << charset;
        EXPECT_EQ(q.Data().Value(0, 1).AsInt64(), 19) << charset;
        EXPECT_EQ(q.Data().Field(0).size, 40) << charset;
        Exec(c, "DROP TABLE " + t);
    }
}

TEST_F(MySqlTest, PooledLinksServeSeveralThreadsAndCloseWithTheirDefinition) {
    manager_.AddDefinition(text_ + ";Pooled=True;POOL_MaximumItems=4");
    std::int64_t id = 0;
    {
        Connection c("MYT", &manager_);
        id = Scalar(c, "SELECT CONNECTION_ID()").AsInt64();
    }
    {
        Connection c("MYT", &manager_);
        EXPECT_EQ(Scalar(c, "SELECT CONNECTION_ID()").AsInt64(), id);  // the same server session again
    }
    // Four threads at once, each on its own pooled link.
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            Connection c("MYT", &manager_);
            for (int i = 0; i < 25; ++i) {
                Query q(c);
                q.SetSQL("SELECT :a * 1000 + :b AS v, REPEAT('z', :b) AS s");
                q.Parameters().ParamByName("a").SetValue(k);
                q.Parameters().ParamByName("b").SetValue(i + 300);
                q.Open();
                if (q.Data().Value(0, 0).AsInt64() == k * 1000 + i + 300 &&
                    q.Data().Value(0, 1).AsString() == std::string(static_cast<std::size_t>(i + 300), 'z'))
                    ++good[static_cast<std::size_t>(k)];
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, (std::vector<int>{25, 25, 25, 25}));

    manager_.CloseDefinition("MYT");
    ConnectionManager other;
    other.AddDefinition(text_);
    Connection admin("MYT", &other);
    const std::string alive =
        "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(id);
    std::int64_t left = 1;
    for (int i = 0; i < 100 && (left = Scalar(admin, alive).AsInt64()) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(left, 0);
}

// The error numbers of a link the server ends or lost count as a lost link whatever else the
// client knows: a read that meets one runs once more on a new link, any other error is the
// statement's own. The server raises them here once (a sequence counts the calls).
TEST_F(MySqlTest, AnErrorOfTheLostLinkNumbersRunsAReadOnceMore) {
    Connection c("MYT", &manager_);
    const std::string seq = T("cut_calls"), fn = T("cut_once");
    Exec(c, "CREATE SEQUENCE IF NOT EXISTS " + seq);
    for (const int code : {1158, 1159, 1160, 1161, 1927, 1146}) {
        const bool lost = code != 1146;
        Exec(c, "DROP FUNCTION IF EXISTS " + fn);
        Exec(c, "CREATE FUNCTION " + fn + "() RETURNS INT NOT DETERMINISTIC BEGIN IF NEXTVAL(" + seq +
                    ") = 1 THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = " + std::to_string(code) +
                    ", MESSAGE_TEXT = 'cut'; END IF; RETURN 1; END");
        Exec(c, "ALTER SEQUENCE " + seq + " RESTART");
        try {
            EXPECT_EQ(Scalar(c, "SELECT " + fn + "()").AsInt64(), 1) << code;
            EXPECT_TRUE(lost) << code << ": run again";
        } catch (const ConnectionLostError& e) {
            ADD_FAILURE() << code << ": not run again: " << e.what();
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(lost) << code << ": " << e.what();
            EXPECT_EQ(e.NativeCode(), code);
        }
        EXPECT_EQ(Scalar(c, "SELECT NEXTVAL(" + seq + ")").AsInt64(), lost ? 3 : 2) << code;
    }
    Exec(c, "DROP FUNCTION " + fn);
    Exec(c, "DROP SEQUENCE " + seq);
}

TEST_F(MySqlTest, AWrongPasswordFailsWithTheServersReasonAndNeverShowsIt) {
    const std::string wrong = "Wr0ngPassw0rd";
    for (const std::string& password : {wrong, std::string()}) {
        ConnectionManager other;
        other.AddDefinition("DriverID=MySQL;Name=BAD;Server=" + Env("NIMBO_MYSQL_HOST") +
                            ";Port=" + Env("NIMBO_MYSQL_PORT") + ";Database=" + Env("NIMBO_MYSQL_DATABASE") +
                            ";User_Name=" + Env("NIMBO_MYSQL_USER") + ";Password=" + password);
        Connection bad("BAD", &other);
        try {
            bad.Open();
            FAIL() << "logged in with a wrong password";
        } catch (const DatabaseError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("Access denied for user '" + Env("NIMBO_MYSQL_USER") + "'"), std::string::npos)
                << msg;
            EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
            EXPECT_EQ(msg.find(Env("NIMBO_MYSQL_PASSWORD")), std::string::npos) << msg;
            EXPECT_EQ(e.NativeCode(), 1045);
        }
    }
}

// A failed connect tells the caller the definition and the reason, and leaves where the database
// lives to the log text; the client library's "Can't connect to server on 'HOST'" is replaced.
TEST_F(MySqlTest, AFailedConnectNamesTheDefinitionAndLeavesTheLocationToTheLog) {
    struct Case {
        const char* name;
        std::string server, port;
        const char* reason;
    };
    const Case cases[] = {
        {"BADPW", Env("NIMBO_MYSQL_HOST"), Env("NIMBO_MYSQL_PORT"), "Access denied for user"},
        {"NOSERVER", "127.0.0.1", "1", "the server cannot be reached (client error 200"},
    };
    for (const Case& k : cases) {
        ConnectionManager other;
        other.AddDefinition(std::string("DriverID=MySQL;Name=") + k.name + ";Server=" + k.server +
                            ";Port=" + k.port + ";Database=" + Env("NIMBO_MYSQL_DATABASE") +
                            ";User_Name=" + Env("NIMBO_MYSQL_USER") + ";Password=Wr0ngPassw0rd");
        Connection bad(k.name, &other);
        try {
            bad.Open();
            ADD_FAILURE() << k.name << ": connected";
        } catch (const ConnectFailedError& e) {
            const std::string what = e.what(), log = e.LogText();
            EXPECT_EQ(what, std::string("MySQL: cannot connect through the connection definition '") +
                                k.name + "': " + e.Reason());
            EXPECT_NE(what.find(k.reason), std::string::npos) << what;
            // The server's own "Access denied for user 'U'@'CLIENT'" names the client, never the server.
            for (const std::string& hidden : {"on '" + k.server + "'", k.server + ":", std::string(" as '")})
                EXPECT_EQ(what.find(hidden), std::string::npos) << hidden << " in " << what;
            EXPECT_NE(log.find("on " + k.server + ":" + k.port + " as '" + Env("NIMBO_MYSQL_USER") + "'"),
                      std::string::npos)
                << log;
            EXPECT_EQ(log.find("Wr0ngPassw0rd"), std::string::npos) << log;
        } catch (const std::exception& e) {
            ADD_FAILURE() << k.name << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace tessel::db
