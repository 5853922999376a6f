/*
 * Checks the packet writer and reader against each other and against packets assembled by hand
 * from the cipher, scramble and checksum primitives. Write tests take the output apart with those
 * primitives, so that an error mirrored in writer and reader still shows; read tests feed crafted,
 * cut or damaged wire bytes. Output buffers are mostly pre-filled with 0xEE, which makes an
 * unwanted write visible. The layout relied on is a 16-byte enciphered header with checksum at 0,
 * salt at 4, magic at 8, big-endian total at 12, version at 14 and type at 15, followed by the
 * scrambled payload.
 */
#include "wire_testutil.h"

#include <gtest/gtest.h>

#include <stdlib.h>

/* Result of reading a wire packet, with sentinels that show untouched
   outputs. */
struct ReadResult {
    int rc;
    uint8_t type = 0xEE;
    // In and out: the reader takes the capacity here and replaces it with the payload length on
    // success.
    uint16_t len;
    std::vector<uint8_t> payload;
};

static ReadResult Read(const std::vector<uint8_t> &wire, const uint8_t key[16], uint16_t capacity = 1400)
{
    ReadResult r;
    // Eight guard bytes follow the capacity, so a write past it lands in owned memory and can be
    // seen.
    r.payload.assign(capacity + 8, 0xEE);
    r.len = capacity;
    /* An exact-size copy, so that a read past the datagram is caught by the
       sanitizers. */
    std::vector<uint8_t> exact(wire);
    r.rc = __QLX_Proto_PacketRead(exact.data(), (uint16_t)exact.size(), g__QLX_PE_Table, key, &r.type, r.payload.data(),
                                  &r.len);
    return r;
}

TEST(PacketWrite, LayoutOfTheWrittenPacket)
{
    std::vector<uint8_t> payload = Pattern(100, 0x31);
    uint8_t buf[200];
    // Fixes the salt draws; the same seed is set again below to replay them.
    srand(1234);
    int total = __QLX_Proto_PacketWrite(buf, sizeof buf, g__QLX_PE_Table, kKeyA, 72, payload.data(), 100);
    ASSERT_EQ(116, total);

    uint8_t hdr[16];
    _QLX_AES128_Decrypt(buf, kKeyA, hdr);
    // Header bytes 8 to 15: magic, total 0x0074 = 116 in big-endian order, version 1, type 72.
    const uint8_t fixed[] = {0x1A, 0x3B, 0x5D, 0x7C, 0x00, 116, 0x01, 72};
    EXPECT_EQ(0, memcmp(hdr + 8, fixed, sizeof fixed));

    /* The salt is four successive rand() % 256 draws. */
    srand(1234);
    for (int k = 0; k < 4; k++) EXPECT_EQ((uint8_t)(rand() % 256), hdr[4 + k]) << "salt byte " << k;

    std::vector<uint8_t> plain(116);
    memcpy(plain.data(), hdr, 16);
    // The salt lies inside the enciphered header, so the header has to be deciphered before the
    // payload can be unscrambled.
    _QLX_Proprietary_Decrypt(g__QLX_PE_Table, buf + 16, 100, hdr + 4, &plain[16]);
    EXPECT_EQ(payload, std::vector<uint8_t>(plain.begin() + 16, plain.end()));
    uint8_t sum[4];
    // The checksum is taken over plain bytes and leaves out its own four: 116 - 4 = 112 bytes,
    // from the salt to the payload's end.
    _QLX_CheckSum_Calculate(&plain[4], 112, sum);
    EXPECT_EQ(0, memcmp(sum, hdr, 4));
}

TEST(PacketWrite, HelloIsSixteenBytes)
{
    uint8_t buf[128];
    memset(buf, 0xEE, sizeof buf);
    // With length 0 a null payload pointer is accepted and the packet is the header alone.
    ASSERT_EQ(16, __QLX_Proto_PacketWrite(buf, sizeof buf, g__QLX_PE_Table, kKeyA, MSG_HELLO, NULL, 0));
    EXPECT_EQ(0xEE, buf[16]);
    uint8_t hdr[16];
    _QLX_AES128_Decrypt(buf, kKeyA, hdr);
    EXPECT_EQ(16, get16be(hdr + HDR_TOTALLEN));
    EXPECT_EQ(MSG_HELLO, hdr[HDR_TYPE]);
    ReadResult r = Read(std::vector<uint8_t>(buf, buf + 16), kKeyA);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(0, r.len);
    EXPECT_EQ(MSG_HELLO, r.type);
}

