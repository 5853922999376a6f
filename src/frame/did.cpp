/* The DID, a device's identifier: letters, a dash, digits, a dash, letters
   ("ABC-123456-DEF"). Applications write it loosely (any case, dashes or
   none); it is normalised before it is checked and parsed. */
#include "frame/frame_internal.h"

#include <stdlib.h>
#include <string.h>

enum { DID_FIELD = 8 };

static int IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
static int IsUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}
static int IsLower(char c)
{
    return c >= 'a' && c <= 'z';
}

/* Letter runs and digit runs are separated by exactly one dash wherever they
   meet; the scan ends at the first character that is neither a letter, a
   digit nor a dash. A separating dash is kept only together with the
   character after it, so a text cut at 63 characters never ends in a dash
   and cannot pass for a DID with an empty last run. */
extern "C" void __QLX_API__DIDFormat(const char *did, char out[QLX_DID_FORMAT_MAX])
{
    int lastWasLetter = 1;
    int len = 0;

    if (did == NULL) return;
    for (int i = 0; i < QLX_DID_FORMAT_MAX; i++) {
        char c = did[i];
        int isLetter;
        if (IsDigit(c)) {
            isLetter = 0;
        } else if (IsLower(c)) {
            isLetter = 1;
            c = (char)(c - 'a' + 'A');
        } else if (IsUpper(c)) {
            isLetter = 1;
        } else if (c == '-') {
            continue;
        } else {
            break;
        }
        int dash = isLetter != lastWasLetter;
        if (len + dash + 1 > QLX_DID_FORMAT_MAX - 1) break;
        if (dash) out[len++] = '-';
        out[len++] = c;
        lastWasLetter = isLetter;
    }
    out[len] = 0;
}

/* 0 valid, -1 invalid. Expects normalised text, in which dashes stand only
   between runs: a leading capital and exactly two dashes then mean
   letters-dash-digits-dash-letters. */
extern "C" int32_t __QLX_API__CheckValidDID(const char *normalised)
{
    int dashes = 0;

    if (normalised == NULL || !IsUpper(normalised[0])) return -1;
    for (int i = 0; i < QLX_DID_FORMAT_MAX; i++) {
        char c = normalised[i];
        if (c == '-') dashes++;
        else if (!IsDigit(c) && !IsUpper(c)) break;
    }
    return dashes == 2 ? 0 : -1;
}

/* Copies a run into an 8-byte field, zero-filled; a run of 8 or more fills
   the field without a terminator. */
static void CopyField(char field[DID_FIELD], const char *run, size_t len)
{
    memset(field, 0, DID_FIELD);
    memcpy(field, run, len < (size_t)DID_FIELD ? len : (size_t)DID_FIELD);
}

/* 0 parsed, -1 invalid (record untouched). */
extern "C" int32_t __QLX_API_PharseDID(const char *did, st_DID *out)
{
    char text[QLX_DID_FORMAT_MAX];

    memset(text, 0, sizeof text);
    __QLX_API__DIDFormat(did, text);
    if (__QLX_API__CheckValidDID(text) != 0) return -1;

    const char *dash1 = strchr(text, '-');
    const char *dash2 = strchr(dash1 + 1, '-');
    unsigned long serial = strtoul(dash1 + 1, NULL, 10);
    /* A digit run beyond 32 bits saturates rather than wrapping onto a
       small serial number of another device. */
    if (serial > 0xFFFFFFFFul) serial = 0xFFFFFFFFul;

    memset(out, 0, sizeof *out);
    CopyField(out->Prefix, text, (size_t)(dash1 - text));
    CopyField(out->Suffix, dash2 + 1, strlen(dash2 + 1));
    out->SerialNo = (uint32_t)serial;
    return 0;
}
