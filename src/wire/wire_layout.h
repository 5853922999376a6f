/* The wire format's layouts: the packet header, the message types, every
   payload's fields as named offsets with its size, the values of the result
   bytes, the message catalogue (each type's reader, length rule and result
   byte) and the big-endian field helpers. Plain constants and inline code:
   qlx-server and the fuzz targets read packets by these as the library does. */
#ifndef QLX_WIRE_LAYOUT_H
#define QLX_WIRE_LAYOUT_H

#include <stdint.h>

/* Packet header, as the first 16 bytes of every datagram (enciphered as one
   AES-128 block). */
enum {
    HDR_CHECKSUM = 0,
    HDR_SALT = 4,
    HDR_MAGIC = 8,
    HDR_TOTALLEN = 12,
    HDR_VERSION = 14,
    HDR_TYPE = 15,
    HDR_SIZE = 16
};
enum : uint32_t { QLX_PACKET_MAGIC = 0x1A3B5D7Cu };
enum : uint8_t { QLX_PACKET_VERSION = 1 };
enum { QLX_PACKET_MAX = 1400, QLX_PAYLOAD_MAX = QLX_PACKET_MAX - HDR_SIZE, QLX_SMALL_PACKET = 128 };
enum { QLX_DATA_MAX = 1280, QLX_SENDER_DATA_MAX = 1336 };

/* Message types (header byte 15). */
enum : uint8_t {
    MSG_HELLO = 0,
    MSG_HELLO_ACK = 1,
    MSG_GPSLIST = 32,
    MSG_GPSLIST_ACK = 33,
    MSG_APSLIST = 36,
    MSG_APSLIST_ACK = 37,
    MSG_ALIVE = 48,
    MSG_ALIV_ACK = 49,
    MSG_ALIV_ACK_DO = 51,
    MSG_APSUPDATE = 52,
    MSG_APSUPDATE_ACK = 53,
    MSG_COMMAND = 64,
    MSG_COMMAND_ACKP = 65,
    MSG_COMMAND_ACKD = 66,
    MSG_RESPONSE = 72,
    MSG_RESPONSE_ACKP = 73,
    MSG_RESPONSE_ACKC = 74,
    MSG_LANSEARCH = 112,
    MSG_LANSEARCH_ACK = 113
};

/* Payload layouts (offsets from the first byte after the header). */
enum { DID_FIELD_SIZE = 20, ADDR_FIELD_SIZE = 16, SERVER_ENTRY_SIZE = 24 };
enum { SE_ADDR = 0, SE_ID = 16, SE_PORT = 20 };

/* GPSList, APSList, Alive: the device's (or client's) self-description. */
enum { REQ_DID = 0, REQ_LOCALADDR = 24, REQ_VERSION = 40, REQ_LOCALPORT = 44, REQ_PROBE = 46, REQ_SIZE = 48 };
/* Hello_Ack */
enum { HACK_WANADDR = 0, HACK_TIME = 16, HACK_WANPORT = 20, HACK_SIZE = 32 };
/* GPSList_Ack */
enum {
    GACK_ADDR = 0,
    GACK_U32 = 16,
    GACK_U16 = 20,
    GACK_COUNT = 22,
    GACK_RESULT = 24,
    GACK_BYTE = 25,
    GACK_ENTRIES = 32
};
/* APSList_Ack */
enum {
    AACK_DID = 0,
    AACK_ADDR = 24,
    AACK_UCID = 40,
    AACK_U16 = 48,
    AACK_COUNT = 50,
    AACK_RESULT = 52,
    AACK_BYTE = 53,
    AACK_RANK = 54,
    AACK_ENTRIES = 64
};
/* Aliv_Ack and Aliv_Ack_Do */
enum {
    ALACK_ADDR = 0,
    ALACK_STATUS = 16,
    ALACK_U16 = 20,
    ALACK_B22 = 22,
    ALACK_B23 = 23,
    ALACK_ID = 24,
    ALACK_DOLEN = 28,
    ALACK_SIZE = 32,
    ALACK_DODATA = 32
};
/* APSUpdate */
enum { UPD_DID = 0, UPD_IDS = 24, UPD_SIZE = 64 };
/* APSUpdate_Ack */
enum { UACK_DID = 0, UACK_RESULT = 24, UACK_BYTE = 25, UACK_SIZE = 32 };
/* Command and Response */
enum {
    CMD_DID = 0,
    CMD_UCID = 24,
    CMD_CLIENTADDR = 32,
    CMD_TIME = 48,
    CMD_INDEX = 52,
    CMD_LEN = 56,
    CMD_CLIENTPORT = 58,
    CMD_DATA = 64
};
/* The four acknowledgements */
enum {
    ACK_DID = 0,
    ACK_UCID = 24,
    ACK_CLIENTADDR = 32,
    ACK_TIME = 48,
    ACK_INDEX = 52,
    ACK_CLIENTPORT = 56,
    ACK_RESULT = 58,
    ACK_RESULT2 = 59,
    ACK_SIZE = 64
};
/* Result byte of a peer's acknowledgement (Command_AckD, Response_AckC):
   TAKEN, the message was handed over (or was a copy of one that was);
   POLL_OK, a poll was heard and nothing new is waiting; NO_PEER, the
   addressee has no handle for the sender (closed, or never there); FOREIGN,
   sent by a peer that is not this library; NOT_RECEIVING, no receive waits
   for it. */
