/* The time stamp every command and response carries: the servers' time from
   the first Hello reply after Initialize, or the wall clock when none came.
   Sends on both sides use it the same way. */
#include "delivery_internal.h"

enum : uint32_t { WAIT_MS = 100, WAITS_PER_SECOND = 10, START_SECONDS = 3 };

/* After an index wrap: a new series needs a new time stamp, so the servers are
   asked for their time again. */
void QLX_RestartTimeStamp(void)
{
    QLX_ASSERT_LOCKED();
    gTime_UTC = 0;
    for (int i = 0; i < 3; i++) {
        (void)_QLX_Proto_Send_Hello(_QLX_gSkt, g__QLX_PE_Table, _QLX_gAES128Key, &_QLX_gIP_CS[i], QLX_SERVER_PORT);
        QLX_AskedOpen(&gAsked_Hello[i], &_QLX_gIP_CS[i], QLX_SERVER_PORT);
    }
}

/* A wait test: run under the lock. */
QLX_REQUIRES_LOCK static bool TimeStampKnown(void)
{
    return gTime_UTC != 0;
}

/* The lock is released only while waiting. Waits up to `waits` times 100 ms
   (0: as many as the first seconds after Initialize call for) for the
   Hello_Ack handler to set gTime_UTC. */
void QLX_EnsureTimeStamp(uint32_t waits)
{
    QLX_ASSERT_LOCKED();
    uint32_t now = _QLX_GetTimeCount();
    if (waits == 0 && gTime_UTC == 0 && now <= gTime_Initialized + START_SECONDS)
        waits = WAITS_PER_SECOND * (now - gTime_Initialized);
    while (waits > 0 && gTime_UTC == 0) {
        waits--;
        QLX_WaitRestOfCycle(QLX_MonotonicMs() + WAIT_MS, TimeStampKnown);
    }
    if (gTime_UTC == 0) gTime_UTC = (uint32_t)_QLX_Time();
}

void QLX_EnsureSeriesTimeStamp(int32_t *series, uint32_t *index, uint32_t wrapWaits)
{
    QLX_ASSERT_LOCKED();
    if (*series != QLX_INDEX_WRAP) {
        QLX_EnsureTimeStamp(0);
        return;
    }
    *series = 1;
    *index = 1;
    QLX_Outbox box;
    QLX_OutboxOpen(&box);
    QLX_RestartTimeStamp();
    QLX_FlushOutbox(&box);
    QLX_EnsureTimeStamp(wrapWaits);
}
