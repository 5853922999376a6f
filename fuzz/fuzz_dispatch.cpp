/* The library's dispatcher and every handler behind it, fed sequences of
   decoded messages as the receive pass hands them over, with the engine's
   tick run between them. The library is set up as a device with a client
   entry and as a client with a device entry, so that commands, responses,
   acknowledgements, searches and server replies all find someone to act
   on. No socket is used: the main socket is -1 and every send is held in
   an outbox, where it is checked (it must decode under a key of this
   library and keep its type's length rule) and then dropped.

   Input: byte 0 sets the scene (bit 0: a Recv waits on the device side;
   bit 1: the client entry waits for a response; bit 2: the client entry is
   sending; bit 3: servers answered before, so a list is held). Then
   records of
     byte 0: bits 0-1 source (configured server, relay, LAN peer, stranger),
             bit 2 from the search socket, bits 3-4 stamp (none; own DID;
             the device entry's DID; own DID and the client's UCID), bit 5
             under the device entry's key, bits 6-7 seconds to move on
     byte 1: type
     byte 2: length: bit 7 set, the type's fixed part plus (bits 0-6) items
             with its count field saying so; else bits 0-6 bytes
     then as many payload bytes as the length says (missing ones zero). */
#include "api/api_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint8_t kOwnKey[16] = {'D', 'i', 's', 'p', 'a', 't', 'c', 'h', 'F', 'u', 'z', 'z', 'K', 'e', 'y', '1'};
const uint8_t kPeerKey[16] = {'P', 'e', 'e', 'r', 'D', 'e', 'v', 'i', 'c', 'e', 'K', 'e', 'y', '_', '0', '2'};
const uint32_t kClientUcid[2] = {0x11000001u, 0x00000005u};

st_IPa V4(const char *dotted)
{
    st_IPa ip;
    _QLX_IP4s_to_IPa(dotted, &ip);
    return ip;
}

void SetDID(st_DID *did, const char *prefix, uint32_t serial, const char *suffix)
{
    memset(did, 0, sizeof *did);
    memcpy(did->Prefix, prefix, strlen(prefix));
    memcpy(did->Suffix, suffix, strlen(suffix));
    did->SerialNo = serial;
}

struct Source {
    st_IPa addr;
    uint16_t port;
};
Source sSources[4];
st_DID sPeerDID;

