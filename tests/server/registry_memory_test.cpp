/* The in-memory registry, driven by the clock values the caller passes (no
   waiting): expiry of registrations, grants and members, full tables, and
   what a keep-alive or a proven grant keeps alive. The contract that both
   backends share is in registry_nettest. */
#include "bytes.h"
#include "registry.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// In milliseconds, each well apart from the others: a read a little after kUnprovenTtl still finds
// what lives for kTtl or kGrantTtl, so the tests can tell by time alone which lifetime an entry
// was given.
const uint64_t kTtl = 10000, kGrantTtl = 60000, kUnprovenTtl = 3000;

// Keys for different serials come from fields that differ only in their last four bytes, 16 to 19;
// the rest of the field is the same for every test device.
DidKey Did(uint32_t serial)
{
    uint8_t field[20] = {'A', 'B', 'C', 0, 0, 0, 0, 0, 'D', 'E', 'F'};
    testbytes::Put32(field + 16, serial);
    return Srv_DidKeyOf(field);
}

Endpoint Ep(uint32_t host, uint16_t port)
{
    return Endpoint{0x0A000000u + host, port};
}

Registration Reg(uint32_t a, uint32_t b, uint32_t c)
{
    Registration r;
    r.ids[0] = a;
    r.ids[1] = b;
    r.ids[2] = c;
    r.from = Ep(1, 40000);
    return r;
}

/* unprovenTtl 0: the unproven live as long as the proven. */
std::unique_ptr<Registry> Memory(uint32_t maxDevices = 4, uint32_t maxGrants = 4, uint64_t unprovenTtl = 0)
{
    RegistryLimits lim;
    lim.registrationTtlMs = kTtl;
    lim.grantTtlMs = kGrantTtl;
    lim.unprovenTtlMs = unprovenTtl;
    lim.maxDevices = maxDevices;
    lim.maxGrants = maxGrants;
    return Registry_NewMemory(lim);
}

// Expiry is inclusive: an entry is still there at exactly its last report or keep-alive plus kTtl
// and gone one millisecond later. Here the report at 1000000 is read at 1010000, touched in that
// same last moment, read again at 1020000 and missing at 1020001.
TEST(MemoryRegistry, ARegistrationLivesItsTimeFromTheLastReportOrKeepAlive)
{
    auto r = Memory();
    const uint64_t t0 = 1000000;
    Registration got;
    ASSERT_EQ(r->PutRegistration(Did(1), Reg(11, 12, 13), t0), S_OK);
    /* A keep-alive from the report's address proves it. */
    ASSERT_EQ(r->ConfirmRegistration(Did(1), Ep(1, 0).ip, t0), S_OK);
    ASSERT_EQ(r->GetRegistration(Did(1), t0 + kTtl, &got), S_OK);
    EXPECT_EQ(got.ids[0], 11u);
    EXPECT_EQ(got.ids[2], 13u);
    EXPECT_EQ(got.from, Ep(1, 40000));
    EXPECT_EQ(r->TouchRegistration(Did(1), t0 + kTtl), S_OK);
    EXPECT_EQ(r->GetRegistration(Did(1), t0 + 2 * kTtl, &got), S_OK) << "the keep-alive moved the expiry";
    EXPECT_EQ(r->GetRegistration(Did(1), t0 + 2 * kTtl + 1, &got), S_MISSING);
    EXPECT_EQ(r->TouchRegistration(Did(1), t0 + 2 * kTtl + 1), S_MISSING) << "an expired one is not revived";
    EXPECT_EQ(r->GetRegistration(Did(2), t0, &got), S_MISSING);
}

/* What a forged request can make lives briefly until proven: a report
   until a keep-alive from its address, a grant until it is used. */
