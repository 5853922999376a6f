// The one form in which the programs print a DID (examples/qlx_tool.h):
// what they accept is what the library accepts, and what they print reads
// back as the same device.
#include "frame/frame_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" int qlx_c_tool_did_text(const char *did, size_t maxChars, char *out);

namespace {

enum { kScanMax = 64, kOwnMax = 40, kTextMax = 29 };

bool SameRecord(const st_DID &a, const st_DID &b)
{
    return a.SerialNo == b.SerialNo && std::strncmp(a.Prefix, b.Prefix, 8) == 0 &&
           std::strncmp(a.Suffix, b.Suffix, 8) == 0;
}

TEST(ToolDIDText, PrintedFormAndRefusals)
{
    const std::string sixtyFour = [] {
        std::string s;
        for (int i = 0; i < 32; i++) s += "A1";
        return s;
    }();
    const struct {
        std::string did;
        const char *printed; // nullptr: refused
    } rows[] = {
        {"PYD-000001-DEV", "PYD-000001-DEV"},
        {"PYD-1-DEV", "PYD-000001-DEV"},
        {"pyd1dev", "PYD-000001-DEV"},
        {"abc--123456---def", "ABC-123456-DEF"},
        {"ABC-1234567-DEF", "ABC-1234567-DEF"},
        {"ABC-0000000042-DEF", "ABC-000042-DEF"},
        {"ABC-4294967295-DEF", "ABC-4294967295-DEF"},
        {"ABC-99999999999999999999-DEF", "ABC-4294967295-DEF"}, // saturates
        {"ABCDEFGHIJ-7-KLMNOPQRST", "ABCDEFGH-000007-KLMNOPQR"},
        {"ABC-12-DEF rest", "ABC-000012-DEF"}, // the text ends at the blank
        {"ABC-12-DEF.x", "ABC-000012-DEF"},
        {"123-ABC", nullptr},
        {"ABC-123", nullptr},
        {"ABC", nullptr},
        {"ABC-1-DEF-2", nullptr},
        {"", nullptr},
        {"-", nullptr},
        {" ABC-1-DEF", nullptr},
        {sixtyFour, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE("DID \"" + row.did + "\"");
        char out[kTextMax] = {0};
        const int rc = qlx_c_tool_did_text(row.did.c_str(), kScanMax, out);
        st_DID parsed;
        const int32_t libraryRc = __QLX_API_PharseDID(row.did.c_str(), &parsed);
        if (row.printed == nullptr) {
            EXPECT_EQ(rc, -1) << out;
            EXPECT_EQ(libraryRc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(out, row.printed);
        // The printed form names the same device as the text given.
        ASSERT_EQ(libraryRc, 0);
        st_DID again;
        ASSERT_EQ(__QLX_API_PharseDID(out, &again), 0);
        EXPECT_TRUE(SameRecord(parsed, again));
    }
}

// A device's own DID counts up to its 40th character, as Initialize keeps
// it: the 41st and later characters decide nothing.
TEST(ToolDIDText, OwnDIDReadUpToItsFortiethCharacter)
{
    const std::string did = std::string(36, 'A') + "-12-" + "BCD"; // the suffix starts at 41
    char out[kTextMax] = {0};
    EXPECT_EQ(qlx_c_tool_did_text(did.c_str(), kScanMax, out), 0);
    EXPECT_STREQ(out, "AAAAAAAA-000012-BCD");
    EXPECT_EQ(qlx_c_tool_did_text(did.c_str(), kOwnMax, out), -1);
    // What Initialize parses: the text cut at 40 characters.
    st_DID parsed;
    EXPECT_EQ(__QLX_API_PharseDID(did.substr(0, kOwnMax).c_str(), &parsed), -1);
}

} // namespace
