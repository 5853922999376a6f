/* qlx-send: sends one command to a device and prints its response.
 *
 * It initialises the library as a client, sends the command with
 * QLX_ZEPA_SendTo (or QLX_ZEPA_SendToByServer for a device of another
 * network), collects the response with QLX_ZEPA_RecvFrom and prints it.
 * Within --timeout-ms it sends again, after a pause of 20 ms, while the
 * device is not receiving yet (busy with another command), and at once while
 * it does not acknowledge (a device behind a NAT whose mapping expired is
 * reachable again at its next keep-alive), and says so on standard error.
 *
 * Written in C against the public header only. */
#define _POSIX_C_SOURCE 200809L
#include "QLX_API_ZEPA64.h"
#include "QLX_API_ZEPA64_codes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The response gets at least this long, however long the sending took. */
#define RESPONSE_MIN_MS 1000u

static uint64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* "Not receiving" comes back within a round trip while the device is still
   answering another command: the next attempt waits this long, so that the
   retries do not flood the device and its relays. */
#define RETRY_PAUSE_MS 20

static void pause_ms(unsigned ms)
{
    struct timespec ts = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
    nanosleep(&ts, NULL);
}

static void usage(FILE *to)
{
    fprintf(to, "usage: qlx-send --did DID --key KEY --init INITSTRING [options] MESSAGE\n"
                "\n"
                "Sends MESSAGE (1 to 1280 bytes) to the device DID and prints its response.\n"
                "\n"
                "  --did DID           the target device, e.g. ABC-123456-DEF\n"
                "  --key KEY           this client's network key, exactly 16 characters\n"
                "  --init TEXT         init string naming this client's three servers\n"
                "  --target-init TEXT  the target's servers, when it belongs to another network\n"
                "  --target-key KEY    the target network's key (with --target-init)\n"
                "  --lan-only          only look for the device on the local network\n"
                "  --relay-only        only go through the relay servers\n"
                "  --timeout-ms N      overall time limit (default 10000); within it the command\n"
                "                      is sent again while the device is not receiving yet\n"
                "                      or does not acknowledge it\n"
                "  --port N            local UDP port (default 0: random)\n"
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

/* The results after which the same command is sent again. */
static int worth_retrying(int32_t rc)
{
    return rc == QLX_ERR_DEVICE_NOT_RECEIVING || rc == QLX_ERR_DEVICE_NO_ACK;
}

/* Says, once for each of the two reasons, that the command goes again. */
static void say_retry(int32_t rc, int *saidNotReceiving, int *saidNoAck)
{
    if (rc == QLX_ERR_DEVICE_NOT_RECEIVING && !*saidNotReceiving) {
        fprintf(stderr, "qlx-send: the device is not receiving yet (%s): sending again until the time limit\n",
                QLX_ResultName(rc));
        *saidNotReceiving = 1;
    } else if (rc == QLX_ERR_DEVICE_NO_ACK && !*saidNoAck) {
        fprintf(stderr,
                "qlx-send: the device did not acknowledge (%s): sending again until the time limit (a device "
                "behind a NAT is reachable again at its next keep-alive)\n",
                QLX_ResultName(rc));
        *saidNoAck = 1;
    }
}

int main(int argc, char **argv)
{
    const char *did = NULL, *key = NULL, *init = NULL, *message = NULL;
    const char *targetInit = NULL, *targetKey = NULL;
    unsigned long port = 0, timeoutMs = 10000;
    uint32_t option = 0;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--help") == 0) {
            usage(stdout);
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
        else if (strcmp(a, "--key") == 0) key = v;
        else if (strcmp(a, "--init") == 0) init = v;
        else if (strcmp(a, "--target-init") == 0) targetInit = v;
        else if (strcmp(a, "--target-key") == 0) targetKey = v;
        else if (strcmp(a, "--port") == 0) port = strtoul(v, NULL, 10);
        else if (strcmp(a, "--timeout-ms") == 0) timeoutMs = strtoul(v, NULL, 10);
        else {
            fprintf(stderr, "qlx-send: unknown option %s (see --help)\n", a);
            return 2;
        }
        i++;
    }
    if (did == NULL || key == NULL || init == NULL || message == NULL) {
        fprintf(stderr, "qlx-send: --did, --key, --init and a MESSAGE are required (see --help)\n");
        return 2;
    }
    if (option == 3u) {
        fprintf(stderr, "qlx-send: --lan-only and --relay-only exclude each other\n");
        return 2;
    }
    if (strlen(key) != 16) {
        fprintf(stderr, "qlx-send: the key must be exactly 16 characters\n");
        return 2;
    }
    if ((targetInit == NULL) != (targetKey == NULL)) {
        fprintf(stderr, "qlx-send: --target-init and --target-key go together\n");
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
    if (port > 65535) {
        fprintf(stderr, "qlx-send: --port must be 0..65535\n");
        return 2;
    }

    int32_t rc = QLX_ZEPA_Initialize(init, (uint32_t)port, NULL, key);
    if (rc != QLX_OK) return fail("initialisation", rc);

    uint64_t start = now_ms();
    int32_t device;
    unsigned attempts = 0;
    int saidNotReceiving = 0, saidNoAck = 0;
    /* Each attempt starts within the time limit; one may last up to about
       six seconds. */
    for (;;) {
        attempts++;
        if (targetInit != NULL)
            device = QLX_ZEPA_SendToByServer(did, message, (uint16_t)len, option, targetInit, targetKey);
        else device = QLX_ZEPA_SendTo(did, message, (uint16_t)len, option);
        if (!worth_retrying(device) || now_ms() - start >= timeoutMs) break;
        say_retry(device, &saidNotReceiving, &saidNoAck);
        if (device == QLX_ERR_DEVICE_NOT_RECEIVING) pause_ms(RETRY_PAUSE_MS);
    }
    if (device < 0) {
        if (attempts > 1)
            fprintf(stderr, "qlx-send: %u attempts in %llu ms\n", attempts, (unsigned long long)(now_ms() - start));
        int status = fail("sending the command", device);
        QLX_ZEPA_DeInitialize();
        return status;
    }

    uint8_t response[1281];
    uint16_t size = 1280;
    uint64_t spent = now_ms() - start;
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
