/* The device's LanSearch handler: a search for the own DID under the own
   key, arriving on the LAN-search socket, is answered from the main socket;
   anything else gets no answer. The own local address is learnt once. */
#include "recv_device_fixture.h"

namespace {

class LanSearchDevice : public DeviceLibrary {};

TEST_F(LanSearchDevice, AnsweredOnlyForTheOwnDIDAndKey)
{
    st_IPa lib = Loopback();
    uint8_t p[LS_SIZE];
    memset(p, 0, sizeof(p));
    st_DID other = DevDID(654321);
    QLX_PutDIDField(p + LS_DID, &other);
    ASSERT_GT(client.Send(lib, QLX_LANSEARCH_PORT, MSG_LANSEARCH, p, LS_SIZE), 0);
    st_DID own = DevDID();
    QLX_PutDIDField(p + LS_DID, &own);
    ASSERT_GT(client.Send(lib, QLX_LANSEARCH_PORT, MSG_LANSEARCH, p, LS_SIZE, kOtherKey), 0);
    ASSERT_GT(client.Send(lib, QLX_LANSEARCH_PORT, MSG_LANSEARCH, p, LS_SIZE), 0);

    PeerMsg m;
    ASSERT_TRUE(client.Expect(MSG_LANSEARCH_ACK, &m, 3000));
    EXPECT_EQ(m.keyIndex, 0);
    EXPECT_EQ(m.len, LS_SIZE);
    EXPECT_EQ(m.fromPort, LibPort());
    st_DID did;
    QLX_GetDIDField(m.payload + LS_DID, &did);
    EXPECT_TRUE(DIDisTheSame(&did, &own));
    EXPECT_EQ(get16be(m.payload + LS_PORT), LibPort());
    /* The searches before it were handled first (one datagram per pass, in
       order): none of them was answered. */
    EXPECT_EQ(client.Count(MSG_LANSEARCH_ACK), 1);
}

/* Direct calls on a socket of the test's own, with the local address still
   unknown. */
TEST(LanSearchHandler, LearnsTheLocalAddressOnceAndAnswers)
{
    QLX_REQUIRE_NETNS();
    TestPeer searcher;
    ASSERT_TRUE(searcher.Open("127.0.0.1", 0, kDevKey));
    searcher.Start();
    _QLX_gSkt = _QLX_Socket_Create(0, 1, 0);
    ASSERT_GE(_QLX_gSkt, 0);
    gzwqDID = DevDID();
    strcpy(_QLX_gDIDString, "DEV-123456-ICE");
    memcpy(_QLX_gAES128Key, kDevKey, 16);
    _QLX_gMyLocalPort = 4242;

    uint8_t p[LS_SIZE];
    memset(p, 0, sizeof(p));
    st_DID other = DevDID(1);
    QLX_PutDIDField(p + LS_DID, &other);
    QLX_RxMsg m{};
    m.p = p;
    m.len = LS_SIZE;
    m.from = searcher.Addr();
    m.port = searcher.Port();
    m.key = _QLX_gAES128Key;
    m.fromLanSocket = 1;
    QLX_Lock();
    QLX_Dispatch(MSG_LANSEARCH, &m);
    QLX_Unlock();
    /* Learnt even from a search for another device. */
    st_IPa lo = PeerIP("127.0.0.1");
    EXPECT_TRUE(_QLX_IPa_IsTheSame(&_QLX_gMyLocalIP, &lo));

    _QLX_gMyLocalIP = PeerIP("127.0.0.5"); /* known now: not learnt again */
    st_DID own = DevDID();
    QLX_PutDIDField(p + LS_DID, &own);
    QLX_Lock();
    QLX_Dispatch(MSG_LANSEARCH, &m);
    QLX_Unlock();
    st_IPa five = PeerIP("127.0.0.5");
    EXPECT_TRUE(_QLX_IPa_IsTheSame(&_QLX_gMyLocalIP, &five));

    PeerMsg ack;
    ASSERT_TRUE(searcher.Expect(MSG_LANSEARCH_ACK, &ack, 3000));
    EXPECT_EQ(get16be(ack.payload + LS_PORT), 4242);
    EXPECT_EQ(searcher.Count(MSG_LANSEARCH_ACK), 1);
    _QLX_Socket_Close(_QLX_gSkt);
    _QLX_gSkt = -1;
}

/* A library initialised without a DID has an all-zero own DID; a search
   that names the all-zero DID reaching its main socket gets no answer. */
TEST(LanSearchHandler, ClientOnlyLibraryNeverAnswers)
{
    QLX_REQUIRE_NETNS();
    TestPeer searcher;
    ASSERT_TRUE(searcher.Open("127.0.0.1", 0, kDevKey));
    searcher.Start();
    _QLX_gSkt = _QLX_Socket_Create(0, 1, 0);
    ASSERT_GE(_QLX_gSkt, 0);
    memcpy(_QLX_gAES128Key, kDevKey, 16);
    uint8_t p[LS_SIZE];
    memset(p, 0, sizeof(p)); /* DID field all zero, like the client's own */
    QLX_RxMsg m{};
    m.p = p;
    m.len = LS_SIZE;
    m.from = searcher.Addr();
    m.port = searcher.Port();
    m.key = _QLX_gAES128Key;
    QLX_Lock();
    QLX_Dispatch(MSG_LANSEARCH, &m);
    QLX_Unlock();
    PeerMsg ack;
    EXPECT_FALSE(searcher.Expect(MSG_LANSEARCH_ACK, &ack, 300));
    _QLX_Socket_Close(_QLX_gSkt);
    _QLX_gSkt = -1;
}

TEST(LanSearchAckHandler, LearnsTheLocalAddressWhileEmpty)
{
    QLX_REQUIRE_NETNS();
    uint8_t p[LS_SIZE];
    st_DID target = DevDID(9);
    uint16_t len = PeerBuild_LanSearch_Ack(p, target, 1);
    QLX_RxMsg m{};
    m.p = p;
    m.len = len;
    m.from = PeerIP("127.0.0.3");
    m.port = 40000;
    m.key = _QLX_gAES128Key;
    QLX_Lock();
    QLX_Dispatch(MSG_LANSEARCH_ACK, &m);
    QLX_Unlock();
    st_IPa lo = PeerIP("127.0.0.1");
    st_IPa none{};
    EXPECT_FALSE(_QLX_IPa_IsTheSame(&_QLX_gMyLocalIP, &none));
    /* Toward a loopback peer the local address is a loopback one. */
    EXPECT_EQ(_QLX_gMyLocalIP.b[12], lo.b[12]);
}

/* An answer nobody asked for would move an open handle, perhaps one used
   only through relays, to whoever sent it; and a search is a broadcast, so
   a true answer comes from a directly connected network. The namespace has
   the loopback and 10.77.0.0/24. */
TEST(LanSearchAckHandler, TakenOnlyDuringTheEntrysSearchAndFromAConnectedNetwork)
{
    QLX_REQUIRE_NETNS();
    _QLX_gMyLocalIP = PeerIP("127.0.0.1");
    struct Row {
        const char *name;
        uint8_t searching;
        const char *from;
        const char *key; /* the key the answer decoded under */
        bool taken;
    } rows[] = {
        {"searching, loopback", 1, "127.0.0.9", kDevKey, true},
        {"searching, the local network", 1, "10.77.0.200", kDevKey, true},
        {"no search running", 0, "127.0.0.9", kDevKey, false},
        {"searching, a network no interface is on", 1, "10.78.0.9", kDevKey, false},
        /* The library also decodes under its own key and every other
           entry's: a device of another network is no answer to this
           entry's search, even when it names the DID. */
        {"searching, under another network's key", 1, "127.0.0.9", kOtherKey, false},
    };
    const st_DID target = DevDID(31);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QLX_Lock();
        int32_t k = AllocateDeviceInfo();
        gDeviceInfo[k].DID = target;
        memcpy(gDeviceInfo[k].Key, kDevKey, 16);
        gLanSearchRunning[k] = r.searching;
        uint8_t p[LS_SIZE];
        uint8_t key[16];
        memcpy(key, r.key, 16);
        QLX_RxMsg m{};
        m.p = p;
        m.len = PeerBuild_LanSearch_Ack(p, target, 30000);
        m.from = PeerIP(r.from);
        m.port = 30000;
        m.key = key;
        m.now = _QLX_GetTimeCount();
        QLX_Dispatch(MSG_LANSEARCH_ACK, &m);
        EXPECT_EQ(gDeviceInfo[k].LanPort, r.taken ? 30000 : 0);
        gLanSearchRunning[k] = 0;
        FreeDeviceInfo(k);
        QLX_Unlock();
    }
}

