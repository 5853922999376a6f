/* Datagrams that the library holds back for the call that takes them are
   kept for a few milliseconds only. A test that looks at a held datagram
   lengthens the hold for its own duration, so that none ends while it looks,
   and ends one by shortening it again. */
#ifndef QLX_TEST_HELD_H
#define QLX_TEST_HELD_H

#include "engine/engine_internal.h"

struct LongHold {
    LongHold() { QLX_gHoldMs.store(60000); }
    ~LongHold() { QLX_gHoldMs.store(QLX_HOLD_MS); }
    /* Every datagram held so far is over and is handled as if it had only
       now arrived; the hold stays short from here on. */
    void EndNow()
    {
        QLX_gHoldMs.store(0);
        QLX_Lock();
        QLX_ReleaseDueHeld();
        QLX_Unlock();
    }
};

#endif
