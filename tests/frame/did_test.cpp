// The DID: normalisation of loosely written identifiers, validation, and
// parsing into st_DID.
#include "frame/frame_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Non-zero on purpose: a byte the library cleared can be told from one it never wrote.
enum { SENTINEL = 0xAB };

// Fills the whole record, reserved bytes included, so a test can compare all of it with memcmp and
// see any write.
st_DID Filled()
{
    st_DID d;
    std::memset(&d, SENTINEL, sizeof d);
    return d;
}

// Normalises into a 64-byte window followed by a guard area.
std::string Format(const char *did, bool *guardIntact = nullptr)
{
    // The formatter is given no buffer size, so a write past the 64-byte window shows up only as a
    // changed guard byte.
    char buf[64 + 32];
    std::memset(buf, 0, 64);
    std::memset(buf + 64, SENTINEL, 32);
    __QLX_API__DIDFormat(did, buf);
    // Byte 63 has to stay zero for the terminator, which limits the text to 63 characters.
    bool intact = buf[63] == 0;
    for (int i = 64; i < 96; i++) intact = intact && (uint8_t)buf[i] == SENTINEL;
    if (guardIntact) *guardIntact = intact;
    return std::string(buf, strnlen(buf, 64));
}

// A field of eight characters fills its array and has no terminator, so the length is bounded by
// 8.
std::string Field(const char f[8])
{
    return std::string(f, strnlen(f, 8));
}

// Each character starts a new run, so formatting wants a dash between every two: "a1a1" becomes
// "A-1-A-1", and n characters need 2n-1.
std::string Alternating(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += (i % 2 == 0) ? 'a' : '1';
    return s;
}

} // namespace

