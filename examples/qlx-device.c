/* qlx-device: a device that answers every command.
 *
 * It initialises the library as a device with the DID, key and init string
 * from its command line, waits for commands with QLX_ZEPA_Recv and answers
 * each with QLX_ZEPA_SendBack: an echo of the command, or a fixed text.
 * (a response the client is not waiting for yet is sent again after a
 * pause that grows from 10 ms to 100 ms). Every exchange is reported on
 * standard output, and so is the contact with
 * the servers as QLX_ZEPA_StatusCheck shows it: when a server first answers,
 * when none has answered a few seconds after the start (a wrong key looks
 * exactly like unreachable servers), when the servers fall silent and when
 * they answer again.
 *
 * Written in C against the public header only. */
#define _POSIX_C_SOURCE 200809L
#include "QLX_API_ZEPA64.h"
#include "QLX_API_ZEPA64_codes.h"
#include "qlx_tool.h"

#include <signal.h>
#include <stdio.h>
#ifndef _WIN32
#include <pthread.h>
#endif
#include <stdlib.h>
#include <string.h>

/* How long one response may keep trying while the client is not yet
   receiving (its RecvFrom may start after our response). One attempt lasts
   up to 3 s: through relays a response is repeated (to each relay in turn)
   only when a SendBack has a second or more to spare. */
#define SENDBACK_BUDGET_MS 8000u
#define SENDBACK_LIMIT_MS  3000u

/* No server answer this long after the start is worth a plain word: by then
   the first requests and their repeat have gone out. */
#define FIRST_CONTACT_WAIT_S     5u
/* A registered device hears its relays at every keep-alive, about every
   40 s; more than two periods of silence means the servers stopped
   answering. */
#define SERVER_SILENCE_DEFAULT_S 90ul

/* The contact with the servers, as last reported. */
enum contact_state { CONTACT_WAITING, CONTACT_NONE_YET, CONTACT_HEARD, CONTACT_SILENT };

struct contact_watch {
    enum contact_state state;
    uint64_t startMs;
    int32_t silenceS;
};

static volatile sig_atomic_t g_stop = 0;

/* The stop flags are shared with the thread that takes the stop signals
   (POSIX), so they are read and written atomically there; on Windows a
   signal handler sets g_stop, which sig_atomic_t covers. */
#ifdef _WIN32
#define STOP_REQUESTED() (g_stop != 0)
#else
#define STOP_REQUESTED() (__atomic_load_n(&g_stop, __ATOMIC_RELAXED) != 0)
#endif

#ifdef _WIN32
/* Windows: the handler sets the flag, which the loop sees within the
   second its Recv waits at most. */
static void on_signal(int sig)
{
    (void)sig;
    g_stop = 1;
}
#else
/* Elsewhere the device waits in Recv for as long as it has nothing to do,
   so that an idle device sleeps: SIGINT and SIGTERM are taken by a thread of
   their own, which ends the waiting Recv with QLX_ZEPA_Recv_Break (a signal
   handler may not call the library). It breaks again for a few seconds, in
   case the main loop was between two Recv calls. */
static sigset_t g_stopSignals;
static int g_stopped = 0;

static void *take_stop_signal(void *arg)
{
    int sig = 0;
    (void)arg;
    if (sigwait(&g_stopSignals, &sig) != 0) return NULL;
    __atomic_store_n(&g_stop, 1, __ATOMIC_RELAXED);
    for (int i = 0; i < 200 && !__atomic_load_n(&g_stopped, __ATOMIC_RELAXED); i++) {
        (void)QLX_ZEPA_Recv_Break();
        tool_sleep_ms(50);
    }
    return NULL;
}

/* Before the library's threads start, so that they inherit the mask and
   only the signal thread takes the two signals. False when it cannot run. */
static int start_signal_thread(void)
{
    pthread_t t;
    sigemptyset(&g_stopSignals);
    sigaddset(&g_stopSignals, SIGINT);
    sigaddset(&g_stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &g_stopSignals, NULL) != 0) return 0;
    if (pthread_create(&t, NULL, take_stop_signal, NULL) != 0) return 0;
    pthread_detach(t);
    return 1;
}
#endif

/* How long one Recv waits. Until a server has answered, a second, so that
   the first contact is reported on time; then as long as the contact watch
   allows, since a stop signal ends the wait itself (Windows: a second). */
static int32_t recv_wait_ms(const struct contact_watch *w)
{
#ifdef _WIN32
    (void)w;
    return 1000;
#else
    if (w->state != CONTACT_HEARD && w->state != CONTACT_SILENT) return 1000;
    /* Often enough that a silence of the servers is reported within about
       half its limit of the moment it passes it. */
    int32_t ms = w->silenceS * 500;
    if (ms > 10000) ms = 10000;
    return ms < 1000 ? 1000 : ms;
#endif
}

