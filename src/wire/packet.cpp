/* Packet framing: the 16-byte header, the order of the protective steps on
   the way out (checksum over the plain packet, salt, scramble, header
   cipher) and the validation order on the way in. */
#include "wire_internal.h"

#include <stdlib.h>
#include <string.h>

int __QLX_Proto_PacketWrite(uint8_t *buf, uint16_t bufSize, const uint8_t *table, const uint8_t key[16], uint8_t type,
                            const uint8_t *payload, uint16_t payloadLen)
{
    int total = payloadLen + HDR_SIZE;
    uint8_t block[HDR_SIZE];
    int k;

    if (total > bufSize) return -1;
    memset(buf, 0, HDR_SIZE);
    if (payload != NULL) memcpy(buf + HDR_SIZE, payload, payloadLen);
    buf[HDR_TYPE] = type;
    put16be(buf + HDR_TOTALLEN, (uint16_t)total);
    put32be(buf + HDR_MAGIC, QLX_PACKET_MAGIC);
    buf[HDR_VERSION] = QLX_PACKET_VERSION;
    for (k = 0; k < 4; k++) buf[HDR_SALT + k] = (uint8_t)(rand() % 256);
    /* The checksum covers the plain bytes from the salt to the end. */
    _QLX_CheckSum_Calculate(buf + HDR_SALT, (uint16_t)(total - HDR_SALT), buf + HDR_CHECKSUM);
    if (payload != NULL && payloadLen > 0)
        _QLX_Proprietary_Encrypt(table, payload, payloadLen, buf + HDR_SALT, buf + HDR_SIZE);
    /* Senders on several threads each keep their own schedules. */
    QLX_AES128_EncryptBlock(QLX_AES128_ThreadSchedule(key), buf, block);
    memcpy(buf, block, HDR_SIZE);
    return total;
}

/* The deciphered header fits the protocol: right magic and version, and a
   total length that is a possible packet and whose payload fits capacity. */
static int CheckHeader(const uint8_t hdr[HDR_SIZE], uint16_t capacity)
{
    int total = get16be(hdr + HDR_TOTALLEN);

    if (get32be(hdr + HDR_MAGIC) != QLX_PACKET_MAGIC) return QLX_PACKET_BAD_MAGIC;
    if (hdr[HDR_VERSION] != QLX_PACKET_VERSION) return QLX_PACKET_BAD_VERSION;
    /* A length outside 16..1400 names no packet this protocol makes; it is
       refused before any byte past the header is looked at. */
    if (total < HDR_SIZE || total > QLX_PACKET_MAX) return QLX_PACKET_BAD_LENGTH;
    if (total - HDR_SIZE > (int)capacity) return QLX_PACKET_BAD_LENGTH;
    return QLX_PACKET_READ;
}

/* A datagram that fails under a key mostly fails at the magic, so a wrong
   key costs one block decryption and one comparison. */
int QLX_ReadPacket(const uint8_t *pkt, uint16_t pktLen, const uint8_t *table, const QLX_AesKey *key, uint8_t *type,
                   uint8_t *payload, uint16_t *len)
{
    /* raw: the datagram as received, zero past its end; plain: the deciphered
       header and unscrambled payload. The header's total length is not
       compared with the datagram's: bytes past a short datagram read as
       zero, so a truncated packet fails the checksum. */
    uint8_t raw[QLX_PACKET_MAX];
    uint8_t plain[QLX_PACKET_MAX];
    int total, n, rc, have;

    if (pktLen < HDR_SIZE) return QLX_PACKET_SHORT;
    QLX_AES128_DecryptBlock(key, pkt, plain);
    rc = CheckHeader(plain, *len);
    if (rc != QLX_PACKET_READ) return rc;
    total = get16be(plain + HDR_TOTALLEN);
    n = total - HDR_SIZE;
    if (n > 0) {
        /* Only the caller's pktLen bytes are read; the rest reads as zero. */
        have = pktLen < total ? pktLen : total;
        memcpy(raw + HDR_SIZE, pkt + HDR_SIZE, (size_t)(have - HDR_SIZE));
        memset(raw + have, 0, (size_t)(total - have));
        _QLX_Proprietary_Decrypt(table, raw + HDR_SIZE, (uint16_t)n, plain + HDR_SALT, plain + HDR_SIZE);
    }
    if (_QLX_CheckSum_Verify(plain + HDR_SALT, total - HDR_SALT, plain + HDR_CHECKSUM) != 0)
        return QLX_PACKET_BAD_CHECKSUM;
    memcpy(payload, plain + HDR_SIZE, (size_t)n);
    *len = (uint16_t)n;
    *type = plain[HDR_TYPE];
    return QLX_PACKET_READ;
}

int __QLX_Proto_PacketRead(const uint8_t *pkt, uint16_t pktLen, const uint8_t *table, const uint8_t key[16],
                           uint8_t *type, uint8_t *payload, uint16_t *len)
{
    return QLX_ReadPacket(pkt, pktLen, table, QLX_AES128_ThreadSchedule(key), type, payload, len);
}

int QLX_SendPacket(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                   uint8_t type, const uint8_t *payload, uint16_t payloadLen, uint8_t *pkt, uint16_t pktSize)
{
    int total = __QLX_Proto_PacketWrite(pkt, pktSize, table, key, type, payload, payloadLen);
    int sent;

    if (total < 0) return -1;
    sent = _QLX_Socket_Send(pkt, total, skt, to, port);
    return sent > 0 ? sent : -1;
}
