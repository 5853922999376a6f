/* libFuzzer target: init-string decoding and grammar. Name resolution is
   replaced by a parser that accepts only dotted IPv4 text, so no lookup
   leaves the process. The first input byte picks a mode:
   0 - the rest is an encoded init string, decoded and parsed as given;
   1 - the rest is plain text, encoded here and then parsed, so that the
       fuzzer reaches the grammar; decoding must give the text back. */
#include "frame/frame_internal.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

static int32_t ResolveDottedOnly(const char *name, st_IPa *out)
{
    unsigned int part[4];
    int k = 0;
    const char *s = name;
    for (k = 0; k < 4; k++) {
        unsigned int v = 0;
        int digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4) {
            v = v * 10 + (unsigned int)(*s - '0');
            s++;
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255) return -1;
        part[k] = v;
        if (k < 3) {
            if (*s != '.') return -1;
            s++;
        }
    }
    if (*s != 0) return -1;
    memset(out, 0, sizeof(*out));
    for (k = 0; k < 4; k++) out->b[12 + k] = (uint8_t)part[k];
    return 0;
}

static void Parse(const char *text)
{
    st_IPa servers[3];
    memset(servers, 0, sizeof servers);
    int32_t rc = __QLX_API_PharseInitString(text, servers);
    if (rc != 0 && rc != -1 && rc != -3) abort();
}

static void DecodeSizes(const char *text)
{
    const int32_t sizes[] = {1, 2, 54, 127, 128};
    for (int32_t size : sizes) {
        /* Exact-size buffer: a write past size is caught. */
        std::vector<uint8_t> out((size_t)size, 0);
        int32_t rc = _QLX_InitString_Decode(text, out.data(), size);
        if (rc != 0 && rc != -1) abort();
    }
}

static void EncodeRoundTrip(const std::vector<char> &plain)
{
    size_t n = strlen(plain.data());
    if (n >= 128) return;
    std::vector<char> encoded(2 * n + 1, 0);
    QLX_InitStringEncode(plain.data(), encoded.data());
    if (strlen(encoded.data()) != 2 * n) abort();
    std::vector<uint8_t> decoded(128, 0);
    if (_QLX_InitString_Decode(encoded.data(), decoded.data(), 128) != 0) abort();
    if (memcmp(decoded.data(), plain.data(), n) != 0 || decoded[n] != 0) abort();
    Parse(encoded.data());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QLX_gResolve = ResolveDottedOnly;
    if (size < 1 || size > 1024) return 0;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    if (data[0] & 1) {
        EncodeRoundTrip(text);
    } else {
        DecodeSizes(text.data());
        Parse(text.data());
    }
    return 0;
}