void SetScene(uint8_t flags)
{
    memset(gDeviceInfo, 0, sizeof gDeviceInfo);
    memset(gClientInfo, 0, sizeof gClientInfo);
    memset(gpGPSList, 0, sizeof gpGPSList);
    memset(gpGPSListR, 0, sizeof gpGPSListR);
    memset(gpAPSList, 0, sizeof gpAPSList);
    gGPSList_Number = gGPSListR_Number = gAPSList_Number = 0;
    gGPSListResult = 0;
    memset(gFlagConfirmed_APSAlive, 0, sizeof gFlagConfirmed_APSAlive);
    memset(gFlagConfirmed_APSUpdate, 0, sizeof gFlagConfirmed_APSUpdate);
    gAPS_AliveAckCounter = 0;
    gAPSSelectFailureCounter = 0;
    gGPSList_MaxNo = QLX_GPSLIST_MAX;

    _QLX_gbFlag_Initialized = 1;
    _QLX_gSkt = -1;
    _QLX_gSkt_LanSearch = -1;
    memcpy(_QLX_gAES128Key, kOwnKey, 16);
    _QLX_gMyLocalIP = V4("10.77.0.1");
    _QLX_gMyLocalPort = 40100;
    const char *const servers[3] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (int s = 0; s < 3; s++) _QLX_gIP_CS[s] = V4(servers[s]);
    SetDID(&gzwqDID, "ABC", 1, "DEF");
    gUCID[0] = 0x22000002u;
    gUCID[1] = 7;
    gUCID_Lan[0] = QLX_LAN_UCID_MARK | 0x33u;
    gUCID_Lan[1] = 9;
    gFlagRecv = (flags & 1) ? RECV_WAITING : RECV_IDLE;
    gFlagRecvBreak = 0;

    sSources[0] = Source{_QLX_gIP_CS[0], QLX_SERVER_PORT};
    sSources[1] = Source{V4("127.0.0.9"), 40011};
    sSources[2] = Source{V4("10.77.0.5"), 40200};
    sSources[3] = Source{V4("192.0.2.7"), 51000};

    /* The client side: one target device, reached through relay 11 or on
       the local network. */
    st_DeviceInfo *d = &gDeviceInfo[0];
    SetDID(&sPeerDID, "XYZ", 2, "QRS");
    d->DID = sPeerDID;
    memcpy(d->Key, kPeerKey, 16);
    for (int s = 0; s < 3; s++) d->Server[s] = _QLX_gIP_CS[s];
    d->APS[0].Addr = sSources[1].addr;
    d->APS[0].Port = sSources[1].port;
    d->APS[0].ServerID = 11;
    d->APSCount = 1;
    d->LanAddr = sSources[2].addr;
    d->LanPort = sSources[2].port;
    d->CmdIndex = 3;
    d->RecvState = (flags & 2) ? RECV_WAITING : RECV_IDLE;
    d->bSending = (flags & 4) ? 1 : 0;
    d->bInUse = QLX_ENTRY_IN_USE;

    /* The device side: one client, whose commands came through relay 11. */
    st_ClientInfo *c = &gClientInfo[0];
    c->UCID[0] = kClientUcid[0];
    c->UCID[1] = kClientUcid[1];
    c->Relay[0].Addr = sSources[1].addr;
    c->Relay[0].Port = sSources[1].port;
    c->Relay[0].ServerID = 11;
    c->LanAddr = sSources[2].addr;
    c->LanPort = sSources[2].port;
    c->CmdIndex = 4;
    c->bInUse = QLX_ENTRY_IN_USE;

    /* The requests whose answers the servers and relay 11 may give are
       open, so that the handlers behind the sender tests are reached. */
    for (int s = 0; s < 3; s++) {
        gAsked_Hello[s] = QLX_Asked{_QLX_gIP_CS[s], QLX_SERVER_PORT, 1};
        gAsked_GPSList[s] = QLX_Asked{_QLX_gIP_CS[s], QLX_SERVER_PORT, 1};
        gAsked_APSUpdate[s] = QLX_Asked{_QLX_gIP_CS[s], QLX_SERVER_PORT, 1};
    }
    d->APSListAsked = QLX_ALL_SLOTS;

    if (flags & 8) {
        gpGPSList[0].Addr = sSources[1].addr;
        gpGPSList[0].Port = sSources[1].port;
        gpGPSList[0].ServerID = 11;
        gGPSList_Number = 1;
        gpAPSList[0] = gpGPSList[0];
        gAPSList_Number = 1;
        gAsked_Probe[0] = QLX_Asked{sSources[1].addr, sSources[1].port, 1};
    }
}

/* What the library sends must be one of its messages under one of its keys
   and keep its type's length rule. */
void CheckHeld(const QLX_Outbox *box)
{
    for (uint16_t i = 0; i < box->count; i++) {
        const QLX_OutDatagram *d = &box->d[i];
        const uint8_t *keys[2] = {kOwnKey, kPeerKey};
        bool decoded = false;
        for (const uint8_t *key : keys) {
            uint8_t type;
            uint8_t payload[QLX_PAYLOAD_MAX];
            uint16_t n = sizeof payload;
            if (__QLX_Proto_PacketRead(box->bytes + d->at, d->len, g__QLX_PE_Table, key, &type, payload, &n) != 0)
                continue;
            const QLX_MsgLayout *layout = QLX_MsgLayoutOf(type);
            if (layout == nullptr || !QLX_MsgLengthHolds(layout, payload, n)) {
                fprintf(stderr, "sent type %u of %u bytes breaks the catalogue\n", type, (unsigned)n);
                abort();
            }
            decoded = true;
            break;
        }
        if (!decoded) {
            fprintf(stderr, "sent a datagram of %u bytes that no key of this library decodes\n", (unsigned)d->len);
            abort();
        }
    }
}

