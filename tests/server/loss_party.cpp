/* qlx-loss-party: the device or the client of the relay loss harness
 * (relay_loss_nettest.cpp), each its own library instance in a process of
 * its own. It uses the public header only, as an application would.
 *
 *   qlx-loss-party device --did DID --key KEY --init INIT
 *                  [--sendback-ms 2000] [--sendback-budget-ms 2000]
 *       Loops Recv (1 s slices) and answers every command with "re:" and the
 *       command. SendBack gets --sendback-ms per call and is called again,
 *       after a pause of 20 ms, on "client not receiving" (-24) while
 *       --sendback-budget-ms since the first call have not passed. Until
 *       SIGTERM. Prints
 *         ready
 *         exchange TOKEN sendback RC tries N
 *         recv RC                      (a Recv failure other than -3)
 *
 *   qlx-loss-party client --did DID --key KEY --init INIT --run NAME
 *                  --count N [--port P] [--size BYTES] [--recvfrom-ms 2000]
 *                  [--sendto-budget-ms 10000] [--warmup N] [--reuse-handle]
 *       N exchanges, through the relays only: SendTo with option 1, called
 *       again after a pause of 20 ms on "device not receiving" (-23) and "no
 *       server reply" (-25) within --sendto-budget-ms,
 *       then RecvFrom with --recvfrom-ms. Command i is "NAME:i " and filler
 *       up to --size bytes, so no two are identical. Before them, up to
 *       --warmup exchanges "NAME-warmup:i" until one succeeds. The device
 *       handle is closed after each exchange unless --reuse-handle. Prints
 *         warmup OK|FAILED after N
 *         x TOKEN sendto RC tries N recvfrom RC match 0|1 us MICROSECONDS
 *         done
 *       (recvfrom 1: not called), then stays initialised, so that the
 *       device's last response still finds its acknowledgement, until
 *       SIGTERM or 60 s.
 *
 * Exit status: 0, 1 when Initialize failed, 2 for bad arguments.
 */
#include "QLX_API_ZEPA64.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int)
{
    gStop = 1;
}

using Clock = std::chrono::steady_clock;

/* The pause before a send is tried again after "not receiving". */
const int kRetryPauseMs = 20;

long long MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

struct Args {
    std::string mode, did, key, init, run;
    unsigned long port = 0, count = 0, size = 100, warmup = 0;
    unsigned long sendBackMs = 2000, sendBackBudgetMs = 2000, recvFromMs = 2000, sendToBudgetMs = 10000;
    bool reuseHandle = false;
};

bool Parse(int argc, char **argv, Args *a)
{
    if (argc < 2) return false;
    a->mode = argv[1];
    for (int i = 2; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--reuse-handle") {
            a->reuseHandle = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (opt == "--did") a->did = v;
        else if (opt == "--key") a->key = v;
        else if (opt == "--init") a->init = v;
        else if (opt == "--run") a->run = v;
        else if (opt == "--port") a->port = strtoul(v, nullptr, 10);
        else if (opt == "--count") a->count = strtoul(v, nullptr, 10);
        else if (opt == "--size") a->size = strtoul(v, nullptr, 10);
        else if (opt == "--warmup") a->warmup = strtoul(v, nullptr, 10);
        else if (opt == "--sendback-ms") a->sendBackMs = strtoul(v, nullptr, 10);
        else if (opt == "--sendback-budget-ms") a->sendBackBudgetMs = strtoul(v, nullptr, 10);
        else if (opt == "--recvfrom-ms") a->recvFromMs = strtoul(v, nullptr, 10);
        else if (opt == "--sendto-budget-ms") a->sendToBudgetMs = strtoul(v, nullptr, 10);
        else return false;
    }
    if (a->did.empty() || a->key.size() != 16 || a->init.empty() || a->port > 65535) return false;
    if (a->mode == "client") return !a->run.empty() && a->size >= 16 && a->size <= 1280;
    return a->mode == "device";
}

/* The token of a command: its text up to the first space. */
std::string TokenOf(const uint8_t *p, uint16_t n)
{
    std::string s((const char *)p, n);
    size_t sp = s.find(' ');
    return sp == std::string::npos ? s : s.substr(0, sp);
}

