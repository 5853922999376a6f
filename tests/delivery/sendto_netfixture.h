/* A client library on the loopback with the peers it talks to: the three
   configured servers (127.0.0.1, .2, .3 on port 32700), relays on other
   loopback ports that answer Command_AckP and play the device behind them
   (Command_AckD through the relay), and a device on the local network (a
   main socket, and optionally a listener on the LAN-search port). Only for
   programs that run in the test namespace. */
#ifndef QLX_TEST_SENDTO_NETFIXTURE_H
#define QLX_TEST_SENDTO_NETFIXTURE_H

#include "bytes.h"
#include "netns.h"
#include "peer.h"
#include "sendto_unit.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum { NO_ANSWER = -1000 };
static const uint32_t kServerTime = 1700000000u;
static const uint32_t kAssignedUCID[2] = {0x00010203u, 0x04050607u};

/* How a relay and the device behind it answer. Results are signed bytes as
   on the wire; NO_ANSWER sends nothing. */
struct RelayPlay {
    std::atomic<int> ackP{0};         /* relay's Command_AckP to a command */
    std::atomic<int> ackD{NO_ANSWER}; /* device's Command_AckD to a command with data */
    std::atomic<int> pollAckP{0};     /* relay's Command_AckP to a poll */
    std::atomic<int> pollAckD{3};     /* device's Command_AckD to a poll */
};

