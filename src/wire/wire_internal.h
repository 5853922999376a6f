/* Wire format: checksum, payload scramble, AES-128 header cipher, packet
   framing and the message catalogue with its send and read functions. */
#ifndef QLX_WIRE_INTERNAL_H
#define QLX_WIRE_INTERNAL_H

#include "../frame/frame_internal.h"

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

/* DID field: Prefix (8), Suffix (8), SerialNo (u32 BE). */
void QLX_PutDIDField(uint8_t *p, const st_DID *did);
void QLX_GetDIDField(const uint8_t *p, st_DID *did);

/* --- AES-128 with the key expanded once (aes128.cpp) --- */

enum { AES_BLOCK = 16, AES_ROUNDS = 10 };
/* A key's round keys, each in block byte order: enc for the cipher, dec for
   the equivalent inverse cipher (enc in reverse order, the inner nine passed
   through InvMixColumns). Both the portable code and the processor's AES
   instructions read this one layout. Only read once made, so any number of
   threads may use one schedule at once. */
struct QLX_AesKey {
    alignas(16) uint8_t enc[AES_ROUNDS + 1][AES_BLOCK];
    alignas(16) uint8_t dec[AES_ROUNDS + 1][AES_BLOCK];
};
void QLX_AES128_ExpandKey(const uint8_t key[16], QLX_AesKey *out);
/* in and out may be the same block. */
void QLX_AES128_EncryptBlock(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
void QLX_AES128_DecryptBlock(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
/* One block deciphered under n (1 to QLX_AES_LANES) schedules at once, into
   out[0..n-1]: the first step of a key trial, the header under each
   candidate key. The processor's AES instructions run the lanes side by
   side, several times faster than one after the other. */
enum { QLX_AES_LANES = 4 };
void QLX_AES128_DecryptBlockUnderKeys(const QLX_AesKey *const *keys, int n, const uint8_t in[16],
                                      uint8_t out[][AES_BLOCK]);
/* The schedule of key from the calling thread's cache of the last few keys
   it used, expanded on a miss. Valid until the same thread's next call; no
   lock, as no other thread sees the cache. */
const QLX_AesKey *QLX_AES128_ThreadSchedule(const uint8_t key[16]);
/* 1 when blocks go through the processor's AES instructions. The choice is
   made on first use, from what the processor offers. */
int QLX_AES128_HardwareInUse(void);
/* For tests: on (non-zero) holds every thread to the portable code, off
   lets the next block choose again. */
void QLX_AES128_ForcePortable(int on);

/* The processor's AES instructions, compiled in where the compiler can target
   them function by function (GCC and clang), so the rest of the build needs
   no extra flags: x86's AES-NI (aes128_ni.cpp) and the ARMv8 cryptography
   extension on 64-bit ARM Linux (aes128_armce.cpp). Other processors have
   the portable code only. */
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QLX_AES_HW  1
#define QLX_AES_X86 1
#elif defined(__aarch64__) && defined(__GNUC__) && defined(__linux__)
#define QLX_AES_HW    1
#define QLX_AES_ARMV8 1
#endif
#ifdef QLX_AES_HW
/* Whether the processor has the instructions; asked on first use. */
int QLX_AES128_HW_Present(void);
void QLX_AES128_HW_Encrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
void QLX_AES128_HW_Decrypt(const QLX_AesKey *k, const uint8_t in[16], uint8_t out[16]);
void QLX_AES128_HW_DecryptLanes(const QLX_AesKey *const keys[QLX_AES_LANES], const uint8_t in[16],
                                uint8_t out[QLX_AES_LANES][AES_BLOCK]);
#endif

/* --- packets under an expanded key --- */

/* As __QLX_Proto_PacketRead, under key's schedule. */
int QLX_ReadPacket(const uint8_t *pkt, uint16_t pktLen, const uint8_t *table, const QLX_AesKey *key, uint8_t *type,
                   uint8_t *payload, uint16_t *len);

/* --- the key ring of the multi-key receive (key_ring.cpp) --- */

/* The keys a datagram of the main socket is tried under, one slot per entry
   of the key table (the own key, then each device record's), each held with
   its schedule, so that a trial expands no key. A slot is expanded again
   only when its bytes change, and the list of slots worth trying is made
   again only when some slot changed. Not locked: one thread owns a ring
   (the engine thread, for the main socket) and alone uses it. Plain data:
   a ring of static storage starts with every slot empty. */
enum { QLX_KEYRING_SLOTS = DH + 1 };
struct QLX_KeyRing {
    uint8_t raw[QLX_KEYRING_SLOTS][16];
    QLX_AesKey schedule[QLX_KEYRING_SLOTS]; /* of raw, for every non-empty slot */
    uint8_t stale[QLX_KEYRING_SLOTS];       /* raw changed since its schedule was made */
    int16_t tryOrder[QLX_KEYRING_SLOTS];    /* the slots worth trying, in index order */
    int16_t count;                          /* slots in use: 0 to count - 1 */
    int16_t tryCount;                       /* entries of tryOrder */
    uint8_t changed;                        /* a slot or count changed since tryOrder was made */
};
/* Takes keys[0..count-1] (a null entry reads as an empty key; count at most
   QLX_KEYRING_SLOTS) into the ring's slots. Copies and marks only the slots
   whose bytes differ and expands nothing, so it is cheap enough to run
   under the lock that guards the keys. */
void QLX_KeyRing_Stage(QLX_KeyRing *ring, uint8_t *const *keys, int count);
/* Expands the slots staged since the last refresh and makes the list of
   slots worth trying again; nothing when nothing changed. */
void QLX_KeyRing_Refresh(QLX_KeyRing *ring);
/* The key trial's rule: of keys[0..count-1] (count at most
   QLX_KEYRING_SLOTS), the indexes of the ones worth trying, in index order,
   are written to order; the result is how many. An empty key (first byte
   zero: a record never used) is not worth trying, nor one with the 16 bytes
   of an earlier entry. O(count). */
int QLX_KeysWorthTrying(const uint8_t *const *keys, int count, int16_t order[]);

/* The key trial of one received datagram of len bytes under the ring's
   slots, refreshed first when staged since. Result: the payload length,
   with *keyIndex the slot that decoded it; or -3 (no slot did), with
   *keyIndex -1. Called by the ring's owner. */
int QLX_DecodeUnderKeyRing(const uint8_t *datagram, int len, const uint8_t *table, QLX_KeyRing *ring, uint8_t *type,
                           uint8_t *payload, uint16_t capacity, int *keyIndex);
/* As QLX_Proto_Packet_RecvWithKeyIndex, under the ring's slots (refreshed
   first when staged since), *keyIndex naming the slot that decoded the
   packet. Called by the ring's owner. */
int QLX_Proto_Packet_RecvWithKeyRing(int32_t skt, uint32_t timeoutMs, const uint8_t *table, QLX_KeyRing *ring,
                                     uint8_t *type, uint8_t *payload, uint16_t capacity, st_IPa *from, uint16_t *port,
                                     int *keyIndex);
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
/* Packet and payload buffers of the Response sender; used only under the
   global lock. */
extern uint8_t gtempBuf[1400];
extern uint8_t gPktBuf[1400];
/* Number of keys tried by the multi-key receives since the process started
   (one per key a datagram was decoded under). Written only by the thread
   that receives; read by tests and benchmarks. */
extern uint32_t QLX_gKeyTrialCount;

/* --- checksum and scramble --- */
void _QLX_CheckSum_Calculate(const uint8_t *data, uint16_t len, uint8_t out[4]);
int _QLX_CheckSum_Verify(const uint8_t *data, int len, const uint8_t expected[4]);
uint8_t __QLX_Proprietary_SelectTableElement(const uint8_t *table, const uint8_t key[4], unsigned int index);
void _QLX_Proprietary_Encrypt(const uint8_t *table, const uint8_t *in, uint16_t len, const uint8_t key[4],
                              uint8_t *out);
void _QLX_Proprietary_Decrypt(const uint8_t *table, const uint8_t *in, uint16_t len, const uint8_t key[4],
                              uint8_t *out);

/* --- AES-128, one block under a raw key (the key expanded in the call) --- */
void _QLX_AES128_Encrypt(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]);
void _QLX_AES128_Decrypt(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]);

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
