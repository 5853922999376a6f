/* Test peer: one UDP socket that plays a server, a relay or a remote peer at
   the wire level, built on the project's own packet codec. */
#include "peer.h"
#include "compat.h"

#include <chrono>
#include <cstring>
#include <memory>

namespace {

sockaddr_in ToSockaddr(const st_IPa &a, uint16_t port)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    memcpy(&sin.sin_addr.s_addr, &a.b[12], 4);
    sin.sin_port = htons(port);
    return sin;
}

// The reverse of ToSockaddr for the address alone: bytes 0 to 11 stay zero, and the caller
// converts the port itself.
st_IPa FromSockaddr(const sockaddr_in &sin)
{
    st_IPa a{};
    memcpy(&a.b[12], &sin.sin_addr.s_addr, 4);
    return a;
}

/* Receive poll interval: how quickly Stop() is noticed. */
const int kPollMs = 20;

/* The Linux-side helper of the Windows tests under Wine
   (tests/cross/wine_peer_proxy.cpp), on 127.0.0.1 at the port that
   wine-run.sh names; 0 when there is none. */
uint16_t ProxyPort()
{
    // Text that does not start with a number also gives 0, so it counts as no helper.
    const char *p = getenv("QLX_WINE_PEER_PROXY_PORT");
    return p == nullptr ? 0 : (uint16_t)strtoul(p, nullptr, 10);
}

// Meaningful only while ProxyPort() is not 0. ProxiedOpen checks that first, and the other callers
// go by proxied_, which is set only after the helper has answered.
sockaddr_in ProxyAddr()
{
    return ToSockaddr(PeerIP("127.0.0.1"), ProxyPort());
}

} // namespace

/* Wine binds an address of an interface as 0.0.0.0 on that interface, so
   peers on 127.0.0.1, .2 and .3 of one port cannot all be bound under Wine.
   When a bind is refused (or not tried) and the helper runs, it binds addr:port on Linux
   for this peer and carries its datagrams: returns this peer's own socket
   (to the helper) and the port bound, or -1. */
int TestPeer::ProxiedOpen(const sockaddr_in &want, uint16_t *bound)
{
    proxied_ = false;
    if (ProxyPort() == 0) return -1;
    int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    // Port 0 lets the system pick a free port for the link to the helper. The port that tests see
    // is the one the helper reports back.
    sockaddr_in own = ToSockaddr(PeerIP("127.0.0.1"), 0);
    sockaddr_in proxy = ProxyAddr();
    // The request is 7 bytes: 'B', the address at 1 and the port at 5, both left in network order
    // as they stand in the sockaddr.
    uint8_t req[7] = {'B'};
    memcpy(req + 1, &want.sin_addr.s_addr, 4);
    memcpy(req + 5, &want.sin_port, 2);
    if (bind(fd, (const sockaddr *)&own, sizeof own) != 0 ||
        sendto(fd, req, sizeof req, 0, (const sockaddr *)&proxy, sizeof proxy) != (ssize_t)sizeof req) {
        QLX_TestCloseSocket(fd);
        return -1;
    }
    pollfd pfd = QLX_TestPollIn(fd);
    uint8_t reply[8];
    // Waits at most 5 seconds for exactly 3 bytes: 'K' and the bound port in network order. The
    // buffer is larger than that so that a longer reply shows its length and is refused rather
    // than cut to fit.
    if (poll(&pfd, 1, 5000) != 1 || recvfrom(fd, reply, sizeof reply, 0, nullptr, nullptr) != 3 || reply[0] != 'K') {
        QLX_TestCloseSocket(fd);
        return -1;
    }
    uint16_t netPort;
    memcpy(&netPort, reply + 1, 2);
    *bound = ntohs(netPort);
    proxied_ = true;
    return fd;
}


TestPeer::~TestPeer()
{
    Close();
}

