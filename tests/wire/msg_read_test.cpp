/* Read functions and field encodings against hand-built payloads. */
#include "wire_testutil.h"

#include <gtest/gtest.h>

/* A DID field: "ABCDEFGH" (8 letters, no terminator), "XYZ", serial
   0x01E240 (123456). */
static const uint8_t kDidField[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G',  'H',  'X',  'Y',
                                      'Z', 0,   0,   0,   0,   0,   0x00, 0x01, 0xE2, 0x40};

// n must be at least 24, since the DID field and the reserved bytes are written whatever its
// value. The rest is zero, so each test sets only the bytes it is about.
static std::vector<uint8_t> WithDid(size_t n)
{
    std::vector<uint8_t> p(n, 0);
    memcpy(p.data(), kDidField, 20);
    p[20] = p[21] = p[22] = p[23] = 0x99; /* reserved: not read */
    return p;
}

// Compares all eight bytes of each part, as a full prefix has no terminator to stop at. Most
// callers pass in a DID they left uninitialised, so the zeros after "XYZ" must have been written
// by the read function.
static void ExpectDid(const st_DID &did)
{
    EXPECT_EQ(0, memcmp(did.Prefix, "ABCDEFGH", 8));
    EXPECT_EQ(0, memcmp(did.Suffix, "XYZ\0\0\0\0\0", 8));
    EXPECT_EQ(123456u, did.SerialNo);
}

// The struct is zeroed first, so text shorter than eight characters ends up zero filled, and
// strnlen keeps longer text from running over the field.
static st_DID MakeDid(const char *prefix, const char *suffix, uint32_t serial)
{
    st_DID d = {};
    /* Eight characters fill a field without a terminator. */
    memcpy(d.Prefix, prefix, strnlen(prefix, 8));
    memcpy(d.Suffix, suffix, strnlen(suffix, 8));
    d.SerialNo = serial;
    return d;
}