TEST(PacketWrite, FitsTheBufferExactlyOrRefusesUntouched)
{
    const uint16_t bufSize = 100;
    std::vector<uint8_t> payload = Pattern(200, 2);
    std::vector<uint8_t> buf(bufSize + 8, 0xEE);
    // 84 payload bytes plus the 16 of the header fill the 100-byte buffer exactly.
    EXPECT_EQ(bufSize,
              __QLX_Proto_PacketWrite(buf.data(), bufSize, g__QLX_PE_Table, kKeyA, 64, payload.data(), bufSize - 16));
    for (size_t i = bufSize; i < buf.size(); i++) EXPECT_EQ(0xEE, buf[i]) << "byte " << i;

    std::fill(buf.begin(), buf.end(), 0xEE);
    // One payload byte more would need 101 bytes. The refusal has to come before the first store,
    // since the whole buffer is compared afterwards.
    EXPECT_EQ(-1,
              __QLX_Proto_PacketWrite(buf.data(), bufSize, g__QLX_PE_Table, kKeyA, 64, payload.data(), bufSize - 15));
    EXPECT_EQ(std::vector<uint8_t>(bufSize + 8, 0xEE), buf);
}

// Key, type and payload are the same in both calls, so the difference has to come from the freshly
// drawn salt. It sits in the enciphered header block and also starts the payload scramble.
TEST(PacketWrite, TwoPacketsOfTheSameMessageDiffer)
{
    std::vector<uint8_t> payload = Pattern(40, 5);
    uint8_t a[128], b[128];
    ASSERT_EQ(56, __QLX_Proto_PacketWrite(a, 128, g__QLX_PE_Table, kKeyA, 66, payload.data(), 40));
    ASSERT_EQ(56, __QLX_Proto_PacketWrite(b, 128, g__QLX_PE_Table, kKeyA, 66, payload.data(), 40));
    EXPECT_NE(0, memcmp(a, b, 16)) << "enciphered headers equal";
    EXPECT_NE(0, memcmp(a + 16, b + 16, 40)) << "scrambled payloads equal";
}

TEST(PacketRoundTrip, WriteThenReadGivesTypeAndPayloadBack)
{
    struct Row {
        uint8_t type;
        uint16_t n;
    };
    // The rows run from an empty payload to 1384 bytes, which with the header fills all 1400 bytes
    // of the buffer.
    const Row rows[] = {{0, 0}, {1, 1}, {33, 64}, {64, 1344}, {72, 1384}};
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << (int)row.type << " n " << row.n);
        std::vector<uint8_t> payload = Pattern(row.n, row.type), buf(1400);
        int total = __QLX_Proto_PacketWrite(buf.data(), 1400, g__QLX_PE_Table, kKeyB, row.type, payload.data(), row.n);
        ASSERT_EQ(row.n + 16, total);
        buf.resize(total);
        ReadResult r = Read(buf, kKeyB);
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ(row.type, r.type);
        EXPECT_EQ(row.n, r.len);
        EXPECT_EQ(payload, std::vector<uint8_t>(r.payload.begin(), r.payload.begin() + row.n));
        // The reader stores the payload only and does not clear the rest of the capacity.
        EXPECT_EQ(0xEE, r.payload[row.n]);
    }
}

// The packet comes from the test helpers and not from the writer, so the reader is checked
// independently. The capacity equals the payload size.
TEST(PacketRead, HandBuiltPacketDecodes)
{
    HandHeader h;
    h.type = 49;
    std::vector<uint8_t> payload = Pattern(32, 8);
    ReadResult r = Read(HandPacket(h, payload, kKeyA), kKeyA, 32);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(49, r.type);
    EXPECT_EQ(32, r.len);
    EXPECT_EQ(payload, std::vector<uint8_t>(r.payload.begin(), r.payload.begin() + 32));
}

