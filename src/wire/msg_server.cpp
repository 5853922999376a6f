/* Server messages: the requests the library sends to configured and relay
   servers, and the read functions of their replies. */
#include "wire_internal.h"

#include <string.h>

// Builds and sends the requests to servers and unpacks the fields of their replies. GPSList,
// APSList and Alive pass through SendRequest, which fills one common payload and hands it to
// QLX_SendPacket; Hello and APSUpdate call QLX_SendPacket directly. The senders keep payload and
// packet on the stack and share no buffers. They return the byte count sent, or -1 when building
// or sending fails. The readers take a plain payload without its length, so the caller must first
// make sure that it is long enough for the fields read.
enum { VERSION_FIELD_SIZE = 4 };
static_assert(REQ_SIZE + HDR_SIZE <= QLX_SMALL_PACKET, "requests fit the small packet buffer");
static_assert(UPD_SIZE + HDR_SIZE <= QLX_SMALL_PACKET, "APSUpdate fits the small packet buffer");

/* GPSList, APSList and Alive share one layout: a DID, then the sending
   library's local address, version and port. Alive adds the probe flag. */
static void BuildRequest(uint8_t p[REQ_SIZE], const st_DID *did, const uint8_t version[4], const st_IPa *localAddr,
                         uint16_t localPort, uint8_t probe)
{
    // Needed because SendRequest passes an uninitialised array: bytes that no field covers would
    // otherwise carry stack contents. REQ_SIZE is used since p is a pointer here and sizeof would
    // not give the array's size.
    memset(p, 0, REQ_SIZE);
    QLX_PutDIDField(p + REQ_DID, did);
    memcpy(p + REQ_LOCALADDR, localAddr->b, ADDR_FIELD_SIZE);
    // The version is four separate bytes, copied in order with no byte swap.
    memcpy(p + REQ_VERSION, version, VERSION_FIELD_SIZE);
    put16be(p + REQ_LOCALPORT, localPort);
    p[REQ_PROBE] = probe;
}

static int SendRequest(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                       uint8_t type, const st_DID *did, const uint8_t version[4], const st_IPa *localAddr,
                       uint16_t localPort, uint8_t probe)
{
    uint8_t payload[REQ_SIZE];
    uint8_t pkt[QLX_SMALL_PACKET] = {};

    BuildRequest(payload, did, version, localAddr, localPort, probe);
    return QLX_SendPacket(skt, table, key, to, port, type, payload, REQ_SIZE, pkt, sizeof(pkt));
}

int _QLX_Proto_Send_Hello(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port)
{
    uint8_t pkt[QLX_SMALL_PACKET] = {};
    // With no payload the packet is the 16-byte header alone: the packet writer skips the copy and
    // the scrambling, but still fills the salt and checksum and enciphers the header.
    return QLX_SendPacket(skt, table, key, to, port, MSG_HELLO, NULL, 0, pkt, sizeof(pkt));
}

int _QLX_Proto_Send_GPSList(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                            const st_DID *did, const uint8_t version[4], const st_IPa *localAddr, uint16_t localPort)
{
    // The final 0 fills the probe byte, which only Alive sets to a value of its caller's choice.
    return SendRequest(skt, table, key, to, port, MSG_GPSLIST, did, version, localAddr, localPort, 0);
}

int _QLX_Proto_Send_APSList(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                            const st_DID *did, const uint8_t version[4], const st_IPa *localAddr, uint16_t localPort)
{
    return SendRequest(skt, table, key, to, port, MSG_APSLIST, did, version, localAddr, localPort, 0);
}

int _QLX_Proto_Send_Alive(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                          const st_DID *did, const uint8_t version[4], const st_IPa *localAddr, uint16_t localPort,
                          uint8_t probe)
{
    return SendRequest(skt, table, key, to, port, MSG_ALIVE, did, version, localAddr, localPort, probe);
}

/* The ids arrive as the caller chose them (0xFFFFFFFF, 0, 0 for an empty
   relay set); they are only put on the wire. */
