/* qlx-status: whether this host reaches a network's servers, and how they
 * see it.
 *
 * It initialises the library as a client with the key and init string of
 * its command line, greets the servers with QLX_ZEPA_NetworkDetect and
 * prints the address and port that a server saw (the WAN side: a NAT's
 * public address), the local ones, whether they differ (a NAT), and what
 * QLX_ZEPA_StatusCheck reports about the contact with the servers. With
 * --json it prints one JSON object instead, for scripts.
 *
 * A server answers only a greeting made under the network's own key, so a
 * wrong key and unreachable servers look the same: no answer.
 *
 * Written in C against the public header only. */
#define _POSIX_C_SOURCE 200809L
#include "QLX_API_ZEPA64.h"
#include "QLX_API_ZEPA64_codes.h"
#include "qlx_tool.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { EXIT_ANSWERED = 0, EXIT_NO_ANSWER = 1, EXIT_BAD_ARGUMENTS = 2 };

#define DEFAULT_TIMEOUT_MS 5000ul

static void usage(FILE *to)
{
    fprintf(to, "usage: qlx-status (--key KEY | --key-file FILE) --init INITSTRING [options]\n"
                "\n"
                "Greets the network's servers and prints the address and port they see\n"
                "(a NAT's public side), the local ones, and the contact with the servers.\n"
                "\n"
                "  --key KEY         the network key, exactly 16 characters\n"
                "  --key-file FILE   read the key from FILE instead (16 characters, a line end\n"
                "                    at most); without either, from the environment's QLX_KEY.\n"
                "                    Both keep the key out of the process list\n"
                "  --init TEXT       init string naming the three servers (see qlx-initstring)\n"
                "  --timeout-ms N    how long to wait for a server's answer (1..600000,\n"
                "                    default 5000)\n"
                "  --port N          local UDP port (0..65535, default 0: random in 10000..29999)\n"
                "  --json            print one JSON object instead of text\n"
                "  --version         the program's and the library's version\n"
                "  --help            this text\n"
                "\n"
                "Exit status: 0 a server answered, 1 none answered (wrong key, servers\n"
                "unreachable or UDP blocked) or the library failed, 2 bad arguments.\n");
}

static void print_text(const st_NetInfo *info, int32_t lastContact, int nat)
{
    if (!info->bDetected) {
        printf("servers:      no answer. Check the key (a wrong key looks like a dead server),\n"
               "              that the init string names servers this host can reach, and\n"
               "              that UDP to and from their port 32700 is not blocked.\n");
        return;
    }
    printf("servers:      answered (last server packet %d s ago)\n", (int)lastContact);
    printf("WAN address:  %s port %u (%s), as the server saw this host\n", info->MyWanIP, (unsigned)info->MyWanPort,
           info->MyWanIP6);
    printf("LAN address:  %s port %u (%s)\n", info->MyLanIP, (unsigned)info->MyLanPort, info->MyLanIP6);
    if (nat) {
        printf("NAT:          yes: the servers see another address or port than this host's\n"
               "              own; devices and clients need no port forwarding, but the NAT's\n"
               "              UDP timeout must exceed the keep-alive period (about 40 s)\n");
    } else {
        printf("NAT:          no: the servers see this host's own address and port\n");
    }
}

static void print_json(const st_NetInfo *info, int32_t lastContact, int nat)
{
    /* Every text is a dotted or IPv6 address: nothing needs escaping. */
    printf("{\"detected\": %s, \"last_server_contact_s\": %d, \"nat\": %s, "
           "\"wan\": {\"ip\": \"%s\", \"ip6\": \"%s\", \"port\": %u}, "
           "\"lan\": {\"ip\": \"%s\", \"ip6\": \"%s\", \"port\": %u}}\n",
           info->bDetected ? "true" : "false", (int)lastContact, info->bDetected ? (nat ? "true" : "false") : "null",
           info->MyWanIP, info->MyWanIP6, (unsigned)info->MyWanPort, info->MyLanIP, info->MyLanIP6,
           (unsigned)info->MyLanPort);
}

int main(int argc, char **argv)
{
    const char *keyArg = NULL, *keyFile = NULL, *init = NULL;
    unsigned long port = 0, timeoutMs = DEFAULT_TIMEOUT_MS;
    int json = 0;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            tool_print_version("qlx-status");
            return 0;
        }
        if (strcmp(a, "--json") == 0) {
            json = 1;
            continue;
        }
        if (strcmp(a, "--key") != 0 && strcmp(a, "--key-file") != 0 && strcmp(a, "--init") != 0 &&
            strcmp(a, "--port") != 0 && strcmp(a, "--timeout-ms") != 0) {
            fprintf(stderr, "qlx-status: unknown option %s (see --help)\n", a);
            return EXIT_BAD_ARGUMENTS;
        }
        if (v == NULL) {
            fprintf(stderr, "qlx-status: %s needs a value\n", a);
            return EXIT_BAD_ARGUMENTS;
        }
        if (strcmp(a, "--key") == 0) {
            keyArg = v;
        } else if (strcmp(a, "--key-file") == 0) {
            keyFile = v;
        } else if (strcmp(a, "--init") == 0) {
            init = v;
        } else if (strcmp(a, "--port") == 0) {
            if (!tool_parse_number(v, 65535, &port)) {
                fprintf(stderr, "qlx-status: --port must be 0..65535\n");
                return EXIT_BAD_ARGUMENTS;
            }
        } else if (!tool_parse_number(v, 600000, &timeoutMs) || timeoutMs == 0) {
            fprintf(stderr, "qlx-status: --timeout-ms must be 1..600000\n");
            return EXIT_BAD_ARGUMENTS;
        }
        i++;
    }
    if (init == NULL) {
        fprintf(stderr, "qlx-status: --init is required (see --help)\n");
        return EXIT_BAD_ARGUMENTS;
    }
    char keyFromFile[TOOL_KEY_LENGTH + 1];
    const char *key = NULL;
    if (!tool_choose_key("qlx-status", keyArg, keyFile, keyFromFile, &key)) return EXIT_BAD_ARGUMENTS;

    int32_t rc = QLX_ZEPA_Initialize(init, (uint32_t)port, NULL, key);
    if (rc != QLX_OK) {
        fprintf(stderr, "qlx-status: initialisation failed: %s (%d): %s\n", QLX_ResultName(rc), (int)rc,
                QLX_ResultText(rc));
        return EXIT_NO_ANSWER;
    }
    st_NetInfo info;
    int32_t lastContact = -1;
    rc = QLX_ZEPA_NetworkDetect(&info, (uint32_t)timeoutMs);
    if (rc == QLX_OK) rc = QLX_ZEPA_StatusCheck(&lastContact, NULL, NULL);
    QLX_ZEPA_DeInitialize();
    if (rc != QLX_OK) {
        fprintf(stderr, "qlx-status: %s (%d): %s\n", QLX_ResultName(rc), (int)rc, QLX_ResultText(rc));
        return EXIT_NO_ANSWER;
    }

    int nat = strcmp(info.MyWanIP, info.MyLanIP) != 0 || info.MyWanPort != info.MyLanPort;
    if (json) print_json(&info, lastContact, nat);
    else print_text(&info, lastContact, nat);
    return info.bDetected ? EXIT_ANSWERED : EXIT_NO_ANSWER;
}
