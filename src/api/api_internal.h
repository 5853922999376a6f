/* The top of the library: Initialize, DeInitialize, the status check and
   network detection, and what ties the engine to the layers above it (the
   dispatch table, which names delivery's handlers, and the test whether any
   handle is in use). It sees every layer below. */
#ifndef QLX_API_INTERNAL_H
#define QLX_API_INTERNAL_H

#include "../delivery/delivery_internal.h"

extern "C" {

/* Hands the engine its dispatch table and the handle test
   (QLX_EngineConnect). Initialize does it before the engine starts; a test
   that dispatches without Initialize does it first. Takes the lock itself. */
QLX_EXCLUDES_LOCK void QLX_ConnectEngine(void);

/* Whether an entry of either handle table is taken (in use or closing). */
QLX_REQUIRES_LOCK bool QLX_AnyHandleInUse(void);

} // extern "C"

/* Seed of the generator when Initialize draws a random port: the wall-clock
   time mixed with bits that differ between processes and starts. */
uint32_t QLX_RandomPortSeed(void);

#endif
