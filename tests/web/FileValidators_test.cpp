// The file answers' validators: HTTP dates in their three forms, the ETag's parts, and the order
// in which the conditional headers are weighed. The answers themselves are driven in
// tests/e2e/test_web.py.
#include "web/FileValidators.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

struct TDateCase {
    const char* Text;
    std::optional<std::int64_t> Unix;
};

TEST(HttpDate, ThreeFormsAreReadAndAnythingElseIsIgnored) {
    const TDateCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784975777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"", std::nullopt},
        {"\"abc\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.Text), c.Unix) << c.Text;
    EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(1767225599)), 1767225599);
}

struct stat Status(ino_t AInode, off_t ASize, time_t ASeconds, long ANanoseconds) {
    struct stat st {};
    st.st_ino = AInode;
    st.st_size = ASize;
    st.st_mtim.tv_sec = ASeconds;
    st.st_mtim.tv_nsec = ANanoseconds;
    return st;
}

TEST(FileValidators, TheETagChangesWithInodeSizeAndEveryNanosecond) {
    const TFileValidators v = MakeFileValidators(Status(0x1f, 1000, 784111777, 5));
    EXPECT_EQ(v.ETag, "\"1f-3e8-ae1b981bc490a05\"");
    EXPECT_EQ(v.LastModified, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(v.ModifiedSeconds, 784111777);
    for (const struct stat& other : {Status(0x20, 1000, 784111777, 5), Status(0x1f, 1001, 784111777, 5),
                                     Status(0x1f, 1000, 784111777, 6), Status(0x1f, 1000, 784111778, 5)})
        EXPECT_NE(MakeFileValidators(other).ETag, v.ETag);
}

struct TConditionCase {
    const char* Name;
    TRequestConditions Conditions;
    TConditionOutcome Outcome;
};

TEST(FileValidators, ConditionsInTheOrderHttpWeighsThem) {
    const TFileValidators file = MakeFileValidators(Status(7, 10, 784111777, 0));
    const std::string tag = file.ETag;
    const std::string weak = "W/" + tag;
    const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
    const std::string same = file.LastModified;
    using enum TConditionOutcome;
    const TConditionCase cases[] = {
        {"none", {}, coProceed},
        {"If-Match same tag", {tag, "", "", ""}, coProceed},
        {"If-Match in a list", {"\"x\", " + tag, "", "", ""}, coProceed},
        {"If-Match star", {"*", "", "", ""}, coProceed},
        {"If-Match other tag", {"\"x\"", "", "", ""}, coPreconditionFailed},
        {"If-Match weak tag never matches", {weak, "", "", ""}, coPreconditionFailed},
        {"If-Match garbage", {"abc", "", "", ""}, coPreconditionFailed},
        {"If-Unmodified-Since later", {"", "", "", "Mon, 07 Nov 1994 00:00:00 GMT"}, coProceed},
        {"If-Unmodified-Since same second", {"", "", "", same}, coProceed},
        {"If-Unmodified-Since earlier", {"", "", "", before}, coPreconditionFailed},
        {"If-Unmodified-Since unreadable", {"", "", "", "yesterday"}, coProceed},
        {"If-Match wins over If-Unmodified-Since", {tag, "", "", before}, coProceed},
        {"If-None-Match same tag", {"", tag, "", ""}, coNotModified},
        {"If-None-Match weak form", {"", weak, "", ""}, coNotModified},
        {"If-None-Match star", {"", "*", "", ""}, coNotModified},
        {"If-None-Match other", {"", "\"x\", \"y\"", "", ""}, coProceed},
        {"If-Modified-Since same second", {"", "", same, ""}, coNotModified},
        {"If-Modified-Since earlier", {"", "", before, ""}, coProceed},
        {"If-Modified-Since unreadable", {"", "", "soon", ""}, coProceed},
        {"If-None-Match other wins over If-Modified-Since", {"", "\"x\"", same, ""}, coProceed},
        {"a failed If-Match comes before If-None-Match", {"\"x\"", tag, "", ""}, coPreconditionFailed},
    };
    for (const auto& c : cases) EXPECT_EQ(EvaluateConditions(c.Conditions, file), c.Outcome) << c.Name;
}

TEST(FileValidators, IfRangeNeedsTheSameVersion) {
    const TFileValidators file = MakeFileValidators(Status(7, 10, 784111777, 0));
    const struct {
        std::string IfRange;
        bool Holds;
    } cases[] = {
        {"", true},
        {file.ETag, true},
        {" " + file.ETag + " ", true},
        {"W/" + file.ETag, false},
        {"\"other\"", false},
        {file.LastModified, true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"not a date", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IfRangeHolds(c.IfRange, file), c.Holds) << c.IfRange;
}

}  // namespace
}  // namespace tessel