TEST(MemoryRegistry, AnUnprovenRegistrationOrGrantLivesBrieflyUntilProven)
{
    auto r = Memory(4, 8, kUnprovenTtl);
    const uint64_t t0 = 7000;
    Registration got;
    ASSERT_EQ(r->PutRegistration(Did(1), Reg(1, 2, 3), t0), S_OK);
    ASSERT_EQ(r->PutRegistration(Did(2), Reg(1, 2, 3), t0), S_OK);
    ASSERT_EQ(r->PutRegistration(Did(3), Reg(1, 2, 3), t0), S_OK);
    // The proof at 7001 gives the full kTtl, up to 17001, which is why the read at 17000 below
    // still succeeds.
    EXPECT_EQ(r->ConfirmRegistration(Did(2), Ep(1, 0).ip, t0 + 1), S_OK);
    /* A keep-alive from elsewhere keeps it alive but proves nothing. */
    EXPECT_EQ(r->ConfirmRegistration(Did(3), Ep(2, 0).ip, t0 + 1), S_OK);
    // The 2 covers the keep-alive from elsewhere at t0 + 1: even if it moved the expiry, that is
    // 7001 + 3000 = 10001, so at 10002 both the untouched and the unproven registration must be
    // gone.
    EXPECT_EQ(r->GetRegistration(Did(1), t0 + kUnprovenTtl + 2, &got), S_MISSING);
    EXPECT_EQ(r->GetRegistration(Did(3), t0 + kUnprovenTtl + 2, &got), S_MISSING);
    EXPECT_EQ(r->GetRegistration(Did(2), t0 + kTtl, &got), S_OK);
    // Confirming a device that never reported is answered S_MISSING.
    EXPECT_EQ(r->ConfirmRegistration(Did(9), Ep(1, 0).ip, t0), S_MISSING);

    Ucid unused, used, again;
    bool proven = true;
    ASSERT_EQ(r->GrantUcid(Ep(1, 1), t0, &unused, &proven), S_OK);
    ASSERT_EQ(r->GrantUcid(Ep(2, 1), t0, &used, &proven), S_OK);
    ASSERT_EQ(r->ProveGrant(used, t0 + 1), S_OK);
    Grant g;
    // A grant can be looked up by its UCID and by its client's endpoint; both ways must forget the
    // unused one at the same time, or a client could be told a UCID that no longer resolves.
    EXPECT_EQ(r->GetGrant(unused, t0 + kUnprovenTtl + 2, &g), S_MISSING);
    EXPECT_EQ(r->FindGrant(Ep(1, 1), t0 + kUnprovenTtl + 2, &again, &proven), S_MISSING);
    ASSERT_EQ(r->GetGrant(used, t0 + kGrantTtl, &g), S_OK);
    EXPECT_TRUE(g.proven);
    ASSERT_EQ(r->FindGrant(Ep(2, 1), t0 + kGrantTtl, &again, &proven), S_OK);
    EXPECT_EQ(again, used);
    EXPECT_TRUE(proven);
}

TEST(MemoryRegistry, ANewReportReplacesTheSetAndTheCountIsOfLiveOnesOnly)
{
    auto r = Memory();
    const uint64_t t0 = 5000;
    Registration got;
    ASSERT_EQ(r->PutRegistration(Did(1), Reg(11, 12, 13), t0), S_OK);
    ASSERT_EQ(r->PutRegistration(Did(2), Reg(21, 22, 23), t0 + kTtl / 2), S_OK);
    ASSERT_EQ(r->PutRegistration(Did(1), Reg(14, 15, 16), t0 + kTtl / 2), S_OK);
    ASSERT_EQ(r->GetRegistration(Did(1), t0 + kTtl, &got), S_OK);
    EXPECT_EQ(got.ids[0], 14u);
    // Did(1) reported twice but counts once. This is the last moment of its first report (5000 +
    // 10000), which the second one at 10000 has replaced.
    EXPECT_EQ(r->RegistrationCount(t0 + kTtl), 2);
    ASSERT_EQ(r->PutRegistration(Did(3), Reg(31, 32, 33), t0 + kTtl), S_OK);
    // At 20001 the reports made at 10000 have just ended, while that of Did(3), made at 15000,
    // runs to 25000.
    EXPECT_EQ(r->RegistrationCount(t0 + kTtl / 2 + kTtl + 1), 1) << "only the last report is still live";
}

