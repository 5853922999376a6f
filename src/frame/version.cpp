/* QLX_ZEPA_GetAPIVersion: the version text and number. It needs no
   initialisation and takes no lock, so it may be called at any time. */
#include "frame/frame_internal.h"
#include "qlx_version.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#ifndef QLX_BUILD_STAMP
#error "QLX_BUILD_STAMP (\"yy/mm/dd hh:mm\" of the build) must be defined"
#endif

/* st_NetInfo is filled by the library and read by applications written in
   any language; its layout is part of the interface. */
static_assert(sizeof(st_NetInfo) == 120, "st_NetInfo is 120 bytes");
static_assert(offsetof(st_NetInfo, MyWanIP) == 0, "st_NetInfo.MyWanIP");
static_assert(offsetof(st_NetInfo, MyWanIP6) == 16, "st_NetInfo.MyWanIP6");
static_assert(offsetof(st_NetInfo, MyLanIP) == 56, "st_NetInfo.MyLanIP");
static_assert(offsetof(st_NetInfo, MyLanIP6) == 72, "st_NetInfo.MyLanIP6");
static_assert(offsetof(st_NetInfo, MyLanPort) == 112, "st_NetInfo.MyLanPort");
static_assert(offsetof(st_NetInfo, MyWanPort) == 114, "st_NetInfo.MyWanPort");
static_assert(offsetof(st_NetInfo, bDetected) == 116, "st_NetInfo.bDetected");

/* The same four numbers, from qlx_version.h, appear in the text, in the
   packed integer and in gMyVersion (set by Initialize). */
enum {
    QLX_VER_0 = QLX_VERSION_MAJOR,
    QLX_VER_1 = QLX_VERSION_MINOR,
    QLX_VER_2 = QLX_VERSION_PATCH,
    QLX_VER_3 = QLX_VERSION_TWEAK
};
static_assert(QLX_VER_0 <= 255 && QLX_VER_1 <= 255 && QLX_VER_2 <= 255 && QLX_VER_3 <= 255,
              "each version number fits its byte");
enum : uint32_t {
    QLX_VERSION_PACKED = (uint32_t)QLX_VER_0 << 24 | (uint32_t)QLX_VER_1 << 16 | (uint32_t)QLX_VER_2 << 8 |
                         (uint32_t)QLX_VER_3
};

extern "C" char *QLX_ZEPA_GetAPIVersion(uint32_t *version)
{
    char description[64];

    memset(description, 0, sizeof description);
    strcat(description, "{");
    strcat(description, "\"IPv6\":");
    strcat(description, "\"NO\"");
    strcat(description, "}");

    snprintf(_QLX_gAPI_Description, sizeof _QLX_gAPI_Description,
             "QLX API Version:%d.%d.%d.%d(%s)\nBuilt Date:%s\nMax DH=%d, CH=%d\nDescription:%s\n", QLX_VER_0, QLX_VER_1,
             QLX_VER_2, QLX_VER_3, "ZEPA", QLX_BUILD_STAMP, DH, CH, description);

    if (version != NULL) *version = QLX_VERSION_PACKED;
    return _QLX_gAPI_Description;
}
