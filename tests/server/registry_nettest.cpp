/* The registry's contract, one table of cases run against both backends:
   the in-memory tables and Redis (a redis-server of the test's own on
   loopback, and a Redis Cluster of three of them), held to the same rules of expiry. The memory tables keep time
   by the now they are given, so the test moves that clock on instead of
   waiting; Redis keeps its TTLs by its own clock, so there the same steps
   wait for real time to pass, with short TTLs. */
#include "netns.h"
#include "redis_child.h"
#if QLX_SERVER_HAVE_REDIS
#include "redis_cluster_child.h"
#endif
#include "registry.h"

#include <gtest/gtest.h>

#if QLX_SERVER_HAVE_REDIS
#include <hiredis/hiredis.h>
#endif

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace {

const uint64_t kTtlMs = 600;
/* What Redis's clock may differ from this process's when it applies a TTL. */
const uint64_t kSkewMs = 50;

DidKey Did(uint32_t serial, const char *prefix = "ABC", const char *suffix = "DEF")
{
    uint8_t f[20] = {0};
    memcpy(f, prefix, strnlen(prefix, 8));
    memcpy(f + 8, suffix, strnlen(suffix, 8));
    put32be(f + 16, serial);
    return Srv_DidKeyOf(f);
}

Endpoint Ep(uint32_t last, uint16_t port)
{
    return Endpoint{0x0A4E0000u | last, port};
}

struct Backend {
    const char *name;
    std::function<std::unique_ptr<Registry>(const RegistryLimits &, const std::string &prefix, std::string *why)> make;
};

class RegistryContract : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        gSrvCfg.logLevel = SRV_LOG_QUIET;
        lim.registrationTtlMs = kTtlMs;
        lim.grantTtlMs = kTtlMs;
        lim.maxDevices = 1000;
        lim.maxGrants = 1000;
        if (GetParam() == 1) {
            if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
            std::string why;
            port = 16300 + (int)(getpid() % 500);
            if (!redis.Start("127.0.0.1", port, &why, {}, extra)) GTEST_SKIP() << "Redis backend not tested: " << why;
        }
        if (GetParam() == 2) {
#if QLX_SERVER_HAVE_REDIS
            if (RedisChild::Program().empty()) GTEST_SKIP() << "redis-server is not installed";
            ASSERT_TRUE(cluster.Start("127.0.0.1", 16500, 3, &why)) << why << cluster.Logs();
#else
            GTEST_SKIP() << ServerWithoutRedis();
#endif
        }
        reg = Make("qlx:test:");
        ASSERT_TRUE(reg) << why;
    }
    void TearDown() override
    {
        reg.reset();
        other.reset();
        if (GetParam() == 1) {
            EXPECT_EQ(redis.Stop(), 0);
        }
    }
    std::unique_ptr<Registry> Make(const std::string &prefix)
    {
        if (GetParam() == 0) return Registry_NewMemory(lim);
#if QLX_SERVER_HAVE_REDIS
        if (GetParam() == 2) return Registry_NewRedis(cluster.Url(), prefix, lim, &why);
#endif
        return Registry_NewRedis(redis.Url(), prefix, lim, &why);
    }
    bool Shared() const
    {
        return GetParam() != 0;
    }
    /* The clock the registry is given. */
    uint64_t Now() const
    {
        return Srv_NowMs() + shiftMs_;
    }
    /* Until Now() reaches t: at once for the memory tables, by waiting for
       Redis (bounded by t itself). */
    void WaitUntil(uint64_t t)
    {
        uint64_t now = Now();
        if (now >= t) return;
        if (!Shared()) {
            shiftMs_ += t - now;
            return;
        }
        while (Now() < t) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    RegistryLimits lim;
    RedisChild redis;
#if QLX_SERVER_HAVE_REDIS
    RedisClusterChildren cluster;
#endif
    int port = 0;
    std::vector<std::string> extra;
    std::string why;
    std::unique_ptr<Registry> reg, other;
    uint64_t shiftMs_ = 0;
};

/* A step that depends on real time (Redis) can overrun on a busy machine:
   such a round proves nothing either way and is made again, up to this
   many times. The memory tables' rounds never overrun. */
const int kRounds = 5;

