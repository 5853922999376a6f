/* The engine thread and its scheduler tick. The thread alternates one
   receive pass (which waits at most a second) with one tick, so every
   protocol timer is evaluated at least once a second, and once per datagram
   under traffic. */
#include "engine_internal.h"

void (*QLX_gEngineStartHook)(void) = nullptr;

/* The start clock of every state machine is the engine's own start, so their
   first timers count from the moment the engine runs; from then on it also
   sends what calls hand over to it. */
static void StampStart(void)
{
    QLX_Lock();
    QLX_OpenHandOver();
    gTime_now = _QLX_GetTimeCount();
    if (QLX_IsDevice()) {
        gTime_SM_GPSUpdate = gTime_now;
        gTime_SM_APSSelect = gTime_now;
        gTime_SM_APSAlive = gTime_now;
    }
    QLX_Unlock();
}

extern "C" void Thread_Engine(void)
{
    uint8_t expected = ENGINE_STARTING;

    if (QLX_gEngineStartHook != nullptr) QLX_gEngineStartHook();
    /* Claim the start. When Initialize has already given up waiting, it has
       taken the state back to 0; this thread is then not wanted and must not
       touch anything the next initialisation may be setting up. */
    if (!gState_ThreadEngine.compare_exchange_strong(expected, ENGINE_RUNNING)) return;
    StampStart();
    while (gState_ThreadEngine.load() == ENGINE_RUNNING) {
        if (QLX_ReceivePass(true) == 0) RunQLX_SM();
    }
    gState_ThreadEngine.store(ENGINE_ENDED);
}

/* Each machine's condition is read after the previous one returned, so a
   machine that reaches the state the next one needs lets it run in the same
   tick. */
void QLX_TickLocked(void)
{
    QLX_ASSERT_LOCKED();
    gTime_now = _QLX_GetTimeCount();
    if (QLX_IsDevice()) {
        RunSM_GPS_Update();
        if (gState_GPSUpdate == GPS_HELD) RunSM_APS_Select();
        if (gState_APSSelect > SEL_WAITING) RunSM_APS_Alive();
    }
}

/* What the state machines send, and the answers to held datagrams whose time
   is over, leave once the lock is free; the waiters those concern are woken
   after that. */
extern "C" int RunQLX_SM(void)
{
    QLX_Outbox box;
    QLX_WakeList wake;
    QLX_Lock();
    QLX_OutboxOpen(&box);
    QLX_ReleaseDueHeld();
    QLX_TickLocked();
    QLX_CollectWakeups(&wake);
    QLX_OutboxClose();
    QLX_Unlock();
    QLX_OutboxSend(&box);
    QLX_WakeCollected(&wake);
    return QLX_UnlockResult();
}