int _QLX_Proto_Send_APSUpdate(int32_t skt, const uint8_t *table, const uint8_t key[16], const st_IPa *to, uint16_t port,
                              const st_DID *did, const uint32_t ids[3])
{
    uint8_t payload[UPD_SIZE] = {};
    uint8_t pkt[QLX_SMALL_PACKET] = {};
    int k;

    QLX_PutDIDField(payload + UPD_DID, did);
    // The three ids lie back to back, at UPD_IDS + 0, + 4 and + 8, each in big-endian order.
    for (k = 0; k < 3; k++) put32be(payload + UPD_IDS + 4 * k, ids[k]);
    return QLX_SendPacket(skt, table, key, to, port, MSG_APSUPDATE, payload, UPD_SIZE, pkt, sizeof(pkt));
}

void _QLX_Proto_Read_Hello_Ack(const uint8_t *p, uint32_t *serverTime, st_IPa *wanAddr, uint16_t *wanPort)
{
    *serverTime = get32be(p + HACK_TIME);
    memcpy(wanAddr->b, p + HACK_WANADDR, ADDR_FIELD_SIZE);
    *wanPort = get16be(p + HACK_WANPORT);
}

// Gives only the fixed fields. *count is the number of entries as the server states it, not
// checked here against the payload's length; the caller must do that before it reads entries with
// QLX_ReadServerEntry, which has no bound of its own.
void _QLX_Proto_Read_GPSList_Ack(const uint8_t *p, uint32_t *u32At16, st_IPa *addr, uint16_t *u16At20, uint8_t *result,
                                 uint8_t *byteAt25, uint16_t *count)
{
    *u32At16 = get32be(p + GACK_U32);
    memcpy(addr->b, p + GACK_ADDR, ADDR_FIELD_SIZE);
    *u16At20 = get16be(p + GACK_U16);
    *result = p[GACK_RESULT];
    *byteAt25 = p[GACK_BYTE];
    *count = get16be(p + GACK_COUNT);
}

// The result is handed over as an unsigned byte, so 0xFF reads as 255, whereas
// _QLX_Proto_Read_APSUpdate_Ack would give -1 for it. As in the GPSList reply, *count is the
// server's own figure.
void _QLX_Proto_Read_APSList_Ack(const uint8_t *p, st_DID *did, uint32_t ucid[2], st_IPa *addr, uint16_t *u16At48,
                                 uint8_t *result, uint8_t *byteAt53, uint16_t *count, uint16_t *rank)
{
    QLX_GetDIDField(p + AACK_DID, did);
    ucid[0] = get32be(p + AACK_UCID);
    ucid[1] = get32be(p + AACK_UCID + 4);
    memcpy(addr->b, p + AACK_ADDR, ADDR_FIELD_SIZE);
    *u16At48 = get16be(p + AACK_U16);
    *result = p[AACK_RESULT];
    *byteAt53 = p[AACK_BYTE];
    *count = get16be(p + AACK_COUNT);
    *rank = get16be(p + AACK_RANK);
}

void _QLX_Proto_Read_Aliv_Ack(const uint8_t *p, st_IPa *addr, uint16_t *u16At20, uint32_t *status, uint32_t *serverId,
                              uint8_t *byteAt22, uint8_t *byteAt23)
{
    memcpy(addr->b, p + ALACK_ADDR, ADDR_FIELD_SIZE);
    *u16At20 = get16be(p + ALACK_U16);
    *status = get32be(p + ALACK_STATUS);
    *serverId = get32be(p + ALACK_ID);
    *byteAt22 = p[ALACK_B22];
    *byteAt23 = p[ALACK_B23];
}

void _QLX_Proto_Read_Aliv_Ack_Do(const uint8_t *p, st_IPa *addr, uint16_t *u16At20, uint32_t *status,
                                 uint32_t *serverId, uint8_t *byteAt22, uint8_t *byteAt23, uint16_t *dataLen)
{
    // Both replies begin with the same fields, so the plain reader decodes them and only the data
    // length is added. The data itself is left in the payload for the caller.
    _QLX_Proto_Read_Aliv_Ack(p, addr, u16At20, status, serverId, byteAt22, byteAt23);
    *dataLen = get16be(p + ALACK_DOLEN);
}

// The result is signed here: a byte of 0xFE comes out as -2.
void _QLX_Proto_Read_APSUpdate_Ack(const uint8_t *p, st_DID *did, int8_t *result, uint8_t *byteAt25)
{
    QLX_GetDIDField(p + UACK_DID, did);
    *result = (int8_t)p[UACK_RESULT];
    *byteAt25 = p[UACK_BYTE];
}