// Can be called again on an open peer: the old socket is closed first and the old keys are
// dropped, so key becomes index 0, the one Send uses by default. The fields are filled only once a
// socket is bound, so a failed call leaves the peer closed.
bool TestPeer::Open(const char *addr, uint16_t port, const char *key)
{
    Close();
    QLX_TestSocketsStart();
    int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    /* A peer playing a client may broadcast a local-network search. */
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    st_IPa a = PeerIP(addr);
    sockaddr_in sin = ToSockaddr(a, port);
    uint16_t bound = 0;
    /* Under Wine a socket bound to another address than 127.0.0.1 or every
       address may end up on 0.0.0.0 and then sends from 127.0.0.1: such a
       peer goes through the helper whenever it runs. */
    const bool viaHelper = QLX_TEST_ON_WINDOWS && ProxyPort() != 0 && strcmp(addr, "127.0.0.1") != 0 &&
                           strcmp(addr, "0.0.0.0") != 0;
    if (viaHelper || bind(fd, (const sockaddr *)&sin, sizeof sin) != 0) {
        // ProxiedOpen makes a socket of its own, so this one is given up whether its bind failed
        // or was not tried.
        QLX_TestCloseSocket(fd);
        fd = ProxiedOpen(sin, &bound);
        if (fd < 0) return false;
    } else {
        // With port 0 the system has chosen the port, so the real one is read back for Port().
        socklen_t sl = sizeof sin;
        getsockname(fd, (sockaddr *)&sin, &sl);
        bound = ntohs(sin.sin_port);
    }
    fd_ = fd;
    addr_ = a;
    port_ = bound;
    keys_.clear();
    AddKey(key);
    return true;
}

// A key shorter than QLX_KEY_LEN is padded with zeros and a longer one is cut. strnlen keeps the
// copy from reading past the end of a short text.
void TestPeer::AddKey(const char *key)
{
    std::vector<uint8_t> k(QLX_KEY_LEN, 0);
    if (key != nullptr) memcpy(k.data(), key, strnlen(key, QLX_KEY_LEN));
    std::lock_guard<std::mutex> g(mu_);
    keys_.push_back(k);
}

// The pointer leads into keys_ and holds until Open clears the list. For a message that no key
// decoded, index 0xFF finds nothing in a short list and gives null, which Send takes as the first
// key.
const char *TestPeer::Key(int index) const
{
    if (index < 0 || (size_t)index >= keys_.size()) return nullptr;
    return (const char *)keys_[index].data();
}

void TestPeer::Close()
{
    // The receiver thread reads fd_ and proxied_ without the lock, so it must have ended before
    // either changes.
    Stop();
    // The helper is told while the socket is still open and proxied_ still set; after the lines
    // below there would be nothing left to send from.
    if (fd_ >= 0 && proxied_) {
        sockaddr_in proxy = ProxyAddr();
        const uint8_t bye = 'C';
        sendto(fd_, &bye, 1, 0, (const sockaddr *)&proxy, sizeof proxy);
    }
    proxied_ = false;
    if (fd_ >= 0) QLX_TestCloseSocket(fd_);
    fd_ = -1;
    port_ = 0;
}

// The key is copied under the lock, then the packet is encoded and sent without it, so an
// automatic reply can call this from the receiver thread. A key passed in must have QLX_KEY_LEN
// readable bytes: unlike in AddKey, a short text is not padded.
int TestPeer::Send(const st_IPa &to, uint16_t port, uint8_t type, const uint8_t *payload, uint16_t len, const char *key)
{
    if (fd_ < 0) return -1;
    uint8_t k[QLX_KEY_LEN];
    {
        std::lock_guard<std::mutex> g(mu_);
        if (key == nullptr) {
            if (keys_.empty()) return -1;
            memcpy(k, keys_[0].data(), QLX_KEY_LEN);
        } else {
            memcpy(k, key, QLX_KEY_LEN);
        }
    }
    uint8_t pkt[QLX_PACKET_MAX];
    int n = __QLX_Proto_PacketWrite(pkt, sizeof pkt, g__QLX_PE_Table, k, type, len ? payload : nullptr, len);
    if (n < 0) return -1;
    return SendRaw(to, port, pkt, (uint16_t)n);
}

// Sends the bytes as they stand, with no encoding, so a test can also send datagrams that do not
// decode.
int TestPeer::SendRaw(const st_IPa &to, uint16_t port, const uint8_t *bytes, uint16_t len)
{
    if (fd_ < 0) return -1;
    sockaddr_in sin = ToSockaddr(to, port);
    if (proxied_) {
        /* Through the helper, which sends it from this peer's address. */
        std::vector<uint8_t> wrapped(7 + (size_t)len);
        wrapped[0] = 'S';
        memcpy(&wrapped[1], &sin.sin_addr.s_addr, 4);
        memcpy(&wrapped[5], &sin.sin_port, 2);
        if (len > 0) memcpy(&wrapped[7], bytes, len);
        sockaddr_in proxy = ProxyAddr();
        ssize_t n = sendto(fd_, wrapped.data(), wrapped.size(), 0, (const sockaddr *)&proxy, sizeof proxy);
        // The 7 bytes of wrapping are taken off the count, so callers see the same result on both
        // paths: a 40-byte datagram goes out as 47 and returns 40.
        return n < 7 ? -1 : (int)(n - 7);
    }
    ssize_t n = sendto(fd_, bytes, len, 0, (const sockaddr *)&sin, sizeof sin);
    return n < 0 ? -1 : (int)n;
}

