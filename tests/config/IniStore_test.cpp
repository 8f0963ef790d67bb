#include "config/IniStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/config/TempDir.h"

namespace tessel {
namespace {

using test::TempDir;

struct ParseCase {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> expected;  // nullopt: the key is absent
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class IniParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IniParse, ReadsValue) {
    const ParseCase& c = GetParam();
    IniFileStore store("/nonexistent-folder/x.ini");
    store.LoadFromText(c.text);
    std::string value;
    bool found = store.ReadValue(c.section, c.key, value);
    ASSERT_EQ(found, c.expected.has_value());
    if (found) {
        EXPECT_EQ(value, *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniParse,
    ::testing::Values(
        ParseCase{"plain", "[general]\nhttp_port=8809\n", "general", "http_port", "8809"},
        ParseCase{"case_insensitive_names", "[General]\nHTTP_Port=1\n", "gEneral", "http_port", "1"},
        ParseCase{"crlf_and_blanks", "[general]\r\n  http_port = 81 \r\n", "general", "http_port", "81"},
        ParseCase{"utf8_bom", "\xEF\xBB\xBF[ui]\napp_title=标题\n", "ui", "app_title", "标题"},
        ParseCase{"comments_skipped", "[a]\n;k=1\n#k=2\nk=3\n", "a", "k", "3"},
        ParseCase{"value_keeps_equals", "[definition]\nORVA=DriverID=SQLite;Name=ORVA\n", "definition",
                  "ORVA", "DriverID=SQLite;Name=ORVA"},
        ParseCase{"first_of_repeated_key_wins", "[a]\nk=1\nk=2\n", "a", "k", "1"},
        ParseCase{"repeated_section_merges", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "a", "z", "3"},
        ParseCase{"entry_before_any_section_ignored", "k=1\n[a]\n", "a", "k", std::nullopt},
        ParseCase{"damaged_header_drops_its_entries", "[a]\nk=1\n[broken\nk2=2\n", "a", "k2", std::nullopt},
        ParseCase{"line_without_equals_ignored", "[a]\ngarbage\nk=v\n", "a", "k", "v"},
        ParseCase{"empty_value", "[a]\nk=\n", "a", "k", ""},
        ParseCase{"quoted_value_unescaped", "[a]\nk=\"x\\ny\\\\z\\\"\"\n", "a", "k", "x\ny\\z\""},
        ParseCase{"unknown_escape_kept", "[a]\nk=\"C:\\path\"\n", "a", "k", "C:\\path"},
        ParseCase{"lone_quote_kept", "[a]\nk=\"\n", "a", "k", "\""},
        ParseCase{"nul_bytes_do_not_stop_parsing", std::string("[a]\nx=\0\nk=v\n", 12), "a", "k", "v"},
        ParseCase{"no_trailing_newline", "[a]\nk=v", "a", "k", "v"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniStore, ValuesRoundTripThroughTheFileText) {
    const std::vector<std::string> values = {"plain",
                                             "",
                                             "line1\nline2\nline3",
                                             "  leading and trailing  ",
                                             "\"quoted\"",
                                             "back\\slash\\n",
                                             "crlf\r\nend",
                                             "中文值",
                                             "a=b;c=d",
                                             "\"",
                                             "tab\tinside"};
    IniFileStore store("/nonexistent-folder/x.ini");
    for (std::size_t i = 0; i < values.size(); ++i)
        store.WriteString("s", "k" + std::to_string(i), values[i]);
    IniFileStore reread("/nonexistent-folder/y.ini");
    reread.LoadFromText(store.SaveToText());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(reread.ReadString("s", "k" + std::to_string(i), "<missing>"), values[i]) << "value " << i;
}

// A file cut off at any byte still loads; every value read back is a prefix of what was written
// (only the cut line can be short), and nothing outside the file appears.
TEST(IniStore, EveryTruncationLoadsCleanly) {
    IniFileStore full("/nonexistent-folder/x.ini");
    full.WriteString("general", "http_port", "8809");
    full.WriteString("webserver", "response_headers", "A:1\nB:2");
    full.WriteString("definition", "ORVA", "DriverID=SQLite;Name=ORVA");
    const std::string text = full.SaveToText();
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        IniFileStore part("/nonexistent-folder/x.ini");
        part.LoadFromText(std::string_view(text).substr(0, cut));
        for (const auto& section : part.ReadSections())
            for (const auto& [key, value] : part.ReadSectionValues(section)) {
                std::string original;
                ASSERT_TRUE(full.ReadValue(section, key, original))
                    << "cut " << cut << ": " << section << "/" << key;
                if (key != "response_headers") {  // a cut quoted value reads as its raw text
                    EXPECT_EQ(original.substr(0, value.size()), value) << "cut " << cut;
                }
            }
    }
}

struct NumberCase {
    const char* text;
    int32_t asInteger;  // with default -7
    int asBool;         // with default true; -1 = true expected via default
    double asFloat;     // with default -7.5
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class IniNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(IniNumbers, TypedReadersConvertOrFallBack) {
    const NumberCase& c = GetParam();
    IniFileStore store("/nonexistent-folder/x.ini");
    store.WriteString("n", "v", c.text);
    EXPECT_EQ(store.ReadInteger("n", "v", -7), c.asInteger);
    EXPECT_EQ(store.ReadBool("n", "v", true), c.asBool != 0);
    EXPECT_DOUBLE_EQ(store.ReadFloat("n", "v", -7.5), c.asFloat);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniNumbers,
                         ::testing::Values(NumberCase{"12", 12, 1, 12.0}, NumberCase{" 12 ", 12, 1, 12.0},
                                           NumberCase{"0", 0, 0, 0.0},
                                           NumberCase{"-2147483648", INT32_MIN, 1, -2147483648.0},
                                           NumberCase{"2147483648", -7, 1, 2147483648.0},
                                           NumberCase{"0x1F", 31, 1, -7.5}, NumberCase{"2.5", -7, 1, 2.5},
                                           NumberCase{"1e3", -7, 1, 1000.0}, NumberCase{"true", -7, 1, -7.5},
                                           NumberCase{"False", -7, 0, -7.5}, NumberCase{"abc", -7, 1, -7.5},
                                           NumberCase{"", -7, 1, -7.5}, NumberCase{"12abc", -7, 1, -7.5},
                                           NumberCase{"nan", -7, 1, -7.5}));

TEST(IniStore, WritersUseTheDocumentedTexts) {
    IniFileStore store("/nonexistent-folder/x.ini");
    store.WriteBool("s", "t", true);
    store.WriteBool("s", "f", false);
    store.WriteFloat("s", "half", 2.5);
    store.WriteFloat("s", "date", 45000.5);
    store.WriteFloat("s", "zero", 0.0);
    store.WriteInteger("s", "neg", -42);
    EXPECT_EQ(store.SaveToText(), "[s]\nt=1\nf=0\nhalf=2.5\ndate=45000.5\nzero=0\nneg=-42\n");
}

TEST(IniStore, RefusesNamesThatWouldCorruptTheFile) {
    IniFileStore store("/nonexistent-folder/x.ini");
    for (const char* key : {"", "a=b", "a\nb", "[x", ";x", " x"})
        EXPECT_THROW(store.WriteString("s", key, "v"), EIniStoreError) << '"' << key << '"';
    for (const char* section : {"a]b", "a\n[b", " a"})
        EXPECT_THROW(store.WriteString(section, "k", "v"), EIniStoreError) << '"' << section << '"';
    EXPECT_TRUE(store.ReadSections().empty());
}

TEST(IniStore, SectionOperationsKeepFileOrder) {
    IniFileStore store("/nonexistent-folder/x.ini");
    store.LoadFromText("[a]\n2=two\n0=zero\n1=one\n[b]\nx=1\n");
    TIniEntries expected = {{"2", "two"}, {"0", "zero"}, {"1", "one"}};
    EXPECT_EQ(store.ReadSectionValues("A"), expected);
    store.DeleteKey("a", "0");
    store.WriteString("a", "0", "again");  // a rewritten key goes last, an updated one stays
    store.WriteString("a", "2", "TWO");
    expected = {{"2", "TWO"}, {"1", "one"}, {"0", "again"}};
    EXPECT_EQ(store.ReadSectionValues("a"), expected);
    store.EraseSection("A");
    EXPECT_FALSE(store.SectionExists("a"));
    EXPECT_EQ(store.ReadSections(), std::vector<std::string>{"b"});
}

TEST(IniFile, MissingFileIsEmptyAndIsCreatedOwnerOnlyOnUpdate) {
    TempDir dir;
    const std::string path = dir.File("Nimbo.ini");
    IniFileStore store(path);
    EXPECT_TRUE(store.ReadSections().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    store.WriteInteger("general", "http_port", 9000);
    EXPECT_TRUE(store.Modified());
    store.UpdateFile();
    EXPECT_FALSE(store.Modified());
    EXPECT_EQ(test::ReadText(path), "[general]\nhttp_port=9000\n");
    EXPECT_EQ(test::FileMode(path), 0600u);
    EXPECT_EQ(IniFileStore(path).ReadInteger("general", "http_port", 0), 9000);
}

TEST(IniFile, ReplacingAReadableFileMakesItOwnerOnly) {
    TempDir dir;
    const std::string path = dir.File("Nimbo.ini");
    test::WriteText(path, "[cert]\npfx_cert_password=old\n");
    ::chmod(path.c_str(), 0644);
    IniFileStore store(path);
    store.WriteString("cert", "pfx_cert_password", "new");
    store.UpdateFile();
    EXPECT_EQ(test::FileMode(path), 0600u);
    EXPECT_EQ(IniFileStore(path).ReadString("cert", "pfx_cert_password", ""), "new");
}

// The write fails half-way (file size limit): the old file keeps its content and no temporary
// file is left behind.
TEST(IniFile, FailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.File("Nimbo.ini");
    const std::string old = "[general]\nhttp_port=8809\n";
    test::WriteText(path, old);
    IniFileStore store(path);
    store.WriteString("big", "blob", std::string(64 * 1024, 'x'));

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto savedHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        store.UpdateFile();
    } catch (const EIniStoreError& e) {
        threw = true;
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(test::ReadText(path), old);
    EXPECT_TRUE(store.Modified());  // still pending: a later UpdateFile can succeed
    std::size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) (void)e, ++files;
    EXPECT_EQ(files, 1u);
    store.UpdateFile();
    EXPECT_EQ(IniFileStore(path).ReadString("big", "blob", "").size(), 64u * 1024u);
}

TEST(IniFile, UnreadableOrOversizedFilesFailWithTheirName) {
    TempDir dir;
    const std::string folder = dir.File("a-folder.ini");
    std::filesystem::create_directory(folder);
    try {
        IniFileStore store(folder);
        FAIL() << "a folder loaded as a settings file";
    } catch (const EIniStoreError& e) {
        EXPECT_NE(std::string(e.what()).find(folder), std::string::npos) << e.what();
    }
    const std::string huge = dir.File("huge.ini");
    test::WriteText(huge, "[a]\n");
    std::filesystem::resize_file(huge, kMaxStoreFileSize + 1);  // sparse: costs no disk
    EXPECT_THROW(IniFileStore store(huge), EIniStoreError);
}

// What the server writes lands in the file as it is on disk at that moment: an edit made by hand
// since the file was read is kept, and so is every line the server did not change.
struct MergeCase {
    const char* name;
    std::string onDisk;  // the file after the hand edit
    std::function<void(IniFileStore&)> change;
    std::string expected;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class IniMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(IniMerge, WritesOnlyTheChangedKeysIntoTheFileOnDisk) {
    const MergeCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("Nimbo.ini");
    test::WriteText(path, "[general]\nhttp_port=8809\n\n[blackList]\n0=10.0.0.1\n");
    IniFileStore store(path);
    test::WriteText(path, c.onDisk);  // the operator edits the file while the server runs
    c.change(store);
    store.UpdateFile();
    EXPECT_EQ(test::ReadText(path), c.expected);
    EXPECT_FALSE(store.Modified());
    // The store now reads the merged file.
    EXPECT_EQ(IniFileStore(path).ReadSectionValues("general"), store.ReadSectionValues("general"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniMerge,
    ::testing::Values(
        MergeCase{"changed_key_rewritten_in_its_line",
                  "; port of the listener\n[general]\nhttp_port = 9000\napp=1\n\n# end\n",
                  [](IniFileStore& s) { s.WriteInteger("general", "app", 2); },
                  "; port of the listener\n[general]\nhttp_port = 9000\napp=2\n\n# end\n"},
        MergeCase{"spacing_before_the_value_kept", "[general]\nhttp_port = 9000 \n",
                  [](IniFileStore& s) { s.WriteInteger("general", "HTTP_PORT", 9001); },
                  "[general]\nhttp_port = 9001\n"},
        MergeCase{"new_key_after_the_last_entry_of_its_section",
                  "[general]\nhttp_port=9000\n; comment kept below\n\n[ui]\nx=1\n",
                  [](IniFileStore& s) { s.WriteString("general", "data_in_total", "5"); },
                  "[general]\nhttp_port=9000\ndata_in_total=5\n; comment kept below\n\n[ui]\nx=1\n"},
        MergeCase{"new_section_at_the_end", "[general]\nhttp_port=9000\n",
                  [](IniFileStore& s) { s.WriteString("log", "save_types", "1"); },
                  "[general]\nhttp_port=9000\n\n[log]\nsave_types=1\n"},
        MergeCase{"unchanged_value_writes_nothing", "[general]\nhttp_port=9000\n",
                  [](IniFileStore& s) { s.WriteInteger("general", "http_port", 8809); },
                  "[general]\nhttp_port=9000\n"},
        MergeCase{"deleted_key_only", "[general]\nhttp_port=9000\n# note\n[blackList]\n0=10.0.0.1\n1=10.0.0.2\n",
                  [](IniFileStore& s) { s.DeleteKey("blackList", "0"); },
                  "[general]\nhttp_port=9000\n# note\n[blackList]\n1=10.0.0.2\n"},
        MergeCase{"rewritten_list_stays_in_place_with_its_comments",
                  "[blackList]\n; banned\n0=10.0.0.1\n1=10.0.0.9\n\n[general]\nhttp_port=9000\n",
                  [](IniFileStore& s) {
                      s.EraseSection("blackList");
                      s.WriteString("blackList", "0", "10.0.0.7");
                  },
                  "[blackList]\n; banned\n0=10.0.0.7\n\n[general]\nhttp_port=9000\n"},
        MergeCase{"erased_section_leaves_only_its_comments", "[general]\nhttp_port=9000\n[blackList]\n; banned\n0=x\n",
                  [](IniFileStore& s) { s.EraseSection("blackList"); },
                  "[general]\nhttp_port=9000\n; banned\n"},
        MergeCase{"crlf_and_bom_kept", "\xEF\xBB\xBF[general]\r\nhttp_port=9000\r\n",
                  [](IniFileStore& s) {
                      s.WriteString("general", "http_port", "9001");
                      s.WriteString("ui", "t", "x");
                  },
                  "\xEF\xBB\xBF[general]\r\nhttp_port=9001\r\n\r\n[ui]\r\nt=x\r\n"},
        MergeCase{"file_removed_meanwhile_gets_only_the_change", "",
                  [](IniFileStore& s) { s.WriteInteger("general", "connection_peak", 3); },
                  "[general]\nconnection_peak=3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, ReloadReadsTheEditsAndKeepsWhatIsNotWrittenYet) {
    TempDir dir;
    const std::string path = dir.File("Nimbo.ini");
    test::WriteText(path, "[general]\nhttp_port=8809\n");
    IniFileStore store(path);
    store.WriteString("general", "data_in_total", "77");
    test::WriteText(path, "[general]\nhttp_port=9100\n");
    store.Reload();
    EXPECT_EQ(store.ReadInteger("general", "http_port", 0), 9100);
    EXPECT_EQ(store.ReadInteger("general", "data_in_total", 0), 77);
    EXPECT_TRUE(store.Modified());
    EXPECT_EQ(test::ReadText(path), "[general]\nhttp_port=9100\n");  // a reload writes nothing
}

// A file that is not INI is refused with its name and line, and is never replaced: neither by a
// write of the server nor by a reload.
TEST(IniFile, FileThatIsNotIniIsRefusedAndKept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[general]\nhttp_port 8819\n", "第 2 行"},
        {"[general\nhttp_port=1\n", "第 1 行"},
        {"http_port=1\n[general]\n", "第 1 行"},
        {"[a]\n=v\n", "第 2 行"},
        {std::string("[a]\nk=v\n\0\x01\x02", 11), "第 3 行"},
        {"{\"general\": {\"http_port\": 1}}\n", "第 1 行"},
    };
    for (const auto& [text, where] : cases) {
        TempDir dir;
        const std::string path = dir.File("Nimbo.ini");
        test::WriteText(path, text);
        try {
            IniFileStore store(path);
            ADD_FAILURE() << "loaded: " << text;
        } catch (const EIniStoreError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(where), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line: " << e.what();
        }
        test::WriteText(path, "[general]\nhttp_port=1\n");
        IniFileStore store(path);
        store.WriteInteger("general", "http_port", 2);
        test::WriteText(path, text);  // broken while the server runs
        EXPECT_THROW(store.Reload(), EIniStoreError);
        EXPECT_EQ(store.ReadInteger("general", "http_port", 0), 2) << "memory unchanged";
        EXPECT_THROW(store.UpdateFile(), EIniStoreError);
        EXPECT_EQ(test::ReadText(path), text);
        EXPECT_TRUE(store.Modified());
    }
}

TEST(IniFile, WriteIntoMissingFolderFailsClearly) {
    IniFileStore store("/nonexistent-folder/x.ini");
    store.WriteString("a", "k", "v");
    EXPECT_THROW(store.UpdateFile(), EIniStoreError);
}

}  // namespace
}  // namespace tessel
