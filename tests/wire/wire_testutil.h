/* Helpers of the wire tests: keys, packets built by hand from the
   primitives (each checked on its own against published or hand-computed
   vectors), and a plain POSIX UDP socket for loopback captures. */
#ifndef QLX_TEST_WIRE_UTIL_H
#define QLX_TEST_WIRE_UTIL_H

#include "wire/wire_internal.h"

#include "compat.h"

#include <string.h>
#include <vector>

static const uint8_t kKeyA[16] = {'A', 'b', 'c', 'D', 'e', 'f', 'G', 'h', 'i', 'J', 'k', 'l', 'M', 'n', 'o', 'P'};
static const uint8_t kKeyB[16] = {'z', 'y', 'x', 'w', 'v', 'u', 't', 's', 'r', 'q', 'p', 'o', 'n', 'm', 'l', 'k'};

/* Header fields of a hand-built packet; total < 0 means 16 + payload size. */
struct HandHeader {
    uint32_t magic = QLX_PACKET_MAGIC;
    int total = -1;
    uint8_t version = QLX_PACKET_VERSION;
    uint8_t type = 0;
    uint8_t salt[4] = {0x11, 0x22, 0x33, 0x44};
    bool badChecksum = false;
};

/* The plain packet (header and unscrambled payload), as the sender holds it
   before scrambling and enciphering. */
static inline std::vector<uint8_t> HandPlain(const HandHeader &h, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> p(16 + payload.size(), 0);
    int total = h.total < 0 ? (int)p.size() : h.total;
    p[8] = (uint8_t)(h.magic >> 24);
    p[9] = (uint8_t)(h.magic >> 16);
    p[10] = (uint8_t)(h.magic >> 8);
    p[11] = (uint8_t)h.magic;
    p[12] = (uint8_t)(total >> 8);
    p[13] = (uint8_t)total;
    p[14] = h.version;
    p[15] = h.type;
    memcpy(&p[4], h.salt, 4);
    if (!payload.empty()) memcpy(&p[16], payload.data(), payload.size());
    _QLX_CheckSum_Calculate(&p[4], (uint16_t)(p.size() - 4), &p[0]);
    if (h.badChecksum) p[3] ^= 0x01;
    return p;
}

/* The wire form of a plain packet: payload scrambled under its salt, header
   enciphered under key. */
static inline std::vector<uint8_t> HandWire(const std::vector<uint8_t> &plain, const uint8_t key[16])
{
    std::vector<uint8_t> w(plain);
    if (w.size() > 16)
        _QLX_Proprietary_Encrypt(g__QLX_PE_Table, &plain[16], (uint16_t)(w.size() - 16), &plain[4], &w[16]);
    _QLX_AES128_Encrypt(&plain[0], key, &w[0]);
    return w;
}

static inline std::vector<uint8_t> HandPacket(const HandHeader &h, const std::vector<uint8_t> &payload,
                                              const uint8_t key[16])
{
    return HandWire(HandPlain(h, payload), key);
}

static inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + 7 * i + (i >> 3));
    return v;
}

static inline st_IPa IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    st_IPa ip = {};
    ip.b[12] = a;
    ip.b[13] = b;
    ip.b[14] = c;
    ip.b[15] = d;
    return ip;
}

/* A plain UDP socket of the test, bound to addr:port (port 0: any). */
struct TestUdp {
    int fd = -1;
    uint16_t port = 0;

    bool Open(const char *addr = "127.0.0.1", uint16_t wantPort = 0)
    {
        fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return false;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(wantPort);
        inet_pton(AF_INET, addr, &sin.sin_addr);
        if (bind(fd, (sockaddr *)&sin, sizeof sin) != 0) return false;
        socklen_t len = sizeof sin;
        getsockname(fd, (sockaddr *)&sin, &len);
        port = ntohs(sin.sin_port);
        return true;
    }
    ~TestUdp()
    {
        if (fd >= 0) QLX_TestCloseSocket(fd);
    }

    int SendTo(uint16_t toPort, const uint8_t *bytes, size_t n, const char *to = "127.0.0.1")
    {
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(toPort);
        inet_pton(AF_INET, to, &sin.sin_addr);
        return (int)sendto(fd, bytes, n, 0, (sockaddr *)&sin, sizeof sin);
    }

    /* One datagram within timeoutMs; false when none came. */
    bool Recv(std::vector<uint8_t> *out, int timeoutMs = 2000, uint16_t *fromPort = nullptr)
    {
        pollfd p = QLX_TestPollIn(fd);
        if (poll(&p, 1, timeoutMs) != 1) return false;
        uint8_t buf[2048];
        sockaddr_in sin = {};
        socklen_t len = sizeof sin;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&sin, &len);
        if (n < 0) return false;
        out->assign(buf, buf + n);
        if (fromPort != nullptr) *fromPort = ntohs(sin.sin_port);
        return true;
    }
};

/* Port of a descriptor made by the library's socket layer. */
static inline uint16_t LocalPortOf(int fd)
{
    sockaddr_in sin = {};
    socklen_t len = sizeof sin;
    getsockname(fd, (sockaddr *)&sin, &len);
    return ntohs(sin.sin_port);
}

#endif