enum : uint8_t {
    QLX_ACK_TAKEN = 0,
    QLX_ACK_POLL_OK = 3,
    QLX_ACK_NO_PEER = 253,
    QLX_ACK_FOREIGN = 254,
    QLX_ACK_NOT_RECEIVING = 255
};
/* LanSearch and LanSearch_Ack */
enum { LS_DID = 0, LS_PORT = 24, LS_SIZE = 32 };
/* Result byte of a list reply (GPSList_Ack, APSList_Ack): the list follows;
   any other value is the server's refusal, kept as the reason. */
enum : uint8_t { QLX_LIST_FOLLOWS = 0 };
/* Result byte of a relay's acknowledgement (Command_AckP, Response_AckP):
   FORWARDED, handed on to the addressee; qlx-server sends REFUSED (-1 as a
   signed byte) when it cannot route the message. */
enum : uint8_t { QLX_RELAY_FORWARDED = 0, QLX_RELAY_REFUSED = 255 };
/* Result byte of APSUpdate_Ack, signed: -1, -2 and -3 refuse the update,
   any other value accepts it. */
enum : int8_t { QLX_UPDATE_REFUSED_LOWEST = -3, QLX_UPDATE_REFUSED_HIGHEST = -1 };

/* --- the message catalogue --- */

/* Who reads a type: the library's dispatcher, qlx-server, or both (the
   messages between clients and devices, which relays carry). */
enum : uint8_t { QLX_READ_BY_LIBRARY = 1, QLX_READ_BY_SERVER = 2 };
enum { QLX_NO_FIELD = -1 };

/* One value of a result byte and its name. */
struct QLX_ResultName {
    uint8_t value;
    const char *name;
};

/* One message type: who reads it, its length rule and its result byte. The
   payload length a type must have is base + unit * field, where field is
   the u16 count or length that the message carries at fieldOffset (no
   field: exactly base). Values of the result byte not among results are
   all named other. */
struct QLX_MsgLayout {
    uint8_t type;
    const char *name;
    uint8_t readBy;
    uint16_t base;
    int16_t fieldOffset;
    uint16_t unit;
    int16_t resultOffset; /* QLX_NO_FIELD: the type carries none */
    const QLX_ResultName *results;
    uint8_t resultCount;
    const char *other;
};

static constexpr QLX_ResultName kQLX_ListResults[] = {{QLX_LIST_FOLLOWS, "list follows"}};
static constexpr QLX_ResultName kQLX_RelayResults[] = {{QLX_RELAY_FORWARDED, "forwarded"},
                                                       {QLX_RELAY_REFUSED, "refused"}};
static constexpr QLX_ResultName kQLX_UpdateResults[] = {{(uint8_t)QLX_UPDATE_REFUSED_LOWEST, "refused"},
                                                        {(uint8_t)(QLX_UPDATE_REFUSED_LOWEST + 1), "refused"},
                                                        {(uint8_t)QLX_UPDATE_REFUSED_HIGHEST, "refused"}};
static constexpr QLX_ResultName kQLX_PeerResults[] = {{QLX_ACK_TAKEN, "taken"},
                                                      {QLX_ACK_POLL_OK, "poll ok"},
                                                      {QLX_ACK_NO_PEER, "no peer"},
                                                      {QLX_ACK_FOREIGN, "foreign"},
                                                      {QLX_ACK_NOT_RECEIVING, "not receiving"}};

#define QLX_RESULTS(table) (table), (uint8_t)(sizeof(table) / sizeof((table)[0]))
#define QLX_NO_RESULT      QLX_NO_FIELD, nullptr, 0, nullptr

/* Every type of the protocol, in both directions. A type is added here
   first; the dispatcher (engine) and qlx-server take its length rule from
   this row. */
