/* What the command-line programs qlx-send, qlx-device and qlx-status share:
 * --version, number and key arguments, the DID's printed form, and the
 * pauses of a retry loop.
 *
 * Written in C99 against the public header only, like the programs. Every
 * function is static inline, so a program uses what it needs. The including
 * file defines _POSIX_C_SOURCE (for clock_gettime, nanosleep and getpid)
 * before its first include. */
#ifndef QLX_TOOL_H
#define QLX_TOOL_H

#include "QLX_API_ZEPA64.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#ifndef QLX_TOOLS_VERSION
#define QLX_TOOLS_VERSION "unknown"
#endif

/* Exit status of every program for arguments it refuses. */
#define TOOL_EXIT_BAD_ARGUMENTS 2

/* The program's version and that of the library it runs with. */
static inline void tool_print_version(const char *program)
{
    uint32_t v = 0;
    (void)QLX_ZEPA_GetAPIVersion(&v);
    printf("%s %s (library %u.%u.%u.%u)\n", program, QLX_TOOLS_VERSION, (unsigned)(v >> 24 & 0xffu),
           (unsigned)(v >> 16 & 0xffu), (unsigned)(v >> 8 & 0xffu), (unsigned)(v & 0xffu));
}

/* A number argument: decimal digits only (no sign, no blank, nothing
   after), at most max. 1 taken into *out, 0 refused (*out untouched). */
static inline int tool_parse_number(const char *text, unsigned long max, unsigned long *out)
{
    unsigned long v = 0;
    if (text == NULL || text[0] == 0) return 0;
    for (const char *p = text; *p != 0; p++) {
        if (*p < '0' || *p > '9') return 0;
        unsigned long digit = (unsigned long)(*p - '0');
        if (v > (max - digit) / 10u) return 0;
        v = v * 10u + digit;
    }
    *out = v;
    return 1;
}

/* ---- the key ---- */

#define TOOL_KEY_LENGTH 16

/* The key from a file: the file holds the 16 characters and at most a line
   end ("\n" or "\r\n") after them. 1 with the key in out, 0 with the
   reason on standard error. */
static inline int tool_read_key_file(const char *program, const char *path, char out[TOOL_KEY_LENGTH + 1])
{
    char buf[TOOL_KEY_LENGTH + 4];
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        fprintf(stderr, "%s: cannot read the key file %s\n", program, path);
        return 0;
    }
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char *end = (char *)memchr(buf, '\n', n);
    if (end != NULL && end == buf + n - 1) {
        if (end > buf && end[-1] == '\r') end--;
        *end = 0;
        n = (size_t)(end - buf);
    }
    if (n != TOOL_KEY_LENGTH || strlen(buf) != n) {
        fprintf(stderr, "%s: the key file must hold exactly 16 characters (and at most a line end)\n", program);
        return 0;
    }
    memcpy(out, buf, TOOL_KEY_LENGTH + 1);
    return 1;
}

/* Picks the key: --key, or --key-file, or else the environment's QLX_KEY
   (the last two keep it out of the process list). 1 with *key set, 0 with
   the reason on standard error. */
static inline int tool_choose_key(const char *program, const char *keyArg, const char *keyFile,
                                  char fromFile[TOOL_KEY_LENGTH + 1], const char **key)
{
    if (keyArg != NULL && keyFile != NULL) {
        fprintf(stderr, "%s: --key and --key-file exclude each other\n", program);
        return 0;
    }
    if (keyFile != NULL) {
        if (!tool_read_key_file(program, keyFile, fromFile)) return 0;
        *key = fromFile;
        return 1;
    }
    *key = keyArg != NULL ? keyArg : getenv("QLX_KEY");
    if (*key == NULL) {
        fprintf(stderr, "%s: a key is required: --key, --key-file or QLX_KEY (see --help)\n", program);
        return 0;
    }
    if (strlen(*key) != TOOL_KEY_LENGTH) {
        fprintf(stderr, "%s: the key must be exactly 16 characters, not %u\n", program, (unsigned)strlen(*key));
        return 0;
    }
    return 1;
}

/* ---- the DID ---- */

/* The longest printed DID: 8 letters, a dash, 10 digits, a dash, 8
   letters, and the terminator. */
#define TOOL_DID_TEXT_MAX 29
/* The library reads at most this many characters of a DID. */
#define TOOL_DID_SCAN_MAX 64
/* ... and of the DID that a device gives Initialize, this many. */
#define TOOL_DID_OWN_MAX  40