TEST(DidField, PutCopiesAtMostEightCharactersZeroFilled)
{
    struct Row {
        const char *prefix, *suffix;
        uint32_t serial;
        uint8_t expected[20];
    };
    const Row rows[] = {
        {"ABCDEFGH", "XYZ", 123456, {'A', 'B', 'C', 'D', 'E', 'F', 'G',  'H',  'X',  'Y',
                                     'Z', 0,   0,   0,   0,   0,   0x00, 0x01, 0xE2, 0x40}},
        {"ABC", "DEFGHIJK", 0xFFFFFFFFu, {'A', 'B', 'C', 0,   0,   0,   0,    0,    'D',  'E',
                                          'F', 'G', 'H', 'I', 'J', 'K', 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.prefix);
        st_DID did = MakeDid(r.prefix, r.suffix, r.serial);
        uint8_t field[24];
        // The 0xEE fill shows what was written: the zero padding must come from the call itself,
        // and byte 20, just past the field, must still be 0xEE afterwards.
        memset(field, 0xEE, sizeof field);
        QLX_PutDIDField(field, &did);
        EXPECT_EQ(0, memcmp(field, r.expected, 20));
        EXPECT_EQ(0xEE, field[20]);
    }
}

TEST(DidField, GetReadsTheFieldBack)
{
    st_DID did;
    // Without this fill, zeros that happened to be in the struct could hide a suffix whose tail
    // was never written.
    memset(&did, 0xEE, sizeof did);
    QLX_GetDIDField(kDidField, &did);
    ExpectDid(did);
}

TEST(ServerEntry, ReadsEntryIOfAList)
{
    std::vector<uint8_t> list(48, 0);
    for (int i = 0; i < 2; i++) {
        uint8_t *e = &list[24 * i];
        e[12] = 10;
        e[13] = 0;
        e[14] = 0;
        e[15] = (uint8_t)(i + 1);
        e[16] = 0x12;
        e[17] = 0x34;
        e[18] = 0x56;
        e[19] = (uint8_t)(0x78 + i);
        e[20] = 0x7F;
        e[21] = (uint8_t)(0xBC + i);
        e[22] = e[23] = 0xAA; /* not read */
    }
    st_ServerEntry se;
    QLX_ReadServerEntry(list.data(), 1, &se);
    EXPECT_EQ(0, memcmp(se.Addr.b, IPv4(10, 0, 0, 2).b, 16));
    EXPECT_EQ(0x12345679u, se.ServerID);
    EXPECT_EQ(32701, se.Port);
}

// The address comes first, with its IPv4 part at 12, then the time at 16 and the port at 20. The
// port bytes C3 50 are 50000, above 32767, so it has to be handled as unsigned.
TEST(ReadServerReplies, HelloAck)
{
    std::vector<uint8_t> p(32, 0);
    p[12] = 203;
    p[13] = 0;
    p[14] = 113;
    p[15] = 9;
    p[16] = 0x65;
    p[17] = 0x53;
    p[18] = 0xF1;
    p[19] = 0x00;
    p[20] = 0xC3;
    p[21] = 0x50;
    uint32_t t = 0;
    st_IPa wan = {};
    uint16_t port = 0;
    _QLX_Proto_Read_Hello_Ack(p.data(), &t, &wan, &port);
    EXPECT_EQ(0x6553F100u, t);
    EXPECT_EQ(0, memcmp(wan.b, IPv4(203, 0, 113, 9).b, 16));
    EXPECT_EQ(50000, port);
}

// The arguments don't follow the order on the wire: count is the last one but sits at 22, before
// the result at 24 and the byte at 25. The bytes 00 38 make 56.
TEST(ReadServerReplies, GPSListAck)
{
    std::vector<uint8_t> p(32, 0);
    p[15] = 7;
    p[16] = 1;
    p[17] = 2;
    p[18] = 3;
    p[19] = 4;
    p[20] = 0x05;
    p[21] = 0x06;
    p[22] = 0x00;
    p[23] = 0x38;
    p[24] = 0x02;
    p[25] = 0xA5;
    uint32_t u32 = 0;
    st_IPa addr = {};
    uint16_t u16 = 0, count = 0;
    uint8_t result = 0, b25 = 0;
    _QLX_Proto_Read_GPSList_Ack(p.data(), &u32, &addr, &u16, &result, &b25, &count);
    EXPECT_EQ(0x01020304u, u32);
    EXPECT_EQ(7, addr.b[15]);
    EXPECT_EQ(0x0506, u16);
    EXPECT_EQ(2, result);
    EXPECT_EQ(0xA5, b25);
    EXPECT_EQ(56, count);
}

// The address (24 to 39) comes before the UCID (40 to 47) here, the reverse of Command and
// Response. The result at 52 is unsigned, so 0xFD is read as 253, not as -3.
TEST(ReadServerReplies, APSListAck)
{
    std::vector<uint8_t> p = WithDid(64);
    p[39] = 0x42;
    p[40] = 0x80;
    p[41] = 0x00;
    p[42] = 0x00;
    p[43] = 0x01;
    p[44] = 0xDE;
    p[45] = 0xAD;
    p[46] = 0xBE;
    p[47] = 0xEF;
    p[48] = 0x11;
    p[49] = 0x22;
    p[50] = 0x00;
    p[51] = 0x03;
    p[52] = 0xFD;
    p[53] = 0x5A;
    p[54] = 0x01;
    p[55] = 0x02;
    st_DID did;
    uint32_t ucid[2] = {};
    st_IPa addr = {};
    uint16_t u48 = 0, count = 0, rank = 0;
    uint8_t result = 0, b53 = 0;
    _QLX_Proto_Read_APSList_Ack(p.data(), &did, ucid, &addr, &u48, &result, &b53, &count, &rank);
    ExpectDid(did);
    EXPECT_EQ(0x80000001u, ucid[0]);
    EXPECT_EQ(0xDEADBEEFu, ucid[1]);
    EXPECT_EQ(0x42, addr.b[15]);
    EXPECT_EQ(0x1122, u48);
    EXPECT_EQ(0xFD, result);
    EXPECT_EQ(0x5A, b53);
    EXPECT_EQ(3, count);
    EXPECT_EQ(0x0102, rank);
}

// Both readers get the same payload and must agree on the shared fields. The status is at 16 and
// the id at 24, where 00 00 30 39 is 12345. The second reader also takes the data length at 28,
// here 16.
TEST(ReadServerReplies, AlivAckAndAlivAckDo)
{
    std::vector<uint8_t> p(48, 0);
    p[15] = 0x21;
    p[16] = 0xC0;
    p[17] = 0x00;
    p[18] = 0x00;
    p[19] = 0x01;
    p[20] = 0x33;
    p[21] = 0x44;
    p[22] = 0x55;
    p[23] = 0x66;
    p[24] = 0x00;
    p[25] = 0x00;
    p[26] = 0x30;
    p[27] = 0x39;
    p[28] = 0x00;
    p[29] = 0x10;
    st_IPa addr = {};
    uint16_t u20 = 0, dataLen = 0;
    uint32_t status = 0, id = 0;
    uint8_t b22 = 0, b23 = 0;
    _QLX_Proto_Read_Aliv_Ack(p.data(), &addr, &u20, &status, &id, &b22, &b23);
    EXPECT_EQ(0x21, addr.b[15]);
    EXPECT_EQ(0x3344, u20);
    EXPECT_EQ(0xC0000001u, status);
    EXPECT_EQ(12345u, id);
    EXPECT_EQ(0x55, b22);
    EXPECT_EQ(0x66, b23);

    st_IPa addr2 = {};
    uint16_t u20b = 0;
    uint32_t status2 = 0, id2 = 0;
    uint8_t c22 = 0, c23 = 0;
    _QLX_Proto_Read_Aliv_Ack_Do(p.data(), &addr2, &u20b, &status2, &id2, &c22, &c23, &dataLen);
    EXPECT_EQ(0x21, addr2.b[15]);
    EXPECT_EQ(0xC0000001u, status2);
    EXPECT_EQ(12345u, id2);
    EXPECT_EQ(16, dataLen);
}

// The result at 24 is a signed byte, so 0xFE reads as -2, while the byte after it is unsigned.
TEST(ReadServerReplies, APSUpdateAck)
{
    std::vector<uint8_t> p = WithDid(32);
    p[24] = 0xFE;
    p[25] = 0x07;
    st_DID did;
    int8_t result = 0;
    uint8_t b25 = 0;
    _QLX_Proto_Read_APSUpdate_Ack(p.data(), &did, &result, &b25);
    ExpectDid(did);
    EXPECT_EQ(-2, result);
    EXPECT_EQ(7, b25);
}

/* Command and Response share a layout; so do the four acknowledgements. */
typedef void (*ReadCmdFn)(const uint8_t *, st_DID *, uint32_t *, st_IPa *, uint16_t *, uint32_t *, uint32_t *,
                          uint16_t *);
// The same arguments as ReadCmdFn up to the index, then two signed results in place of the data
// length. The tests below can loop over the readers because those in a group have the same
// signature.
typedef void (*ReadAckFn)(const uint8_t *, st_DID *, uint32_t *, st_IPa *, uint16_t *, uint32_t *, uint32_t *, int8_t *,
                          int8_t *);

// Filled in as a Command: UCID at 24, address at 32 with its IPv4 part at 44, time at 48, index at
// 52, data length at 56 and port at 58. The acknowledgement test overwrites the last four bytes.
static std::vector<uint8_t> CmdOrAckPayload()
{
    std::vector<uint8_t> p = WithDid(80);
    p[24] = 0xFF;
    p[25] = 0x00;
    p[26] = 0x00;
    p[27] = 0x07;
    p[28] = 0x00;
    p[29] = 0x00;
    p[30] = 0x01;
    p[31] = 0x00;
    p[44] = 192;
    p[45] = 168;
    p[46] = 1;
    p[47] = 20;
    p[48] = 0x65;
    p[49] = 0x00;
    p[50] = 0x00;
    p[51] = 0x01;
    p[52] = 0x7F;
    p[53] = 0xFF;
    p[54] = 0xFF;
    p[55] = 0xFF;
    // Length and port are neighbours of the same width, so they hold different values, 0x0500 =
    // 1280 and 0x4E20 = 20000, and a reader that swaps them fails.
    p[56] = 0x05;
    p[57] = 0x00;
    p[58] = 0x4E;
    p[59] = 0x20;
    return p;
}

TEST(ReadDelivery, CommandAndResponse)
{
    const std::pair<const char *, ReadCmdFn> fns[] = {{"Command", _QLX_Proto_Read_Command},
                                                      {"Response", _QLX_Proto_Read_Response}};
    std::vector<uint8_t> p = CmdOrAckPayload();
    for (const auto &f : fns) {
        SCOPED_TRACE(f.first);
        st_DID did;
        uint32_t ucid[2] = {};
        st_IPa addr = {};
        uint16_t port = 0, n = 0;
        uint32_t t = 0, idx = 0;
        // The length is the last argument although it comes before the port in the payload.
        f.second(p.data(), &did, ucid, &addr, &port, &t, &idx, &n);
        ExpectDid(did);
        EXPECT_EQ(0xFF000007u, ucid[0]);
        EXPECT_EQ(0x00000100u, ucid[1]);
        EXPECT_EQ(0, memcmp(addr.b, IPv4(192, 168, 1, 20).b, 16));
        EXPECT_EQ(20000, port); /* offset 58 */
        EXPECT_EQ(0x65000001u, t);
        EXPECT_EQ(0x7FFFFFFFu, idx);
        EXPECT_EQ(1280, n); /* offset 56 */
    }
}

TEST(ReadDelivery, FourAcknowledgements)
{
    const std::pair<const char *, ReadAckFn> fns[] = {{"Command_AckP", _QLX_Proto_Read_Command_AckP},
                                                      {"Command_AckD", _QLX_Proto_Read_Command_AckD},
                                                      {"Response_AckP", _QLX_Proto_Read_Response_AckP},
                                                      {"Response_AckC", _QLX_Proto_Read_Response_AckC}};
    std::vector<uint8_t> p = CmdOrAckPayload();
    // The port is now at 56 and is 20001 instead of the Command's 20000. A reader using the
    // Command offset would take the two result bytes, 0xFD03, for the port and get 64771.
    p[56] = 0x4E;
    p[57] = 0x21; /* client port at 56 */
    p[58] = 0xFD;
    p[59] = 0x03; /* results */
    for (const auto &f : fns) {
        SCOPED_TRACE(f.first);
        st_DID did;
        uint32_t ucid[2] = {};
        st_IPa addr = {};
        uint16_t port = 0;
        uint32_t t = 0, idx = 0;
        int8_t r1 = 0, r2 = 0;
        f.second(p.data(), &did, ucid, &addr, &port, &t, &idx, &r1, &r2);
        ExpectDid(did);
        EXPECT_EQ(0xFF000007u, ucid[0]);
        EXPECT_EQ(0x00000100u, ucid[1]);
        EXPECT_EQ(20, addr.b[15]);
        EXPECT_EQ(20001, port);
        EXPECT_EQ(0x65000001u, t);
        EXPECT_EQ(0x7FFFFFFFu, idx);
        // Both signs are covered: 0xFD at 58 is -3 as a signed byte, and 0x03 at 59 is 3.
        EXPECT_EQ(-3, r1);
        EXPECT_EQ(3, r2);
    }
}

// One payload serves both readers: the search takes the DID alone, and the acknowledgement also
// takes the port at 24, where 0x7FC4 is 32708.
TEST(ReadDelivery, LanSearchAndItsAck)
{
    std::vector<uint8_t> p = WithDid(32);
    p[24] = 0x7F;
    p[25] = 0xC4;
    st_DID did;
    _QLX_Proto_Read_LanSearch(p.data(), &did);
    ExpectDid(did);
    st_DID did2;
    uint16_t port = 0;
    _QLX_Proto_Read_LanSearch_Ack(p.data(), &did2, &port);
    ExpectDid(did2);
    EXPECT_EQ(32708, port);
}
