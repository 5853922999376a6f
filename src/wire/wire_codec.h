/* The packet codec: checksum, payload scramble, packet framing and the
   reception of one datagram, the field codec of the DID, and the results the
   readers and receivers give. What qlx-server and the fuzz targets use of the
   library besides the layouts. */
#ifndef QLX_WIRE_CODEC_H
#define QLX_WIRE_CODEC_H

#include "../frame/frame_internal.h"
#include "wire_layout.h"

#include <stdint.h>

/* DID field: Prefix (8), Suffix (8), SerialNo (u32 BE). */
void QLX_PutDIDField(uint8_t *p, const st_DID *did);
void QLX_GetDIDField(const uint8_t *p, st_DID *did);

/* Reads one waiting datagram, undecoded, into the zero-filled buf. Result:
   its length (1 or more), -1 when none waits, -4 for an empty one, -2 when
   the read failed. */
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
