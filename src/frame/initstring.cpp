/* The init string: the names of the three configured servers, held by the
   application in an encoded form of capital letters 'A'..'P'. Each letter
   pair is one byte, masked by a fixed table and by a running check byte that
   folds in every plain byte before it, so that a change early in the text
   changes every later letter. */
#include "frame/frame_internal.h"

#include <string.h>

extern "C" {

/* Key material shared with whatever produces init strings; never change it,
   or every init string in use stops decoding. */
const uint8_t g__QLX_InitString_Table[54] = {
    0x3A, 0x91, 0x5C, 0xE7, 0x08, 0xB4, 0x6F, 0x22, 0xD9, 0x47, 0x13, 0xAE, 0x7B, 0xF0, 0x65, 0x2D, 0xC8, 0x5E,
    0x01, 0x9F, 0x74, 0xBB, 0x36, 0xEA, 0x4C, 0x87, 0x1D, 0xD2, 0x69, 0xA5, 0x30, 0xFE, 0x58, 0x93, 0x0B, 0xC6,
    0x7E, 0x24, 0xB1, 0x4A, 0xE5, 0x19, 0x82, 0x6D, 0xF7, 0x3F, 0xA8, 0x55, 0x0E, 0xCB, 0x71, 0x2A, 0x9C, 0xD4,
};
const uint8_t InitString_StartByte = 0x5A;

} /* extern "C" */

enum { INITSTRING_TABLE_LEN = 54, DECODE_BUF = 128, NAME_SLOT = 48, NAME_SLOTS = 3 };

/* Tests and the fuzzer point this elsewhere to keep lookups off the network. */
QLX_ResolveFn QLX_gResolve = _QLX_Hostname_to_IPa;

/* Returns 0 when the whole text was decoded, -1 when the buffer filled up
   (also when the text ends exactly there). No terminating zero is written:
   callers clear the buffer first. Letters outside 'A'..'P' are not refused;
   they enter the same arithmetic modulo 256, whatever the signedness of char. */
extern "C" int32_t _QLX_InitString_Decode(const char *text, uint8_t *out, int32_t size)
{
    int32_t pairs = (int32_t)(strlen(text) / 2);
    uint8_t check = InitString_StartByte;
    int32_t i = 0;

    for (;;) {
        if (i >= pairs) return 0;
        /* Only a buffer of no bytes at all gets here full. */
        if (i >= size) return -1;
        int raw = (text[2 * i] - 'A') * 16 + (text[2 * i + 1] - 'A');
        uint8_t plain = (uint8_t)((uint8_t)raw ^ g__QLX_InitString_Table[i % INITSTRING_TABLE_LEN] ^ check);
        out[i] = plain;
        check = (uint8_t)(check ^ plain);
        i++;
        if (i >= size) return -1;
    }
}

extern "C" void QLX_InitStringEncode(const char *plain, char *out)
{
    uint8_t check = InitString_StartByte;
    size_t n = strlen(plain);

    for (size_t i = 0; i < n; i++) {
        uint8_t b = (uint8_t)plain[i];
        uint8_t e = (uint8_t)(b ^ g__QLX_InitString_Table[i % INITSTRING_TABLE_LEN] ^ check);
        out[2 * i] = (char)('A' + (e >> 4));
        out[2 * i + 1] = (char)('A' + (e & 0x0F));
        check = (uint8_t)(check ^ b);
    }
    out[2 * n] = 0;
}

/* Characters a host name or dotted address may use. */
static int IsNameChar(uint8_t c)
{
    if (c >= '0' && c <= '9') return 1;
    if (c >= 'a' && c <= 'z') return 1;
    if (c >= 'A' && c <= 'Z') return 1;
    return c == '@' || c == '_' || c == '-' || c == '.';
}

/* Splits the decoded text into the three comma-terminated names; scans at
   most limit bytes. 0, or -1 when malformed. What follows the third comma is
   never looked at. */
static int32_t SplitNames(const uint8_t *text, size_t limit, char names[NAME_SLOTS][NAME_SLOT])
{
    size_t start = 0;
    int entry = 0;

    for (size_t i = 0; i < limit && entry < NAME_SLOTS; i++) {
        uint8_t c = text[i];
        if (c == ',') {
            size_t len = i - start;
            if (len > NAME_SLOT - 1) len = NAME_SLOT - 1;
            memcpy(names[entry], text + start, len);
            entry++;
            start = i + 1;
        } else if (!IsNameChar(c)) {
            /* Includes the zero byte after the decoded text. */
            return -1;
        }
    }
    return entry == NAME_SLOTS ? 0 : -1;
}

/* 0 at least one name resolved, -1 malformed, -3 no name resolved. A name
   that does not resolve leaves its record as it was. */
extern "C" int32_t __QLX_API_PharseInitString(const char *initString, st_IPa out[3])
{
    uint8_t decoded[DECODE_BUF];
    char names[NAME_SLOTS][NAME_SLOT];
    int resolved = 0;

    if (initString == NULL) return -1;
    size_t n = strlen(initString);
    memset(decoded, 0, sizeof decoded);
    memset(names, 0, sizeof names);

    if (_QLX_InitString_Decode(initString, decoded, DECODE_BUF) == -1) return -1;
    /* The zero after the decoded text stops the scan long before the end of
       the buffer; the bound only keeps that obvious. */
    if (SplitNames(decoded, n < (size_t)DECODE_BUF ? n : (size_t)DECODE_BUF, names) != 0) return -1;

    for (int k = 0; k < NAME_SLOTS; k++) {
        if (QLX_gResolve(names[k], &out[k]) == 0) resolved++;
    }
    return resolved > 0 ? 0 : -3;
}