void TestPeer::Start(PeerAutoReply autoReply)
{
    // An earlier receiver has to be joined first: assigning to a std::thread that is still
    // joinable ends the process.
    Stop();
    if (fd_ < 0) return;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto_ = autoReply;
        running_ = true;
    }
    thread_ = std::thread(&TestPeer::Loop, this);
}

// Harmless when no receiver runs. Must not be called from an automatic reply, since that runs on
// the very thread joined here.
void TestPeer::Stop()
{
    {
        std::lock_guard<std::mutex> g(mu_);
        running_ = false;
    }
    // Joined after the lock is released, because Loop needs mu_ to see that running_ is false. It
    // looks after each poll, so this normally takes up to about kPollMs plus any reply in
    // progress.
    if (thread_.joinable()) thread_.join();
}

/* Receiver thread: decodes every datagram under the peer's keys in order,
   captures it, and hands decoded ones to the automatic reply. */
void TestPeer::Loop()
{
    for (;;) {
        PeerAutoReply reply;
        std::vector<std::vector<uint8_t>> keys;
        {
            // The reply and the keys are copied on each round, so decoding and replying work on
            // their own copies with the lock free.
            std::lock_guard<std::mutex> g(mu_);
            if (!running_) return;
            reply = auto_;
            keys = keys_;
        }
        pollfd pfd = QLX_TestPollIn(fd_);
        if (poll(&pfd, 1, kPollMs) <= 0) continue;
        uint8_t buf[2048];
        sockaddr_in sin;
        socklen_t sl = sizeof sin;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr *)&sin, &sl);
        if (n < 0) continue;
        if (proxied_) {
            /* From the helper: the sender in front of the datagram. */
            if (n < 7 || buf[0] != 'D') continue;
            // The sender's address and port replace the helper's in sin, so the code below treats
            // both paths alike. The payload then moves to the front: 47 bytes received become a
            // datagram of 40. The ranges overlap, hence memmove.
            memcpy(&sin.sin_addr.s_addr, buf + 1, 4);
            memcpy(&sin.sin_port, buf + 5, 2);
            n -= 7;
            memmove(buf, buf + 7, (size_t)n);
        }

        std::unique_ptr<PeerMsg> m(new PeerMsg());
        m->from = FromSockaddr(sin);
        m->fromPort = ntohs(sin.sin_port);
        // An oversized datagram is captured cut to QLX_PACKET_MAX and is not decoded, since n
        // itself keeps the full length for the test below.
        m->wireLen = (uint16_t)(n > (ssize_t)QLX_PACKET_MAX ? (ssize_t)QLX_PACKET_MAX : n);
        memcpy(m->wire, buf, m->wireLen);
        m->keyIndex = 0xFF;
        // Stays -2 when no key is tried. Otherwise it ends as 0, or as the result for the last
        // key.
        m->decode = -2;
        if (n <= QLX_PACKET_MAX) {
            for (size_t i = 0; i < keys.size(); i++) {
                uint8_t type = 0;
                // Goes in as the room in payload and is read back as the payload length. Declared
                // inside the loop so that each key starts from the full size.
                uint16_t len = sizeof m->payload;
                int rc = __QLX_Proto_PacketRead(m->wire, m->wireLen, g__QLX_PE_Table, keys[i].data(), &type, m->payload,
                                                &len);
                m->decode = rc;
                if (rc == 0) {
                    m->type = type;
                    m->len = len;
                    m->keyIndex = (uint8_t)i;
                    break;
                }
            }
        }
        {
            // Both lists grow under one lock, so index i means the same message in each; Expect
            // relies on that.
            std::lock_guard<std::mutex> g(mu_);
            captured_.push_back(*m);
            takenFlags_.push_back(false);
        }
        cv_.notify_all();
        // Called after the capture, so a test that sees the reply's effect already finds the
        // request recorded. Called without the lock, because Send takes mu_ and the mutex is not
        // recursive.
        if (m->decode == 0 && reply) reply(*this, *m);
    }
}

