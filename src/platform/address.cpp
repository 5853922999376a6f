/* Address records in their OS-independent aspects: printing, comparing,
   emptiness, the forwarding names of the conversions, the choice of a
   broadcast destination from an interface address, and whether an address
   lies in an interface's network. */
#include "platform/platform_internal.h"

#include <stdio.h>
#include <string.h>

extern "C" {

void _QLX_IP4s_to_IPa(const char *text, st_IPa *out)
{
    _QLX_ArchAPI_IP4s_to_IPa(text, out);
}

void _QLX_ArchAPI_IPs_to_IPa(const char *text, st_IPa *out)
{
    _QLX_ArchAPI_IP4s_to_IPa(text, out);
}

int32_t _QLX_Hostname_to_IPa(const char *name, st_IPa *out)
{
    return _QLX_ArchAPI_Hostname_to_IPa(name, out);
}

char *_QLX_IPa_to_IP6s(const st_IPa *ip, char *text)
{
    static const char kZero96[] = "0000:0000:0000:0000:0000:0000";
    static const char kMapped[] = "0000:0000:0000:0000:0000:ffff";
    const uint8_t *b = ip->b;
    int pos = 0;
    for (int i = 0; i < 16; i += 2) {
        pos += snprintf(text + pos, (size_t)(40 - pos), i == 0 ? "%02x%02x" : ":%02x%02x", b[i], b[i + 1]);
    }
    if (_QLX_IPa_IsNULL(ip) && b[10] == 0 && b[11] == 0) {
        snprintf(text, 40, "::");
    } else if (memcmp(text, kZero96, 29) == 0 || memcmp(text, kMapped, 29) == 0) {
        snprintf(text, 40, "::ffff:%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
    }
    return text;
}

/* Bytes 0..3 and 10..11 are not compared: records taken from messages may
   carry the IPv4-mapped marker or other filler there. */
int32_t _QLX_IPa_IsTheSame(const st_IPa *a, const st_IPa *b)
{
    if (memcmp(a->b + 4, b->b + 4, 6) != 0) return 0;
    return memcmp(a->b + 12, b->b + 12, 4) == 0 ? 1 : 0;
}

/* A mapped-but-otherwise-zero record (only bytes 10 and 11 set) counts as empty. */
int32_t _QLX_IPa_IsNULL(const st_IPa *a)
{
    for (int i = 0; i < 16; i++) {
        if (i == 10 || i == 11) continue;
        if (a->b[i] != 0) return 0;
    }
    return 1;
}

} /* extern "C" */

int32_t QLX_BroadcastDestination(const char *ifText, char *dest)
{
    /* The prefix "a.b.c." of a dotted IPv4 text is at most 12 characters. */
    enum { MAX_PREFIX = 12 };
    if (ifText == NULL || ifText[0] == 0) return -1;
    if (strcmp(ifText, "127.0.0.1") == 0) return -1;
    if (strncmp(ifText, "169.254", 7) == 0) return -1;
    const char *lastDot = strrchr(ifText, '.');
    if (lastDot == NULL) return -1;
    size_t prefix = (size_t)(lastDot - ifText) + 1;
    if (prefix > MAX_PREFIX) return -1;
    memcpy(dest, ifText, prefix);
    memcpy(dest + prefix, "255", 4);
    return 0;
}

/* Byte by byte, so that the order the system keeps its addresses in does
   not matter as long as all three agree. */
int32_t QLX_IPv4InSubnet(const uint8_t addr[4], const uint8_t ifAddr[4], const uint8_t mask[4])
{
    for (int i = 0; i < 4; i++) {
        if (((addr[i] ^ ifAddr[i]) & mask[i]) != 0) return 0;
    }
    return 1;
}

void QLX_PrefixMask(uint32_t prefixLen, uint8_t mask[4])
{
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t bits = prefixLen > 8 * i ? prefixLen - 8 * i : 0;
        mask[i] = bits >= 8 ? 0xFF : (uint8_t)(0xFF00u >> bits);
    }
}

/* Adds a (4 bytes) to the list unless it is there already. */
static int32_t AddTarget(st_IPa *out, int32_t n, int32_t max, const uint8_t a[4])
{
    for (int32_t i = 0; i < n; i++)
        if (memcmp(out[i].b + 12, a, 4) == 0) return n;
    if (n >= max) return n;
    memset(out[n].b, 0, sizeof out[n].b);
    memcpy(out[n].b + 12, a, 4);
    return n + 1;
}

/* A network needs two host bits or more to have a broadcast address: a /31
   holds just its two hosts, a /32 the interface alone. Where the system
   knows of no broadcast address it may report the interface's own address
   in its place: that one, 0.0.0.0 and any address whose host part is not
   all ones are no broadcast address, and a search sent there would reach
   each device on the host a second time. */
int32_t QLX_IsBroadcastOf(const uint8_t ifAddr[4], const uint8_t mask[4], const uint8_t brd[4])
{
    enum { MIN_HOST_BITS = 2 };
    int hostBits = 0, zero = 1, own = 1;
    for (int i = 0; i < 4; i++) {
        uint8_t host = (uint8_t)~mask[i];
        for (int b = 0; b < 8; b++) hostBits += (host >> b) & 1;
        if ((brd[i] & host) != host) return 0;
        if (((brd[i] ^ ifAddr[i]) & mask[i]) != 0) return 0;
        if (brd[i] != 0) zero = 0;
        if (brd[i] != ifAddr[i]) own = 0;
    }
    return hostBits >= MIN_HOST_BITS && !zero && !own;
}

int32_t QLX_BroadcastTargetsOf(const uint8_t ifAddr[4], const uint8_t *realBroadcast, const uint8_t *mask, st_IPa *out,
                               int32_t n, int32_t max)
{
    char text[16], dest[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", ifAddr[0], ifAddr[1], ifAddr[2], ifAddr[3]);
    if (QLX_BroadcastDestination(text, dest) != 0) return n;
    uint8_t classic[4] = {ifAddr[0], ifAddr[1], ifAddr[2], 255};
    n = AddTarget(out, n, max, classic);
    if (realBroadcast != NULL && mask != NULL && QLX_IsBroadcastOf(ifAddr, mask, realBroadcast))
        n = AddTarget(out, n, max, realBroadcast);
    return n;
}
