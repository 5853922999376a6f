/* Retry loops with and without pauses, against a real device process on the
 * local-network path, in the private network namespace of
 * tests/netns-run.sh:
 *
 *   - time to reach a device that is busy for N ms (N = 0, 20, 100, 500):
 *     the client's command is refused (-23) until the device is back in
 *     Recv. The paced loop of qlx-send (examples/qlx_tool.h: 10 ms twenty
 *     times, then doubling to 100 ms, with jitter) beside the loop that sends again at once, its
 *     yardstick, run alternately in the same process; the table gives the
 *     medians, the ratio paced / at once, and the attempts per command;
 *   - a device that does not receive for the whole 2 s limit: the commands
 *     each loop sends it, and the processor time the device process spends
 *     meanwhile (refusing them), paced and at once.
 *
 * Compare the ratios, not the absolute times: the machine is shared.
 *
 *   tests/netns-run.sh build-bench/bench/bench_retry [--trials N]
 */
#define _POSIX_C_SOURCE 200809L
#include "frame/frame_internal.h"
#include "qlx_tool.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kKey[] = "RetryBenchKey16c";
const char kDID[] = "RTB-000001-DEV";
const unsigned kBusyMs[] = {0, 20, 100, 500};
const unsigned kNeverReadyMs = 2000; /* the limit of the never-ready runs */

std::string InitString()
{
    /* Nobody serves these: everything stays on the local network. */
    char code[256] = {0};
    QLX_InitStringEncode("127.0.0.1,127.0.0.2,127.0.0.3,", code);
    return code;
}

/* The device: answers every command with "ok", then stays away from Recv
   for as many milliseconds as the command's text says ("busy N #seq").
   Ends when its parent does. */
[[noreturn]] void DeviceLife(const std::string &init)
{
    if (QLX_ZEPA_Initialize(init.c_str(), 0, kDID, kKey) != QLX_OK) _exit(3);
    for (int round = 0; round < 1000000; round++) {
        char cmd[1281];
        uint16_t n = 1280;
        int32_t client = QLX_ZEPA_Recv(cmd, &n, 1000, 0);
        if (client < 0) continue;
        cmd[n] = 0;
        unsigned busy = 0;
        if (std::sscanf(cmd, "busy %u", &busy) != 1) busy = 0;
        int32_t rc = QLX_ERR_CLIENT_NOT_RECEIVING;
        uint64_t start = tool_now_ms();
        for (unsigned attempt = 1; rc == QLX_ERR_CLIENT_NOT_RECEIVING && tool_now_ms() - start < 8000; attempt++) {
            rc = QLX_ZEPA_SendBack(client, "ok", 2, 3000);
            if (rc == QLX_ERR_CLIENT_NOT_RECEIVING) tool_sleep_ms(tool_retry_pause_ms(attempt, tool_random()));
        }
        QLX_ZEPA_CloseHandle(client);
        if (busy > 0) tool_sleep_ms(busy);
    }
    _exit(0);
}

/* The processor time of a process so far, in clock ticks. */
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (fields >> f); i++) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) stime = std::atol(f.c_str());
    }
    return utime + stime;
}

uint64_t NowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

struct Attempted {
    int32_t rc = 0;
    unsigned attempts = 0;
    double ms = 0; /* from the first attempt to the last one's end */
};

/* Sends text until the device takes it or limitMs is used up: after each
   refusal at once, or after qlx-send's pause. */
Attempted SendLoop(const std::string &text, bool paced, unsigned limitMs)
{
    Attempted a;
    const uint64_t startUs = NowUs();
    uint64_t start = tool_now_ms();
    for (;;) {
        a.attempts++;
        a.rc = QLX_ZEPA_SendTo(kDID, text.data(), (uint16_t)text.size(), 2);
        uint64_t spent = tool_now_ms() - start;
        bool retry = a.rc == QLX_ERR_DEVICE_NOT_RECEIVING || a.rc == QLX_ERR_DEVICE_NO_ACK ||
                     a.rc == QLX_ERR_NO_SERVER_REPLY;
        if (!retry || spent >= limitMs) break;
        if (paced) {
            unsigned pause = tool_retry_pause_ms(a.attempts, tool_random());
            if (pause > limitMs - spent) pause = (unsigned)(limitMs - spent);
            tool_sleep_ms(pause);
            if (tool_now_ms() - start >= limitMs) break;
        }
    }
    a.ms = (double)(NowUs() - startUs) / 1000.0;
    return a;
}