/* Answers to the searches of two sends on one entry, in the order they
   arrive: the address of the first answer of a send holds for the rest of
   it, through the broadcasts it repeats; the next send takes its own first
   answer, so a device that moved is found again. The broadcasts are real
   ones (the namespace's veth network) from a socket of the test's own. */
TEST(LanSearchAckHandler, FirstAnswerOfEachSendHolds)
{
    QLX_REQUIRE_NETNS();
    _QLX_gSkt = _QLX_Socket_Create(0, 1, 0);
    ASSERT_GE(_QLX_gSkt, 0);
    _QLX_gMyLocalIP = PeerIP("127.0.0.1");
    enum Step { BROADCAST, ANSWER, END_SEND };
    struct Row {
        const char *name;
        Step step;
        const char *from; /* ANSWER: the answer's source address */
        uint16_t port;    /* ANSWER: its source port */
        const char *at;   /* the entry's address afterwards (port 0: none) */
        uint16_t atPort;
    } rows[] = {
        {"answer before any search", ANSWER, "127.0.0.5", 30005, nullptr, 0},
        {"first send searches", BROADCAST, nullptr, 0, nullptr, 0},
        {"the device answers", ANSWER, "127.0.0.7", 30007, "127.0.0.7", 30007},
        {"someone answers after it", ANSWER, "127.0.0.8", 30008, "127.0.0.7", 30007},
        {"the send repeats its search", BROADCAST, nullptr, 0, "127.0.0.7", 30007},
        {"someone answers the repeat", ANSWER, "10.77.0.8", 30009, "127.0.0.7", 30007},
        {"the send ends", END_SEND, nullptr, 0, "127.0.0.7", 30007},
        {"answer between the sends", ANSWER, "127.0.0.8", 30008, "127.0.0.7", 30007},
        {"the next send searches", BROADCAST, nullptr, 0, "127.0.0.7", 30007},
        {"the device answers from where it moved", ANSWER, "10.77.0.7", 30010, "10.77.0.7", 30010},
        {"its old address answers after it", ANSWER, "127.0.0.7", 30007, "10.77.0.7", 30010},
    };
    const st_DID target = DevDID(32);
    QLX_Lock();
    int32_t k = AllocateDeviceInfo();
    gDeviceInfo[k].DID = target;
    memcpy(gDeviceInfo[k].Key, kDevKey, 16);
    QLX_Unlock();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QLX_Lock();
        if (r.step == BROADCAST) {
            QLX_BroadcastLanSearch(k);
        } else if (r.step == END_SEND) {
            QLX_EndLanSearch(k);
        } else {
            uint8_t p[LS_SIZE];
            uint8_t key[16];
            memcpy(key, kDevKey, 16);
            QLX_RxMsg m{};
            m.p = p;
            m.len = PeerBuild_LanSearch_Ack(p, target, 1);
            m.from = PeerIP(r.from);
            m.port = r.port;
            m.key = key;
            m.now = _QLX_GetTimeCount();
            QLX_Dispatch(MSG_LANSEARCH_ACK, &m);
        }
        st_DeviceInfo e = gDeviceInfo[k];
        QLX_Unlock();
        EXPECT_EQ(e.LanPort, r.atPort);
        if (r.at != nullptr) {
            st_IPa at = PeerIP(r.at);
            EXPECT_TRUE(_QLX_IPa_IsTheSame(&e.LanAddr, &at));
        }
    }
    QLX_Lock();
    QLX_EndLanSearch(k);
    FreeDeviceInfo(k);
    QLX_Unlock();
    _QLX_Socket_Close(_QLX_gSkt);
    _QLX_gSkt = -1;
}

} // namespace