// Both entries are proven before the newcomer arrives, since an unproven one would be pushed out
// for it instead of the newcomer being refused.
TEST(MemoryRegistry, AFullTableRefusesANewcomerUntilAProvenEntryExpires)
{
    auto r = Memory(2, 2);
    const uint64_t t0 = 100;
    Registration got;
    ASSERT_EQ(r->PutRegistration(Did(1), Reg(1, 1, 1), t0), S_OK);
    ASSERT_EQ(r->PutRegistration(Did(2), Reg(2, 2, 2), t0 + 5), S_OK);
    ASSERT_EQ(r->ConfirmRegistration(Did(1), Ep(1, 0).ip, t0), S_OK);
    ASSERT_EQ(r->ConfirmRegistration(Did(2), Ep(1, 0).ip, t0 + 5), S_OK);
    EXPECT_EQ(r->PutRegistration(Did(3), Reg(3, 3, 3), t0 + 10), S_REFUSED);
    EXPECT_EQ(r->PutRegistration(Did(1), Reg(4, 4, 4), t0 + 10), S_OK) << "a known one is still updated";
    // At 10106 Did(2), last kept alive at 105, is one millisecond past its end at 10105, while the
    // update at 110 carries Did(1) to 10110. Only this narrow gap leaves exactly one free place,
    // so the offsets 5 and 10 belong together.
    EXPECT_EQ(r->PutRegistration(Did(3), Reg(3, 3, 3), t0 + 5 + kTtl + 1), S_OK) << "the second one expired";
    EXPECT_EQ(r->GetRegistration(Did(1), t0 + 5 + kTtl + 1, &got), S_OK) << "no live entry was evicted";
    EXPECT_EQ(r->GetRegistration(Did(2), t0 + 5 + kTtl + 1, &got), S_MISSING);

    Ucid a, b, c;
    bool proven;
    ASSERT_EQ(r->GrantUcid(Ep(1, 1), t0, &a, &proven), S_OK);
    ASSERT_EQ(r->GrantUcid(Ep(2, 1), t0, &b, &proven), S_OK);
    ASSERT_EQ(r->ProveGrant(a, t0), S_OK);
    ASSERT_EQ(r->ProveGrant(b, t0), S_OK);
    EXPECT_EQ(r->GrantUcid(Ep(3, 1), t0, &c, &proven), S_REFUSED);
    Ucid unclaimed = {{0x12345678u, 9}};
    // A claim needs a free place just as a new grant does, so it does not get past the limit
    // either.
    EXPECT_EQ(r->ClaimUcid(unclaimed, Ep(3, 1), t0), S_REFUSED);
    EXPECT_EQ(r->GrantUcid(Ep(3, 1), t0 + kGrantTtl + 1, &c, &proven), S_OK);
}

/* A full table makes room by pushing out the oldest unproven entry, live
   or not; a proven one stays. */
TEST(MemoryRegistry, AFullTableMakesRoomByTheOldestUnprovenEntry)
{
    auto r = Memory(2, 2);
    const uint64_t t0 = 100;
    Registration got;
    ASSERT_EQ(r->PutRegistration(Did(1), Reg(1, 1, 1), t0), S_OK);
    ASSERT_EQ(r->ConfirmRegistration(Did(1), Ep(1, 0).ip, t0), S_OK);
    ASSERT_EQ(r->PutRegistration(Did(2), Reg(2, 2, 2), t0 + 1), S_OK);
    ASSERT_EQ(r->PutRegistration(Did(3), Reg(3, 3, 3), t0 + 2), S_OK) << "the unproven one made room";
    // The entry would have lived to 10101 by its time, so a miss at 102 can only come from its
    // being pushed out.
    EXPECT_EQ(r->GetRegistration(Did(2), t0 + 2, &got), S_MISSING);
    EXPECT_EQ(r->GetRegistration(Did(1), t0 + 2, &got), S_OK);
    // Did(1) is now the oldest entry of all, yet Did(3) goes: age decides only among the unproven.
    ASSERT_EQ(r->PutRegistration(Did(4), Reg(4, 4, 4), t0 + 3), S_OK);
    EXPECT_EQ(r->GetRegistration(Did(3), t0 + 3, &got), S_MISSING);
    EXPECT_EQ(r->GetRegistration(Did(1), t0 + 3, &got), S_OK);

    Ucid a, b, c;
    bool proven;
    ASSERT_EQ(r->GrantUcid(Ep(1, 1), t0, &a, &proven), S_OK);
    ASSERT_EQ(r->ProveGrant(a, t0), S_OK);
    ASSERT_EQ(r->GrantUcid(Ep(2, 1), t0 + 1, &b, &proven), S_OK);
    ASSERT_EQ(r->GrantUcid(Ep(3, 1), t0 + 2, &c, &proven), S_OK) << "the unproven grant made room";
    Grant g;
    EXPECT_EQ(r->GetGrant(b, t0 + 2, &g), S_MISSING);
    EXPECT_EQ(r->GetGrant(a, t0 + 2, &g), S_OK);
    EXPECT_EQ(r->GetGrant(c, t0 + 2, &g), S_OK);
}