std::string BackendName(const ::testing::TestParamInfo<int> &info)
{
    return info.param == 0 ? "Memory" : info.param == 1 ? "Redis" : "RedisCluster";
}

} // namespace

TEST_P(RegistryContract, RegistrationsAreKeptByDidAndExpireUnlessTouched)
{
    Registration r = {{11, 12, QLX_NO_SERVER_ID}, Ep(7, 4000)};
    ASSERT_EQ(reg->PutRegistration(Did(1), r, Now()), S_OK);
    struct {
        const char *name;
        DidKey did;
        StoreResult want;
    } rows[] = {
        {"the same DID", Did(1), S_OK},
        /* The library compares at most 8 characters of each text, up to a
           terminator: bytes after it are not part of the DID. */
        {"the same texts with bytes after the terminator",
         [] {
             uint8_t f[20] = {'A', 'B', 'C', 0, 'x', 'y', 0, 0, 'D', 'E', 'F', 0, 0, 'z', 0, 0, 0, 0, 0, 1};
             return Srv_DidKeyOf(f);
         }(),
         S_OK},
        {"another serial", Did(2), S_MISSING},
        {"another prefix", Did(1, "ABD"), S_MISSING},
        {"another suffix", Did(1, "ABC", "DEG"), S_MISSING},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Registration got;
        ASSERT_EQ(reg->GetRegistration(row.did, Now(), &got), row.want);
        if (row.want != S_OK) continue;
        EXPECT_EQ(got.ids[0], 11u);
        EXPECT_EQ(got.ids[1], 12u);
        EXPECT_EQ(got.ids[2], QLX_NO_SERVER_ID);
        EXPECT_EQ(got.from, Ep(7, 4000));
    }
    EXPECT_EQ(reg->TouchRegistration(Did(2), Now()), S_MISSING);

    /* Touched before its TTL ran out, it lives a TTL past the touch, past
       the end of its first TTL. */
    Registration got;
    bool judged = false;
    for (int round = 0; round < kRounds && !judged; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t putFrom = Now();
        ASSERT_EQ(reg->PutRegistration(Did(1), r, putFrom), S_OK);
        const uint64_t putTo = Now();
        WaitUntil(putFrom + kTtlMs / 2);
        const uint64_t touchFrom = Now();
        const StoreResult touched = reg->TouchRegistration(Did(1), touchFrom);
        if (Now() + kSkewMs >= putFrom + kTtlMs) continue; /* the touch may have come late */
        ASSERT_EQ(touched, S_OK);
        WaitUntil(putTo + kTtlMs + kSkewMs);
        const StoreResult alive = reg->GetRegistration(Did(1), Now(), &got);
        if (Now() + kSkewMs >= touchFrom + kTtlMs) continue; /* the look may have come late */
        EXPECT_EQ(alive, S_OK);
        judged = true;
    }
    EXPECT_TRUE(judged) << "every round overran its TTL";
    /* A new report replaces the set and the sender. */
    Registration r2 = {{13, QLX_NO_SERVER_ID, 0}, Ep(8, 4001)};
    ASSERT_EQ(reg->PutRegistration(Did(1), r2, Now()), S_OK);
    ASSERT_EQ(reg->GetRegistration(Did(1), Now(), &got), S_OK);
    EXPECT_EQ(got.ids[0], 13u);
    EXPECT_EQ(got.from, Ep(8, 4001));
    /* Left alone, it is gone after its TTL, and a touch does not bring it back. */
    WaitUntil(Now() + kTtlMs + kSkewMs);
    EXPECT_EQ(reg->GetRegistration(Did(1), Now(), &got), S_MISSING);
    EXPECT_EQ(reg->TouchRegistration(Did(1), Now()), S_MISSING);
}