bool TestPeer::Expect(int type, PeerMsg *out, uint32_t timeoutMs)
{
    bool running;
    {
        std::lock_guard<std::mutex> g(mu_);
        running = running_;
    }
    // Start locks mu_ itself, so the flag is read in a block of its own and the lock is free again
    // here.
    if (!running) Start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(mu_);
    // Takes the oldest match not yet taken, so types can be awaited out of order. taken_ marks the
    // end of the fully taken front: with types A, B, A captured, taking B flags index 1 and leaves
    // taken_ at 0; taking A then flags index 0 and moves taken_ to 2.
    auto take = [&]() {
        for (size_t i = taken_; i < captured_.size(); i++) {
            const PeerMsg &m = captured_[i];
            if (takenFlags_[i] || !(type < 0 || (m.decode == 0 && m.type == (uint8_t)type))) continue;
            takenFlags_[i] = true;
            while (taken_ < takenFlags_.size() && takenFlags_[taken_]) taken_++;
            if (out != nullptr) *out = m;
            return true;
        }
        return false;
    };
    for (;;) {
        if (take()) return true;
        // One more look after the timeout catches a message captured just as the deadline passed.
        // A wakeup for another type only goes round again, against the same deadline.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return take();
    }
}

std::vector<PeerMsg> TestPeer::Captured()
{
    std::lock_guard<std::mutex> g(mu_);
    return captured_;
}

// Counts messages that Expect has already taken as well; only ClearCaptured lowers the result.
int TestPeer::Count(int type)
{
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const PeerMsg &m : captured_) {
        if (type < 0 || (m.decode == 0 && m.type == (uint8_t)type)) n++;
    }
    return n;
}

void TestPeer::ClearCaptured()
{
    std::lock_guard<std::mutex> g(mu_);
    // The three are reset together: a taken_ left above 0 would make Expect pass over the next
    // messages captured.
    captured_.clear();
    takenFlags_.clear();
    taken_ = 0;
}

// Null or text that is not a dotted IPv4 address gives an all-zero record, with no error reported.
// Host names are not looked up.
st_IPa PeerIP(const char *dotted)
{
    st_IPa a{};
    in_addr in;
    if (dotted != nullptr && inet_pton(AF_INET, dotted, &in) == 1) memcpy(&a.b[12], &in.s_addr, 4);
    return a;
}

/* --- payload builders --- */

static void PutEntry(uint8_t *e, const st_ServerEntry &s)
{
    memcpy(e + SE_ADDR, s.Addr.b, ADDR_FIELD_SIZE);
    put32be(e + SE_ID, s.ServerID);
    put16be(e + SE_PORT, s.Port);
}

// As in the other builders, p must have room for the whole result, the fixed part is zeroed first
// so that fields not set go out as 0, and numbers are passed in host order.
uint16_t PeerBuild_Hello_Ack(uint8_t *p, const st_IPa &wan, uint32_t serverTime, uint16_t wanPort)
{
    memset(p, 0, HACK_SIZE);
    memcpy(p + HACK_WANADDR, wan.b, ADDR_FIELD_SIZE);
    put32be(p + HACK_TIME, serverTime);
    put16be(p + HACK_WANPORT, wanPort);
    return HACK_SIZE;
}

uint16_t PeerBuild_GPSList_Ack(uint8_t *p, uint8_t result, const std::vector<st_ServerEntry> &list)
{
    size_t n = list.size();
    size_t max = (QLX_PAYLOAD_MAX - GACK_ENTRIES) / SERVER_ENTRY_SIZE;
    // Entries that would not fit in one payload are dropped from the end, and the count written
    // below is the reduced one, so it agrees with the entries that follow.
    if (n > max) n = max;
    memset(p, 0, GACK_ENTRIES + n * SERVER_ENTRY_SIZE);
    put16be(p + GACK_COUNT, (uint16_t)n);
    p[GACK_RESULT] = result;
    for (size_t i = 0; i < n; i++) PutEntry(p + GACK_ENTRIES + i * SERVER_ENTRY_SIZE, list[i]);
    return (uint16_t)(GACK_ENTRIES + n * SERVER_ENTRY_SIZE);
}

