/* Each device's share of the relays (Net_ShareOf), called directly: the
   same share for a DID every time and in every process, the devices spread
   evenly over the relays, and a relay that comes or goes moving only the
   shares it enters or leaves. */
#include "bytes.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

/* The DID ABC-<serial>-DEF as its 20-byte field carries it. */
DidKey KeyOf(uint32_t serial)
{
    uint8_t f[DID_FIELD_SIZE];
    memset(f, 0, sizeof f);
    memcpy(f, "ABC", 3);
    memcpy(f + 8, "DEF", 3);
    testbytes::Put32(f + 16, serial);
    return Srv_DidKeyOf(f);
}

std::vector<Member> Relays(const std::vector<uint32_t> &ids)
{
    std::vector<Member> live;
    for (uint32_t id : ids) live.push_back(Member{id, Endpoint{0x0A000000u + id, (uint16_t)(30000 + id % 1000)}});
    return live;
}

std::vector<uint32_t> Share(uint32_t serial, const std::vector<Member> &live, int want, int max = SRV_SHARE_MAX)
{
    Member out[SRV_SHARE_MAX];
    int n = Net_ShareOf(KeyOf(serial), live, want, max, out);
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; i++) {
        ids.push_back(out[i].id);
        /* The entry names the relay's own endpoint. */
        for (const Member &m : live) {
            if (m.id != out[i].id) continue;
            EXPECT_EQ(m.ep, out[i].ep);
        }
    }
    return ids;
}

const std::vector<uint32_t> kSix = {1001, 1002, 1003, 1004, 1005, 1006};
const uint32_t kDevices = 10000;

/* Every process on every machine (a relay on an ARM board, a configured
   server on x86-64) must name a device the same share: the shares of the
   first devices among six relays, as the hash gives them. A per-process
   seed, or a hash that depends on the machine's word size or byte order,
   gives others. */
TEST(RelayShare, SameInEveryProcessAndOnEveryMachine)
{
    const std::vector<std::vector<uint32_t>> want = {
        {1004, 1001, 1005, 1006}, {1006, 1005, 1003, 1002}, {1002, 1003, 1001, 1004}, {1005, 1003, 1002, 1001},
        {1004, 1005, 1001, 1003}, {1001, 1005, 1006, 1002}, {1005, 1003, 1006, 1002}, {1002, 1005, 1003, 1006},
    };
    for (uint32_t s = 0; s < want.size(); s++) {
        SCOPED_TRACE(s);
        EXPECT_EQ(Share(s, Relays(kSix), 4), want[s]);
    }
}

TEST(RelayShare, SameForADidWhateverTheOrderOfTheList)
{
    std::vector<uint32_t> ids = kSix;
    for (uint32_t s = 0; s < 500; s++) {
        SCOPED_TRACE(s);
        std::vector<uint32_t> first = Share(s, Relays(ids), 4);
        ASSERT_EQ(first.size(), 4u);
        EXPECT_EQ(Share(s, Relays(ids), 4), first);
        std::vector<uint32_t> turned = ids;
        std::rotate(turned.begin(), turned.begin() + (s % turned.size()), turned.end());
        std::reverse(turned.begin(), turned.end() - (s % 3));
        EXPECT_EQ(Share(s, Relays(turned), 4), first);
    }
}

TEST(RelayShare, SizeOfTheShare)
{
    struct Row {
        const char *what;
        int relays, want, max;
        size_t size;
    } rows[] = {
        {"four of six", 6, 4, 56, 4},
        {"fewer live than asked: all of them", 3, 4, 56, 3},
        {"none asked for: every live relay", 6, 0, 56, 6},
        {"the list's size bounds it", 6, 5, 2, 2},
        {"no relay", 0, 4, 56, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint32_t> ids(kSix.begin(), kSix.begin() + r.relays);
        std::vector<uint32_t> got = Share(7, Relays(ids), r.want, r.max);
        EXPECT_EQ(got.size(), r.size);
        std::vector<uint32_t> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "a relay named twice";
    }
}

/* Over 10,000 devices each relay is first for its part of them and in the
   share of want/relays of them: more relays, fewer devices each. A fixed
   weight per relay, or one that ignored the DID, would give one relay
   every device. */
TEST(RelayShare, DevicesSpreadEvenly)
{
    struct Row {
        int relays, want;
    } rows[] = {{2, 1}, {4, 4}, {4, 2}, {8, 4}, {16, 4}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.relays) + " relays, shares of " + std::to_string(r.want));
        std::vector<uint32_t> ids;
        for (int i = 0; i < r.relays; i++) ids.push_back(2000u + (uint32_t)i);
        std::vector<Member> live = Relays(ids);
        std::map<uint32_t, int> first, member;
        for (uint32_t s = 0; s < kDevices; s++) {
            std::vector<uint32_t> share = Share(s, live, r.want);
            first[share[0]]++;
            for (uint32_t id : share) member[id]++;
        }
        double firstShare = (double)kDevices / r.relays;
        double memberShare = (double)kDevices * r.want / r.relays;
        for (uint32_t id : ids) {
            SCOPED_TRACE(id);
            /* Binomial spread is under 1.5 % of these counts; 10 % is far. */
            EXPECT_NEAR(first[id], firstShare, firstShare * 0.1);
            EXPECT_NEAR(member[id], memberShare, memberShare * 0.1);
        }
    }
}

/* A relay that goes leaves only the shares it was in, each of which takes
   one other relay in its place; one that comes enters some shares, taking
   one place in each, and leaves the rest alone. */
TEST(RelayShare, AChangeMovesOnlyTheSharesItTouches)
{
    struct Row {
        const char *what;
        std::vector<uint32_t> before, after;
        uint32_t changed;
        bool gone;
    } rows[] = {
        {"1001 goes", kSix, {1002, 1003, 1004, 1005, 1006}, 1001, true},
        {"1004 goes", kSix, {1001, 1002, 1003, 1005, 1006}, 1004, true},
        {"1006 goes", kSix, {1001, 1002, 1003, 1004, 1005}, 1006, true},
        {"1007 comes", kSix, {1001, 1002, 1003, 1004, 1005, 1006, 1007}, 1007, false},
        {"4242 comes among eight", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8, 4242}, 4242, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<Member> before = Relays(r.before), after = Relays(r.after);
        int moved = 0;
        for (uint32_t s = 0; s < kDevices; s++) {
            std::vector<uint32_t> a = Share(s, before, 4), b = Share(s, after, 4);
            std::vector<uint32_t> sa = a, sb = b;
            std::sort(sa.begin(), sa.end());
            std::sort(sb.begin(), sb.end());
            const std::vector<uint32_t> &with = r.gone ? sa : sb, &without = r.gone ? sb : sa;
            bool touched = std::binary_search(with.begin(), with.end(), r.changed);
            if (!touched) {
                ASSERT_EQ(sa, sb) << "device " << s << ": a share without the relay changed";
                continue;
            }
            moved++;
            std::vector<uint32_t> common;
            std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(common));
            ASSERT_EQ(common.size(), 3u) << "device " << s << ": more than one place of its share moved";
            EXPECT_FALSE(std::binary_search(without.begin(), without.end(), r.changed));
        }
        /* The relay was (or is) in about 4 of every so many shares. */
        double expected = (double)kDevices * 4 / (r.gone ? r.before.size() : r.after.size());
        EXPECT_NEAR(moved, expected, expected * 0.1);
    }
}

} // namespace