static void usage(FILE *to)
{
    fprintf(to, "usage: qlx-device --did DID (--key KEY | --key-file FILE) --init INITSTRING\n"
                "                  [options]\n"
                "\n"
                "Answers every command it receives, until interrupted (Ctrl-C).\n"
                "\n"
                "  --did DID        this device's identifier, e.g. ABC-123456-DEF: letters,\n"
                "                   digits, letters, in any case, with or without dashes;\n"
                "                   printed as the library reads it (ABC-000042-DEF)\n"
                "  --key KEY        the network key, exactly 16 characters\n"
                "  --key-file FILE  read the key from FILE instead (16 characters, a line end\n"
                "                   at most); without either, from the environment's QLX_KEY.\n"
                "                   Both keep the key out of the process list\n"
                "  --init TEXT      init string naming the three servers (see qlx-initstring)\n"
                "  --port N         local UDP port (0..65535, default 0: random in 10000..29999)\n"
                "  --echo           answer with the command itself (default)\n"
                "  --reply TEXT     answer every command with TEXT\n"
                "  --count N        exit after N exchanges\n"
                "  --lan-clients    take first commands only from clients on the local network\n"
                "  --server-silence S\n"
                "                   report when no server packet came for S seconds\n"
                "                   (1..86400, default 90: more than two keep-alive periods)\n"
                "  --version        the program's and the library's version\n"
                "  --help           this text\n"
                "\n"
                "Lines starting with \"registration:\" report the contact with the servers.\n");
}

/* Prints at most 60 bytes of a message, as text when it is printable. */
static void print_data(const uint8_t *p, uint16_t n)
{
    int printable = 1;
    for (uint16_t i = 0; i < n; i++)
        if (p[i] < 0x20 || p[i] > 0x7e) printable = 0;
    if (printable) {
        printf("\"%.*s%s\"", n > 60 ? 60 : (int)n, (const char *)p, n > 60 ? "..." : "");
    } else {
        printf("(binary)");
    }
}

/* Reports a change in the contact with the servers. Called after each
   Recv: about once a second until a server answered, then at least every
   ten seconds while no command comes. */
static void watch_contact(struct contact_watch *w, uint64_t nowMs)
{
    int32_t last = -1;
    uint64_t upS = (nowMs - w->startMs) / 1000u;

    if (QLX_ZEPA_StatusCheck(&last, NULL, NULL) != QLX_OK) return;
    if (last >= 0 && (w->state == CONTACT_WAITING || w->state == CONTACT_NONE_YET)) {
        printf("registration: a server answered %llu s after the start (last server packet %d s ago)\n",
               (unsigned long long)upS, (int)last);
        w->state = CONTACT_HEARD;
    } else if (last < 0 && w->state == CONTACT_WAITING && upS >= FIRST_CONTACT_WAIT_S) {
        printf("registration: no server has answered in %llu s. Check that --key is the network's key "
               "(a wrong key looks like a dead server), that the init string names servers this host can "
               "reach, and that UDP to and from their port 32700 is not blocked. Clients on the local "
               "network can still reach this device.\n",
               (unsigned long long)upS);
        w->state = CONTACT_NONE_YET;
    } else if (last > w->silenceS && w->state == CONTACT_HEARD) {
        printf("registration: no server packet for %d s: the servers do not answer the keep-alive, so "
               "commands through the relays cannot reach this device\n",
               (int)last);
        w->state = CONTACT_SILENT;
    } else if (last >= 0 && last <= w->silenceS && w->state == CONTACT_SILENT) {
        printf("registration: the servers answer again (last server packet %d s ago)\n", (int)last);
        w->state = CONTACT_HEARD;
    }
}

/* Sends the response, trying again while the client answers that its
   RecvFrom is not waiting yet: after a pause growing from one cycle to
   100 ms, so that a client that never receives is not flooded. */
static int32_t send_response(int32_t client, const uint8_t *data, uint16_t size)
{
    uint64_t start = tool_now_ms();
    int32_t rc;
    for (unsigned attempt = 1;; attempt++) {
        rc = QLX_ZEPA_SendBack(client, data, size, SENDBACK_LIMIT_MS);
        uint64_t spent = tool_now_ms() - start;
        if (rc != QLX_ERR_CLIENT_NOT_RECEIVING || STOP_REQUESTED() || spent >= SENDBACK_BUDGET_MS) break;
        unsigned pause = tool_retry_pause_ms(attempt, tool_random());
        if (pause > SENDBACK_BUDGET_MS - spent) pause = (unsigned)(SENDBACK_BUDGET_MS - spent);
        tool_sleep_ms(pause);
        if (STOP_REQUESTED() || tool_now_ms() - start >= SENDBACK_BUDGET_MS) break;
    }
    return rc;
}