TEST_P(RegistryContract, GrantsAreRandomGrantableAndBoundToTheirClient)
{
    std::set<uint32_t> firstWords;
    std::set<std::pair<uint32_t, uint32_t>> all;
    Ucid first{};
    for (int i = 0; i < 24; i++) {
        SCOPED_TRACE(i);
        Ucid u;
        bool proven = true;
        ASSERT_EQ(reg->GrantUcid(Ep(1, (uint16_t)(5000 + i)), Now(), &u, &proven), S_OK);
        EXPECT_FALSE(proven);
        EXPECT_TRUE(Srv_UcidGrantable(u));
        firstWords.insert(u.w[0]);
        all.insert({u.w[0], u.w[1]});
        if (i == 0) first = u;
    }
    /* One client per UCID; and no grant tells another: the first words are
       not one constant, the second not a counter. */
    EXPECT_EQ(all.size(), 24u);
    EXPECT_GT(firstWords.size(), 20u);

    struct {
        const char *name;
        Endpoint ep;
        bool same;
    } rows[] = {
        {"the same client asks again", Ep(1, 5000), true},
        {"the same address, another port", Ep(1, 4999), false},
        {"another address, the same port", Ep(2, 5000), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Ucid u;
        bool proven;
        ASSERT_EQ(reg->GrantUcid(row.ep, Now(), &u, &proven), S_OK);
        EXPECT_EQ(u == first, row.same);
    }

    Grant g;
    ASSERT_EQ(reg->GetGrant(first, Now(), &g), S_OK);
    EXPECT_EQ(g.to, Ep(1, 5000));
    EXPECT_FALSE(g.proven);
    ASSERT_EQ(reg->ProveGrant(first, Now()), S_OK);
    ASSERT_EQ(reg->GetGrant(first, Now(), &g), S_OK);
    EXPECT_TRUE(g.proven);
    Ucid again;
    bool proven = false;
    ASSERT_EQ(reg->GrantUcid(Ep(1, 5000), Now(), &again, &proven), S_OK);
    EXPECT_TRUE(again == first);
    EXPECT_TRUE(proven);

    /* A granted UCID cannot be claimed from elsewhere; one granted to
       nobody goes to the first to claim it, and only to it. */
    EXPECT_EQ(reg->ClaimUcid(first, Ep(9, 9), Now()), S_REFUSED);
    Ucid free{{0x12345678u, 0x9ABCDEF0u}};
    EXPECT_EQ(reg->GetGrant(free, Now(), &g), S_MISSING);
    EXPECT_EQ(reg->ProveGrant(free, Now()), S_MISSING);
    ASSERT_EQ(reg->ClaimUcid(free, Ep(3, 3000), Now()), S_OK);
    EXPECT_EQ(reg->ClaimUcid(free, Ep(4, 3000), Now()), S_REFUSED);
    ASSERT_EQ(reg->GetGrant(free, Now(), &g), S_OK);
    EXPECT_EQ(g.to, Ep(3, 3000));

    /* Unused, a grant expires and the client is given a new UCID. */
    WaitUntil(Now() + kTtlMs + kSkewMs);
    EXPECT_EQ(reg->GetGrant(first, Now(), &g), S_MISSING);
    ASSERT_EQ(reg->GrantUcid(Ep(1, 5000), Now(), &again, &proven), S_OK);
    EXPECT_FALSE(again == first);
    EXPECT_FALSE(proven);
}

/* Looking a client's grant up grants nothing; and a client that claims
   the UCID it had before the grants were lost has that one as its grant
   from then on, proven, not the one granted to it since. */
TEST_P(RegistryContract, AGrantIsLookedUpWithoutGrantingAndAClaimIsTheClientsGrant)
{
    Ucid u, found;
    bool proven = true;
    EXPECT_EQ(reg->FindGrant(Ep(5, 6000), Now(), &found, &proven), S_MISSING);
    EXPECT_EQ(reg->FindGrant(Ep(5, 6000), Now(), &found, &proven), S_MISSING) << "the look-up granted one";
    ASSERT_EQ(reg->GrantUcid(Ep(5, 6000), Now(), &u, &proven), S_OK);
    ASSERT_EQ(reg->FindGrant(Ep(5, 6000), Now(), &found, &proven), S_OK);
    EXPECT_EQ(found, u);
    EXPECT_FALSE(proven);
    EXPECT_EQ(reg->FindGrant(Ep(5, 6001), Now(), &found, &proven), S_MISSING) << "another port is another client";

    Ucid first{{0x0BADF00Du, 0x77u}};
    ASSERT_EQ(reg->ClaimUcid(first, Ep(5, 6000), Now()), S_OK);
    ASSERT_EQ(reg->FindGrant(Ep(5, 6000), Now(), &found, &proven), S_OK);
    EXPECT_EQ(found, first);
    EXPECT_TRUE(proven);
    Ucid again;
    ASSERT_EQ(reg->GrantUcid(Ep(5, 6000), Now(), &again, &proven), S_OK);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(proven);
}

/* A relay list's read finds the registration GetRegistration finds and,
   where it reads the client's UCID at all, only the client's own; a grant
   told a UCID (the one read, or one that is stale or another client's)
   still gives the client its own grant and no other. */
TEST_P(RegistryContract, ARelayListsReadAndGrantGiveTheClientItsOwnGrant)
{
    Ucid granted, other, claimed{{0x0C0FFEE0u, 0x42u}};
    bool proven = false;
    ASSERT_EQ(reg->GrantUcid(Ep(6, 7000), Now(), &granted, &proven), S_OK);
    ASSERT_EQ(reg->GrantUcid(Ep(6, 7003), Now(), &other, &proven), S_OK);
    ASSERT_EQ(reg->ClaimUcid(claimed, Ep(6, 7001), Now()), S_OK);
    const Registration r = {{11, 12, 13}, Ep(9, 4000)};
    ASSERT_EQ(reg->PutRegistration(Did(60), r, Now()), S_OK);
    const Ucid none{{0, 0}};
    struct {
        const char *name;
        Endpoint client;
        uint32_t device;
        StoreResult found;
        bool holds;
        Ucid own;
        bool proven;
    } rows[] = {
        {"neither", Ep(6, 7002), 61, S_MISSING, false, none, false},
        {"a registration, no grant", Ep(6, 7004), 60, S_OK, false, none, false},
        {"a grant, no registration", Ep(6, 7000), 61, S_MISSING, true, granted, false},
        {"a claimed grant and a registration", Ep(6, 7001), 60, S_OK, true, claimed, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Registration got;
        memset(&got, 0, sizeof got);
        bool held = !Shared();
        Ucid u{{0, 0}};
        EXPECT_EQ(reg->GetRegistrationAndHeld(Did(row.device), row.client, Now(), &got, &held, &u), row.found);
        if (row.found == S_OK) {
            EXPECT_EQ(memcmp(got.ids, r.ids, sizeof r.ids), 0);
            EXPECT_EQ(got.from, r.from);
        }
        if (Shared()) {
            EXPECT_EQ(held, row.holds);
        }
        if (held) {
            EXPECT_EQ(u, row.own);
        }
        for (const Ucid *hint : {held ? &u : nullptr, &other, &claimed}) {
            Ucid g{{0, 0}};
            bool p = !row.proven;
            ASSERT_EQ(reg->GrantUcidHeld(row.client, Now(), hint, &g, &p), S_OK);
            if (row.holds) {
                EXPECT_EQ(g, row.own);
                EXPECT_EQ(p, row.proven);
            }
            EXPECT_FALSE(g == other) << "another client's grant";
            if (!row.holds) {
                EXPECT_FALSE(g == claimed) << "another client's claimed grant";
            }
        }
    }
}

/* A grant nobody used lives the shorter unproven life; a used one the
   grant's. */
/* Claims of UCIDs whose low bits take every value of a byte's lower six
   (the store may keep a UCID apart from its client by them): each claimed
   UCID is the client's grant from then on, found and granted again as its
   own, proven. */
TEST_P(RegistryContract, EveryClaimedUcidIsTheClientsGrantWhateverItsLowBits)
{
    const Endpoint client = Ep(6, 7000);
    for (uint32_t low = 0; low < 64; low++) {
        SCOPED_TRACE(low);
        Ucid claimed{{0x0BAD0000u + low, 0x5A00u | low}}, got;
        bool proven = false;
        ASSERT_EQ(reg->ClaimUcid(claimed, client, Now()), S_OK);
        ASSERT_EQ(reg->FindGrant(client, Now(), &got, &proven), S_OK);
        EXPECT_EQ(got, claimed);
        EXPECT_TRUE(proven);
        ASSERT_EQ(reg->GrantUcid(client, Now(), &got, &proven), S_OK);
        EXPECT_EQ(got, claimed);
        EXPECT_TRUE(proven);
        Grant g;
        ASSERT_EQ(reg->GetGrant(claimed, Now(), &g), S_OK);
        EXPECT_TRUE(g.to == client);
    }
}

TEST_P(RegistryContract, AnUnusedGrantLivesTheUnprovenLife)
{
    lim.unprovenTtlMs = kTtlMs / 4;
    reg = Make("qlx:unproven:");
    ASSERT_TRUE(reg) << why;
    bool judged = false;
    for (int round = 0; round < kRounds && !judged; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint16_t port = (uint16_t)(7000 + 2 * round);
        Ucid unused, used;
        bool proven;
        const uint64_t from = Now();
        ASSERT_EQ(reg->GrantUcid(Ep(6, port), Now(), &unused, &proven), S_OK);
        ASSERT_EQ(reg->GrantUcid(Ep(6, (uint16_t)(port + 1)), Now(), &used, &proven), S_OK);
        ASSERT_EQ(reg->ProveGrant(used, Now()), S_OK);
        WaitUntil(Now() + lim.unprovenTtlMs + kSkewMs);
        Grant g;
        const StoreResult gone = reg->GetGrant(unused, Now(), &g);
        const StoreResult kept = reg->GetGrant(used, Now(), &g);
        if (Now() + kSkewMs >= from + kTtlMs) continue; /* the look may have come late */
        EXPECT_EQ(gone, S_MISSING);
        EXPECT_EQ(kept, S_OK);
        judged = true;
    }
    EXPECT_TRUE(judged) << "every round overran the grant's life";
}

TEST_P(RegistryContract, MembersLiveWhileTheyBeatAndLeaveWhenRemoved)
{
    bool judged = false;
    for (int round = 0; round < kRounds && !judged; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t putFrom = Now();
        ASSERT_EQ(reg->PutMember(M_RELAY, Member{1002, Ep(22, 32802)}, kTtlMs, Now()), S_OK);
        ASSERT_EQ(reg->PutMember(M_RELAY, Member{1001, Ep(21, 32801)}, kTtlMs, Now()), S_OK);
        ASSERT_EQ(reg->PutMember(M_SERVER, Member{Ep(11, 0).ip, Ep(11, 32700)}, kTtlMs, Now()), S_OK);
        const uint64_t putTo = Now();
        std::vector<Member> m;
        ASSERT_EQ(reg->Members(M_RELAY, Now(), &m), S_OK);
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0].id, 1001u); /* by ServerID */
        EXPECT_EQ(m[0].ep, Ep(21, 32801));
        EXPECT_EQ(m[1].id, 1002u);
        ASSERT_EQ(reg->Members(M_SERVER, Now(), &m), S_OK);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].ep, Ep(11, 32700));

        /* 1002 leaves at once; 1001 beats again before its TTL runs out
           and outlives the server entry, which does not. */
        ASSERT_EQ(reg->RemoveMember(M_RELAY, 1002), S_OK);
        ASSERT_EQ(reg->Members(M_RELAY, Now(), &m), S_OK);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].id, 1001u);
        WaitUntil(putFrom + kTtlMs / 2);
        const uint64_t beatFrom = Now();
        ASSERT_EQ(reg->PutMember(M_RELAY, Member{1001, Ep(21, 32801)}, kTtlMs, beatFrom), S_OK);
        WaitUntil(putTo + kTtlMs + kSkewMs);
        std::vector<Member> relays, servers;
        ASSERT_EQ(reg->Members(M_RELAY, Now(), &relays), S_OK);
        ASSERT_EQ(reg->Members(M_SERVER, Now(), &servers), S_OK);
        EXPECT_TRUE(servers.empty());
        if (Now() + kSkewMs >= beatFrom + kTtlMs) continue; /* the look may have come late */
        ASSERT_EQ(relays.size(), 1u);
        EXPECT_EQ(relays[0].id, 1001u);
        judged = true;
    }
    EXPECT_TRUE(judged) << "every round overran its TTL";
}

