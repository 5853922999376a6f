/* The requests to servers whose answers are awaited: where each went,
   address and port, so that a reply is taken only from there. */
#include "engine_internal.h"

#include <string.h>

extern "C" {

QLX_Asked gAsked_Hello[QLX_HELLO_ASKED] = {};
QLX_Asked gAsked_GPSList[3] = {};
QLX_Asked gAsked_Probe[QLX_GPSLIST_MAX] = {};
QLX_Asked gAsked_APSUpdate[3] = {};

} /* extern "C" */

void QLX_AskedOpen(QLX_Asked *a, const st_IPa *addr, uint16_t port)
{
    QLX_ASSERT_LOCKED();
    if (_QLX_IPa_IsNULL(addr)) {
        a->open = 0;
        return;
    }
    a->addr = *addr;
    a->port = port;
    a->open = 1;
}

int QLX_AskedFind(const QLX_Asked *list, int n, const QLX_RxMsg *m)
{
    QLX_ASSERT_LOCKED();
    for (int i = 0; i < n; i++) {
        if (list[i].open != 0 && QLX_FromEndpoint(m, &list[i].addr, list[i].port)) return i;
    }
    return -1;
}

void QLX_AskedCloseAll(QLX_Asked *list, int n)
{
    QLX_ASSERT_LOCKED();
    for (int i = 0; i < n; i++) list[i].open = 0;
}

void QLX_ForgetAsked(void)
{
    QLX_ASSERT_LOCKED();
    QLX_AskedCloseAll(gAsked_Hello, QLX_HELLO_ASKED);
    QLX_AskedCloseAll(gAsked_GPSList, 3);
    QLX_AskedCloseAll(gAsked_Probe, QLX_GPSLIST_MAX);
    QLX_AskedCloseAll(gAsked_APSUpdate, 3);
}

/* An entry beyond the chosen count keeps an older set's contents, and one that
   missed a keep-alive names no server: neither is a relay of the set. */
int QLX_APSSlotOf(const QLX_RxMsg *m)
{
    uint32_t n = gAPSList_Number < (uint32_t)QLX_APS_MAX ? gAPSList_Number : (uint32_t)QLX_APS_MAX;

    QLX_ASSERT_LOCKED();
    for (uint32_t j = 0; j < n; j++) {
        const st_ServerEntry *e = &gpAPSList[j];
        if (e->Port != 0 && e->ServerID != QLX_NO_SERVER_ID && QLX_FromEndpoint(m, &e->Addr, e->Port)) return (int)j;
    }
    return -1;
}
