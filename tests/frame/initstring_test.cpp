// The init string: decoding (letter pairs, masking table, running check
// byte, buffer limit), its inverse, and the grammar of the decoded text. Name
// lookups go through a stub resolver, so nothing here touches the network.
#include "frame/frame_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Encoding written from the description of the format, independently of the
// library: for each plain byte b at position i, b XOR table[i mod 54] XOR
// (start byte XOR every plain byte before it), as two letters 'A'+high, 'A'+low.
std::string RefEncode(const std::string &plain)
{
    std::string out;
    uint8_t check = InitString_StartByte;
    for (size_t i = 0; i < plain.size(); i++) {
        uint8_t b = (uint8_t)plain[i];
        uint8_t e = (uint8_t)(b ^ g__QLX_InitString_Table[i % 54] ^ check);
        out += (char)('A' + (e >> 4));
        out += (char)('A' + (e & 15));
        check ^= b;
    }
    return out;
}

// Vectors fixed once for this table and start byte: init strings handed out
// must keep decoding, so neither may change.
struct Vector {
    const char *plain;
    const char *encoded;
};
const Vector kVectors[] = {
    {"a", "AB"},
    {"alpha,beta,gamma,", "ABMGHLKICGLGAPCHKIFHCPPFEBKHFPHGLP"},
    {"10.0.0.1,host-b,srv_c.example,", "FBMKCJKCGDOPBKGGLBEHHMLCBDLFECCGLAFEHNLMDENFDNJJFOPIBCLBGPIP"},
};

enum { SENTINEL = 0xEE };

// Decodes into a 128-byte window of a larger buffer whose tail must stay put.
struct Decoded {
    int32_t rc;
    std::string text; // the first 128 bytes, up to the first zero
    bool tailIntact;
};
Decoded Decode(const std::string &encoded, int32_t size = 128)
{
    uint8_t buf[200];
    std::memset(buf, 0, sizeof buf);
    std::memset(buf + size, SENTINEL, sizeof buf - size);
    Decoded d;
    d.rc = _QLX_InitString_Decode(encoded.c_str(), buf, size);
    d.text.assign((const char *)buf, strnlen((const char *)buf, size));
    d.tailIntact = true;
    for (size_t i = size; i < sizeof buf; i++) d.tailIntact = d.tailIntact && buf[i] == SENTINEL;
    return d;
}

} // namespace

TEST(InitStringCodec, FixedVectors)
{
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(v.encoded, RefEncode(v.plain)); // the table is the one the vectors were made with
        Decoded d = Decode(v.encoded);
        EXPECT_EQ(0, d.rc);
        EXPECT_EQ(v.plain, d.text);
        char out[2 * 64 + 1];
        QLX_InitStringEncode(v.plain, out);
        EXPECT_STREQ(v.encoded, out);
    }
}

TEST(InitStringCodec, RoundTripEveryByteValue)
{
    // Every non-zero byte value, at positions beyond one turn of the table.
    std::string plain;
    for (int i = 0; i < 127; i++) plain += (char)(1 + (i * 37) % 255);
    std::vector<char> encoded(2 * plain.size() + 1);
    QLX_InitStringEncode(plain.c_str(), encoded.data());
    std::string code = encoded.data();
    EXPECT_EQ(RefEncode(plain), code);
    ASSERT_EQ(2 * plain.size(), code.size());
    for (char c : code) ASSERT_TRUE(c >= 'A' && c <= 'P') << c;
    Decoded d = Decode(code);
    EXPECT_EQ(0, d.rc);
    EXPECT_EQ(plain, d.text);
}

TEST(InitStringCodec, CheckByteCarriesEarlierBytes)
{
    // Encoding: a changed plain byte changes the letters of its own position
    // and, through the check byte, of every later one.
    char a[2 * 8 + 1], b[2 * 8 + 1];
    QLX_InitStringEncode("abcdefgh", a);
    QLX_InitStringEncode("abXdefgh", b);
    EXPECT_EQ(0, std::memcmp(a, b, 4));
    for (size_t pair = 2; pair < 8; pair++) {
        SCOPED_TRACE(pair);
        EXPECT_NE(0, std::memcmp(a + 2 * pair, b + 2 * pair, 2));
    }

    // Decoding folds in the decoded bytes, not the letters: a changed pair
    // changes its own byte by some d and the next one by the same d (its
    // check byte moved by d); from then on the two changes cancel.
    const char plain[] = "abcdefgh";
    std::string code = RefEncode(plain);
    code[2 * 2] = code[2 * 2] == 'A' ? 'B' : 'A';
    uint8_t out[16];
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(0, _QLX_InitString_Decode(code.c_str(), out, sizeof out));
    const uint8_t d = (uint8_t)(out[2] ^ (uint8_t)plain[2]);
    EXPECT_NE(0, d);
    EXPECT_EQ((uint8_t)(plain[3] ^ d), out[3]);
    EXPECT_EQ(0, std::memcmp(out, plain, 2));
    EXPECT_EQ(0, std::memcmp(out + 4, plain + 4, 4));
}

