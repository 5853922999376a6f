/* Delivery messages: Command and Response with their acknowledgements, and
   the local-network search. */
#include "wire_internal.h"

#include <string.h>

// Turns commands, responses, acknowledgements and local-network searches into payload bytes, and
// received payloads back into fields. A sender fills a payload through a shared builder, then
// QLX_SendPacket frames, scrambles and sends it; the broadcast search calls the packet writer
// itself. The readers work on the plain payload, after the packet layer has removed the header.
// Builders and readers use the same offset constants, with integers in big-endian order, so a
// layout change has to be made on both sides. The two buffers below are shared state, which the
// Response sender uses under gMutex_Global.
uint8_t gtempBuf[1400];
// Holds the framed Response while gtempBuf holds its plain payload. They must not be one buffer:
// the packet writer scrambles from the plain payload into the packet.
uint8_t gPktBuf[1400];

// Counts the payload alone, without the 16-byte header, so it does not promise that the largest
// data also fits a packet.
static_assert(CMD_DATA + QLX_SENDER_DATA_MAX <= QLX_PACKET_MAX, "the largest data fits the payload buffer");
static_assert(ACK_SIZE + HDR_SIZE <= QLX_SMALL_PACKET, "acknowledgements fit the small packet buffer");

/* The fixed part of a Command or Response and its n data bytes. Every byte
   but the reserved ones is written, so a buffer reused across calls whose
   reserved bytes are zero needs no clearing. */
static void BuildCmdResp(uint8_t *p, const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr,
                         uint16_t clientPort, uint32_t timeStamp, uint32_t index, uint16_t n, const uint8_t *data)
{
    QLX_PutDIDField(p + CMD_DID, did);
    put32be(p + CMD_UCID, ucid[0]);
    put32be(p + CMD_UCID + 4, ucid[1]);
    // The address bytes are copied as they stand, with no byte swap, and ReadCmdResp copies them
    // back the same way.
    memcpy(p + CMD_CLIENTADDR, clientAddr->b, ADDR_FIELD_SIZE);
    put32be(p + CMD_TIME, timeStamp);
    put32be(p + CMD_INDEX, index);
    put16be(p + CMD_LEN, n);
    put16be(p + CMD_CLIENTPORT, clientPort);
    // With n at 0, data may be NULL: memcpy must not be given a null pointer, even for zero bytes.
    if (n > 0) memcpy(p + CMD_DATA, data, n);
}

// Returns the number of bytes sent, -2 when n is above the data limit, or -1 when the packet
// cannot be built or sent. It works in buffers on its own stack, about 2800 bytes, so it does not
// need the global lock that _QLX_Proto_Send_Response needs for the shared ones.
int _QLX_Proto_Send_Command(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                            const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr, uint16_t clientPort,
                            uint32_t timeStamp, uint32_t index, uint16_t n, const uint8_t *data)
{
    // Zeroed because BuildCmdResp skips the reserved bytes, which would otherwise carry stack
    // contents onto the wire.
    uint8_t payload[QLX_PACKET_MAX] = {};
    uint8_t pkt[QLX_PACKET_MAX] = {};

    // Has to come before the build, since BuildCmdResp copies n bytes without a bounds check. It
    // also keeps CMD_DATA + n within 1400, so the later cast to uint16_t loses nothing.
    if (n > QLX_SENDER_DATA_MAX) return -2;
    BuildCmdResp(payload, did, ucid, clientAddr, clientPort, timeStamp, index, n, data);
    /* 1321 to 1336 data bytes make a packet beyond 1400 bytes, which the
       packet builder refuses: -1, nothing sent. */
    return QLX_SendPacket(skt, table, key, to, port, MSG_COMMAND, payload, (uint16_t)(CMD_DATA + n), pkt, sizeof(pkt));
}

/* It builds in the shared gtempBuf/gPktBuf. */
int _QLX_Proto_Send_Response(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                             const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr, uint16_t clientPort,
                             uint32_t timeStamp, uint32_t index, uint16_t n, const uint8_t *data)
{
    // The lock must stay held until QLX_SendPacket returns, as the packet lies in gPktBuf until
    // the socket call is done.
    QLX_ASSERT_LOCKED();
    if (n > QLX_SENDER_DATA_MAX) return -2;
    // Data of a longer earlier Response may remain behind the new data. It is not sent, because
    // only CMD_DATA + n bytes are framed: 100 bytes after 500 give a payload of CMD_DATA + 100.
    // The reserved bytes are sent, however, so other code that writes to gtempBuf must leave them
    // zero.
    BuildCmdResp(gtempBuf, did, ucid, clientAddr, clientPort, timeStamp, index, n, data);
    return QLX_SendPacket(skt, table, key, to, port, MSG_RESPONSE, gtempBuf, (uint16_t)(CMD_DATA + n), gPktBuf,
                          sizeof(gPktBuf));
}