uint16_t PeerBuild_APSList_Ack(uint8_t *p, const st_DID &did, const uint32_t ucid[2], uint8_t result, uint16_t rank,
                               const std::vector<st_ServerEntry> &list)
{
    size_t n = list.size();
    size_t max = (QLX_PAYLOAD_MAX - AACK_ENTRIES) / SERVER_ENTRY_SIZE;
    if (n > max) n = max;
    memset(p, 0, AACK_ENTRIES + n * SERVER_ENTRY_SIZE);
    QLX_PutDIDField(p + AACK_DID, &did);
    // The two words go out big-endian one after the other: {0x00010203, 0x04050607} becomes the
    // bytes 00 01 02 up to 07.
    put32be(p + AACK_UCID, ucid[0]);
    put32be(p + AACK_UCID + 4, ucid[1]);
    put16be(p + AACK_COUNT, (uint16_t)n);
    p[AACK_RESULT] = result;
    put16be(p + AACK_RANK, rank);
    for (size_t i = 0; i < n; i++) PutEntry(p + AACK_ENTRIES + i * SERVER_ENTRY_SIZE, list[i]);
    return (uint16_t)(AACK_ENTRIES + n * SERVER_ENTRY_SIZE);
}

uint16_t PeerBuild_Aliv_Ack(uint8_t *p, uint32_t status, uint32_t serverId)
{
    memset(p, 0, ALACK_SIZE);
    put32be(p + ALACK_STATUS, status);
    put32be(p + ALACK_ID, serverId);
    return ALACK_SIZE;
}

// The variant that carries data: one address at ALACK_DODATA, with its size in ALACK_DOLEN. The
// status stays 0 from the clearing.
uint16_t PeerBuild_Aliv_Ack_Do(uint8_t *p, uint32_t serverId, const st_IPa &updateTo)
{
    memset(p, 0, ALACK_DODATA + ADDR_FIELD_SIZE);
    put32be(p + ALACK_ID, serverId);
    put16be(p + ALACK_DOLEN, ADDR_FIELD_SIZE);
    memcpy(p + ALACK_DODATA, updateTo.b, ADDR_FIELD_SIZE);
    return ALACK_DODATA + ADDR_FIELD_SIZE;
}

uint16_t PeerBuild_APSUpdate_Ack(uint8_t *p, const st_DID &did, int8_t result)
{
    memset(p, 0, UACK_SIZE);
    QLX_PutDIDField(p + UACK_DID, &did);
    // A negative result travels as its two's complement byte: -1 is sent as 0xFF.
    p[UACK_RESULT] = (uint8_t)result;
    return UACK_SIZE;
}

// The echoed fields are copied as raw bytes from their CMD_ places to their ACK_ places, already
// big-endian. acked must hold at least the fixed part of a Command or Response.
uint16_t PeerBuild_Ack(uint8_t *p, const uint8_t *acked, int8_t result)
{
    memset(p, 0, ACK_SIZE);
    memcpy(p + ACK_DID, acked + CMD_DID, DID_FIELD_SIZE);
    memcpy(p + ACK_UCID, acked + CMD_UCID, 8);
    memcpy(p + ACK_CLIENTADDR, acked + CMD_CLIENTADDR, ADDR_FIELD_SIZE);
    memcpy(p + ACK_TIME, acked + CMD_TIME, 4);
    memcpy(p + ACK_INDEX, acked + CMD_INDEX, 4);
    memcpy(p + ACK_CLIENTPORT, acked + CMD_CLIENTPORT, 2);
    p[ACK_RESULT] = (uint8_t)result;
    return ACK_SIZE;
}

uint16_t PeerBuild_CmdResp(uint8_t *p, const st_DID &did, const uint32_t ucid[2], const st_IPa &clientAddr,
                           uint16_t clientPort, uint32_t timeStamp, uint32_t index, const uint8_t *data, uint16_t n)
{
    // Data beyond the payload limit is cut, and both CMD_LEN and the returned length use the
    // shortened n.
    if (n > QLX_PAYLOAD_MAX - CMD_DATA) n = QLX_PAYLOAD_MAX - CMD_DATA;
    memset(p, 0, CMD_DATA);
    QLX_PutDIDField(p + CMD_DID, &did);
    put32be(p + CMD_UCID, ucid[0]);
    put32be(p + CMD_UCID + 4, ucid[1]);
    memcpy(p + CMD_CLIENTADDR, clientAddr.b, ADDR_FIELD_SIZE);
    put32be(p + CMD_TIME, timeStamp);
    put32be(p + CMD_INDEX, index);
    put16be(p + CMD_LEN, n);
    put16be(p + CMD_CLIENTPORT, clientPort);
    if (n > 0 && data != nullptr) memcpy(p + CMD_DATA, data, n);
    return (uint16_t)(CMD_DATA + n);
}