/* A client keeps the UCID it had first (granted before the grants were
   lost): once a relay lets it claim that one, that is its grant, proven,
   and not the one granted to it since. */
TEST(MemoryRegistry, AClaimedUcidBecomesTheClientsProvenGrant)
{
    auto r = Memory(4, 8);
    Ucid since, found;
    bool proven = true;
    ASSERT_EQ(r->GrantUcid(Ep(5, 7000), 10, &since, &proven), S_OK);
    Ucid first = {{0x0BADF00Du, 77}};
    ASSERT_EQ(r->ClaimUcid(first, Ep(5, 7000), 20), S_OK);
    ASSERT_EQ(r->FindGrant(Ep(5, 7000), 30, &found, &proven), S_OK);
    EXPECT_EQ(found, first);
    EXPECT_TRUE(proven);
    Ucid again;
    ASSERT_EQ(r->GrantUcid(Ep(5, 7000), 40, &again, &proven), S_OK);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(proven);
    Grant g;
    // Its own time would run to 60010, so at 40 it is missing because the claim dropped it.
    // Otherwise one client would hold two grants.
    EXPECT_EQ(r->GetGrant(since, 40, &g), S_MISSING) << "the grant made since is nobody's";
}

TEST(MemoryRegistry, AClientKeepsItsUcidWhileItsGrantLives)
{
    auto r = Memory(4, 8);
    const uint64_t t0 = 0;
    Ucid first, again, other;
    // Starts as true so that the EXPECT_FALSE below holds only if the call really writes the flag.
    bool proven = true;
    ASSERT_EQ(r->GrantUcid(Ep(1, 5000), t0, &first, &proven), S_OK);
    EXPECT_TRUE(Srv_UcidGrantable(first));
    EXPECT_FALSE(proven);
    ASSERT_EQ(r->GrantUcid(Ep(1, 5001), t0, &other, &proven), S_OK) << "another port is another client";
    EXPECT_FALSE(other == first);
    // Asked in the last moment of the grant, 60000, which renews it to 120000; the reads below
    // check that moment and the one after it.
    ASSERT_EQ(r->GrantUcid(Ep(1, 5000), t0 + kGrantTtl, &again, &proven), S_OK);
    EXPECT_EQ(again, first);

    Grant g;
    ASSERT_EQ(r->GetGrant(first, t0 + 2 * kGrantTtl, &g), S_OK) << "asking again kept it alive";
    EXPECT_EQ(g.to, Ep(1, 5000));
    EXPECT_EQ(r->GetGrant(first, t0 + 2 * kGrantTtl + 1, &g), S_MISSING);
    Ucid later;
    ASSERT_EQ(r->GrantUcid(Ep(1, 5000), t0 + 2 * kGrantTtl + 1, &later, &proven), S_OK);
    EXPECT_FALSE(later == first) << "an expired grant is not handed out from memory";
}