TEST(InitStringCodec, OddLengthIgnoresLastCharacter)
{
    const std::string code = kVectors[1].encoded;
    for (const char *extra : {"A", "P", "K", "z"}) {
        SCOPED_TRACE(extra);
        uint8_t buf[128];
        std::memset(buf, SENTINEL, sizeof buf);
        EXPECT_EQ(0, _QLX_InitString_Decode((code + extra).c_str(), buf, 128));
        EXPECT_EQ(0, std::memcmp(buf, kVectors[1].plain, std::strlen(kVectors[1].plain)));
        // No terminator and nothing for the unpaired letter.
        EXPECT_EQ(SENTINEL, buf[std::strlen(kVectors[1].plain)]);
    }
    uint8_t one[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
    EXPECT_EQ(0, _QLX_InitString_Decode("K", one, 4));
    EXPECT_EQ(SENTINEL, one[0]);
}

TEST(InitStringCodec, BufferLimit)
{
    struct Row {
        size_t plainLen;
        int32_t rc;
        size_t written;
    } rows[] = {
        {0, 0, 0}, {1, 0, 1}, {127, 0, 127}, {128, -1, 128}, {129, -1, 128}, {180, -1, 128},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.plainLen);
        std::string plain(r.plainLen, 'q');
        Decoded d = Decode(RefEncode(plain));
        EXPECT_EQ(r.rc, d.rc);
        EXPECT_EQ(std::string(r.written, 'q'), d.text);
        EXPECT_TRUE(d.tailIntact);
    }
}

TEST(InitStringCodec, TinyBuffers)
{
    // A buffer of one byte is full after the first; one of no bytes never written.
    Decoded one = Decode(RefEncode("xy"), 1);
    EXPECT_EQ(-1, one.rc);
    EXPECT_EQ("x", one.text);
    EXPECT_TRUE(one.tailIntact);
    Decoded none = Decode(RefEncode("xy"), 0);
    EXPECT_EQ(-1, none.rc);
    EXPECT_TRUE(none.tailIntact);
    Decoded empty = Decode("", 0);
    EXPECT_EQ(0, empty.rc);
}

TEST(InitStringCodec, OtherCharactersEnterTheArithmetic)
{
    // '@' is 'A'-1 and 'Q' is 'A'+16; the raw byte is taken modulo 256.
    struct Row {
        const char *code;
        int raw;
    } rows[] = {
        {"AA", 0x00},
        {"PP", 0xFF},
        {"@A", (-1 * 16) & 0xFF},
        {"A@", 0xFF},
        {"QA", (16 * 16) & 0xFF},
        {"a0", ((('a' - 'A') * 16) + ('0' - 'A')) & 0xFF},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        uint8_t buf[4] = {};
        EXPECT_EQ(0, _QLX_InitString_Decode(r.code, buf, 4));
        EXPECT_EQ((uint8_t)(r.raw ^ g__QLX_InitString_Table[0] ^ InitString_StartByte), buf[0]);
    }
}

// --- grammar and resolution, with a stub resolver ---

namespace {

std::map<std::string, uint8_t> gKnown; // name -> last byte of its 10.0.0.x address
std::vector<std::string> gAsked;

int32_t StubResolve(const char *name, st_IPa *out)
{
    gAsked.push_back(name);
    auto it = gKnown.find(name);
    if (it == gKnown.end()) return -1;
    std::memset(out, 0, sizeof *out);
    out->b[12] = 10;
    out->b[15] = it->second;
    return 0;
}

class InitStringParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        gKnown = {{"alpha", 1}, {"beta", 2}, {"gamma", 3}, {"10.1.2.3", 4}, {"a@b_c-d.e", 5}};
        gAsked.clear();
        QLX_gResolve = StubResolve;
        std::memset(records, SENTINEL, sizeof records);
    }
    void TearDown() override { QLX_gResolve = _QLX_Hostname_to_IPa; }

    int32_t Parse(const std::string &plain) { return __QLX_API_PharseInitString(RefEncode(plain).c_str(), records); }
    // 0 for an untouched record, else the last address byte the stub gave.
    int Record(int k) const
    {
        for (int i = 0; i < 16; i++) {
            if (records[k].b[i] != SENTINEL) {
                return records[k].b[15];
            }
        }
        return 0;
    }

    st_IPa records[3];
};

} // namespace