/* The four acknowledgements share one layout, echoing the acknowledged
   message; its client port moves from offset 58 to 56. */
static int SendAck(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                   uint8_t type, const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr,
                   uint16_t clientPort, uint32_t timeStamp, uint32_t index, int8_t result, int8_t result2)
{
    // Starts at zero so that bytes no field covers go out as zero.
    uint8_t payload[ACK_SIZE] = {};
    uint8_t pkt[QLX_SMALL_PACKET] = {};

    QLX_PutDIDField(payload + ACK_DID, did);
    put32be(payload + ACK_UCID, ucid[0]);
    put32be(payload + ACK_UCID + 4, ucid[1]);
    memcpy(payload + ACK_CLIENTADDR, clientAddr->b, ADDR_FIELD_SIZE);
    put32be(payload + ACK_TIME, timeStamp);
    put32be(payload + ACK_INDEX, index);
    put16be(payload + ACK_CLIENTPORT, clientPort);
    // The signed results travel as their two's complement byte, and ReadAck casts them back: -3 is
    // sent as 0xFD and read as -3.
    payload[ACK_RESULT] = (uint8_t)result;
    payload[ACK_RESULT2] = (uint8_t)result2;
    return QLX_SendPacket(skt, table, key, to, port, type, payload, ACK_SIZE, pkt, sizeof(pkt));
}

// Echoes the Command's DID, ucid, client address and port, time and index, so that the receiver
// can match the acknowledgement to what it sent.
int _QLX_Proto_Send_Command_AckD(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to,
                                 uint16_t port, const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr,
                                 uint16_t clientPort, uint32_t timeStamp, uint32_t index, int8_t result, int8_t result2)
{
    return SendAck(skt, table, key, to, port, MSG_COMMAND_ACKD, did, ucid, clientAddr, clientPort, timeStamp, index,
                   result, result2);
}

int _QLX_Proto_Send_Response_AckC(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to,
                                  uint16_t port, const st_DID *did, const uint32_t ucid[2], const st_IPa *clientAddr,
                                  uint16_t clientPort, uint32_t timeStamp, uint32_t index, int8_t result,
                                  int8_t result2)
{
    return SendAck(skt, table, key, to, port, MSG_RESPONSE_ACKC, did, ucid, clientAddr, clientPort, timeStamp, index,
                   result, result2);
}

/* LanSearch and LanSearch_Ack: a DID and, in the answer, the local port;
   the search leaves the port bytes zero. */
static void BuildLanSearch(uint8_t payload[LS_SIZE], const st_DID *did, uint16_t localPort)
{
    // The size is spelled out because payload is a pointer here, whatever its declaration
    // suggests, and sizeof would give the pointer's size.
    memset(payload, 0, LS_SIZE);
    QLX_PutDIDField(payload + LS_DID, did);
    put16be(payload + LS_PORT, localPort);
}

/* The result is the platform's socket error after the broadcast, whose
   single sends report nothing; no caller relies on it. */
int _QLX_Proto_Broadcase_LanSearch(int32_t skt, const uint8_t *table, const uint8_t key[16], uint16_t port,
                                   const st_DID *did)
{
    uint8_t payload[LS_SIZE];
    uint8_t pkt[QLX_SMALL_PACKET] = {};
    int total;

    BuildLanSearch(payload, did, 0);
    // Framed here instead of through QLX_SendPacket, which sends to one given address. The same
    // packet bytes, with one salt, serve the whole broadcast.
    total = __QLX_Proto_PacketWrite(pkt, sizeof(pkt), table, key, MSG_LANSEARCH, payload, LS_SIZE);
    _QLX_Socket_Broadcast(pkt, total, skt, port);
    return _QLX_ArchAPI_GetSocketErrno() == 0 ? 0 : -1;
}

