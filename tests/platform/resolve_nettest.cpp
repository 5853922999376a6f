/* Host-name resolution; networked because a lookup may reach the resolver. */
#include "platform/platform_internal.h"
#include "netns.h"

#include <gtest/gtest.h>
#include <string.h>

// Checks that dotted IPv4 text becomes a 16-byte address record and that a failed lookup returns
// -1 without touching the caller's record.
class Resolve : public ::testing::Test {
protected:
    void SetUp() override { QLX_REQUIRE_NETNS(); }
};

TEST_F(Resolve, DottedTextResolvesToItself)
{
    struct Row {
        const char *text;
        uint8_t a, b, c, d;
    } rows[] = {
        {"10.77.0.1", 10, 77, 0, 1},
        {"127.0.0.3", 127, 0, 0, 3},
        {"192.168.1.5", 192, 168, 1, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        st_IPa ip;
        memset(&ip, 0xCC, sizeof ip);
        ASSERT_EQ(_QLX_Hostname_to_IPa(r.text, &ip), 0);
        uint8_t want[16] = {0};
        want[12] = r.a;
        want[13] = r.b;
        want[14] = r.c;
        want[15] = r.d;
        EXPECT_EQ(memcmp(ip.b, want, 16), 0);
    }
}

TEST_F(Resolve, UnknownNameFailsAndLeavesTheRecord)
{
    // Besides an unknown name, the empty name and an IPv6 literal must fail too.
    const char *names[] = {"qlx-no-such-host.invalid", "", "::1"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        st_IPa ip;
        // Distinct bytes 0x30 to 0x3F reveal a change to any single position.
        for (int i = 0; i < 16; i++) ip.b[i] = (uint8_t)(0x30 + i);
        st_IPa before = ip;
        EXPECT_EQ(_QLX_ArchAPI_Hostname_to_IPa(name, &ip), -1);
        EXPECT_EQ(memcmp(ip.b, before.b, 16), 0);
    }
}