TEST(DIDFormat, Normalisation)
{
    // A dash goes in wherever letters and digits meet, and repeated dashes collapse to one.
    // Leading dashes vanish before letters, but a text that starts with digits gets one. A blank
    // or a colon ends the scan.
    struct Row {
        const char *in;
        const char *out;
    } rows[] = {
        {"abc123456def", "ABC-123456-DEF"},
        {"ABC-123456-DEF", "ABC-123456-DEF"},
        {"abc--123456---def", "ABC-123456-DEF"},
        {"ABC-123456-DEF:more", "ABC-123456-DEF"},
        {"aBc123dEf", "ABC-123-DEF"},
        {"123-ABC", "-123-ABC"},
        {"---abc", "ABC"},
        {"a1b2", "A-1-B-2"},
        {"abc 123", "ABC"},
        {":abc", ""},
        {"", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(r.out, Format(r.in));
    }
}

TEST(DIDFormat, NullLeavesBufferEmpty)
{
    bool intact = false;
    EXPECT_EQ("", Format(nullptr, &intact));
    EXPECT_TRUE(intact);
}

TEST(DIDFormat, ScansAtMost64AndStaysTerminated)
{
    // 64 alternating characters would need 127 output characters.
    bool intact = false;
    std::string out = Format(Alternating(64).c_str(), &intact);
    EXPECT_TRUE(intact);
    EXPECT_LE(out.size(), 63u);
    // The same with a text far longer than the scan.
    out = Format(std::string(200, 'z').c_str(), &intact);
    EXPECT_TRUE(intact);
    EXPECT_EQ(std::string(63, 'Z'), out);
    // Characters past the 64th are not read: 64 letters then digits.
    out = Format((std::string(64, 'q') + "123").c_str(), &intact);
    EXPECT_EQ(std::string(63, 'Q'), out);
}

TEST(DIDFormat, CutNeverLeavesTrailingDash)
{
    // A dash is kept only together with the character that follows it, so a
    // cut text cannot pass for a DID whose last run is empty.
    bool intact = false;
    // 60 letters and "-1" take 62 characters; "-X" would make 64, one more than fits, so both its
    // characters are dropped. With 59 letters the whole text is exactly 63.
    std::string out = Format((std::string(60, 'a') + "1x").c_str(), &intact);
    EXPECT_EQ(std::string(60, 'A') + "-1", out);
    EXPECT_TRUE(intact);
    out = Format((std::string(59, 'a') + "1x").c_str(), &intact);
    EXPECT_EQ(std::string(59, 'A') + "-1-X", out);
}

TEST(DIDCheck, Validation)
{
    // The check takes text as it stands: lower case fails, and so does anything but letters,
    // digits, letters. What follows a colon is not counted.
    struct Row {
        const char *text;
        int32_t rc;
    } rows[] = {
        {"ABC-123456-DEF", 0}, {"A-1-B", 0},        {"ABC-123456-DEF:tail-with-dashes", 0},
        {"-123-ABC", -1},      {"ABC-123", -1},     {"ABC", -1},
        {"A-1-B-2", -1},       {"abc-123-def", -1}, {"", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.rc, __QLX_API__CheckValidDID(r.text));
    }
    EXPECT_EQ(-1, __QLX_API__CheckValidDID(nullptr));
}

TEST(DIDParse, ValidTexts)
{
    // Loose spellings parse although the check alone refuses lower case. Prefix and suffix are cut
    // to eight characters each.
    struct Row {
        std::string in;
        const char *prefix;
        uint32_t serial;
        const char *suffix;
    } rows[] = {
        {"abc123456def", "ABC", 123456, "DEF"},
        {"ABC-123456-DEF", "ABC", 123456, "DEF"},
        {"abc--123456---def", "ABC", 123456, "DEF"},
        {"ABC-123456-DEF:more", "ABC", 123456, "DEF"},
        {"x-0-y", "X", 0, "Y"},
        {"QLX-000042-ab", "QLX", 42, "AB"}, // decimal even with leading zeros
        {"ABCDEFGH-7-STUVWXYZ", "ABCDEFGH", 7, "STUVWXYZ"},
        {"ABCDEFGHIJ-7-STUVWXYZab", "ABCDEFGH", 7, "STUVWXYZ"},
        {"A-4294967295-B", "A", 4294967295u, "B"},
        {std::string(59, 'a') + "1x", "AAAAAAAA", 1, "X"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.in);
        st_DID d = Filled();
        ASSERT_EQ(0, __QLX_API_PharseDID(r.in.c_str(), &d));
        EXPECT_EQ(r.prefix, Field(d.Prefix));
        EXPECT_EQ(r.suffix, Field(d.Suffix));
        EXPECT_EQ(r.serial, d.SerialNo);
        // Zero-filled fields and reserved bytes.
        for (size_t i = std::strlen(r.prefix); i < 8; i++) EXPECT_EQ(0, d.Prefix[i]);
        for (size_t i = std::strlen(r.suffix); i < 8; i++) EXPECT_EQ(0, d.Suffix[i]);
        for (uint8_t b : d.reserved) EXPECT_EQ(0, b);
    }
}

TEST(DIDParse, InvalidTextsLeaveRecordUntouched)
{
    // The alternating texts have far too many runs, and ":ABC-1-D" normalises to nothing.
    const std::string rows[] = {
        "123-ABC",
        "ABC-123",
        "ABC",
        "ABC-1-DEF-2",
        "",
        ":ABC-1-D",
        "-",
        "1",
        Alternating(64),
        Alternating(63),
        std::string(60, 'a') + "1x", // cut before its last run
    };
    const st_DID untouched = Filled();
    for (const std::string &in : rows) {
        SCOPED_TRACE(in);
        st_DID d = Filled();
        EXPECT_EQ(-1, __QLX_API_PharseDID(in.c_str(), &d));
        // A refused text must not even clear the record.
        EXPECT_EQ(0, std::memcmp(&untouched, &d, sizeof d));
    }
    st_DID d = Filled();
    EXPECT_EQ(-1, __QLX_API_PharseDID(nullptr, &d));
    EXPECT_EQ(0, std::memcmp(&untouched, &d, sizeof d));
}

TEST(DIDParse, PrefixCutToEightMakesEqualRecords)
{
    // The prefixes differ only after the eighth character, so two different DIDs can give the same
    // record.
    st_DID a = Filled(), b = Filled();
    ASSERT_EQ(0, __QLX_API_PharseDID("abcdefghij-1234-xyz", &a));
    ASSERT_EQ(0, __QLX_API_PharseDID("ABCDEFGHXY-1234-XYZ", &b));
    EXPECT_EQ(0, std::memcmp(a.Prefix, "ABCDEFGH", 8));
    EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

TEST(DIDParse, SerialBeyond32BitsSaturates)
{
    // The first value is 2^32, which would wrap to 0; the last exceeds 64 bits too. All of them
    // share the record value of serial 4294967295.
    for (const char *in : {"A-4294967296-B", "A-99999999999-B", "A-999999999999999999999999-B"}) {
        SCOPED_TRACE(in);
        st_DID d = Filled();
        ASSERT_EQ(0, __QLX_API_PharseDID(in, &d));
        EXPECT_EQ(0xFFFFFFFFu, d.SerialNo);
    }
}