int main(int argc, char **argv)
{
    const char *did = NULL, *keyArg = NULL, *keyFile = NULL, *init = NULL, *reply = NULL;
    unsigned long port = 0, count = 0, silence = SERVER_SILENCE_DEFAULT_S;
    uint32_t recvOption = 0;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            tool_print_version("qlx-device");
            return 0;
        }
        if (strcmp(a, "--echo") == 0) {
            reply = NULL;
            continue;
        }
        if (strcmp(a, "--lan-clients") == 0) {
            recvOption = 1;
            continue;
        }
        if (v == NULL) {
            fprintf(stderr, "qlx-device: %s needs a value (or unknown option)\n", a);
            return 2;
        }
        if (strcmp(a, "--did") == 0) did = v;
        else if (strcmp(a, "--key") == 0) keyArg = v;
        else if (strcmp(a, "--key-file") == 0) keyFile = v;
        else if (strcmp(a, "--init") == 0) init = v;
        else if (strcmp(a, "--reply") == 0) reply = v;
        else if (strcmp(a, "--port") == 0) {
            if (!tool_parse_number(v, 65535, &port)) {
                fprintf(stderr, "qlx-device: --port must be 0..65535\n");
                return 2;
            }
        } else if (strcmp(a, "--count") == 0) {
            if (!tool_parse_number(v, 4294967295ul, &count)) {
                fprintf(stderr, "qlx-device: --count must be a number (0: no limit)\n");
                return 2;
            }
        } else if (strcmp(a, "--server-silence") == 0) {
            if (!tool_parse_number(v, 86400, &silence) || silence == 0) {
                fprintf(stderr, "qlx-device: --server-silence must be 1..86400 seconds\n");
                return 2;
            }
        } else {
            fprintf(stderr, "qlx-device: unknown option %s (see --help)\n", a);
            return 2;
        }
        i++;
    }
    if (did == NULL || init == NULL) {
        fprintf(stderr, "qlx-device: --did and --init are required (see --help)\n");
        return 2;
    }
    /* The library reads a device's own DID up to its 40th character. */
    char didText[TOOL_DID_TEXT_MAX];
    if (tool_did_text(did, TOOL_DID_OWN_MAX, didText) != 0) {
        fprintf(stderr,
                "qlx-device: the DID \"%s\" is malformed: it must be letters, digits, letters (e.g. "
                "ABC-123456-DEF)\n",
                did);
        return 2;
    }
    char keyFromFile[TOOL_KEY_LENGTH + 1];
    const char *key = NULL;
    if (!tool_choose_key("qlx-device", keyArg, keyFile, keyFromFile, &key)) return 2;
    if (reply != NULL && strlen(reply) > 1280) {
        fprintf(stderr, "qlx-device: --reply text is longer than 1280 bytes\n");
        return 2;
    }

#ifdef _WIN32
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
#else
    if (!start_signal_thread()) {
        fprintf(stderr, "qlx-device: cannot start the thread that takes SIGINT and SIGTERM\n");
        return 1;
    }
#endif
    setvbuf(stdout, NULL, _IOLBF, 0);

    int32_t rc = QLX_ZEPA_Initialize(init, (uint32_t)port, did, key);
    if (rc != QLX_OK) {
        fprintf(stderr, "qlx-device: initialisation failed: %s (%d): %s\n", QLX_ResultName(rc), (int)rc,
                QLX_ResultText(rc));
        return 1;
    }
    printf("device %s ready, waiting for commands\n", didText);
    struct contact_watch watch = {CONTACT_WAITING, tool_now_ms(), (int32_t)silence};

    unsigned long done = 0;
    int status = 0;
    while (!STOP_REQUESTED() && (count == 0 || done < count)) {
        uint8_t cmd[1280];
        uint16_t size = sizeof cmd;
        int32_t client = QLX_ZEPA_Recv(cmd, &size, (uint32_t)recv_wait_ms(&watch), recvOption);
        watch_contact(&watch, tool_now_ms());
        if (client == QLX_ERR_TIMEOUT) continue;
        if (client == QLX_ERR_USER_BREAK && STOP_REQUESTED()) break;
        if (client < 0) {
            fprintf(stderr, "qlx-device: receive failed: %s (%d): %s\n", QLX_ResultName(client), (int)client,
                    QLX_ResultText(client));
            status = 1;
            break;
        }
        const uint8_t *answer = cmd;
        uint16_t answerSize = size;
        if (reply != NULL) {
            answer = (const uint8_t *)reply;
            answerSize = (uint16_t)strlen(reply);
            if (answerSize == 0) {
                answer = (const uint8_t *)" ";
                answerSize = 1;
            }
        }
        done++;
        printf("exchange %lu: command of %u bytes from client %d: ", done, (unsigned)size, (int)client);
        print_data(cmd, size);
        printf("\n");
        rc = send_response(client, answer, answerSize);
        if (rc == QLX_OK) {
            printf("exchange %lu: response of %u bytes taken by the client\n", done, (unsigned)answerSize);
        } else {
            printf("exchange %lu: response not delivered: %s (%d)\n", done, QLX_ResultName(rc), (int)rc);
        }
        /* The exchange is over: free the client handle, so that any number of
           clients can come and go. The library remembers the client's last
           command for ten minutes, so a late copy of it is not taken again. */
        QLX_ZEPA_CloseHandle(client);
    }

#ifndef _WIN32
    __atomic_store_n(&g_stopped, 1, __ATOMIC_RELAXED);
#endif
    QLX_ZEPA_DeInitialize();
    printf("device %s stopped after %lu exchange(s)\n", didText, done);
    return status;
}