TEST(MemoryRegistry, AProvenGrantStaysProvenAndAliveAndAClaimIsProvenAtOnce)
{
    auto r = Memory(4, 8);
    Ucid u;
    bool proven = false;
    ASSERT_EQ(r->GrantUcid(Ep(2, 6000), 0, &u, &proven), S_OK);
    // Memory was made with unprovenTtl 0, so the grant is still alive at kGrantTtl though nothing
    // proved it before. Proving it then moves its end to 120000.
    ASSERT_EQ(r->ProveGrant(u, kGrantTtl), S_OK);
    Grant g;
    ASSERT_EQ(r->GetGrant(u, 2 * kGrantTtl, &g), S_OK);
    EXPECT_TRUE(g.proven);
    Ucid same;
    ASSERT_EQ(r->GrantUcid(Ep(2, 6000), 2 * kGrantTtl, &same, &proven), S_OK);
    EXPECT_EQ(same, u) << "proving kept the client's side of the grant alive too";
    EXPECT_TRUE(proven);
    // Proving a UCID nobody was granted must not create it: the same value is claimed below, and
    // that claim would be refused if it were already taken.
    EXPECT_EQ(r->ProveGrant(Ucid{{0x01020304u, 5}}, 2 * kGrantTtl), S_MISSING);

    /* The clock only moves forward from here. */
    const uint64_t t = 2 * kGrantTtl;
    Ucid claimed = {{0x01020304u, 5}};
    ASSERT_EQ(r->ClaimUcid(claimed, Ep(3, 7000), t + 10), S_OK);
    ASSERT_EQ(r->GetGrant(claimed, t + 10, &g), S_OK);
    EXPECT_EQ(g.to, Ep(3, 7000));
    EXPECT_TRUE(g.proven);
    EXPECT_EQ(r->ClaimUcid(claimed, Ep(4, 7000), t + 20), S_REFUSED) << "granted to someone already";
    // u is still held at this time because the GrantUcid call at 120000 renewed it; had it
    // expired, the claim could not be expected to fail.
    EXPECT_EQ(r->ClaimUcid(u, Ep(4, 7000), t + 20), S_REFUSED);
}

TEST(MemoryRegistry, GrantsAreDistinctAcrossManyClients)
{
    // Room for exactly the 300 clients below. None of the grants is proven, so with a smaller
    // table later clients would push out earlier ones.
    auto r = Memory(4, 300);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (uint16_t i = 0; i < 300; i++) {
        Ucid u;
        bool proven;
        ASSERT_EQ(r->GrantUcid(Ep(9, (uint16_t)(1000 + i)), 0, &u, &proven), S_OK);
        EXPECT_TRUE(Srv_UcidGrantable(u));
        // The second value of insert is false for a pair already in the set, so a repeated UCID
        // fails here.
        EXPECT_TRUE(seen.insert({u.w[0], u.w[1]}).second);
    }
}

TEST(MemoryRegistry, MembersLiveForTheirOwnTimeAndLeaveWhenRemoved)
{
    auto r = Memory();
    std::vector<Member> live;
    // The last two arguments are the member's lifetime and the present time: this one lives to
    // 3100 and the next to 1100. The higher id goes in first, so that the order checked below
    // cannot be just the order of insertion.
    ASSERT_EQ(r->PutMember(M_RELAY, Member{12, Ep(5, 40012)}, 3000, 100), S_OK);
    ASSERT_EQ(r->PutMember(M_RELAY, Member{11, Ep(5, 40011)}, 1000, 100), S_OK);
    ASSERT_EQ(r->PutMember(M_SERVER, Member{0x0A000005u, Ep(5, 32700)}, 3000, 100), S_OK);
    ASSERT_EQ(r->Members(M_RELAY, 1100, &live), S_OK);
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].id, 11u) << "by id";
    EXPECT_EQ(live[1].id, 12u);
    ASSERT_EQ(r->Members(M_RELAY, 1101, &live), S_OK);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, 12u);
    // This carries the member to 5000. Its first heartbeat ended at 3100, so finding it at 4500
    // shows that the time was renewed along with the endpoint.
    ASSERT_EQ(r->PutMember(M_RELAY, Member{12, Ep(6, 40012)}, 3000, 2000), S_OK);
    ASSERT_EQ(r->Members(M_RELAY, 4500, &live), S_OK);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].ep, Ep(6, 40012)) << "a new heartbeat moves the member";
    ASSERT_EQ(r->RemoveMember(M_RELAY, 12), S_OK);
    ASSERT_EQ(r->Members(M_RELAY, 4500, &live), S_OK);
    EXPECT_TRUE(live.empty());
    // Asked at 1101 again because the server's member ends at 3100. It must have outlived both the
    // removal of a relay and the reads of relays at 4500.
    ASSERT_EQ(r->Members(M_SERVER, 1101, &live), S_OK);
    ASSERT_EQ(live.size(), 1u) << "the kinds are kept apart";
}

} // namespace
