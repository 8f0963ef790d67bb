// The one UTF-8 check of the tree (JSON-RPC, XML-RPC, the storage formats and the parameter
// encoding use it): sequence lengths at every position and the whole-text check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "system/Utils.h"

namespace tessel {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    std::size_t firstLength;  // Utf8SequenceLength(text, 0)
    bool valid;
};

TEST(Utf8, SequenceLengthsAndValidity) {
    const Utf8Case cases[] = {
        {"ascii", "a", 1, true},
        {"two_bytes", "\xC3\xA9", 2, true},
        {"three_bytes", "\xE4\xB8\xAD", 3, true},
        {"four_bytes", "\xF0\x9F\x98\x80", 4, true},
        {"highest_code_point", "\xF4\x8F\xBF\xBF", 4, true},
        {"stray_continuation", "\x80", 0, false},
        {"overlong_two", "\xC0\x80", 0, false},
        {"overlong_three", "\xE0\x80\x80", 0, false},
        {"overlong_four", "\xF0\x80\x80\x80", 0, false},
        {"surrogate", "\xED\xA0\x80", 0, false},
        {"above_10FFFF", "\xF4\x90\x80\x80", 0, false},
        {"f5_lead", "\xF5\x80\x80\x80", 0, false},
        {"cut_sequence", "\xE4\xB8", 0, false},
        {"bad_continuation", "\xE4\x41\xAD", 0, false},
        {"valid_then_cut", "ok\xE4\xB8\xAD\xE4", 1, false},
        {"nul_is_ascii", std::string("\0x", 2), 1, true},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.firstLength) << c.name;
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
    }
    EXPECT_TRUE(IsValidUtf8(""));
}

// Every cut of a valid text is valid exactly when the cut falls between two characters.
TEST(Utf8, EveryPrefixOfAValidText) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";
    const std::size_t boundaries[] = {0, 1, 3, 6, 10, 11};
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const bool boundary = std::find(std::begin(boundaries), std::end(boundaries), cut) != std::end(boundaries);
        EXPECT_EQ(IsValidUtf8(std::string_view(text).substr(0, cut)), boundary) << "cut " << cut;
    }
}

}  // namespace
}  // namespace tessel
