// The version text and number: exact text, line structure, the packed number,
// and that no initialisation is needed.
#include "frame/frame_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start)); // an unterminated last line
    return lines;
}

// Written out by hand for this build's table sizes.
#if defined(_WIN32) || defined(__APPLE__)
const char kTablesLine[] = "Max DH=16, CH=16";
#else
const char kTablesLine[] = "Max DH=256, CH=256";
#endif

} // namespace

TEST(Version, TextHasFourTerminatedLines)
{
    std::string text = QLX_ZEPA_GetAPIVersion(nullptr);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(4u, lines.size()) << text;
    EXPECT_EQ("QLX API Version:0.6.4.0(ZEPA)", lines[0]);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Built Date:[0-9]{2}/(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01]) "
                                                      "([01][0-9]|2[0-3]):[0-5][0-9]")))
        << lines[1];
    EXPECT_EQ(kTablesLine, lines[2]);
    EXPECT_EQ("Description:{\"IPv6\":\"NO\"}", lines[3]);
}

TEST(Version, StampIsThisBuildsAndLengthFollows)
{
    const std::string stamp = QLX_TEST_BUILD_STAMP;
    ASSERT_EQ(14u, stamp.size());
    std::string expected = std::string("QLX API Version:0.6.4.0(ZEPA)\nBuilt Date:") + stamp + "\n" + kTablesLine +
                           "\nDescription:{\"IPv6\":\"NO\"}\n";
    // Dirty the buffer first: the text must be written whole and terminated.
    std::memset(_QLX_gAPI_Description, 'x', sizeof _QLX_gAPI_Description);
    std::string text = QLX_ZEPA_GetAPIVersion(nullptr);
    EXPECT_EQ(expected, text);
#if !defined(_WIN32) && !defined(__APPLE__)
    EXPECT_EQ(101u, text.size());
#endif
}

TEST(Version, NumberThroughPointer)
{
    uint32_t words[3] = {0xDEADBEEFu, 0xDEADBEEFu, 0xDEADBEEFu};
    char *text = QLX_ZEPA_GetAPIVersion(&words[1]);
    EXPECT_EQ(_QLX_gAPI_Description, text);
    EXPECT_EQ(0x00060400u, words[1]);
    EXPECT_EQ(394240u, words[1]);
    EXPECT_EQ(0xDEADBEEFu, words[0]);
    EXPECT_EQ(0xDEADBEEFu, words[2]);
}

TEST(Version, NullPointerAndNoInitialisation)
{
    ASSERT_EQ(0, _QLX_gbFlag_Initialized.load());
    uint8_t versionBefore[4];
    std::memcpy(versionBefore, gMyVersion, sizeof versionBefore);

    char *first = QLX_ZEPA_GetAPIVersion(nullptr);
    std::string firstText = first;
    uint32_t number = 0;
    char *second = QLX_ZEPA_GetAPIVersion(&number);

    // The text lives in the context and is the same with or without a pointer.
    EXPECT_EQ(_QLX_gAPI_Description, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstText, std::string(second));
    EXPECT_EQ(0x60400u, number);
    // The version bytes of the context belong to Initialize, not to this call.
    EXPECT_EQ(0, std::memcmp(versionBefore, gMyVersion, sizeof versionBefore));
    EXPECT_EQ(0, _QLX_gbFlag_Initialized.load());
}