// Pins one return code per fault: -2 below 16 bytes, -3 magic, -4 version, -1 length, -5 checksum.
// Rows with two faults fix the order of the checks, for the earlier check decides the code. A
// wrong key shows up as a wrong magic.
TEST(PacketRead, FailureCodesInTheirOrder)
{
    std::vector<uint8_t> p40 = Pattern(40, 1);
    HandHeader good;
    HandHeader badMagic;
    badMagic.magic = 0x1A3B5D7D;
    HandHeader badVersion;
    badVersion.version = 2;
    HandHeader badVersionAndMagic = badVersion;
    badVersionAndMagic.magic = 0x7C5D3B1A;
    HandHeader badSum;
    badSum.badChecksum = true;
    HandHeader total15;
    // Totals below the header size have no valid payload length: 0 - 16 taken as 16 bits would
    // become 65520.
    total15.total = 15;
    HandHeader total0;
    total0.total = 0;
    HandHeader total1401;
    // Total 1401 means 1385 payload bytes, which would fit the capacity of 1400. The refusal
    // therefore shows a limit on the total itself, as does 65535 with a capacity of 65535.
    total1401.total = 1401;
    HandHeader total65535;
    total65535.total = 65535;
    HandHeader bigAndBadVersion = total65535;
    bigAndBadVersion.version = 0;
    HandHeader bigAndBadSum = total1401;
    bigAndBadSum.badChecksum = true;

    std::vector<uint8_t> fifteen = HandPacket(good, p40, kKeyA);
    fifteen.resize(15);
    std::vector<uint8_t> damaged = HandPacket(good, p40, kKeyA);
    // Byte 30 is payload byte 14. The header still deciphers correctly, so the damage passes the
    // magic, version and length checks and is caught by the checksum.
    damaged[30] ^= 0x04;

    struct Row {
        const char *name;
        std::vector<uint8_t> wire;
        const uint8_t *key;
        uint16_t capacity;
        int rc;
    };
    const Row rows[] = {
        {"15 bytes", fifteen, kKeyA, 1400, -2},
        {"empty", {}, kKeyA, 1400, -2},
        {"wrong key", HandPacket(good, p40, kKeyA), kKeyB, 1400, -3},
        {"wrong magic", HandPacket(badMagic, p40, kKeyA), kKeyA, 1400, -3},
        {"magic before version", HandPacket(badVersionAndMagic, p40, kKeyA), kKeyA, 1400, -3},
        {"wrong version", HandPacket(badVersion, p40, kKeyA), kKeyA, 1400, -4},
        {"version before length", HandPacket(bigAndBadVersion, p40, kKeyA), kKeyA, 1400, -4},
        {"payload one above capacity", HandPacket(good, p40, kKeyA), kKeyA, 39, -1},
        {"total 15", HandPacket(total15, p40, kKeyA), kKeyA, 1400, -1},
        {"total 0", HandPacket(total0, p40, kKeyA), kKeyA, 1400, -1},
        {"total 1401", HandPacket(total1401, p40, kKeyA), kKeyA, 1400, -1},
        {"total 65535, capacity 65535", HandPacket(total65535, p40, kKeyA), kKeyA, 65535, -1},
        {"length before checksum", HandPacket(bigAndBadSum, p40, kKeyA), kKeyA, 1400, -1},
        {"checksum field wrong", HandPacket(badSum, p40, kKeyA), kKeyA, 1400, -5},
        {"payload byte damaged", damaged, kKeyA, 1400, -5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> payload(row.capacity + 8u, 0xEE);
        uint8_t type = 0xEE;
        uint16_t len = row.capacity;
        std::vector<uint8_t> exact(row.wire);
        int rc = __QLX_Proto_PacketRead(exact.data(), (uint16_t)exact.size(), g__QLX_PE_Table, row.key, &type,
                                        payload.data(), &len);
        EXPECT_EQ(row.rc, rc);
        EXPECT_EQ(0xEE, type);
        EXPECT_EQ(row.capacity, len);
        // Comparing the whole buffer shows that nothing is stored before the checksum has matched.
        EXPECT_EQ(std::vector<uint8_t>(row.capacity + 8u, 0xEE), payload);
    }
}

TEST(PacketRead, PayloadEqualToCapacityIsAccepted)
{
    // The boundary partner of the capacity 39 row above: 40 bytes fit in 40.
    ReadResult r = Read(HandPacket(HandHeader(), Pattern(40, 1), kKeyA), kKeyA, 40);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(40, r.len);
}

TEST(PacketRead, BytesPastAShortDatagramReadAsZero)
{
    /* A packet of total 100 whose scrambled bytes from 50 on are zero decodes
       from its first 50 bytes alone. */
    HandHeader h;
    h.type = 72;
    std::vector<uint8_t> scrambled(84, 0);
    // A cut at 50 bytes leaves 16 of header and 34 of payload, so scrambled bytes 34 to 83 are the
    // ones that must be zero.
    for (int i = 0; i < 34; i++) scrambled[i] = (uint8_t)(0x40 + i);
    std::vector<uint8_t> plainPayload(84);
    // Works backwards: unscrambling the chosen bytes yields the plain payload that scrambles into
    // them under the same salt.
    _QLX_Proprietary_Decrypt(g__QLX_PE_Table, scrambled.data(), 84, h.salt, plainPayload.data());
    std::vector<uint8_t> wire = HandPacket(h, plainPayload, kKeyA);
    ASSERT_EQ(0, memcmp(&wire[16], scrambled.data(), 84));
    wire.resize(50);

    ReadResult r = Read(wire, kKeyA);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(84, r.len);
    EXPECT_EQ(plainPayload, std::vector<uint8_t>(r.payload.begin(), r.payload.begin() + 84));

    /* The same cut where the missing bytes were not zero fails the checksum. */
    std::vector<uint8_t> other = HandPacket(h, Pattern(84, 3), kKeyA);
    other.resize(50);
    EXPECT_EQ(-5, Read(other, kKeyA).rc);
}

TEST(PacketRead, ReadsNoMoreThanTheDatagramEvenWhenItIsLong)
{
    /* A datagram longer than its header's total: the rest is ignored. */
    std::vector<uint8_t> payload = Pattern(20, 6);
    std::vector<uint8_t> wire = HandPacket(HandHeader(), payload, kKeyA);
    // The header gives a total of 36, and 1464 filler bytes follow. The datagram exceeds 1400
    // bytes and is still accepted, so the limit applies to the header's total and not to the
    // datagram size.
    wire.resize(1500, 0x77);
    ReadResult r = Read(wire, kKeyA);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(20, r.len);
}
