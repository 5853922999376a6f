/* Exchange benchmark: device processes and one client process in the test
 * network namespace, each its own library instance, doing sequential
 * exchanges (SendTo, Recv, SendBack, RecvFrom) of 100 bytes on the
 * local-network path, on a device handle that stays open.
 *
 * Reports p50 and p99 latency and exchanges per second, for one client
 * thread to one device and for four client threads to four devices.
 * It uses the public header, and the frame's internal header for the
 * init-string encoder.
 *
 * Run it inside a namespace (the library broadcasts its search):
 *   tests/netns-run.sh build/bench/bench_exchange [exchanges]
 */
#include "QLX_API_ZEPA64.h"
#include "frame/frame_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *kKey = "BenchKey16Chars!";
/* Nobody answers on these servers: the benchmark runs on the LAN path only. */
const char *kServers = "127.0.0.1,127.0.0.2,127.0.0.3,";
std::string gInit;

using Clock = std::chrono::steady_clock;

std::string DeviceDID(int i) { return "BENCH-" + std::to_string(100 + i) + "-DEV"; }

/* A device: answers every command with the same bytes, until killed. A
   response that reaches the client before its RecvFrom is refused (-24), so
   it tries again within its own time limit. */
[[noreturn]] void RunDevice(int i)
{
    std::string did = DeviceDID(i);
    int32_t rc = QLX_ZEPA_Initialize(gInit.c_str(), 0, did.c_str(), kKey);
    if (rc != QLX_OK) {
        fprintf(stderr, "device %s: Initialize %d\n", did.c_str(), rc);
        _exit(1);
    }
    for (;;) {
        uint8_t buf[1280];
        uint16_t size = sizeof buf;
        int32_t client = QLX_ZEPA_Recv(buf, &size, 1000, 0);
        if (client < 0) continue;
        auto until = Clock::now() + std::chrono::seconds(5);
        do {
            rc = QLX_ZEPA_SendBack(client, buf, size, 1000);
        } while (rc == QLX_ERR_CLIENT_NOT_RECEIVING && Clock::now() < until);
    }
}

struct Result {
    std::vector<double> ms;
    int failures = 0;
};

/* One client thread: exchanges with one device, each command carrying a
   sequence number (identical bytes under a new index within 60 s would be
   acknowledged but not delivered). */
void RunClient(int device, int first, int exchanges, Result *out)
{
    std::string did = DeviceDID(device);
    uint8_t cmd[100];
    uint8_t resp[1280];
    for (int n = first; n < first + exchanges; n++) {
        memset(cmd, 'a' + device, sizeof cmd);
        snprintf((char *)cmd, sizeof cmd, "seq %d of thread %d", n, device);
        auto t0 = Clock::now();
        int32_t handle = -1;
        auto until = t0 + std::chrono::seconds(5);
        do {
            handle = QLX_ZEPA_SendTo(did.c_str(), cmd, sizeof cmd, 2);
        } while (handle == QLX_ERR_DEVICE_NOT_RECEIVING && Clock::now() < until);
        if (handle < 0) {
            out->failures++;
            continue;
        }
        uint16_t size = sizeof resp;
        int32_t rc = QLX_ZEPA_RecvFrom(handle, resp, &size, 3000);
        if (rc != QLX_OK || size != sizeof cmd || memcmp(resp, cmd, sizeof cmd) != 0) {
            out->failures++;
            continue;
        }
        out->ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void Report(const char *name, const std::vector<Result> &results, double seconds)
{
    std::vector<double> all;
    int failures = 0;
    for (const Result &r : results) {
        all.insert(all.end(), r.ms.begin(), r.ms.end());
        failures += r.failures;
    }
    printf("%-28s exchanges %5zu  failures %3d  p50 %7.2f ms  p99 %7.2f ms  %8.1f exchanges/s\n", name,
           all.size(), failures, Percentile(all, 0.50), Percentile(all, 0.99), (double)all.size() / seconds);
}

void Scenario(const char *name, int threads, int exchanges)
{
    std::vector<Result> results(threads);
    /* Warm-up: find every device on the local network once (sequence -1, so
       that no measured command repeats its bytes). */
    for (int t = 0; t < threads; t++) {
        Result warm;
        RunClient(t, -1, 1, &warm);
    }
    auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) workers.emplace_back(RunClient, t, 0, exchanges, &results[t]);
    for (std::thread &w : workers) w.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Report(name, results, seconds);
}

} // namespace

int main(int argc, char **argv)
{
    int exchanges = argc > 1 ? atoi(argv[1]) : 1000;
    if (exchanges <= 0) exchanges = 1000;
    char init[256] = {0};
    _QLX_InitString_Encode(kServers, init);
    gInit = init;

    const int kDevices = 4;
    std::vector<pid_t> devices;
    for (int i = 0; i < kDevices; i++) {
        pid_t pid = fork();
        if (pid == 0) RunDevice(i);
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        devices.push_back(pid);
    }
    int rc = QLX_ZEPA_Initialize(gInit.c_str(), 0, nullptr, kKey);
    if (rc != QLX_OK) {
        fprintf(stderr, "client: Initialize %d\n", rc);
    } else {
        /* Give the devices their start (sockets bound, engines running). */
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Scenario("1 client thread, 1 device", 1, exchanges);
        Scenario("4 client threads, 4 devices", 4, exchanges);
        QLX_ZEPA_DeInitialize();
    }
    for (pid_t pid : devices) kill(pid, SIGKILL);
    for (pid_t pid : devices) waitpid(pid, nullptr, 0);
    return rc == QLX_OK ? 0 : 1;
}