int RunDevice(const Args &a)
{
    int32_t rc = QLX_ZEPA_Initialize(a.init.c_str(), (uint32_t)a.port, a.did.c_str(), a.key.c_str());
    if (rc != QLX_OK) {
        printf("initialize %d\n", (int)rc);
        return 1;
    }
    printf("ready\n");
    while (!gStop) {
        uint8_t cmd[1280];
        uint16_t size = sizeof cmd;
        int32_t client = QLX_ZEPA_Recv(cmd, &size, 1000, 0);
        if (client < 0) {
            if (client != QLX_ERR_TIMEOUT) {
                printf("recv %d\n", (int)client);
                /* A failing Recv returns at once: pace the loop. */
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            continue;
        }
        uint8_t resp[1283];
        memcpy(resp, "re:", 3);
        uint16_t respSize = (uint16_t)(size > 1277 ? 1277 : size);
        memcpy(resp + 3, cmd, respSize);
        respSize += 3;
        auto t0 = Clock::now();
        int tries = 0;
        for (;;) {
            rc = QLX_ZEPA_SendBack(client, resp, respSize, (uint32_t)a.sendBackMs);
            tries++;
            if (rc != QLX_ERR_CLIENT_NOT_RECEIVING || gStop || MsSince(t0) >= (long long)a.sendBackBudgetMs) break;
            /* "Not receiving" comes back within a round trip while the client
               is still in its send: paced, not a tight loop. */
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
        }
        QLX_ZEPA_CloseHandle(client);
        printf("exchange %s sendback %d tries %d\n", TokenOf(cmd, size).c_str(), (int)rc, tries);
    }
    QLX_ZEPA_DeInitialize();
    printf("stopped\n");
    return 0;
}

struct Outcome {
    int32_t sendTo = 0;   /* 0: a handle, else SendTo's last result */
    int tries = 0;        /* SendTo calls */
    int32_t recvFrom = 1; /* 1: not called */
    bool match = false;   /* the response is "re:" and the command */
    long long us = 0;     /* first SendTo to the return of RecvFrom */
};

/* One exchange; *handle is the device handle kept between exchanges with
   --reuse-handle (-1: none). */
Outcome Exchange(const Args &a, const std::string &command, int32_t *handle)
{
    Outcome o;
    auto t0 = Clock::now();
    /* -36 from RecvFrom: the device holds no exchange for this client any
       more (its SendBack gave up while every copy of the response and every
       answer to a poll was lost). As the header says, the command goes
       again: the same bytes within a minute are not delivered a second
       time, and the device answers them with the response it kept. */
    for (int round = 0; round < 4; round++) {
        int32_t dh;
        for (;;) {
            dh = QLX_ZEPA_SendTo(a.did.c_str(), command.data(), (uint16_t)command.size(), 1);
            o.tries++;
            /* -23: the device was not in Recv yet (still answering the last
               command); it was not taken, so the same bytes may go again.
               -25: every relay-list request of a fresh entry, or its answer,
               was lost; a new send asks again at once. Paced: -23 can come
               back within a round trip. */
            bool again = dh == QLX_ERR_DEVICE_NOT_RECEIVING || dh == QLX_ERR_NO_SERVER_REPLY;
            if (!again || gStop || MsSince(t0) >= (long long)a.sendToBudgetMs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
        }
        if (dh < 0) {
            o.sendTo = dh;
            break;
        }
        o.sendTo = 0;
        uint8_t buf[1280];
        uint16_t size = sizeof buf;
        o.recvFrom = QLX_ZEPA_RecvFrom(dh, buf, &size, (uint32_t)a.recvFromMs);
        o.match = o.recvFrom == QLX_OK && size == command.size() + 3 && memcmp(buf, "re:", 3) == 0 &&
                  memcmp(buf + 3, command.data(), command.size()) == 0;
        bool closed = o.recvFrom == QLX_ERR_REMOTE_CLOSED;
        if (a.reuseHandle && !closed) {
            if (*handle >= 0 && *handle != dh) QLX_ZEPA_CloseHandle(*handle);
            *handle = dh;
        } else {
            QLX_ZEPA_CloseHandle(dh);
            if (*handle == dh) *handle = -1;
        }
        if (!closed || gStop || MsSince(t0) >= (long long)a.sendToBudgetMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    }
    o.us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    return o;
}

std::string Command(const Args &a, const std::string &token)
{
    std::string c = token + " ";
    while (c.size() < a.size) c += 'x';
    return c;
}

int RunClient(const Args &a)
{
    int32_t rc = QLX_ZEPA_Initialize(a.init.c_str(), (uint32_t)a.port, nullptr, a.key.c_str());
    if (rc != QLX_OK) {
        printf("initialize %d\n", (int)rc);
        return 1;
    }
    int32_t handle = -1;
    if (a.warmup > 0) {
        bool ok = false;
        unsigned long n = 0;
        while (!ok && n < a.warmup && !gStop) {
            Outcome o = Exchange(a, Command(a, a.run + "-warmup:" + std::to_string(n)), &handle);
            ok = o.match;
            n++;
        }
        printf("warmup %s after %lu\n", ok ? "OK" : "FAILED", n);
    }
    for (unsigned long i = 0; i < a.count && !gStop; i++) {
        std::string token = a.run + ":" + std::to_string(i);
        Outcome o = Exchange(a, Command(a, token), &handle);
        printf("x %s sendto %d tries %d recvfrom %d match %d us %lld\n", token.c_str(), (int)o.sendTo, o.tries,
               (int)o.recvFrom, o.match ? 1 : 0, o.us);
    }
    printf("done\n");
    auto t0 = Clock::now();
    while (!gStop && MsSince(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (handle >= 0) QLX_ZEPA_CloseHandle(handle);
    QLX_ZEPA_DeInitialize();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Args a;
    if (!Parse(argc, argv, &a)) {
        fprintf(stderr, "usage: qlx-loss-party device|client --did DID --key KEY --init INIT [options]"
                        " (see the comment at the top of loss_party.cpp)\n");
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return a.mode == "device" ? RunDevice(a) : RunClient(a);
}