/* The one printed form of a DID, as the library reads it: the letters in
   capitals, letter runs and digit runs joined by one dash whatever dashes
   stood between them (the text ends at the first other character), each
   run of letters cut to its first 8, and the serial number (at most
   4294967295: a longer run of digits counts as that) written with at least
   6 digits: "pyd1dev", "PYD-1-DEV" and "PYD--000001-dev" are all
   "PYD-000001-DEV". maxChars: how much of the text counts (64, or 40 for a
   device's own DID). 0 with the form in out, -1 when the library refuses
   the DID: its normalised text is not letters, dash, digits, dash,
   letters. */
static inline int tool_did_text(const char *did, size_t maxChars, char out[TOOL_DID_TEXT_MAX])
{
    char norm[TOOL_DID_SCAN_MAX];
    size_t len = 0;
    int lastWasLetter = 1;

    if (did == NULL) return -1;
    if (maxChars > TOOL_DID_SCAN_MAX) maxChars = TOOL_DID_SCAN_MAX;
    for (size_t i = 0; i < maxChars && did[i] != 0; i++) {
        char c = did[i];
        int isLetter;
        if (c >= '0' && c <= '9') {
            isLetter = 0;
        } else if (c >= 'a' && c <= 'z') {
            isLetter = 1;
            c = (char)(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            isLetter = 1;
        } else if (c == '-') {
            continue;
        } else {
            break;
        }
        int dash = isLetter != lastWasLetter;
        /* The normalised text is cut so that it ends in a run's character. */
        if (len + (size_t)dash + 1 > sizeof norm - 1) break;
        if (dash) norm[len++] = '-';
        norm[len++] = c;
        lastWasLetter = isLetter;
    }
    norm[len] = 0;

    const char *dash1 = strchr(norm, '-');
    const char *dash2 = dash1 != NULL ? strchr(dash1 + 1, '-') : NULL;
    if (len == 0 || norm[0] < 'A' || norm[0] > 'Z' || dash2 == NULL || strchr(dash2 + 1, '-') != NULL) return -1;

    unsigned long long serial = 0;
    for (const char *p = dash1 + 1; p < dash2; p++) {
        serial = serial * 10u + (unsigned long long)(*p - '0');
        if (serial > 0xFFFFFFFFull) {
            serial = 0xFFFFFFFFull;
            break;
        }
    }
    int prefixLen = (int)(dash1 - norm) < 8 ? (int)(dash1 - norm) : 8;
    snprintf(out, TOOL_DID_TEXT_MAX, "%.*s-%06lu-%.8s", prefixLen, norm, (unsigned long)serial, dash2 + 1);
    return 0;
}

/* ---- pauses between the attempts of a retry loop ---- */

/* A refusal such as "not receiving yet" comes back within a cycle or two,
   so a loop that sends again at once makes hundreds of attempts a second,
   each of which the other side must refuse. The pauses: one cycle (10 ms)
   before each of the first TOOL_RETRY_SHORT_PAUSES retries, so that a peer
   busy for a moment (up to about 200 ms) is reached within a cycle of its
   return, as without pauses; then doubled for each further one up to
   100 ms; each less a random part of up to a quarter, so that several
   senders refused at the same moment do not come back in step. A peer that
   never gets ready gets at most about 47 attempts in its first two seconds
   and 13 a second after that. */
#define TOOL_RETRY_FIRST_PAUSE_MS   10u
#define TOOL_RETRY_SHORT_PAUSES     20u
#define TOOL_RETRY_LONGEST_PAUSE_MS 100u

/* The pause before retry number retry (1 for the first), with random any
   random number. */
static inline unsigned tool_retry_pause_ms(unsigned retry, unsigned random)
{
    unsigned full = TOOL_RETRY_FIRST_PAUSE_MS;
    for (unsigned i = TOOL_RETRY_SHORT_PAUSES; i < retry && full < TOOL_RETRY_LONGEST_PAUSE_MS; i++) full *= 2u;
    if (full > TOOL_RETRY_LONGEST_PAUSE_MS) full = TOOL_RETRY_LONGEST_PAUSE_MS;
    return full - random % (full / 4u + 1u);
}

static inline uint64_t tool_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static inline void tool_sleep_ms(unsigned ms)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ms / 1000u);
    ts.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* A random number for the pauses (xorshift, seeded from the clock and the
   process id on first use): it only has to differ between processes. */
static inline unsigned tool_random(void)
{
    static uint32_t state;
    if (state == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        state = (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() << 16) ^ 0x9e3779b9u;
        if (state == 0) state = 1;
    }
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return (unsigned)state;
}

#endif /* QLX_TOOL_H */
