/* The dispatch table of the receive pass for the types whose handlers lie
   above the engine (the engine's own, the servers' answers to its requests,
   are in kQLX_EngineDispatch): the handler and server contact of each. It
   names delivery's handlers, so it lives above delivery and is handed to the
   engine before it starts. */
#include "api_internal.h"

/* The types the library receives besides the engine's own. The requests it
   sends itself (Hello, GPSList, APSList, Alive, APSUpdate) are in neither
   table, so a copy of one that comes back is dropped like any unknown type. */
static constexpr QLX_DispatchRow kDispatch[] = {
    {MSG_APSLIST_ACK, 1, Handle_APSList_Ack, QLX_APSListAckAsked},
    {MSG_COMMAND, 0, Handle_Command, nullptr},
    {MSG_COMMAND_ACKP, 1, Handle_Command_AckP, QLX_CommandAckPAsked},
    {MSG_COMMAND_ACKD, 0, Handle_Command_AckD, nullptr},
    {MSG_RESPONSE, 0, Handle_Response, nullptr},
    {MSG_RESPONSE_ACKP, 1, Handle_Response_AckP, QLX_ResponseAckPAsked},
    {MSG_RESPONSE_ACKC, 0, Handle_Response_AckC, nullptr},
    {MSG_LANSEARCH, 0, Handle_LanSearch, nullptr},
    {MSG_LANSEARCH_ACK, 0, Handle_LanSearch_Ack, nullptr},
};

static constexpr bool InTable(const QLX_DispatchRow *rows, int count, uint8_t type)
{
    for (int i = 0; i < count; i++) {
        if (rows[i].type == type) return true;
    }
    return false;
}

/* A handler is called only for a type that the catalogue says the library
   reads, every such type has a handler, and no type has two. */
static constexpr bool DispatchMatchesTheCatalogue(void)
{
    constexpr int nEngine = (int)(sizeof kQLX_EngineDispatch / sizeof kQLX_EngineDispatch[0]);
    constexpr int nHere = (int)(sizeof kDispatch / sizeof kDispatch[0]);
    for (const QLX_MsgLayout &layout : kQLX_Catalogue) {
        bool read = (layout.readBy & QLX_READ_BY_LIBRARY) != 0;
        bool inEngine = InTable(kQLX_EngineDispatch, nEngine, layout.type);
        bool here = InTable(kDispatch, nHere, layout.type);
        if (read != (inEngine || here) || (inEngine && here)) return false;
    }
    for (const QLX_DispatchRow &row : kQLX_EngineDispatch) {
        if (QLX_MsgLayoutOf(row.type) == nullptr) return false;
    }
    for (const QLX_DispatchRow &row : kDispatch) {
        if (QLX_MsgLayoutOf(row.type) == nullptr) return false;
    }
    return true;
}
static_assert(DispatchMatchesTheCatalogue(),
              "the dispatch tables and the catalogue disagree on what the library reads");

bool QLX_AnyHandleInUse(void)
{
    QLX_ASSERT_LOCKED();
    for (int i = 0; i < CH; i++) {
        if (gClientInfo[i].bInUse != QLX_ENTRY_FREE) return true;
    }
    for (int i = 0; i < DH; i++) {
        if (gDeviceInfo[i].bInUse != QLX_ENTRY_FREE) return true;
    }
    return false;
}

void QLX_ConnectEngine(void)
{
    QLX_EngineConnect(kDispatch, (int)(sizeof kDispatch / sizeof kDispatch[0]), QLX_AnyHandleInUse);
}