TEST_P(RegistryContract, PrefixesKeepNetworksApart)
{
    other = Make("qlx:other:");
    ASSERT_TRUE(other) << why;
    Registration r = {{1, 2, 3}, Ep(1, 1)};
    ASSERT_EQ(reg->PutRegistration(Did(5), r, Now()), S_OK);
    Registration got;
    /* A second memory registry is another process's: it shares nothing
       either. */
    EXPECT_EQ(other->GetRegistration(Did(5), Now(), &got), S_MISSING);
    if (!Shared()) return;
    std::unique_ptr<Registry> same = Make("qlx:test:");
    ASSERT_TRUE(same) << why;
    EXPECT_EQ(same->GetRegistration(Did(5), Now(), &got), S_OK);
}

TEST_P(RegistryContract, ProcessesSharingTheStoreAgreeOnGrants)
{
    if (!Shared()) GTEST_SKIP() << "the memory registry is one process's";
    other = Make("qlx:test:");
    ASSERT_TRUE(other) << why;
    Registry *side[2] = {reg.get(), other.get()};
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        Ucid a, b;
        bool proven;
        /* One client asks both servers: one UCID. */
        ASSERT_EQ(side[i % 2]->GrantUcid(Ep(5, (uint16_t)(6000 + i)), Now(), &a, &proven), S_OK);
        ASSERT_EQ(side[(i + 1) % 2]->GrantUcid(Ep(5, (uint16_t)(6000 + i)), Now(), &b, &proven), S_OK);
        EXPECT_TRUE(a == b);
        EXPECT_TRUE(seen.insert({a.w[0], a.w[1]}).second);
    }
    Ucid u;
    bool proven;
    ASSERT_EQ(reg->GrantUcid(Ep(6, 1), Now(), &u, &proven), S_OK);
    ASSERT_EQ(other->ProveGrant(u, Now()), S_OK);
    Grant g;
    ASSERT_EQ(reg->GetGrant(u, Now(), &g), S_OK);
    EXPECT_TRUE(g.proven);
}