// Returns the byte count sent or -1, unlike the broadcast search, which gives 0 or -1.
int _QLX_Proto_Send_LanSearch_Ack(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to,
                                  uint16_t port, const st_DID *did, uint16_t localPort)
{
    uint8_t payload[LS_SIZE];
    uint8_t pkt[QLX_SMALL_PACKET] = {};

    BuildLanSearch(payload, did, localPort);
    return QLX_SendPacket(skt, table, key, to, port, MSG_LANSEARCH_ACK, payload, LS_SIZE, pkt, sizeof(pkt));
}

/* --- read functions --- */

static void ReadCmdResp(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr, uint16_t *clientPort,
                        uint32_t *timeStamp, uint32_t *index, uint16_t *n)
{
    // p must hold at least the CMD_DATA bytes of the fixed part. The data is not copied: it stays
    // at p + CMD_DATA, and *n is the length the sender stated, which is not compared here with the
    // length received.
    QLX_GetDIDField(p + CMD_DID, did);
    ucid[0] = get32be(p + CMD_UCID);
    ucid[1] = get32be(p + CMD_UCID + 4);
    memcpy(clientAddr->b, p + CMD_CLIENTADDR, ADDR_FIELD_SIZE);
    *clientPort = get16be(p + CMD_CLIENTPORT);
    *timeStamp = get32be(p + CMD_TIME);
    *index = get32be(p + CMD_INDEX);
    *n = get16be(p + CMD_LEN);
}

void _QLX_Proto_Read_Command(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr, uint16_t *clientPort,
                             uint32_t *timeStamp, uint32_t *index, uint16_t *n)
{
    ReadCmdResp(p, did, ucid, clientAddr, clientPort, timeStamp, index, n);
}

void _QLX_Proto_Read_Response(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr, uint16_t *clientPort,
                              uint32_t *timeStamp, uint32_t *index, uint16_t *n)
{
    ReadCmdResp(p, did, ucid, clientAddr, clientPort, timeStamp, index, n);
}

// Mirrors SendAck field by field. No length is passed in, so the caller must know that p holds a
// full ACK_SIZE payload.
static void ReadAck(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr, uint16_t *clientPort,
                    uint32_t *timeStamp, uint32_t *index, int8_t *result, int8_t *result2)
{
    QLX_GetDIDField(p + ACK_DID, did);
    ucid[0] = get32be(p + ACK_UCID);
    ucid[1] = get32be(p + ACK_UCID + 4);
    memcpy(clientAddr->b, p + ACK_CLIENTADDR, ADDR_FIELD_SIZE);
    *clientPort = get16be(p + ACK_CLIENTPORT);
    *timeStamp = get32be(p + ACK_TIME);
    *index = get32be(p + ACK_INDEX);
    *result = (int8_t)p[ACK_RESULT];
    *result2 = (int8_t)p[ACK_RESULT2];
}

// This and the three readers after it do the same work through ReadAck, so a change of layout
// there reaches all four.
void _QLX_Proto_Read_Command_AckP(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                  uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                  int8_t *result2)
{
    ReadAck(p, did, ucid, clientAddr, clientPort, timeStamp, index, result, result2);
}

void _QLX_Proto_Read_Command_AckD(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                  uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                  int8_t *result2)
{
    ReadAck(p, did, ucid, clientAddr, clientPort, timeStamp, index, result, result2);
}

void _QLX_Proto_Read_Response_AckP(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                   uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                   int8_t *result2)
{
    ReadAck(p, did, ucid, clientAddr, clientPort, timeStamp, index, result, result2);
}

void _QLX_Proto_Read_Response_AckC(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *clientAddr,
                                   uint16_t *clientPort, uint32_t *timeStamp, uint32_t *index, int8_t *result,
                                   int8_t *result2)
{
    ReadAck(p, did, ucid, clientAddr, clientPort, timeStamp, index, result, result2);
}

void _QLX_Proto_Read_LanSearch(const uint8_t *p, st_DID *did)
{
    QLX_GetDIDField(p + LS_DID, did);
}

// The port comes from the payload, where the answering side put its local port; it is not taken
// from the datagram's source address, which this function does not see.
void _QLX_Proto_Read_LanSearch_Ack(const uint8_t *p, st_DID *did, uint16_t *statedPort)
{
    QLX_GetDIDField(p + LS_DID, did);
    *statedPort = get16be(p + LS_PORT);
}