uint16_t PeerBuild_LanSearch_Ack(uint8_t *p, const st_DID &did, uint16_t port)
{
    memset(p, 0, LS_SIZE);
    QLX_PutDIDField(p + LS_DID, &did);
    put16be(p + LS_PORT, port);
    return LS_SIZE;
}

/* --- automatic servers --- */

/* The answer when a device has no relays: one entry marked empty, which a
   client counts as "this server knows no relay for the device". */
static std::vector<st_ServerEntry> UsableOrEmptyMark(const std::vector<st_ServerEntry> &relays)
{
    if (!relays.empty()) return relays;
    st_ServerEntry none{};
    none.ServerID = QLX_NO_SERVER_ID;
    return std::vector<st_ServerEntry>(1, none);
}

PeerAutoReply PeerConfiguredServer(std::vector<st_ServerEntry> relays, uint32_t serverTime)
{
    // The relays are captured by value, so the reply stays valid on the receiver thread after the
    // caller's list is gone.
    return [relays, serverTime](TestPeer &peer, const PeerMsg &m) {
        uint8_t out[QLX_PAYLOAD_MAX];
        uint16_t n = 0;
        uint8_t type = 0;
        st_DID did{};
        if (m.type == MSG_HELLO && m.len == 0) {
            n = PeerBuild_Hello_Ack(out, m.from, serverTime, m.fromPort);
            type = MSG_HELLO_ACK;
        } else if (m.type == MSG_GPSLIST && m.len == REQ_SIZE) {
            n = PeerBuild_GPSList_Ack(out, 0, relays);
            type = MSG_GPSLIST_ACK;
        } else if (m.type == MSG_APSUPDATE && m.len == UPD_SIZE) {
            QLX_GetDIDField(m.payload + UPD_DID, &did);
            n = PeerBuild_APSUpdate_Ack(out, did, 0);
            type = MSG_APSUPDATE_ACK;
        } else if (m.type == MSG_APSLIST && m.len == REQ_SIZE) {
            static const uint32_t ucid[2] = {0x00010203u, 0x04050607u};
            QLX_GetDIDField(m.payload + REQ_DID, &did);
            n = PeerBuild_APSList_Ack(out, did, ucid, 0, 1, UsableOrEmptyMark(relays));
            type = MSG_APSLIST_ACK;
        } else {
            return;
        }
        // Loop calls a reply only for decoded messages, so keyIndex names a real key here.
        peer.Send(m.from, m.fromPort, type, out, n, peer.Key(m.keyIndex));
    };
}

PeerAutoReply PeerRelayAlive(uint32_t serverId)
{
    return [serverId](TestPeer &peer, const PeerMsg &m) {
        if (m.type != MSG_ALIVE || m.len != REQ_SIZE) return;
        uint8_t out[ALACK_SIZE];
        uint16_t n = PeerBuild_Aliv_Ack(out, 0, serverId);
        peer.Send(m.from, m.fromPort, MSG_ALIV_ACK, out, n, peer.Key(m.keyIndex));
    };
}

// A null host leaves its place empty but keeps its comma, so there are always three: "a" alone
// gives "a,,,".
std::string PeerInitString(const char *h1, const char *h2, const char *h3)
{
    std::string plain = std::string(h1 ? h1 : "") + "," + (h2 ? h2 : "") + "," + (h3 ? h3 : "") + ",";
    // Room for two characters per input character and the terminator: "a,b,c," has 6, so 13.
    std::vector<char> out(2 * plain.size() + 1, 0);
    QLX_InitStringEncode(plain.c_str(), out.data());
    return std::string(out.data());
}

// Time counts from the base, so lowering the base moves time on: a base of 1000 moved by 30
// becomes 970, and later readings are 30 higher.
void QLX_TestAdvanceSeconds(uint32_t seconds)
{
    /* The base is taken by the first reading; take it now so that the shift
       is not overwritten by a later first reading. */
    if (__atomic_load_n(&g__QLX_TimeSec_0, __ATOMIC_SEQ_CST) == 0) (void)_QLX_GetTimeCount();
    /* Waiting calls read the base without the lock while a test moves it. */
    __atomic_fetch_sub(&g__QLX_TimeSec_0, (int64_t)seconds, __ATOMIC_SEQ_CST);
}