/* A relay's refresh keeps what the store holds, and writes its copy back
   only where the store has lost the registration; the count of live
   registrations follows, and a registration written back lives its TTL. */
TEST_P(RegistryContract, ARefreshWritesBackOnlyWhatTheStoreLost)
{
    const Registration stored = {{21, 22, QLX_NO_SERVER_ID}, Ep(9, 5000)};
    const Registration copy = {{31, QLX_NO_SERVER_ID, 0}, Ep(10, 5001)};
    ASSERT_EQ(reg->PutRegistration(Did(1), stored, Now()), S_OK);
    struct Row {
        const char *name;
        DidKey did;
        bool known;
        StoreResult rc;
        bool rewritten;
        uint32_t firstId; /* of the registration held afterwards; 0: none */
    } rows[] = {
        {"held: kept, the copy not written", Did(1), true, S_OK, false, 21},
        {"lost, with a copy: written back", Did(2), true, S_OK, true, 31},
        {"lost, without a copy: missing", Did(3), false, S_MISSING, false, 0},
    };
    const size_t n = sizeof rows / sizeof rows[0];
    RefreshItem items[n];
    memset(items, 0, sizeof items);
    for (size_t i = 0; i < n; i++) {
        items[i].did = rows[i].did;
        items[i].known = rows[i].known;
        items[i].copy = copy;
        items[i].rc = S_ERROR;
    }
    /* One call for all: the store shares its round trips among them. */
    reg->RefreshRegistrations(items, n, Now());
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(items[i].rc, rows[i].rc);
        EXPECT_EQ(items[i].rewritten, rows[i].rewritten);
        Registration got;
        StoreResult held = reg->GetRegistration(rows[i].did, Now(), &got);
        ASSERT_EQ(held, rows[i].firstId != 0 ? S_OK : S_MISSING);
        if (held != S_OK) continue;
        EXPECT_EQ(got.ids[0], rows[i].firstId);
        EXPECT_EQ(items[i].now.ids[0], rows[i].firstId) << "the refresh shows what the store holds";
        EXPECT_EQ(got.from, rows[i].firstId == 21 ? stored.from : copy.from);
    }
    EXPECT_EQ(reg->RegistrationCount(Now()), 2);
    /* Written back with the store's TTL: gone once it runs out, and no
       longer counted. */
    WaitUntil(Now() + kTtlMs + kSkewMs);
    Registration got;
    EXPECT_EQ(reg->GetRegistration(Did(2), Now(), &got), S_MISSING);
    EXPECT_EQ(reg->RegistrationCount(Now()), 0);
}