TEST_F(InitStringParse, DefaultResolverIsThePlatforms)
{
    TearDown();
    EXPECT_EQ(&_QLX_Hostname_to_IPa, QLX_gResolve);
}

TEST_F(InitStringParse, GrammarTable)
{
    struct Row {
        std::string plain;
        int32_t rc;
        std::vector<std::string> asked; // names handed to the resolver, in order
        int rec[3];                     // resulting records (0: untouched)
    };
    const std::vector<std::string> none;
    const std::vector<std::string> abg = {"alpha", "beta", "gamma"};
    const Row rows[] = {
        {"alpha,beta,gamma,", 0, abg, {1, 2, 3}},
        {"alpha,beta,gamma", -1, none, {0, 0, 0}},
        {"alpha,beta,gamma,  and then more text / with blanks!", 0, abg, {1, 2, 3}},
        {"alpha,beta,gamma,delta,", 0, abg, {1, 2, 3}},
        {"alpha,be ta,gamma,", -1, none, {0, 0, 0}},
        {"alpha,beta,gam/ma,", -1, none, {0, 0, 0}},
        {" alpha,beta,gamma,", -1, none, {0, 0, 0}},
        {"alpha,beta,gamma ,", -1, none, {0, 0, 0}},
        {"alpha,beta:1,gamma,", -1, none, {0, 0, 0}},
        {"alpha,beta,", -1, none, {0, 0, 0}},
        {"", -1, none, {0, 0, 0}},
        {"10.1.2.3,a@b_c-d.e,gamma,", 0, {"10.1.2.3", "a@b_c-d.e", "gamma"}, {4, 5, 3}},
        {"alpha,,gamma,", 0, {"alpha", "", "gamma"}, {1, 0, 3}},
        {",,,", -3, {"", "", ""}, {0, 0, 0}},
        {"nope,nada,gamma,", 0, {"nope", "nada", "gamma"}, {0, 0, 3}},
        {"nope,nada,zip,", -3, {"nope", "nada", "zip"}, {0, 0, 0}},
        {"alpha,nada,zip,", 0, {"alpha", "nada", "zip"}, {1, 0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("\"" + r.plain + "\"");
        SetUp();
        EXPECT_EQ(r.rc, Parse(r.plain));
        EXPECT_EQ(r.asked, gAsked);
        for (int k = 0; k < 3; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(r.rec[k], Record(k));
        }
    }
}

TEST_F(InitStringParse, ZeroBytes)
{
    // A zero byte before the third comma ends the text early; after it, it is
    // never looked at.
    std::string early("alpha,be\0ta,gamma,", 18);
    std::string late("alpha,beta,gamma,\0tail", 22);
    EXPECT_EQ(-1, __QLX_API_PharseInitString(RefEncode(early).c_str(), records));
    EXPECT_TRUE(gAsked.empty());
    EXPECT_EQ(0, __QLX_API_PharseInitString(RefEncode(late).c_str(), records));
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "gamma"}), gAsked);
}

TEST_F(InitStringParse, LengthLimits)
{
    std::string base = "alpha,beta,gamma,";
    std::string at127 = base + std::string(127 - base.size(), 'x');
    std::string at128 = base + std::string(128 - base.size(), 'x');
    EXPECT_EQ(0, Parse(at127));
    gAsked.clear();
    EXPECT_EQ(-1, Parse(at128));
    EXPECT_TRUE(gAsked.empty());
}

TEST_F(InitStringParse, LongNameCutTo47)
{
    std::string longName(50, 'n');
    EXPECT_EQ(0, Parse("alpha," + longName + ",gamma,"));
    ASSERT_EQ(3u, gAsked.size());
    EXPECT_EQ(std::string(47, 'n'), gAsked[1]);
}

TEST_F(InitStringParse, RecordsKeepEarlierAddresses)
{
    // A name that does not resolve leaves the address from before.
    ASSERT_EQ(0, Parse("alpha,beta,gamma,"));
    ASSERT_EQ(0, Parse("nope,beta,zip,"));
    EXPECT_EQ(1, Record(0));
    EXPECT_EQ(2, Record(1));
    EXPECT_EQ(3, Record(2));
    EXPECT_EQ(0, records[0].b[0]);
}

TEST_F(InitStringParse, MissingText)
{
    EXPECT_EQ(-1, __QLX_API_PharseInitString(nullptr, records));
    EXPECT_TRUE(gAsked.empty());
}