/* Bounded wait for a condition read under the library's lock. */
template <class F> static bool WaitLocked(F cond, int ms = 5000)
{
    for (int i = 0; i < ms / 5; i++) {
        QLX_Lock();
        bool ok = cond();
        QLX_Unlock();
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

/* A value, or a copy of a device entry, read under the library's lock: the
   engine may still be writing while a test looks. */
template <class F> static auto Locked(F f) -> decltype(f())
{
    QLX_Lock();
    auto v = f();
    QLX_Unlock();
    return v;
}
static inline st_DeviceInfo Entry(int i)
{
    return Locked([i] { return gDeviceInfo[i]; });
}
struct UCIDCopy {
    uint32_t w[2];
};
static inline UCIDCopy LanUCID(void)
{
    return Locked([] { return UCIDCopy{{gUCID_Lan[0], gUCID_Lan[1]}}; });
}

/* Fields read apart from the codec's own helpers. */
using testbytes::Be16;
using testbytes::Be32;

/* Counts decoded messages of a type with the given data length that came
   before the first one with sentinelLen, once that one has arrived (the
   sender's datagrams arrive in order), or -1 when it never does. Captured
   messages are not taken. */
static inline int CountBefore(TestPeer &peer, uint8_t type, uint16_t dataLen, uint16_t sentinelLen)
{
    for (int i = 0; i < 400; i++) {
        int n = 0;
        for (const PeerMsg &c : peer.Captured()) {
            if (c.decode != 0 || c.type != type) continue;
            uint16_t len = (type == MSG_COMMAND || type == MSG_RESPONSE) ? Be16(c.payload + CMD_LEN) : c.len;
            if (len == sentinelLen) return n;
            if (len == dataLen) n++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

/* Bounded wait until a peer has captured at least n messages of a type. */
static inline bool WaitCount(TestPeer &peer, int type, int n, int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (peer.Count(type) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class ClientNet : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        for (int i = 0; i < 3; i++) {
            char addr[16];
            snprintf(addr, sizeof addr, "127.0.0.%d", i + 1);
            ASSERT_TRUE(servers_[i].Open(addr, QLX_SERVER_PORT, kOwnKey)) << addr;
            servers_[i].AddKey(kOtherKey);
        }
        ready_ = true;
    }
    void TearDown() override
    {
        /* Entries a test drove by hand must not look busy to the closing. */
        QLX_Lock();
        for (int i = 0; i < DH; i++) {
            gDeviceInfo[i].bSending = 0;
            gDeviceInfo[i].RecvState = 0;
        }
        QLX_Unlock();
        if (initialised_) QLX_ZEPA_DeInitialize();
        for (auto &s : servers_) s.Close();
        for (auto &r : relays_) r->Close();
        /* The search listener answers through the main socket: it stops first. */
        lanSearch_.Close();
        lanMain_.Close();
    }

    /* n relays on 127.0.0.1 with ServerIDs 101, 102, ... */
    void AddRelays(int n)
    {
        for (int i = 0; i < n; i++) {
            relays_.emplace_back(new TestPeer());
            plays_.emplace_back(new RelayPlay());
            ASSERT_TRUE(relays_.back()->Open("127.0.0.1", 0, kOwnKey));
            relays_.back()->AddKey(kOtherKey);
        }
    }
    std::vector<st_ServerEntry> RelayEntries()
    {
        std::vector<st_ServerEntry> list;
        for (size_t i = 0; i < relays_.size(); i++)
            list.push_back(TestRelay(1, 101u + (uint32_t)i, relays_[i]->Port()));
        return list;
    }
    void StartRelays()
    {
        for (size_t i = 0; i < relays_.size(); i++) relays_[i]->Start(RelayReply(plays_[i].get()));
    }
    static PeerAutoReply RelayReply(RelayPlay *play)
    {
        return [play](TestPeer &peer, const PeerMsg &m) {
            if (m.type != MSG_COMMAND || m.len < CMD_DATA) return;
            bool poll = Be16(m.payload + CMD_LEN) == 0;
            int p = poll ? play->pollAckP.load() : play->ackP.load();
            int d = poll ? play->pollAckD.load() : play->ackD.load();
            uint8_t ack[ACK_SIZE];
            const char *key = peer.Key(m.keyIndex);
            if (p != NO_ANSWER) {
                PeerBuild_Ack(ack, m.payload, (int8_t)p);
                peer.Send(m.from, m.fromPort, MSG_COMMAND_ACKP, ack, ACK_SIZE, key);
            }
            if (d != NO_ANSWER) {
                PeerBuild_Ack(ack, m.payload, (int8_t)d);
                peer.Send(m.from, m.fromPort, MSG_COMMAND_ACKD, ack, ACK_SIZE, key);
            }
        };
    }

    /* Configured servers: Hello answered when answerHello; APSList answered
       with the relays given (rank 1), or not at all when apsAnswer is 0. */
    void StartServers(std::vector<st_ServerEntry> relays, bool answerHello = true, bool apsAnswer = true)
    {
        for (int i = 0; i < 3; i++) {
            servers_[i].Start([relays, answerHello, apsAnswer](TestPeer &peer, const PeerMsg &m) {
                uint8_t out[QLX_PAYLOAD_MAX];
                const char *key = peer.Key(m.keyIndex);
                if (m.type == MSG_HELLO && answerHello) {
                    uint16_t n = PeerBuild_Hello_Ack(out, m.from, kServerTime, m.fromPort);
                    peer.Send(m.from, m.fromPort, MSG_HELLO_ACK, out, n, key);
                } else if (m.type == MSG_APSLIST && m.len == REQ_SIZE && apsAnswer) {
                    st_DID did;
                    QLX_GetDIDField(m.payload + REQ_DID, &did);
                    std::vector<st_ServerEntry> list = relays;
                    if (list.empty()) list.push_back(TestRelay(9, QLX_NO_SERVER_ID, 1));
                    uint16_t n = PeerBuild_APSList_Ack(out, did, kAssignedUCID, 0, 1, list);
                    peer.Send(m.from, m.fromPort, MSG_APSLIST_ACK, out, n, key);
                }
            });
        }
    }

    void InitClient(bool waitForServerTime = true, uint16_t port = 0)
    {
        std::string init = PeerInitString("127.0.0.1", "127.0.0.2", "127.0.0.3");
        ASSERT_EQ(QLX_ZEPA_Initialize(init.c_str(), port, nullptr, kOwnKey), QLX_OK);
        initialised_ = true;
        if (waitForServerTime) {
            ASSERT_TRUE(WaitLocked([] { return gTime_UTC == kServerTime; }));
        }
    }

    /* A device on the local network: its main socket, and when listen is
       set a LAN-search listener that answers with a LanSearch_Ack from the
       main socket (stating statedPort, 0 for the true one). */
    void StartLanDevice(bool listen, const char *key = kOwnKey, uint16_t statedPort = 0)
    {
        ASSERT_TRUE(lanMain_.Open("127.0.0.1", 0, key));
        lanPlay_.ackP = NO_ANSWER; /* a device is no relay */
        lanMain_.Start(RelayReply(&lanPlay_));
        if (!listen) return;
        ASSERT_TRUE(lanSearch_.Open("0.0.0.0", QLX_LANSEARCH_PORT, key));
        TestPeer *main = &lanMain_;
        uint16_t stated = statedPort != 0 ? statedPort : lanMain_.Port();
        lanSearch_.Start([main, stated, this](TestPeer &peer, const PeerMsg &m) {
            if (m.type != MSG_LANSEARCH || !lanAnswer_.load()) return;
            st_DID did;
            QLX_GetDIDField(m.payload + LS_DID, &did);
            uint8_t out[LS_SIZE];
            PeerBuild_LanSearch_Ack(out, did, stated);
            main->Send(m.from, m.fromPort, MSG_LANSEARCH_ACK, out, LS_SIZE, peer.Key(m.keyIndex));
        });
    }

    /* Lock held. Entry for the test DID as an earlier search left it: the
       device known at lanMain_. */
    int32_t KnownLanEntry(const char *key = kOwnKey)
    {
        int32_t idx = TestDeviceEntry(TestDID());
        memcpy(gDeviceInfo[idx].Key, key, 16);
        gDeviceInfo[idx].LanAddr = lanMain_.Addr();
        gDeviceInfo[idx].LanPort = lanMain_.Port();
        return idx;
    }

    int32_t SendBytes(uint16_t size, uint32_t option, uint8_t seed = 1)
    {
        std::vector<uint8_t> data(size);
        for (uint16_t i = 0; i < size; i++) data[i] = (uint8_t)(seed + i);
        return QLX_ZEPA_SendTo(kDIDText, data.data(), size, option);
    }

    bool ready_ = false;
    bool initialised_ = false;
    TestPeer servers_[3];
    std::vector<std::unique_ptr<TestPeer>> relays_;
    std::vector<std::unique_ptr<RelayPlay>> plays_;
    TestPeer lanMain_, lanSearch_;
    RelayPlay lanPlay_;
    std::atomic<bool> lanAnswer_{true};
};

#endif