/* A relay's sweep refreshes a registration some time after it last heard
   the device, and gives it only what is left of its life since then: a
   device gone silent is forgotten --expire after its last keep-alive, not
   after the sweep. The memory store is refreshed at the keep-alives and
   keeps its TTL. */
TEST_P(RegistryContract, ARefreshGivesARegistrationTheLifeItIsGiven)
{
    if (!Shared()) GTEST_SKIP() << "the memory store is refreshed at the keep-alives, with its own TTL";
    const Registration r = {{41, QLX_NO_SERVER_ID, 0}, Ep(11, 5002)};
    ASSERT_EQ(reg->PutRegistration(Did(70), r, Now()), S_OK);
    RefreshItem it;
    memset(&it, 0, sizeof it);
    it.did = Did(70);
    it.known = true;
    it.copy = r;
    it.ttlMs = kTtlMs / 3;
    uint64_t at = Now();
    reg->RefreshRegistrations(&it, 1, at);
    ASSERT_EQ(it.rc, S_OK);
    WaitUntil(at + kTtlMs / 3 + kSkewMs);
    Registration got;
    EXPECT_EQ(reg->GetRegistration(Did(70), Now(), &got), S_MISSING) << "it lived the store's whole TTL";
}

/* The relays' refreshes are most of what a large network asks of Redis:
   they run no script (plain commands, several times cheaper), and of the
   relays of a device's set only the first keeps the registration's place
   in the count, when the relay says it is due; the others keep it alive,
   and a relay the set does not name counts it too. */
