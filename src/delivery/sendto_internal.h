/* Helpers shared by the client's send (sendto*.cpp) and receive
   (recvfrom.cpp): the relay-list request, which both of them make under the
   same rule, and the steps of their waiting loops, exposed so that tests can
   drive the loops cycle by cycle. */
#ifndef QLX_SENDTO_INTERNAL_H
#define QLX_SENDTO_INTERNAL_H

#include "delivery_internal.h"

#include <stdint.h>

/* Called with gMutex_Global held. True when a new relay list may be asked
   for at engine second t: not before TimeNextAPSList, and only when a relay
   has refused since, no list is held, or the list is more than an hour old. */
int QLX_APSListRequestDue(const st_DeviceInfo *e, uint32_t t);

/* Called with gMutex_Global held. Asks the target's three servers for the
   device's relays, under the target's key; pauseMs after each request (the
   send paces them by 1 ms, the receive not at all). */
void QLX_RequestAPSList(st_DeviceInfo *e, uint32_t t, uint32_t pauseMs);

/* State of one running send, kept by the calling thread. */
struct QLX_SendLoop {
    int32_t idx;
    const uint8_t *data;
    uint16_t size;
    uint32_t option;
    int32_t n;       /* cycles left */
    uint32_t start;  /* engine second of the last relay-list request */
    uint32_t k;      /* cycles in which a relay list was known */
};
/* Lock held. The work of one send cycle at engine second t; its end test;
   the outcome once it ended (a device handle or a negative code). */
void QLX_SendCycleWork(QLX_SendLoop *s, uint32_t t);
int QLX_SendEnded(const st_DeviceInfo *e, uint32_t t, uint32_t start);
int32_t QLX_SendResult(st_DeviceInfo *e, int32_t idx);

/* State of one running receive, kept by the calling thread. */
struct QLX_RecvLoop {
    int32_t idx;
    int local;         /* polls go straight to the device */
    uint32_t limit;    /* milliseconds, 0 = none */
    uint32_t left;     /* cycles left when limited */
    uint32_t seconds;  /* engine seconds the limit allows */
    uint32_t start;
    uint32_t c;        /* cycles done */
    uint32_t lastPoll; /* engine second of the last poll */
};
/* Lock held. The work of one receive cycle at engine second t; its end test
   (which changes state only when it ends); the outcome, copying a stored
   response into buf. */
void QLX_RecvCycleWork(QLX_RecvLoop *s, uint32_t t);
int QLX_RecvEnded(QLX_RecvLoop *s, uint32_t t);
int32_t QLX_RecvResult(st_DeviceInfo *e, const QLX_RecvLoop *s, uint8_t *buf, uint16_t *size, uint16_t capacity);

#endif
