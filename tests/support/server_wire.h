/* Payloads of the server conversation built by hand (big-endian fields at
   their offsets), and a qlx-server child with the waits the server's tests
   share. */
#ifndef QLX_TEST_SERVER_WIRE_H
#define QLX_TEST_SERVER_WIRE_H

#include "child.h"
#include "bytes.h"
#include "peer.h"

#include <cstring>
#include <string>
#include <vector>

namespace srvwire {

using testbytes::Be16;
using testbytes::Be32;
using testbytes::Put32;

/* DID field of ABC-<serial>-DEF. */
inline void PutDID(uint8_t *p, uint32_t serial)
{
    memset(p, 0, 20);
    memcpy(p, "ABC", 3);
    memcpy(p + 8, "DEF", 3);
    Put32(p + 16, serial);
}
/* GPSList / APSList / Alive payload. */
inline std::vector<uint8_t> Request(uint32_t serial, uint8_t probe = 0)
{
    std::vector<uint8_t> p(48, 0);
    PutDID(p.data(), serial);
    p[41] = 6;
    p[42] = 4;
    p[46] = probe;
    return p;
}
inline std::vector<uint8_t> Update(uint32_t serial, uint32_t a, uint32_t b, uint32_t c)
{
    std::vector<uint8_t> p(64, 0);
    PutDID(p.data(), serial);
    Put32(&p[24], a);
    Put32(&p[28], b);
    Put32(&p[32], c);
    return p;
}
/* Command or Response: fixed part and n data bytes; the client address
   field names clientAddr. */
inline std::vector<uint8_t> CmdResp(uint32_t serial, uint32_t u0, uint32_t u1, uint32_t index, uint16_t n,
                                    const uint8_t clientAddr[4] = nullptr)
{
    std::vector<uint8_t> p(64 + n, 0);
    PutDID(p.data(), serial);
    Put32(&p[24], u0);
    Put32(&p[28], u1);
    static const uint8_t kDefault[4] = {192, 168, 7, 9};
    memcpy(&p[32 + 12], clientAddr ? clientAddr : kDefault, 4);
    Put32(&p[48], 0x65000000u);
    Put32(&p[52], index);
    p[56] = (uint8_t)(n >> 8);
    p[57] = (uint8_t)n;
    p[58] = 0x9C;
    p[59] = 0x41;
    for (uint16_t i = 0; i < n; i++) p[64 + i] = (uint8_t)(i * 3 + 1);
    return p;
}
/* An acknowledgement echoing a Command/Response, with a result. */
inline std::vector<uint8_t> AckOf(const std::vector<uint8_t> &m, uint8_t result)
{
    std::vector<uint8_t> a(64, 0);
    memcpy(&a[0], &m[0], 56);
    a[56] = m[58];
    a[57] = m[59];
    a[58] = result;
    return a;
}
inline std::vector<uint8_t> Packet(uint8_t type, const std::vector<uint8_t> &payload, const char *key)
{
    std::vector<uint8_t> pkt(1400);
    int n = __QLX_Proto_PacketWrite(pkt.data(), 1400, g__QLX_PE_Table, (const uint8_t *)key, type,
                                    payload.empty() ? nullptr : payload.data(), (uint16_t)payload.size());
    pkt.resize(n < 0 ? 0 : n);
    return pkt;
}

/* Sends payload of type to addr:port from peer. */
inline void SendTo(TestPeer &peer, const st_IPa &addr, uint16_t port, uint8_t type, const std::vector<uint8_t> &p)
{
    peer.Send(addr, port, type, p.empty() ? nullptr : p.data(), (uint16_t)p.size());
}

/* Messages of type that arrive within quietMs of each other (the first
   within firstMs). */
inline int CountArriving(TestPeer &peer, int type, int firstMs = 2000, int quietMs = 300)
{
    PeerMsg m;
    int n = 0;
    if (!peer.Expect(type, &m, (uint32_t)firstMs)) return 0;
    n++;
    while (peer.Expect(type, &m, (uint32_t)quietMs)) n++;
    return n;
}

/* Lines of a log that hold text. */
inline int LinesWith(const std::string &log, const std::string &text)
{
    int n = 0;
    size_t at = 0;
    while ((at = log.find(text, at)) != std::string::npos) {
        n++;
        at += text.size();
    }
    return n;
}

/* The counter of that name from the line a stopping server prints. */
inline long long Counter(const std::string &log, const std::string &name)
{
    size_t at = log.find("counters:");
    if (at == std::string::npos) return -1;
    at = log.find(" " + name + " ", at);
    if (at == std::string::npos) return -1;
    return std::stoll(log.substr(at + name.size() + 2));
}

} // namespace srvwire

#endif
