// Init-string parsing with the platform's real name resolution: dotted
// addresses, a name from the hosts file, and names that do not exist.
#include "frame/frame_internal.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Encode(const std::string &plain)
{
    std::string out(2 * plain.size() + 1, '\0');
    QLX_InitStringEncode(plain.c_str(), &out[0]);
    out.resize(2 * plain.size());
    return out;
}

st_IPa V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    st_IPa ip;
    std::memset(&ip, 0, sizeof ip);
    ip.b[12] = a;
    ip.b[13] = b;
    ip.b[14] = c;
    ip.b[15] = d;
    return ip;
}

class InitStringResolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        std::memset(records, 0, sizeof records);
    }
    st_IPa records[3];
};

} // namespace

TEST_F(InitStringResolve, DottedAddresses)
{
    ASSERT_EQ(QLX_gResolve, &_QLX_Hostname_to_IPa);
    EXPECT_EQ(0, __QLX_API_PharseInitString(Encode("127.0.0.1,127.0.0.2,10.77.0.1,").c_str(), records));
    const st_IPa expected[3] = {V4(127, 0, 0, 1), V4(127, 0, 0, 2), V4(10, 77, 0, 1)};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(0, std::memcmp(&expected[k], &records[k], sizeof(st_IPa)));
    }
}

TEST_F(InitStringResolve, HostsFileName)
{
    EXPECT_EQ(0, __QLX_API_PharseInitString(Encode("localhost,,,").c_str(), records));
    EXPECT_EQ(127, records[0].b[12]);
    EXPECT_EQ(0, records[0].b[0]);
}

TEST_F(InitStringResolve, NamesThatDoNotExist)
{
    const std::string bad = "qlx-no-such-host.invalid";
    EXPECT_EQ(-3, __QLX_API_PharseInitString(Encode(bad + "," + bad + "," + bad + ",").c_str(), records));
    const st_IPa zero = V4(0, 0, 0, 0);
    for (int k = 0; k < 3; k++) EXPECT_EQ(0, std::memcmp(&zero, &records[k], sizeof(st_IPa)));

    // Only the third resolving is enough.
    EXPECT_EQ(0, __QLX_API_PharseInitString(Encode(bad + "," + bad + ",127.0.0.3,").c_str(), records));
    const st_IPa third = V4(127, 0, 0, 3);
    EXPECT_EQ(0, std::memcmp(&zero, &records[0], sizeof(st_IPa)));
    EXPECT_EQ(0, std::memcmp(&third, &records[2], sizeof(st_IPa)));
}

TEST_F(InitStringResolve, EmptyEntriesNameNoServer)
{
    // The platform's resolver is asked for each entry; an empty one must not
    // come back as an address of this host, so a text of three empty entries
    // names no server at all.
    st_IPa before[3];
    for (int k = 0; k < 3; k++) before[k] = V4(10, 0, 0, (uint8_t)(k + 1));
    std::memcpy(records, before, sizeof records);
    EXPECT_EQ(-3, __QLX_API_PharseInitString(Encode(",,,").c_str(), records));
    EXPECT_EQ(0, std::memcmp(before, records, sizeof records));
}