TEST_P(RegistryContract, RefreshesRunNoScriptAndOneRelayOfTheSetKeepsTheCount)
{
    if (GetParam() != 1) GTEST_SKIP() << "read from one Redis's command statistics";
#if QLX_SERVER_HAVE_REDIS
    const Registration r = {{21, 22, QLX_NO_SERVER_ID}, Ep(12, 5003)};
    ASSERT_EQ(reg->PutRegistration(Did(80), r, Now()), S_OK);
    redisContext *c = redisConnect("127.0.0.1", port);
    ASSERT_TRUE(c != nullptr && c->err == 0);
    freeReplyObject(redisCommand(c, "CONFIG RESETSTAT"));
    redisFree(c);
    /* The last: the first relay of the set, whose place in the count is
       not due. */
    const uint32_t relays[] = {21, 22, 23, 21};
    RefreshItem items[4];
    memset(items, 0, sizeof items);
    for (int i = 0; i < 4; i++) {
        items[i].did = Did(80);
        items[i].known = true;
        items[i].copy = r;
        items[i].relayId = relays[i];
        items[i].at = Ep(12, 5003);
        items[i].routeTtlMs = kTtlMs;
        items[i].count = i < 3;
        items[i].rc = S_ERROR;
    }
    reg->RefreshRegistrations(items, 4, Now());
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(relays[i]);
        EXPECT_EQ(items[i].rc, S_OK);
        EXPECT_FALSE(items[i].rewritten);
        EXPECT_EQ(items[i].now.ids[1], 22u);
    }
    EXPECT_EQ(RedisCallsOf(port, "eval") + RedisCallsOf(port, "evalsha"), 0);
    EXPECT_EQ(RedisCallsOf(port, "zadd"), 2) << "relays 21 (the first of the set) and 23 (not in it)";
    EXPECT_EQ(reg->RegistrationCount(Now()), 1);
#endif
}

INSTANTIATE_TEST_SUITE_P(Backends, RegistryContract, ::testing::Values(0, 1, 2), BackendName);

/* A full store refuses newcomers and keeps what is live and proven: the
   memory tables by their size, Redis by its maxmemory with the noeviction
   policy. */
class RegistryFull : public RegistryContract {
protected:
    void SetUp() override
    {
        extra = {"--maxmemory", "2mb", "--maxmemory-policy", "noeviction"};
        RegistryContract::SetUp();
    }
};

