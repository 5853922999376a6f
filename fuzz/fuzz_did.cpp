/* libFuzzer target: DID normalisation, validation and parsing. A parsed DID
   holds capital letters (zero-filled) in Prefix and Suffix, and parsing
   succeeds exactly when the normalised text is valid. */
#include "frame/frame_internal.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

static void CheckText8(const char *field)
{
    int k = 0;
    if (field[0] < 'A' || field[0] > 'Z') abort();
    for (; k < 8 && field[k] != 0; k++) {
        if (field[k] < 'A' || field[k] > 'Z') abort();
    }
    for (; k < 8; k++) {
        if (field[k] != 0) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 512) return 0;
    std::vector<char> text(data, data + size);
    text.push_back(0);

    char normalised[64];
    memset(normalised, 0, sizeof normalised);
    __QLX_API__DIDFormat(text.data(), normalised);
    if (memchr(normalised, 0, sizeof normalised) == nullptr) abort();
    int32_t valid = __QLX_API__CheckValidDID(normalised);

    st_DID did;
    memset(&did, 0xEE, sizeof did);
    int32_t rc = __QLX_API_PharseDID(text.data(), &did);
    if (rc != 0 && rc != -1) abort();
    if ((rc == 0) != (valid == 0)) abort();
    if (rc == 0) {
        CheckText8(did.Prefix);
        CheckText8(did.Suffix);
    } else {
        for (size_t k = 0; k < sizeof did; k++) {
            if (((const uint8_t *)&did)[k] != 0xEE) abort();
        }
    }
    return 0;
}