static constexpr QLX_MsgLayout kQLX_Catalogue[] = {
    {MSG_HELLO, "Hello", QLX_READ_BY_SERVER, 0, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_HELLO_ACK, "Hello_Ack", QLX_READ_BY_LIBRARY, HACK_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_GPSLIST, "GPSList", QLX_READ_BY_SERVER, REQ_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_GPSLIST_ACK, "GPSList_Ack", QLX_READ_BY_LIBRARY, GACK_ENTRIES, GACK_COUNT, SERVER_ENTRY_SIZE, GACK_RESULT,
     QLX_RESULTS(kQLX_ListResults), "refused"},
    {MSG_APSLIST, "APSList", QLX_READ_BY_SERVER, REQ_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_APSLIST_ACK, "APSList_Ack", QLX_READ_BY_LIBRARY, AACK_ENTRIES, AACK_COUNT, SERVER_ENTRY_SIZE, AACK_RESULT,
     QLX_RESULTS(kQLX_ListResults), "refused"},
    {MSG_ALIVE, "Alive", QLX_READ_BY_SERVER, REQ_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_ALIV_ACK, "Aliv_Ack", QLX_READ_BY_LIBRARY, ALACK_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_ALIV_ACK_DO, "Aliv_Ack_Do", QLX_READ_BY_LIBRARY, ALACK_DODATA, ALACK_DOLEN, 1, QLX_NO_RESULT},
    {MSG_APSUPDATE, "APSUpdate", QLX_READ_BY_SERVER, UPD_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_APSUPDATE_ACK, "APSUpdate_Ack", QLX_READ_BY_LIBRARY, UACK_SIZE, QLX_NO_FIELD, 0, UACK_RESULT,
     QLX_RESULTS(kQLX_UpdateResults), "accepted"},
    {MSG_COMMAND, "Command", QLX_READ_BY_LIBRARY | QLX_READ_BY_SERVER, CMD_DATA, CMD_LEN, 1, QLX_NO_RESULT},
    {MSG_COMMAND_ACKP, "Command_AckP", QLX_READ_BY_LIBRARY, ACK_SIZE, QLX_NO_FIELD, 0, ACK_RESULT,
     QLX_RESULTS(kQLX_RelayResults), "refused"},
    {MSG_COMMAND_ACKD, "Command_AckD", QLX_READ_BY_LIBRARY | QLX_READ_BY_SERVER, ACK_SIZE, QLX_NO_FIELD, 0, ACK_RESULT,
     QLX_RESULTS(kQLX_PeerResults), "other"},
    {MSG_RESPONSE, "Response", QLX_READ_BY_LIBRARY | QLX_READ_BY_SERVER, CMD_DATA, CMD_LEN, 1, QLX_NO_RESULT},
    {MSG_RESPONSE_ACKP, "Response_AckP", QLX_READ_BY_LIBRARY, ACK_SIZE, QLX_NO_FIELD, 0, ACK_RESULT,
     QLX_RESULTS(kQLX_RelayResults), "refused"},
    {MSG_RESPONSE_ACKC, "Response_AckC", QLX_READ_BY_LIBRARY | QLX_READ_BY_SERVER, ACK_SIZE, QLX_NO_FIELD, 0,
     ACK_RESULT, QLX_RESULTS(kQLX_PeerResults), "other"},
    {MSG_LANSEARCH, "LanSearch", QLX_READ_BY_LIBRARY, LS_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
    {MSG_LANSEARCH_ACK, "LanSearch_Ack", QLX_READ_BY_LIBRARY, LS_SIZE, QLX_NO_FIELD, 0, QLX_NO_RESULT},
};

#undef QLX_RESULTS
#undef QLX_NO_RESULT

/* The row of type, or null for a type the protocol does not have. */
static constexpr const QLX_MsgLayout *QLX_MsgLayoutOf(uint8_t type)
{
    for (const QLX_MsgLayout &layout : kQLX_Catalogue) {
        if (layout.type == type) return &layout;
    }
    return nullptr;
}

/* The length test reads a row's count or length field only from payloads
   at least as long as its base, so every such field, and every result
   byte, must lie inside the base; and a type has one row. */
static constexpr bool QLX_CatalogueIsSound(void)
{
    for (const QLX_MsgLayout &layout : kQLX_Catalogue) {
        if (layout.fieldOffset != QLX_NO_FIELD && layout.fieldOffset + 2 > layout.base) return false;
        if (layout.resultOffset != QLX_NO_FIELD && layout.resultOffset >= layout.base) return false;
        if (QLX_MsgLayoutOf(layout.type) != &layout) return false;
    }
    return true;
}
static_assert(QLX_CatalogueIsSound(), "a field outside its message's fixed part, or a type listed twice");

/* The name of a result byte's value, for a type that carries one; null
   for a type that carries none. */
static constexpr const char *QLX_MsgResultName(const QLX_MsgLayout *layout, uint8_t value)
{
    if (layout->resultOffset == QLX_NO_FIELD) return nullptr;
    for (uint8_t i = 0; i < layout->resultCount; i++) {
        if (layout->results[i].value == value) return layout->results[i].name;
    }
    return layout->other;
}

/* Big-endian field helpers. */
static inline void put16be(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline uint16_t get16be(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
static inline void put32be(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
static inline uint32_t get32be(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
/* Whether a payload of len bytes at p has the length its type's rule
   demands. A payload shorter than the base is refused before the count or
   length field (which lies inside the base) is read. */
static inline bool QLX_MsgLengthHolds(const QLX_MsgLayout *layout, const uint8_t *p, uint16_t len)
{
    uint32_t expected = layout->base;

    if (len < layout->base) return false;
    if (layout->fieldOffset != QLX_NO_FIELD) {
        expected += (uint32_t)layout->unit * get16be(p + layout->fieldOffset);
    }
    return len == expected;
}

#endif
