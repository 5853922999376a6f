/* The dispatch table of the receive pass: the handler and server contact of
   every type the library reads. It names handlers of both the engine (server
   replies) and delivery (the rest), so it lives above both and is handed to
   the engine before it starts. */
#include "api_internal.h"

/* The types the library receives. The requests it sends itself (Hello,
   GPSList, APSList, Alive, APSUpdate) are not here, so a copy of one that
   comes back is dropped like any unknown type. */
static constexpr QLX_DispatchRow kDispatch[] = {
    {MSG_HELLO_ACK, 1, Handle_Hello_Ack, QLX_HelloAckAsked},
    {MSG_GPSLIST_ACK, 1, Handle_GPSList_Ack, QLX_GPSListAckAsked},
    {MSG_APSLIST_ACK, 1, Handle_APSList_Ack, QLX_APSListAckAsked},
    {MSG_ALIV_ACK, 1, Handle_Aliv_Ack, QLX_AlivAckAsked},
    {MSG_ALIV_ACK_DO, 1, Handle_Aliv_Ack_Do, QLX_AlivAckDoAsked},
    {MSG_APSUPDATE_ACK, 1, Handle_APSUpdate_Ack, QLX_APSUpdateAckAsked},
    {MSG_COMMAND, 0, Handle_Command, nullptr},
    {MSG_COMMAND_ACKP, 1, Handle_Command_AckP, QLX_CommandAckPAsked},
    {MSG_COMMAND_ACKD, 0, Handle_Command_AckD, nullptr},
    {MSG_RESPONSE, 0, Handle_Response, nullptr},
    {MSG_RESPONSE_ACKP, 1, Handle_Response_AckP, QLX_ResponseAckPAsked},
    {MSG_RESPONSE_ACKC, 0, Handle_Response_AckC, nullptr},
    {MSG_LANSEARCH, 0, Handle_LanSearch, nullptr},
    {MSG_LANSEARCH_ACK, 0, Handle_LanSearch_Ack, nullptr},
};

/* A handler is called only for a type that the catalogue says the library
   reads, and every such type has a handler. */
static constexpr bool DispatchMatchesTheCatalogue(void)
{
    int read = 0;
    for (const QLX_DispatchRow &row : kDispatch) {
        const QLX_MsgLayout *layout = QLX_MsgLayoutOf(row.type);
        if (layout == nullptr || (layout->readBy & QLX_READ_BY_LIBRARY) == 0) return false;
    }
    for (const QLX_MsgLayout &layout : kQLX_Catalogue) {
        if (layout.readBy & QLX_READ_BY_LIBRARY) read++;
    }
    return read == (int)(sizeof kDispatch / sizeof kDispatch[0]);
}
static_assert(DispatchMatchesTheCatalogue(), "the dispatch table and the catalogue disagree on what the library reads");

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
