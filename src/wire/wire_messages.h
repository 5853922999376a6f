/* The send and read function of every message type, built on the codec and
   the layouts. */
#ifndef QLX_WIRE_MESSAGES_H
#define QLX_WIRE_MESSAGES_H

#include "wire_codec.h"

#include <stdint.h>

extern "C" {

/* Packet and payload buffers of the Response sender; used only under the
   global lock. */
extern uint8_t gtempBuf[1400];
extern uint8_t gPktBuf[1400];

/* --- server messages: send (result: bytes sent, or -1) --- */
int _QLX_Proto_Send_Hello(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port);
int _QLX_Proto_Send_GPSList(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                            const st_DID *did, const uint8_t version[4], const st_IPa *localAddr, uint16_t localPort);
int _QLX_Proto_Send_APSList(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                            const st_DID *did, const uint8_t version[4], const st_IPa *localAddr, uint16_t localPort);
int _QLX_Proto_Send_Alive(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                          const st_DID *did, const uint8_t version[4], const st_IPa *localAddr, uint16_t localPort,
                          uint8_t probe);
int _QLX_Proto_Send_APSUpdate(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                              const st_DID *did, const uint32_t ids[3]);

/* --- server messages: read (no length checks; the dispatcher checks) --- */
void _QLX_Proto_Read_Hello_Ack(const uint8_t *p, uint32_t *serverTime, st_IPa *wanAddr, uint16_t *wanPort);
void _QLX_Proto_Read_GPSList_Ack(const uint8_t *p, uint32_t *u32At16, st_IPa *addr, uint16_t *u16At20, uint8_t *result,
                                 uint8_t *byteAt25, uint16_t *count);
void _QLX_Proto_Read_APSList_Ack(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *addr, uint16_t *u16At48,
                                 uint8_t *result, uint8_t *byteAt53, uint16_t *count, uint16_t *rank);
void _QLX_Proto_Read_Aliv_Ack(const uint8_t *p, st_IPa *addr, uint16_t *u16At20, uint32_t *status, uint32_t *serverId,
                              uint8_t *byteAt22, uint8_t *byteAt23);
void _QLX_Proto_Read_Aliv_Ack_Do(const uint8_t *p, st_IPa *addr, uint16_t *u16At20, uint32_t *status,
                                 uint32_t *serverId, uint8_t *byteAt22, uint8_t *byteAt23, uint16_t *dataLen);
void _QLX_Proto_Read_APSUpdate_Ack(const uint8_t *p, st_DID *did, int8_t *result, uint8_t *byteAt25);
/* Server entry i of a list reply, from the entries' start. */
void QLX_ReadServerEntry(const uint8_t *entries, int i, st_ServerEntry *out);

/* --- delivery messages --- */
int _QLX_Proto_Send_Command(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                            const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr, uint16_t clientPort,
                            uint32_t timeStamp, uint32_t index, uint16_t n, const uint8_t *data);
QLX_REQUIRES_LOCK int _QLX_Proto_Send_Response(int32_t skt, const uint8_t *table, const uint8_t key[16],
                                               const st_IPa *to, uint16_t port, const st_DID *did,
                                               const uint32_t ucid[2], const st_IPa *clientAddr, uint16_t clientPort,
                                               uint32_t timeStamp, uint32_t index, uint16_t n, const uint8_t *data);
int _QLX_Proto_Send_Command_AckD(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to,
                                 uint16_t port, const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr,
                                 uint16_t clientPort, uint32_t timeStamp, uint32_t index, int8_t result,
                                 int8_t result2);
int _QLX_Proto_Send_Response_AckC(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to,
                                  uint16_t port, const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr,
                                  uint16_t clientPort, uint32_t timeStamp, uint32_t index, int8_t result,
                                  int8_t result2);
int _QLX_Proto_Broadcase_LanSearch(int32_t skt, const uint8_t *table, const uint8_t key[16], uint16_t port,
                                   const st_DID *did);
int _QLX_Proto_Send_LanSearch_Ack(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to,
                                  uint16_t port, const st_DID *did, uint16_t localPort);

void _QLX_Proto_Read_Command(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr, uint16_t *clientPort,
                             uint32_t *timeStamp, uint32_t *index, uint16_t *n);
void _QLX_Proto_Read_Response(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr, uint16_t *clientPort,
                              uint32_t *timeStamp, uint32_t *index, uint16_t *n);
void _QLX_Proto_Read_Command_AckP(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                  uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                  int8_t *result2);
void _QLX_Proto_Read_Command_AckD(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                  uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                  int8_t *result2);
void _QLX_Proto_Read_Response_AckP(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                   uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                   int8_t *result2);
void _QLX_Proto_Read_Response_AckC(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                   uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                   int8_t *result2);
void _QLX_Proto_Read_LanSearch(const uint8_t *p, st_DID *did);
void _QLX_Proto_Read_LanSearch_Ack(const uint8_t *p, st_DID *did, uint16_t *statedPort);

} /* extern "C" */

#endif
