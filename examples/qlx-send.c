/* qlx-send: sends one command to a device and prints its response.
 *
 * It initialises the library as a client, sends the command with
 * QLX_ZEPA_SendTo (or QLX_ZEPA_SendToByServer for a device of another
 * network), collects the response with QLX_ZEPA_RecvFrom and prints it.
 * While the device is not receiving yet (busy with another command), does
 * not acknowledge (a device behind a NAT whose mapping expired is reachable
 * again at its next keep-alive) or no server answered, it sends again,
 * after a pause that grows from 10 ms to 100 ms, as long as --timeout-ms
 * allows, and says so on standard error.
 *
 * Written in C against the public header only. */
#define _POSIX_C_SOURCE 200809L
#include "QLX_API_ZEPA64.h"
#include "QLX_API_ZEPA64_codes.h"
#include "qlx_tool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The response gets at least this long, however long the sending took. */
#define RESPONSE_MIN_MS 1000u
#define TIMEOUT_DEFAULT_MS 10000ul
#define TIMEOUT_MAX_MS     3600000ul

static void usage(FILE *to)
{
    fprintf(to, "usage: qlx-send --did DID (--key KEY | --key-file FILE) --init INITSTRING\n"
                "                [options] MESSAGE\n"
                "\n"
                "Sends MESSAGE (1 to 1280 bytes) to the device DID and prints its response.\n"
                "\n"
                "  --did DID           the target device, e.g. ABC-123456-DEF: letters, digits,\n"
                "                      letters, in any case, with or without dashes\n"
                "  --key KEY           this client's network key, exactly 16 characters\n"
                "  --key-file FILE     read the key from FILE instead (16 characters, a line\n"
                "                      end at most); without either, from the environment's\n"
                "                      QLX_KEY. Both keep the key out of the process list\n"
                "  --init TEXT         init string naming this client's three servers\n"
                "  --target-init TEXT  the target's servers, when it belongs to another network\n"
                "  --target-key KEY    the target network's key (with --target-init)\n"
                "  --target-key-file FILE  read it from FILE instead\n"
                "  --lan-only          only look for the device on the local network\n"
                "  --relay-only        only go through the relay servers\n"
                "  --timeout-ms N      when the last attempt may start (1..3600000, default\n"
                "                      10000). Until then the command is sent again, after a\n"
                "                      pause of 10 ms growing to 100 ms, while the device is not\n"
                "                      receiving yet, does not acknowledge it, or no server\n"
                "                      answered. It is no hard limit: an attempt that started\n"
                "                      runs to its end (up to about 6 s), and the response is\n"
                "                      then awaited for what is left, at least 1 s; so the\n"
                "                      whole run may take up to about 7 s longer than N\n"
                "  --port N            local UDP port (0..65535, default 0: random)\n"
                "  --version           the program's and the library's version\n"
                "  --help              this text\n"
                "\n"
                "Exit status: 0 response printed, 1 failure (the result code's name is shown),\n"
                "2 bad arguments.\n");
}

static int fail(const char *what, int32_t rc)
{
    fprintf(stderr, "qlx-send: %s failed: %s (%d): %s\n", what, QLX_ResultName(rc), (int)rc, QLX_ResultText(rc));
    return 1;
}

/* The results after which the same command is sent again, and what is said
   (once for each) when it is. */
static const struct {
    int32_t rc;
    const char *why;
} kRetried[] = {
    {QLX_ERR_DEVICE_NOT_RECEIVING, "the device is not receiving yet"},
    {QLX_ERR_DEVICE_NO_ACK, "the device did not acknowledge"},
    {QLX_ERR_NO_SERVER_REPLY, "no server answered and the device was not found on the local network"},
};
#define RETRIED_COUNT (sizeof kRetried / sizeof kRetried[0])

/* The row of kRetried of rc, or -1 when rc is not worth another attempt. */
static int retried_row(int32_t rc)
{
    for (size_t i = 0; i < RETRIED_COUNT; i++)
        if (kRetried[i].rc == rc) return (int)i;
    return -1;
}

/* Says, once for each reason, that the command goes again. */
static void say_retry(int row, int said[RETRIED_COUNT])
{
    if (said[row]) return;
    said[row] = 1;
    fprintf(stderr, "qlx-send: %s (%s): sending again until the time limit%s\n", kRetried[row].why,
            QLX_ResultName(kRetried[row].rc),
            kRetried[row].rc == QLX_ERR_DEVICE_NO_ACK
                ? " (a device behind a NAT is reachable again at its next keep-alive)"
                : "");
}