/* Collects the device's answer on a handle and closes it. */
bool Collect(int32_t device)
{
    if (device < 0) return false;
    char buf[16];
    uint16_t n = sizeof buf;
    int32_t rc = QLX_ZEPA_RecvFrom(device, buf, &n, 5000);
    QLX_ZEPA_CloseHandle(device);
    return rc == QLX_OK;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool InsideTestNamespace()
{
    const char *in = getenv("QLX_IN_NETNS");
    return in != nullptr && std::strcmp(in, "1") == 0 && getenv("QLX_NETNS_UNAVAILABLE") == nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    unsigned trials = 9;
    for (int i = 1; i < argc; i++) {
        unsigned long v = 0;
        if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc && tool_parse_number(argv[i + 1], 1000, &v) &&
            v > 0) {
            trials = (unsigned)v;
            i++;
        } else {
            std::fprintf(stderr, "usage: tests/netns-run.sh bench_retry [--trials N]\n");
            return 2;
        }
    }
    if (!InsideTestNamespace()) {
        std::fprintf(stderr, "bench_retry: opens sockets; run it as tests/netns-run.sh %s\n", argv[0]);
        return 77;
    }
    const std::string init = InitString();
    const pid_t parent = getpid();
    std::fflush(stdout);
    pid_t device = fork();
    if (device == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        DeviceLife(init);
    }
    if (device < 0) {
        std::perror("fork");
        return 1;
    }
    int status = 0;
    int32_t rc = QLX_ZEPA_Initialize(init.c_str(), 0, nullptr, kKey);
    if (rc != QLX_OK) {
        std::fprintf(stderr, "bench_retry: Initialize failed: %d\n", (int)rc);
        status = 1;
    }
    unsigned seq = 0;
    auto next = [&seq](unsigned busy) { return "busy " + std::to_string(busy) + " #" + std::to_string(++seq); };
    /* The device is up once a first command goes through (bounded). */
    bool up = false;
    for (int i = 0; i < 50 && !up && status == 0; i++) up = Collect(SendLoop(next(0), true, 1000).rc);
    if (!up && status == 0) {
        std::fprintf(stderr, "bench_retry: the device did not answer\n");
        status = 1;
    }

    if (status == 0) {
        std::printf("Time to reach a device busy for N ms (median of %u; paced: qlx-send's pauses, at once: "
                    "the yardstick)\n\n",
                    trials);
        std::printf("| busy N ms | paced ms | at once ms | paced / at once | attempts paced | attempts at once | "
                    "failed |\n|---|---|---|---|---|---|---|\n");
        for (unsigned busy : kBusyMs) {
            std::vector<double> ms[2], attempts[2];
            unsigned failed = 0;
            for (unsigned t = 0; t < trials; t++) {
                for (int paced = 1; paced >= 0; paced--) {
                    /* The device answers this one, then is busy. */
                    if (!Collect(SendLoop(next(busy), true, 10000).rc)) {
                        failed++;
                        continue;
                    }
                    Attempted a = SendLoop(next(0), paced != 0, 10000);
                    if (!Collect(a.rc)) {
                        failed++;
                        continue;
                    }
                    ms[paced].push_back(a.ms);
                    attempts[paced].push_back((double)a.attempts);
                }
            }
            double paced = Median(ms[1]), once = Median(ms[0]);
            std::printf("| %u | %.1f | %.1f | %.2f | %.0f | %.0f | %u |\n", busy, paced, once,
                        once > 0 ? paced / once : 0.0, Median(attempts[1]), Median(attempts[0]), failed);
        }

        std::printf("\nA device that does not receive for the whole %u ms limit (median of %u)\n\n", kNeverReadyMs,
                    trials < 5 ? trials : 5u);
        std::printf("| loop | commands sent | commands / s | device CPU %% | paced / at once (commands) | paced / "
                    "at once (CPU) |\n|---|---|---|---|---|---|\n");
        std::vector<double> sent[2], cpu[2];
        const long ticks = sysconf(_SC_CLK_TCK);
        for (unsigned t = 0; t < (trials < 5 ? trials : 5u); t++) {
            for (int paced = 1; paced >= 0; paced--) {
                if (!Collect(SendLoop(next(kNeverReadyMs + 500), true, 10000).rc)) continue;
                long before = CpuTicks(device);
                Attempted a = SendLoop(next(0), paced != 0, kNeverReadyMs);
                long after = CpuTicks(device);
                sent[paced].push_back((double)a.attempts);
                if (before >= 0 && after >= before && a.ms > 0)
                    cpu[paced].push_back(100.0 * (double)(after - before) / (double)ticks / (a.ms / 1000.0));
                /* Wait (bounded) until the device is back, and take its answer. */
                if (a.rc >= 0) Collect(a.rc);
                else Collect(SendLoop(next(0), true, 10000).rc);
            }
        }
        const char *names[2] = {"at once", "paced"};
        for (int paced = 1; paced >= 0; paced--) {
            double n = Median(sent[paced]), c = Median(cpu[paced]);
            double n0 = Median(sent[0]), c0 = Median(cpu[0]);
            std::printf("| %s | %.0f | %.0f | %.1f | %.3f | %.2f |\n", names[paced], n, n / (kNeverReadyMs / 1000.0), c,
                        n0 > 0 ? n / n0 : 0.0, c0 > 0 ? c / c0 : 0.0);
        }
    }

    QLX_ZEPA_DeInitialize();
    kill(device, SIGKILL);
    waitpid(device, nullptr, 0);
    return status;
}