TEST_P(RegistryFull, ANewcomerIsRefusedAndNoLiveEntryIsEvicted)
{
    lim.maxDevices = 50;
    lim.registrationTtlMs = 60000;
    reg = Make("qlx:full:");
    ASSERT_TRUE(reg) << why;
    Registration r = {{1, 2, 3}, Ep(1, 1)};
    int stored = 0;
    StoreResult last = S_OK;
    /* Bounded: Redis refuses well before this many in 2 MB. */
    for (uint32_t i = 0; i < 200000 && last == S_OK; i++) {
        last = reg->PutRegistration(Did(i, "FILLFILL", "FILLFILL"), r, Now());
        /* Proven by a keep-alive from the report's address: unproven
           entries may make room. */
        if (last == S_OK) last = reg->ConfirmRegistration(Did(i, "FILLFILL", "FILLFILL"), r.from.ip, Now());
        if (last == S_OK) stored++;
    }
    ASSERT_EQ(last, S_REFUSED);
    ASSERT_GT(stored, 0);
    if (!Shared()) {
        EXPECT_EQ(stored, 50);
    }
    Registration got;
    for (uint32_t i : {0u, (uint32_t)stored / 2, (uint32_t)stored - 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reg->GetRegistration(Did(i, "FILLFILL", "FILLFILL"), Now(), &got), S_OK);
    }
    EXPECT_EQ(reg->GetRegistration(Did((uint32_t)stored, "FILLFILL", "FILLFILL"), Now(), &got), S_MISSING);
}

INSTANTIATE_TEST_SUITE_P(Backends, RegistryFull, ::testing::Values(0, 1), BackendName);

/* A Redis that hangs (stopped, its connection open) fails the request that
   finds it so, and is then not asked at all: every request fails at once
   until the store thread's retry finds it answering, and even then only
   the store thread may use it until it has written back what the process
   knows. */
TEST(RegistryBreaker, AStoreThatFailedIsNotAskedUntilItAnswersAndTheWriteBackIsDone)
{
    QLX_REQUIRE_NETNS();
    if (ServerWithoutRedis()) GTEST_SKIP() << ServerWithoutRedis();
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    RedisChild redis;
    std::string why;
    if (!redis.Start("127.0.0.1", 15800 + (int)(getpid() % 200), &why)) GTEST_SKIP() << why;
    RegistryLimits lim;
    lim.registrationTtlMs = 60000;
    lim.grantTtlMs = 60000;
    lim.maxDevices = 1000;
    lim.maxGrants = 1000;
    std::unique_ptr<Registry> reg = Registry_NewRedis(redis.Url(), "qlx:breaker:", lim, &why);
    ASSERT_TRUE(reg) << why;
    const Registration r = {{1, 2, 3}, Ep(1, 1)};
    ASSERT_EQ(reg->PutRegistration(Did(1), r, Srv_NowMs()), S_OK);
    EXPECT_EQ(reg->Maintain(Srv_NowMs()), H_UP);

    redis.Signal(SIGSTOP);
    Registration got;
    const uint64_t timeouts = gSrvCount.storeTimeouts.load();
    EXPECT_EQ(reg->GetRegistration(Did(1), Srv_NowMs(), &got), S_ERROR);
    EXPECT_EQ(gSrvCount.storeTimeouts.load(), timeouts + 1);
    EXPECT_EQ(gSrvCount.storeReachable.load(), 0);
    /* Open: each request fails without being sent. */
    for (int i = 0; i < 20; i++) EXPECT_EQ(reg->GetRegistration(Did(1), Srv_NowMs(), &got), S_ERROR);
    EXPECT_EQ(gSrvCount.storeTimeouts.load(), timeouts + 1) << "a request reached the store while it was out of use";
    /* Retried (the clock past any back-off) while it still hangs: down. */
    EXPECT_EQ(reg->Maintain(Srv_NowMs() + 3600000), H_DOWN);

    redis.Signal(SIGCONT);
    StoreHealth h = H_DOWN;
    for (int i = 0; i < 100 && h != H_BACK; i++) h = reg->Maintain(Srv_NowMs() + 3600000);
    ASSERT_EQ(h, H_BACK);
    EXPECT_EQ(reg->GetRegistration(Did(1), Srv_NowMs(), &got), S_ERROR) << "a worker read before the write back";
    std::thread([&] {
        Registry_MarkStoreThread();
        EXPECT_EQ(reg->GetRegistration(Did(1), Srv_NowMs(), &got), S_OK) << "the store thread was kept out";
    }).join();
    EXPECT_EQ(gSrvCount.storeReachable.load(), 0) << "shown in use before the write back was done";
    reg->Reopen();
    EXPECT_EQ(reg->Maintain(Srv_NowMs()), H_UP);
    EXPECT_EQ(reg->GetRegistration(Did(1), Srv_NowMs(), &got), S_OK);
    EXPECT_EQ(gSrvCount.storeReachable.load(), 1);
    EXPECT_EQ(redis.Stop(), 0);
}
