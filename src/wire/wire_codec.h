/* The packet codec: checksum, payload scramble, packet framing and the
   reception of one datagram, the field codec of the DID, and the results the
   readers and receivers give. What qlx-server and the fuzz targets use of the
   library besides the layouts. */
#ifndef QLX_WIRE_CODEC_H
#define QLX_WIRE_CODEC_H

#include "../frame/frame_internal.h"
#include "wire_layout.h"

#include <stdint.h>

/* What the packet reader (__QLX_Proto_PacketRead, QLX_ReadPacket) gives
   for a packet it refuses, in the order it checks: SHORT, fewer bytes than
   a header; BAD_MAGIC and BAD_VERSION, the deciphered header is not this
   protocol's (the sender holds another key, or none); BAD_LENGTH, the
   header states a length that is no packet or a payload longer than the
   reader takes; BAD_CHECKSUM, the bytes do not add up. QLX_PACKET_READ, the
   packet decoded. */
enum {
    QLX_PACKET_READ = 0,
    QLX_PACKET_BAD_LENGTH = -1,
    QLX_PACKET_SHORT = -2,
    QLX_PACKET_BAD_MAGIC = -3,
    QLX_PACKET_BAD_VERSION = -4,
    QLX_PACKET_BAD_CHECKSUM = -5
};

/* What the receive functions give instead of a payload length: NOTHING,
   no datagram waited (the socket had none, the wait ran out, or the read
   failed); TOO_LONG, the datagram is longer than the receiver takes;
   NOT_DECODED, a datagram came that fits none of the keys; EMPTY, the
   datagram had no bytes (the wake socket's), or the wait failed. Only
   NOTHING says the socket is drained: after the others a reader goes on
   reading. */
enum { QLX_RECV_NOTHING = -1, QLX_RECV_TOO_LONG = -2, QLX_RECV_NOT_DECODED = -3, QLX_RECV_EMPTY = -4 };

/* DID field: Prefix (8), Suffix (8), SerialNo (u32 BE). */
void QLX_PutDIDField(uint8_t *p, const st_DID *did);
void QLX_GetDIDField(const uint8_t *p, st_DID *did);

/* Reads one waiting datagram, undecoded, into the zero-filled buf. Result:
   its length (1 or more), QLX_RECV_NOTHING when none waits or the read
   failed, QLX_RECV_EMPTY for an empty one (a system read result below -1,
   which neither system gives, reads as QLX_RECV_TOO_LONG). */
int QLX_Proto_Datagram_Recv(int32_t skt, uint8_t buf[QLX_PACKET_MAX], st_IPa *from, uint16_t *port);

/* Builds a packet of type and payload into pkt (pktSize bytes) and sends it
   to to:port. Result: bytes sent, or -1 (packet too large for pkt: nothing
   sent; or the send failed). */
int QLX_SendPacket(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                   uint8_t type, const uint8_t *payload, uint16_t payloadLen, uint8_t *pkt, uint16_t pktSize);

extern "C" {

extern const uint8_t g__QLX_PE_Table[256];

/* --- checksum and scramble --- */
void _QLX_CheckSum_Calculate(const uint8_t *data, uint16_t len, uint8_t out[4]);
int _QLX_CheckSum_Verify(const uint8_t *data, int len, const uint8_t expected[4]);
uint8_t __QLX_Proprietary_SelectTableElement(const uint8_t *table, const uint8_t key[4], unsigned int index);
void _QLX_Proprietary_Encrypt(const uint8_t *table, const uint8_t *in, uint16_t len, const uint8_t key[4],
                              uint8_t *out);
void _QLX_Proprietary_Decrypt(const uint8_t *table, const uint8_t *in, uint16_t len, const uint8_t key[4],
                              uint8_t *out);

/* --- packets --- */
int __QLX_Proto_PacketWrite(uint8_t *buf, uint16_t bufSize, const uint8_t *table, const uint8_t key[16], uint8_t type,
                            const uint8_t *payload, uint16_t payloadLen);
int __QLX_Proto_PacketRead(const uint8_t *pkt, uint16_t pktLen, const uint8_t *table, const uint8_t key[16],
                           uint8_t *type, uint8_t *payload, uint16_t *len);
int _QLX_Proto_Packet_Recv(int32_t skt, uint32_t timeoutMs, const uint8_t *table, const uint8_t key[16], uint8_t *type,
                           uint8_t *payload, uint16_t capacity, st_IPa *from, uint16_t *port);
int _QLX_Proto_Packet_RecvWithMultiKey(int32_t skt, uint32_t timeoutMs, const uint8_t *table, uint8_t *const *keys,
                                       int keyCount, uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from,
                                       uint16_t *port);

/* As _QLX_Proto_Packet_RecvWithMultiKey, and *keyIndex (when not null) tells
   which entry of keys decoded the packet (-1 when none did). The dispatcher
   needs it to answer a peer under the key the peer used. Entries past
   QLX_KEYRING_SLOTS (the key table's size) are not tried. Each key is
   expanded for the call; a receiver that keeps its keys uses a key ring. */
int QLX_Proto_Packet_RecvWithKeyIndex(int32_t skt, uint32_t timeoutMs, const uint8_t *table, uint8_t *const *keys,
                                      int keyCount, uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from,
                                      uint16_t *port, int *keyIndex);

} /* extern "C" */

#endif
