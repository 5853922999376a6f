/* Address records: printing, comparing, emptiness, text conversions, the
   per-thread dotted text, byte order, the broadcast destination rule and
   the network an address lies in. */
#include "platform/platform_internal.h"

#include <gtest/gtest.h>
#include "compat.h"
#include <string.h>
#include <array>
#include <vector>
#include <string>
#include <thread>

// Builds a record from {index, value} pairs. Bytes not named are zero, so MakeIPa({}) is the
// all-zero record. The index is used unchecked and must lie in 0..15.
static st_IPa MakeIPa(std::initializer_list<std::pair<int, uint8_t>> bytes)
{
    st_IPa ip;
    memset(&ip, 0, sizeof ip);
    for (auto &p : bytes) ip.b[p.first] = p.second;
    return ip;
}

// The IPv4 octets go to bytes 12..15, first octet at 12, and bytes 10 and 11 stay zero. A test
// that wants the ::ffff marker has to set those two bytes itself.
static st_IPa V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return MakeIPa({{12, a}, {13, b}, {14, c}, {15, d}});
}

TEST(AddressText, RecordsPrintAsMappedOrFullForm)
{
    st_IPa mapped = V4(192, 168, 1, 5);
    mapped.b[10] = 0xFF;
    mapped.b[11] = 0xFF;
    st_IPa lowByte9 = V4(1, 2, 3, 4);
    lowByte9.b[9] = 0x01;
    st_IPa full;
    // Gives f0 to ff, a different value in every byte, so a swapped or skipped byte changes the
    // text.
    for (int i = 0; i < 16; i++) full.b[i] = (uint8_t)(0xF0 + i);
    // Byte 10 is the high half of the sixth group, hence ff00 and not 00ff in the expected text.
    st_IPa onlyTen = MakeIPa({{10, 0xFF}});
    st_IPa halfMapped = V4(10, 0, 0, 1);
    halfMapped.b[10] = 0xFF;
    struct Row {
        const char *name;
        st_IPa ip;
        const char *text;
    } rows[] = {
        {"plain IPv4", V4(192, 168, 1, 5), "::ffff:192.168.1.5"},
        {"IPv4-mapped marker", mapped, "::ffff:192.168.1.5"},
        {"all zero", MakeIPa({}), "::"},
        {"zero except last byte", V4(0, 0, 0, 7), "::ffff:0.0.0.7"},
        {"byte 9 set keeps zero groups", lowByte9, "0000:0000:0000:0000:0001:0000:0102:0304"},
        {"every byte set, lower-case hex", full, "f0f1:f2f3:f4f5:f6f7:f8f9:fafb:fcfd:feff"},
        {"only byte 10 set", onlyTen, "0000:0000:0000:0000:0000:ff00:0000:0000"},
        {"byte 10 only of the marker", halfMapped, "0000:0000:0000:0000:0000:ff00:0a00:0001"},
        {"byte 0 set", MakeIPa({{0, 0x20}, {15, 1}}), "2000:0000:0000:0000:0000:0000:0000:0001"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char text[40];
        // Without this fill, a missing terminator could go unnoticed over memory that happens to
        // be zero.
        memset(text, 'x', sizeof text);
        // The function must return the caller's own buffer, which lets other tests use the call
        // directly as a string argument.
        EXPECT_EQ(_QLX_IPa_to_IP6s(&r.ip, text), text);
        EXPECT_STREQ(text, r.text);
    }
}

// Eight groups of 4 digits and 7 colons make 39 characters, 40 with the terminator. The buffer has
// 8 bytes more than that, to catch a write past the end.
TEST(AddressText, FullFormFitsFortyBytes)
{
    st_IPa ip;
    memset(ip.b, 0xAB, sizeof ip.b);
    char text[48];
    memset(text, 'x', sizeof text);
    _QLX_IPa_to_IP6s(&ip, text);
    EXPECT_EQ(strlen(text), 39u);
    for (int i = 40; i < 48; i++) EXPECT_EQ(text[i], 'x') << "byte " << i << " written";
}

// A plain IPv4 record and the same address with the ::ffff marker therefore count as equal. So do
// two full-form addresses that differ only in their first four bytes.
TEST(AddressCompare, EqualityIgnoresBytes0To3And10To11)
{
    st_IPa base = V4(10, 1, 2, 3);
    struct Row {
        const char *name;
        // -1 leaves the copy unchanged, for the identical row.
        int byte;
        uint8_t value;
        int same;
    } rows[] = {
        {"identical", -1, 0, 1},          {"byte 0 differs", 0, 0x20, 1}, {"byte 3 differs", 3, 0x01, 1},
        {"byte 4 differs", 4, 0x01, 0},   {"byte 9 differs", 9, 0x01, 0}, {"byte 10 differs", 10, 0xFF, 1},
        {"byte 11 differs", 11, 0xFF, 1}, {"byte 12 differs", 12, 11, 0}, {"byte 15 differs", 15, 4, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        st_IPa other = base;
        if (r.byte >= 0) other.b[r.byte] = r.value;
        EXPECT_EQ(_QLX_IPa_IsTheSame(&base, &other), r.same);
        // The result must not depend on the order of the arguments.
        EXPECT_EQ(_QLX_IPa_IsTheSame(&other, &base), r.same);
    }
}

TEST(AddressCompare, EmptinessIgnoresBytes10And11)
{
    struct Row {
        const char *name;
        st_IPa ip;
        int empty;
    } rows[] = {
        {"all zero", MakeIPa({}), 1},
        {"only bytes 10 and 11", MakeIPa({{10, 0xFF}, {11, 0xFF}}), 1},
        {"only byte 11", MakeIPa({{11, 1}}), 1},
        {"byte 0", MakeIPa({{0, 1}}), 0},
        {"byte 9", MakeIPa({{9, 1}}), 0},
        {"byte 12", MakeIPa({{12, 1}}), 0},
        {"byte 15", MakeIPa({{15, 1}}), 0},
        {"mapped address", MakeIPa({{10, 0xFF}, {11, 0xFF}, {15, 1}}), 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(_QLX_IPa_IsNULL(&r.ip), r.empty);
    }
}

TEST(AddressConvert, TextToRecordUsesBytes12To15)
{
    struct Row {
        const char *text;
        uint8_t a, b, c, d;
    } rows[] = {
        {"10.1.2.3", 10, 1, 2, 3},
        {"192.168.1.5", 192, 168, 1, 5},
        {"0.0.0.0", 0, 0, 0, 0},
        {"not an address", 255, 255, 255, 255},
        {"255.255.255.255", 255, 255, 255, 255},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        typedef void (*Conv)(const char *, st_IPa *);
        Conv convs[] = {_QLX_ArchAPI_IP4s_to_IPa, _QLX_ArchAPI_IPs_to_IPa, _QLX_IP4s_to_IPa};
        for (Conv conv : convs) {
            st_IPa ip;
            // The fill proves that the converter clears bytes 0..11 itself and does not rely on a
            // zeroed record.
            memset(ip.b, 0xCC, sizeof ip.b);
            conv(r.text, &ip);
            st_IPa want = V4(r.a, r.b, r.c, r.d);
            // Compares all 16 bytes, because _QLX_IPa_IsTheSame would pass over leftovers in bytes
            // 0..3 and 10..11.
            EXPECT_EQ(memcmp(ip.b, want.b, 16), 0);
        }
    }
}

TEST(AddressConvert, SocketAddressToRecord)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    // A nonzero port, so that port bytes copied into the record by mistake would fail the
    // comparison below.
    sin.sin_port = 0x3412;
    const uint8_t addr[4] = {172, 16, 9, 200};
    memcpy(&sin.sin_addr.s_addr, addr, 4);
    st_IPa ip;
    memset(ip.b, 0xCC, sizeof ip.b);
    __QLX_ArchAPI_sinAddr2IPArray(&sin, &ip);
    st_IPa want = V4(172, 16, 9, 200);
    EXPECT_EQ(memcmp(ip.b, want.b, 16), 0);
}

// Copies the octets in memory order, so the value is in network order on any host. Its numeric
// value depends on the host: NetOrder(10, 77, 0, 1) is 0x01004D0A on a little-endian one.
static uint32_t NetOrder(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

TEST(AddressText, DottedTextOfNetworkOrderValue)
{
    EXPECT_STREQ(inet_ntoa_QLX(NetOrder(10, 77, 0, 1)), "10.77.0.1");
    EXPECT_STREQ(inet_ntoa_QLX(NetOrder(255, 0, 128, 7)), "255.0.128.7");
}

TEST(AddressText, DottedTextBufferIsPerThread)
{
    char *mine = inet_ntoa_QLX(NetOrder(1, 2, 3, 4));
    char *theirs = nullptr;
    std::string theirText;
    std::thread other([&] {
        theirs = inet_ntoa_QLX(NetOrder(5, 6, 7, 8));
        // The text is copied while the thread still runs, since its buffer may end with it. After
        // the join, theirs is compared as a pointer and not read through.
        theirText = theirs;
    });
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "1.2.3.4");
    EXPECT_EQ(theirText, "5.6.7.8");
}

TEST(ByteOrder, ConversionsGiveBigEndianBytes)
{
    // The result is examined byte by byte in memory, which holds on hosts of either byte order.
    uint32_t n32 = _QLX_htonl(0x11223344u);
    const uint8_t *p = (const uint8_t *)&n32;
    EXPECT_EQ(p[0], 0x11);
    EXPECT_EQ(p[1], 0x22);
    EXPECT_EQ(p[2], 0x33);
    EXPECT_EQ(p[3], 0x44);
    EXPECT_EQ(_QLX_ntohl(NetOrder(0xA1, 0xB2, 0xC3, 0xD4)), 0xA1B2C3D4u);
    uint16_t n16 = _QLX_htons(0xABCD);
    const uint8_t *q = (const uint8_t *)&n16;
    EXPECT_EQ(q[0], 0xAB);
    EXPECT_EQ(q[1], 0xCD);
    const uint8_t be16[2] = {0x12, 0x34};
    uint16_t raw;
    memcpy(&raw, be16, 2);
    EXPECT_EQ(_QLX_ntohs(raw), 0x1234);
}

TEST(Broadcast, DestinationOrSkipRule)
{
    struct Row {
        const char *text;
        const char *dest;
    } rows[] = {
        {"10.1.2.3", "10.1.2.255"},
        {"10.77.0.1", "10.77.0.255"},
        {"192.168.100.200", "192.168.100.255"},
        {"172.16.0.255", "172.16.0.255"},
        {"127.0.0.2", "127.0.0.255"},
        {"127.0.0.1", nullptr},
        {"169.254.1.1", nullptr},
        {"169.254.255.254", nullptr},
        {"", nullptr},
        {"nodots", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        // Room for the longest dotted text, 15 characters, and its terminator.
        char dest[16];
        memset(dest, 'x', sizeof dest);
        int32_t rc = QLX_BroadcastDestination(r.text, dest);
        if (r.dest == nullptr) {
            EXPECT_EQ(rc, -1);
        } else {
            // Must stop the test on failure: dest may then still be all 'x' with no terminator,
            // and the string comparison would read past it.
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(dest, r.dest);
        }
    }
}

/* Four network-order bytes of dotted text, read by the system, not by the
   code under test. */
static std::array<uint8_t, 4> Dotted(const char *text)
{
    std::array<uint8_t, 4> b{};
    // A mistyped table entry fails the calling test and names the text, instead of passing as some
    // other address.
    EXPECT_EQ(inet_pton(AF_INET, text, b.data()), 1) << text;
    return b;
}

TEST(Subnet, AddressInTheNetworkOfAnInterface)
{
    struct Row {
        const char *addr;
        const char *ifAddr;
        const char *mask;
        int32_t in;
    } rows[] = {
        {"10.77.0.200", "10.77.0.1", "255.255.255.0", 1},
        {"10.77.0.1", "10.77.0.1", "255.255.255.0", 1},
        {"10.77.0.255", "10.77.0.1", "255.255.255.0", 1},
        {"10.77.1.1", "10.77.0.1", "255.255.255.0", 0},
        {"10.78.0.1", "10.77.0.1", "255.255.255.0", 0},
        {"11.77.0.1", "10.77.0.1", "255.255.255.0", 0},
        {"127.0.0.5", "127.0.0.1", "255.0.0.0", 1},
        {"127.255.255.254", "127.0.0.1", "255.0.0.0", 1},
        {"128.0.0.1", "127.0.0.1", "255.0.0.0", 0},
        /* The interface address's own host bits do not matter. */
        {"192.168.5.9", "192.168.4.77", "255.255.254.0", 1},
        {"192.168.6.9", "192.168.4.77", "255.255.254.0", 0},
        {"172.16.0.1", "172.31.9.9", "255.240.0.0", 1},
        {"172.32.0.1", "172.31.9.9", "255.240.0.0", 0},
        /* Host-only network: the interface address alone. */
        {"10.9.8.7", "10.9.8.7", "255.255.255.255", 1},
        {"10.9.8.6", "10.9.8.7", "255.255.255.255", 0},
        {"192.0.2.1", "10.77.0.1", "255.255.255.0", 0},
        {"0.0.0.0", "10.77.0.1", "255.255.255.0", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.addr) + " in " + r.ifAddr + "/" + r.mask);
        // The arrays returned by Dotted live until the end of this full expression, so the data()
        // pointers are valid for the call but must not be kept beyond it.
        EXPECT_EQ(QLX_IPv4InSubnet(Dotted(r.addr).data(), Dotted(r.ifAddr).data(), Dotted(r.mask).data()), r.in);
    }
}

// The mask has len leading one bits: 23 is 8 + 8 + 7, giving 255.255.254.0. Lengths above 32 give
// the same mask as 32.
TEST(Subnet, MaskOfAPrefixLength)
{
    struct Row {
        uint32_t len;
        const char *mask;
    } rows[] = {
        {0, "0.0.0.0"},          {1, "128.0.0.0"},         {7, "254.0.0.0"},        {8, "255.0.0.0"},
        {9, "255.128.0.0"},      {12, "255.240.0.0"},      {16, "255.255.0.0"},     {23, "255.255.254.0"},
        {24, "255.255.255.0"},   {25, "255.255.255.128"},  {31, "255.255.255.254"}, {32, "255.255.255.255"},
        {33, "255.255.255.255"}, {255, "255.255.255.255"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.len);
        uint8_t mask[4];
        // Shows that zero octets are written too; for length 0 all four must be replaced.
        memset(mask, 0x5A, sizeof mask);
        QLX_PrefixMask(r.len, mask);
        std::array<uint8_t, 4> got{mask[0], mask[1], mask[2], mask[3]};
        EXPECT_EQ(got, Dotted(r.mask));
    }
}

TEST(Broadcast, BroadcastAddressOfAnInterfacesNetwork)
{
    struct Row {
        const char *ifAddr;
        const char *mask;
        const char *brd;
        int32_t is;
    } rows[] = {
        {"10.77.0.1", "255.255.255.0", "10.77.0.255", 1},
        {"10.80.0.1", "255.255.254.0", "10.80.1.255", 1},
        {"10.90.0.1", "255.255.0.0", "10.90.255.255", 1},
        {"192.168.4.77", "255.255.255.252", "192.168.4.79", 1},
        /* What the system reports for an address added without one. */
        {"10.77.0.1", "255.255.255.0", "10.77.0.1", 0},
        {"10.77.0.1", "255.255.255.0", "0.0.0.0", 0},
        /* Host part not all ones: the network's own address, a host. */
        {"10.77.0.1", "255.255.255.0", "10.77.0.0", 0},
        {"10.77.0.1", "255.255.255.0", "10.77.0.200", 0},
        {"10.80.0.1", "255.255.254.0", "10.80.0.255", 0},
        /* All ones, but of another network. */
        {"10.77.0.1", "255.255.255.0", "10.78.0.255", 0},
        {"10.77.0.1", "255.255.255.0", "255.255.255.255", 0},
        /* Too narrow for a broadcast address: two hosts, one host. */
        {"10.9.8.6", "255.255.255.254", "10.9.8.7", 0},
        {"10.9.8.7", "255.255.255.255", "10.9.8.7", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.brd) + " for " + r.ifAddr + "/" + r.mask);
        EXPECT_EQ(QLX_IsBroadcastOf(Dotted(r.ifAddr).data(), Dotted(r.mask).data(), Dotted(r.brd).data()), r.is);
    }
}

/* What one interface address adds to the destinations of a broadcast, with
   the broadcast address and netmask the system reports for it. */
TEST(Broadcast, DestinationsOfOneInterfaceAddress)
{
    struct Row {
        const char *name;
        const char *ifAddr;
        const char *brd;  /* null: none reported */
        const char *mask; /* null: none reported */
        std::vector<std::string> dests;
    } rows[] = {
        {"a /24 with its broadcast", "10.77.0.1", "10.77.0.255", "255.255.255.0", {"10.77.0.255"}},
        {"a /23 with its broadcast", "10.80.0.1", "10.80.1.255", "255.255.254.0", {"10.80.0.255", "10.80.1.255"}},
        {"added without a broadcast address", "10.81.0.1", "10.81.0.1", "255.255.255.0", {"10.81.0.255"}},
        {"a /22 added without one", "10.82.1.9", "10.82.1.9", "255.255.252.0", {"10.82.1.255"}},
        {"broadcast reported as 0.0.0.0", "10.83.0.1", "0.0.0.0", "255.255.0.0", {"10.83.0.255"}},
        {"no broadcast reported", "10.84.0.1", nullptr, "255.255.0.0", {"10.84.0.255"}},
        {"no netmask reported", "10.85.0.1", "10.85.255.255", nullptr, {"10.85.0.255"}},
        {"a host route", "10.86.0.1", "10.86.0.1", "255.255.255.255", {"10.86.0.255"}},
        {"the loopback", "127.0.0.1", "127.255.255.255", "255.0.0.0", {}},
        {"link-local", "169.254.7.7", "169.254.255.255", "255.255.0.0", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::array<uint8_t, 4> brd{}, mask{};
        if (r.brd != nullptr) brd = Dotted(r.brd);
        if (r.mask != nullptr) mask = Dotted(r.mask);
        st_IPa out[4];
        int32_t n = QLX_BroadcastTargetsOf(Dotted(r.ifAddr).data(), r.brd != nullptr ? brd.data() : nullptr,
                                           r.mask != nullptr ? mask.data() : nullptr, out, 0, 4);
        std::vector<std::string> got;
        for (int32_t i = 0; i < n; i++) {
            char text[INET_ADDRSTRLEN];
            // Bytes 12..15 are already in network order, as inet_ntop expects. The system makes
            // the text, so a fault in the library's own printing cannot hide one here.
            inet_ntop(AF_INET, out[i].b + 12, text, sizeof text);
            got.push_back(text);
        }
        // Compares vectors, so order and duplicates count as well as the addresses.
        EXPECT_EQ(got, r.dests);
    }
}
