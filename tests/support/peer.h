/* Test peer: plays, at the wire level and with the project's own codec, the
   configured servers and relays of a network and a remote client or device.
   Each peer is one UDP socket bound to address:port; it can send any message
   to the library and captures every datagram the library sends to it, with
   the sender's address and port. Use only inside the test namespace
   (QLX_REQUIRE_NETNS). */
#ifndef QLX_TEST_PEER_H
#define QLX_TEST_PEER_H

#include "delivery/delivery_internal.h"

struct sockaddr_in;

#include <stdint.h>
#include <mutex>
#include <thread>
#include <vector>
#include <functional>
#include <condition_variable>
#include <string>

/* One datagram as the peer received it. */
struct PeerMsg {
    int decode; /* 0 decoded, else __QLX_Proto_PacketRead's result */
    uint8_t type;
    uint16_t len;     /* payload length */
    uint16_t wireLen; /* datagram length */
    uint8_t payload[1400];
    st_IPa from;
    uint16_t fromPort;
    uint8_t keyIndex;   /* which of the peer's keys decoded it (0xFF: none) */
    uint8_t wire[1400]; /* the datagram as received, wireLen bytes */
};

/* Replies of an automatic peer: given a received message, send what a server
   or relay would. Return true when handled. */
class TestPeer;
typedef std::function<void(TestPeer &, const PeerMsg &)> PeerAutoReply;

class TestPeer {
public:
    TestPeer() = default;
    ~TestPeer();
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;

    /* Binds addr:port (port 0: any; address "0.0.0.0": every interface) and
       decodes under key (16 bytes). The socket may send broadcasts. Returns
       false when the socket cannot be bound. */
    bool Open(const char *addr, uint16_t port, const char *key);
    /* A further key tried when decoding (a peer of several networks). Add
       keys while the receiver is stopped. */
    void AddKey(const char *key);
    void Close();
    uint16_t Port() const { return port_; }
    const st_IPa &Addr() const { return addr_; }
    /* Key i of the peer (16 bytes, not terminated); null when there is none.
       An automatic reply answers under the key that decoded the request. */
    const char *Key(int index) const;

    /* Sends one packet of the given type and payload under key (default:
       the first key) to to:port. Returns the datagram length or -1. */
    int Send(const st_IPa &to, uint16_t port, uint8_t type, const uint8_t *payload, uint16_t len,
             const char *key = nullptr);
    int SendRaw(const st_IPa &to, uint16_t port, const uint8_t *bytes, uint16_t len);

    /* Starts a receiver thread: every datagram is captured; when autoReply is
       set it is called (on the receiver thread) for each decoded message. */
    void Start(PeerAutoReply autoReply = nullptr);
    void Stop();

    /* Waits up to timeoutMs for the next captured message of that type (any
       type when type is -1) that has not been taken yet; true when found.
       A type of 0 or more matches decoded messages only; -1 matches any
       datagram, also one that did not decode. Starts the receiver (without
       automatic replies) when it is not running. */
    bool Expect(int type, PeerMsg *out, uint32_t timeoutMs);
    /* Every message captured so far (copy). */
    std::vector<PeerMsg> Captured();
    int Count(int type);
    void ClearCaptured();

private:
    void Loop();
    int ProxiedOpen(const struct sockaddr_in &want, uint16_t *bound);
    int fd_ = -1;
    bool proxied_ = false;
    st_IPa addr_{};
    uint16_t port_ = 0;
    std::vector<std::vector<uint8_t>> keys_;
    std::thread thread_;
    bool running_ = false;
    PeerAutoReply auto_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<PeerMsg> captured_;
    size_t taken_ = 0;
    std::vector<bool> takenFlags_;
};

/* Text form of an address record. */
st_IPa PeerIP(const char *dotted);

/* Payload builders for the replies of servers and relays (big-endian, the
   layouts of the message catalogue). Each returns the payload length. */
uint16_t PeerBuild_Hello_Ack(uint8_t *p, const st_IPa &wan, uint32_t serverTime, uint16_t wanPort);
uint16_t PeerBuild_GPSList_Ack(uint8_t *p, uint8_t result, const std::vector<st_ServerEntry> &list);
uint16_t PeerBuild_APSList_Ack(uint8_t *p, const st_DID &did, const uint32_t ucid[2], uint8_t result, uint16_t rank,
                               const std::vector<st_ServerEntry> &list);
uint16_t PeerBuild_Aliv_Ack(uint8_t *p, uint32_t status, uint32_t serverId);
uint16_t PeerBuild_Aliv_Ack_Do(uint8_t *p, uint32_t serverId, const st_IPa &updateTo);
uint16_t PeerBuild_APSUpdate_Ack(uint8_t *p, const st_DID &did, int8_t result);
/* An acknowledgement (Command_AckP/AckD, Response_AckP/AckC) that echoes the
   Command or Response payload it answers. */
uint16_t PeerBuild_Ack(uint8_t *p, const uint8_t *acked, int8_t result);
/* Command or Response payload. */
uint16_t PeerBuild_CmdResp(uint8_t *p, const st_DID &did, const uint32_t ucid[2], const st_IPa &clientAddr,
                           uint16_t clientPort, uint32_t timeStamp, uint32_t index, const uint8_t *data, uint16_t n);
uint16_t PeerBuild_LanSearch_Ack(uint8_t *p, const st_DID &did, uint16_t port);

/* A configured server that answers Hello, GPSList, APSUpdate and APSList as
   a well-behaved server does, with the relays given: Hello_Ack with the
   sender as seen and serverTime; GPSList_Ack result 0 with the relays;
   APSUpdate_Ack with the request's DID, result 0; APSList_Ack with the
   request's DID, UCID {0x00010203, 0x04050607}, rank 1, result 0 and the
   relays, or, with no relays, one entry marked 0xFFFFFFFF (no usable entry).
   Requests of the wrong length are not answered. Replies go out under the
   key that decoded the request. */
PeerAutoReply PeerConfiguredServer(std::vector<st_ServerEntry> relays, uint32_t serverTime = 1700000000u);
/* A relay with this ServerID that answers Alive with Aliv_Ack. */
PeerAutoReply PeerRelayAlive(uint32_t serverId);

/* An init string naming the three given hosts ("a,b,c,"). */
std::string PeerInitString(const char *h1, const char *h2, const char *h3);

/* Engine time moved forward by shifting the clock base. */
void QLX_TestAdvanceSeconds(uint32_t seconds);

#endif