int main(int argc, char **argv)
{
    const char *did = NULL, *keyArg = NULL, *keyFile = NULL, *init = NULL, *message = NULL;
    const char *targetInit = NULL, *targetKey = NULL, *targetKeyFile = NULL;
    unsigned long port = 0, timeoutMs = TIMEOUT_DEFAULT_MS;
    uint32_t option = 0;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            tool_print_version("qlx-send");
            return 0;
        }
        if (strcmp(a, "--lan-only") == 0) {
            option |= 2u;
            continue;
        }
        if (strcmp(a, "--relay-only") == 0) {
            option |= 1u;
            continue;
        }
        if (a[0] != '-' || a[1] != '-') {
            if (message != NULL) {
                fprintf(stderr, "qlx-send: only one MESSAGE may be given\n");
                return 2;
            }
            message = a;
            continue;
        }
        if (v == NULL) {
            fprintf(stderr, "qlx-send: %s needs a value (or unknown option)\n", a);
            return 2;
        }
        if (strcmp(a, "--did") == 0) did = v;
        else if (strcmp(a, "--key") == 0) keyArg = v;
        else if (strcmp(a, "--key-file") == 0) keyFile = v;
        else if (strcmp(a, "--init") == 0) init = v;
        else if (strcmp(a, "--target-init") == 0) targetInit = v;
        else if (strcmp(a, "--target-key") == 0) targetKey = v;
        else if (strcmp(a, "--target-key-file") == 0) targetKeyFile = v;
        else if (strcmp(a, "--port") == 0) {
            if (!tool_parse_number(v, 65535, &port)) {
                fprintf(stderr, "qlx-send: --port must be 0..65535\n");
                return 2;
            }
        } else if (strcmp(a, "--timeout-ms") == 0) {
            if (!tool_parse_number(v, TIMEOUT_MAX_MS, &timeoutMs) || timeoutMs == 0) {
                fprintf(stderr, "qlx-send: --timeout-ms must be 1..%lu\n", TIMEOUT_MAX_MS);
                return 2;
            }
        } else {
            fprintf(stderr, "qlx-send: unknown option %s (see --help)\n", a);
            return 2;
        }
        i++;
    }
    if (did == NULL || init == NULL || message == NULL) {
        fprintf(stderr, "qlx-send: --did, --init and a MESSAGE are required (see --help)\n");
        return 2;
    }
    if (option == 3u) {
        fprintf(stderr, "qlx-send: --lan-only and --relay-only exclude each other\n");
        return 2;
    }
    char didText[TOOL_DID_TEXT_MAX];
    if (tool_did_text(did, TOOL_DID_SCAN_MAX, didText) != 0) {
        fprintf(stderr,
                "qlx-send: the DID \"%s\" is malformed: it must be letters, digits, letters (e.g. "
                "ABC-123456-DEF)\n",
                did);
        return 2;
    }
    char keyFromFile[TOOL_KEY_LENGTH + 1];
    const char *key = NULL;
    if (!tool_choose_key("qlx-send", keyArg, keyFile, keyFromFile, &key)) return 2;
    if (targetKey != NULL && targetKeyFile != NULL) {
        fprintf(stderr, "qlx-send: --target-key and --target-key-file exclude each other\n");
        return 2;
    }
    char targetKeyFromFile[TOOL_KEY_LENGTH + 1];
    if (targetKeyFile != NULL) {
        if (!tool_read_key_file("qlx-send", targetKeyFile, targetKeyFromFile)) return 2;
        targetKey = targetKeyFromFile;
    }
    if ((targetInit == NULL) != (targetKey == NULL)) {
        fprintf(stderr, "qlx-send: --target-init and --target-key (or --target-key-file) go together\n");
        return 2;
    }
    if (targetKey != NULL && strlen(targetKey) != 16) {
        fprintf(stderr, "qlx-send: the target key must be exactly 16 characters\n");
        return 2;
    }
    size_t len = strlen(message);
    if (len == 0 || len > 1280) {
        fprintf(stderr, "qlx-send: MESSAGE must be 1 to 1280 bytes\n");
        return 2;
    }

    int32_t rc = QLX_ZEPA_Initialize(init, (uint32_t)port, NULL, key);
    if (rc != QLX_OK) return fail("initialisation", rc);

    uint64_t start = tool_now_ms();
    int32_t device;
    unsigned attempts = 0;
    int said[RETRIED_COUNT] = {0};
    /* An attempt starts only within the time limit; one may last up to
       about six seconds. Between two attempts a pause, growing from one
       cycle to 100 ms, keeps a refusing device from being flooded. */
    for (;;) {
        attempts++;
        if (targetInit != NULL)
            device = QLX_ZEPA_SendToByServer(did, message, (uint16_t)len, option, targetInit, targetKey);
        else device = QLX_ZEPA_SendTo(did, message, (uint16_t)len, option);
        int row = retried_row(device);
        uint64_t spent = tool_now_ms() - start;
        if (row < 0 || spent >= timeoutMs) break;
        say_retry(row, said);
        unsigned pause = tool_retry_pause_ms(attempts, tool_random());
        if (pause > timeoutMs - spent) pause = (unsigned)(timeoutMs - spent);
        tool_sleep_ms(pause);
        if (tool_now_ms() - start >= timeoutMs) break;
    }
    if (device < 0) {
        if (attempts > 1)
            fprintf(stderr, "qlx-send: %u attempts in %llu ms\n", attempts,
                    (unsigned long long)(tool_now_ms() - start));
        int status = fail("sending the command", device);
        QLX_ZEPA_DeInitialize();
        return status;
    }

    uint8_t response[1281];
    uint16_t size = 1280;
    uint64_t spent = tool_now_ms() - start;
    uint32_t left = spent < timeoutMs ? (uint32_t)(timeoutMs - spent) : 0u;
    if (left < RESPONSE_MIN_MS) left = RESPONSE_MIN_MS;
    rc = QLX_ZEPA_RecvFrom(device, response, &size, left);
    int status = 0;
    if (rc == QLX_OK) {
        response[size] = 0;
        printf("%s\n", (const char *)response);
    } else {
        status = fail("receiving the response", rc);
    }
    QLX_ZEPA_CloseHandle(device);
    QLX_ZEPA_DeInitialize();
    return status;
}
