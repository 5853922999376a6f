/* Field encodings shared by the messages: the DID field and the server
   entries of the list replies. */
#include "wire_internal.h"

#include <string.h>

enum { DID_PREFIX = 0, DID_SUFFIX = 8, DID_SERIAL = 16, DID_TEXT = 8 };

/* At most 8 characters, zero-filled; 8 characters carry no terminator. */
static void CopyText8(char *dst, const char *src)
{
    int k = 0;
    for (; k < DID_TEXT && src[k] != 0; k++) dst[k] = src[k];
    for (; k < DID_TEXT; k++) dst[k] = 0;
}

void QLX_PutDIDField(uint8_t *p, const st_DID *did)
{
    CopyText8((char *)p + DID_PREFIX, did->Prefix);
    CopyText8((char *)p + DID_SUFFIX, did->Suffix);
    put32be(p + DID_SERIAL, did->SerialNo);
}

void QLX_GetDIDField(const uint8_t *p, st_DID *did)
{
    memset(did, 0, sizeof(*did));
    CopyText8(did->Prefix, (const char *)p + DID_PREFIX);
    CopyText8(did->Suffix, (const char *)p + DID_SUFFIX);
    did->SerialNo = get32be(p + DID_SERIAL);
}

void QLX_ReadServerEntry(const uint8_t *entries, int i, st_ServerEntry *out)
{
    const uint8_t *e = entries + (size_t)i * SERVER_ENTRY_SIZE;

    memcpy(out->Addr.b, e + SE_ADDR, ADDR_FIELD_SIZE);
    out->ServerID = get32be(e + SE_ID);
    out->Port = get16be(e + SE_PORT);
}