void Stamp(uint8_t how, uint8_t *p, uint16_t len)
{
    if (how == 0 || len < DID_FIELD_SIZE) return;
    QLX_PutDIDField(p, how == 2 ? &sPeerDID : &gzwqDID);
    if (how == 3 && len >= CMD_UCID + 8) {
        put32be(p + CMD_UCID, kClientUcid[0]);
        put32be(p + CMD_UCID + 4, kClientUcid[1]);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* The handlers read the interfaces (a netlink socket) and would ask the
       system for a route; that happens only inside a test namespace. */
    const char *inNetns = getenv("QLX_IN_NETNS");
    if (inNetns == nullptr || strcmp(inNetns, "1") != 0) {
        fprintf(stderr, "fuzz_dispatch: skipped: not inside a test network namespace (run it by tests/netns-run.sh)\n");
        exit(0);
    }
    QLX_ConnectEngine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t payload[QLX_PACKET_MAX];
    static QLX_Outbox box;
    if (size < 1) return 0;

    QLX_Lock();
    SetScene(data[0]);
    /* A Recv has just handed a command over and every send was just taken,
       so that refusals are held back for the calls that follow. */
    gRecvHanded = 1;
    gRecvHandedTick = _QLX_GetTickCount();
    for (int i = 0; i < DH; i++) {
        gSendTaken[i] = 1;
        gSendTakenTick[i] = gRecvHandedTick;
    }
    uint32_t now = 1000;
    size_t at = 1;
    for (int records = 0; at + 3 <= size && records < 48; records++) {
        uint8_t ctl = data[at], type = data[at + 1], lenByte = data[at + 2];
        at += 3;
        const QLX_MsgLayout *layout = QLX_MsgLayoutOf(type);
        bool counted = (lenByte & 0x80) && layout != nullptr;
        uint16_t items = lenByte & 0x7F;
        uint16_t len = items;
        if (counted) {
            len = layout->base;
            if (layout->fieldOffset != QLX_NO_FIELD && layout->base + items * layout->unit <= QLX_PAYLOAD_MAX) {
                len = (uint16_t)(layout->base + items * layout->unit);
            }
        }
        /* As the receive pass leaves it: zero past the payload. */
        memset(payload, 0, sizeof payload);
        size_t take = size - at < len ? size - at : len;
        memcpy(payload, data + at, take);
        at += take;
        /* A count the input does not reach is the one the length asked for. */
        if (counted && layout->fieldOffset != QLX_NO_FIELD && take < (size_t)layout->fieldOffset + 2) {
            put16be(payload + layout->fieldOffset, items);
        }
        Stamp((ctl >> 3) & 3, payload, len);
        now += (uint32_t)(ctl >> 6);

        QLX_RxMsg m;
        const Source &src = sSources[ctl & 3];
        m.p = payload;
        m.len = len;
        m.from = src.addr;
        m.port = src.port;
        m.now = now;
        m.key = (ctl & 0x20) ? kPeerKey : kOwnKey;
        m.fromLanSocket = (ctl >> 2) & 1;
        m.type = type;
        m.holdable = 1;
        QLX_OutboxOpen(&box);
        QLX_Dispatch(type, &m);
        if (records % 8 == 7) {
            /* As the calls that take held datagrams do when they start. */
            QLX_ReleaseHeld(MSG_COMMAND, QLX_HELD_FOR_NONE);
            QLX_ReleaseHeld(MSG_RESPONSE, QLX_HELD_FOR_NONE);
            QLX_TickLocked();
        }
        QLX_OutboxClose();
        CheckHeld(&box);
        box.count = 0;
    }
    /* What is still held is over now, and answered as such. */
    QLX_gHoldMs.store(0);
    QLX_OutboxOpen(&box);
    QLX_ReleaseDueHeld();
    QLX_OutboxClose();
    CheckHeld(&box);
    box.count = 0;
    QLX_gHoldMs.store(QLX_HOLD_MS);
    QLX_Unlock();
    FreeAll();
    return 0;
}
