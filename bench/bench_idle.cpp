/*
 * bench_idle: how often an idle, registered device wakes up, beside an idle
 * libcoap coap-server. Both run in the private network namespace of
 * tests/netns-run.sh:
 *
 *   - qlx-server plays the three configured servers and two relays on
 *     loopback; qlx-device starts and registers with it (bounded wait on the
 *     server's log), then nothing more is sent to it;
 *   - coap-server (Debian libcoap3-bin) listens on a loopback port, and
 *     nothing is sent to it either;
 *   - over the same window of --seconds (default 10) the wake-ups of every
 *     thread of each process are counted: the sum of voluntary_ctxt_switches
 *     and nonvoluntary_ctxt_switches over /proc/PID/task/STAR/status, before
 *     and after. A thread that sleeps until its time comes adds one per wake.
 *
 * The device's keep-alive goes out every 35 s: a window of 40 s or more
 * includes one.
 *
 *   tests/netns-run.sh build-bench/bench/bench_idle [--seconds N]
 *       [--qlx-server PATH] [--qlx-device PATH] [--coap-server PATH]
 *
 * Every wait is bounded, every child is ended by its process id.
 */
#include "QLX_API_ZEPA64.h"
#include "frame/frame_internal.h"
#include "netns_guard.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QLX_SERVER_PATH
#define QLX_SERVER_PATH "qlx-server"
#endif
#ifndef QLX_DEVICE_PATH
#define QLX_DEVICE_PATH "qlx-device"
#endif

namespace {

const char *kKey = "BenchKey16Chars!";
const char *kServers = "127.0.0.1,127.0.0.2,127.0.0.3,";
const char *kDID = "IDLE-000100-DEV"; /* as the server logs it */
const char *kDevicePort = "20100";
const char *kCoapPort = "5683";
const double kRegisterLimitSec = 30;
const int kMaxSeconds = 3600;

using Clock = std::chrono::steady_clock;

double Now()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}
void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

/* Lines of text that hold every one of the parts. */
int CountLines(const std::string &text, const std::vector<std::string> &parts)
{
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        bool all = true;
        for (const std::string &p : parts) all = all && line.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

/* Starts a program with its output in logPath; 0 when it could not. */
pid_t Start(const std::vector<std::string> &args, const std::string &logPath)
{
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execv(argv[0], (char *const *)argv.data());
        _exit(127);
    }
    return pid > 0 ? pid : 0;
}

bool Reaped(pid_t pid)
{
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

/* Ends a child of ours: sig, up to ms for it to end, then SIGKILL. The pid is
   cleared once reaped, so no signal goes to a number given to another. */
void Stop(pid_t &pid, int ms)
{
    if (pid <= 0) return;
    if (!Reaped(pid)) {
        kill(pid, SIGTERM);
        for (int i = 0; i < ms && !Reaped(pid); i++) SleepMs(1);
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid = 0;
}

/* Wake-ups so far (context switches, both kinds) of one thread of the
   process, by thread id, with the thread's name. */
struct ThreadWakes {
    std::string tid, name;
    long long wakes;
};

/* Of every thread of the process; empty when it is gone. */
std::vector<ThreadWakes> Wakes(pid_t pid)
{
    std::vector<ThreadWakes> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ThreadWakes t = {e->d_name, "", 0};
        std::istringstream lines(ReadFile(dir + "/" + e->d_name + "/status"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 5, "Name:") == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) t.wakes += atoll(line.c_str() + 24);
            if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) t.wakes += atoll(line.c_str() + 27);
        }
        out.push_back(t);
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const ThreadWakes &a, const ThreadWakes &b) { return a.tid < b.tid; });
    return out;
}

long long Sum(const std::vector<ThreadWakes> &ts)
{
    long long n = 0;
    for (const ThreadWakes &t : ts) n += t.wakes;
    return n;
}

/* Wake-ups of each thread within the window: after minus before (a thread
   started within it counts from 0). */
std::string PerThread(const std::vector<ThreadWakes> &before, const std::vector<ThreadWakes> &after, double window)
{
    std::string s;
    for (const ThreadWakes &a : after) {
        long long b = 0;
        for (const ThreadWakes &x : before)
            if (x.tid == a.tid) b = x.wakes;
        s += (s.empty() ? "" : ", ") + a.name + " (" + a.tid + ") " + std::to_string(a.wakes - b) + " = " +
             Fmt("%.2f", (double)(a.wakes - b) / window) + "/s";
    }
    return s;
}

/* The first of the names found as an executable on PATH (or a path given). */
std::string FindProgram(const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        if (name.find('/') != std::string::npos) {
            if (access(name.c_str(), X_OK) == 0) return name;
            continue;
        }
        const char *path = getenv("PATH");
        std::istringstream dirs(path ? path : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            std::string full = dir + "/" + name;
            if (access(full.c_str(), X_OK) == 0) return full;
        }
    }
    return "";
}

/* A UDP socket bound to the port, in the namespace's table. */
bool Listening(const char *port)
{
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X ", (unsigned)atoi(port));
    return ReadFile("/proc/net/udp").find(hex) != std::string::npos;
}

struct Options {
    int seconds = 10;
    std::string server = QLX_SERVER_PATH;
    std::string device = QLX_DEVICE_PATH;
    std::string coap;
};

bool Parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--seconds" && v) o->seconds = atoi(v);
        else if (a == "--qlx-server" && v) o->server = v;
        else if (a == "--qlx-device" && v) o->device = v;
        else if (a == "--coap-server" && v) o->coap = v;
        else return false;
        i++;
    }
    return o->seconds >= 1 && o->seconds <= kMaxSeconds;
}

/* Registered: the device's relays reported to all three configured servers,
   and its address known at both relays. */
bool Registered(const std::string &serverLog)
{
    bool all = true;
    for (const char *s : {"127.0.0.1:32700", "127.0.0.2:32700", "127.0.0.3:32700"})
        all = all && CountLines(serverLog, {std::string("registered ") + kDID + " relays", "1001", "1002",
                                            std::string("at server ") + s}) > 0;
    for (const char *relay : {"via relay 1001", "via relay 1002"})
        all = all && CountLines(serverLog, {std::string("device ") + kDID + " at", relay}) > 0;
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!Parse(argc, argv, &o)) {
        fprintf(stderr,
                "usage: tests/netns-run.sh bench_idle [--seconds N (1..%d, default 10)] [--qlx-server PATH]\n"
                "       [--qlx-device PATH] [--coap-server PATH]\n",
                kMaxSeconds);
        return 2;
    }
    std::string why;
    if (!InsideTestNamespace(&why)) {
        fprintf(stderr,
                "bench_idle opens sockets and runs only inside the test namespace (%s):\n"
                "  tests/netns-run.sh %s\n",
                why.c_str(), argv[0]);
        return 77;
    }
    for (const std::string *p : {&o.server, &o.device}) {
        if (access(p->c_str(), X_OK) != 0) {
            fprintf(stderr, "bench_idle: %s not found\n", p->c_str());
            return 1;
        }
    }
    std::string coap = FindProgram(
        o.coap.empty()
            ? std::vector<std::string>{"coap-server", "coap-server-notls", "coap-server-openssl", "coap-server-gnutls"}
            : std::vector<std::string>{o.coap});
    char init[256] = {0};
    QLX_InitStringEncode(kServers, init);

    char dirTemplate[] = "/tmp/qlx-bench-idle-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = dirTemplate;
    std::string serverLog = dir + "/server.log", deviceLog = dir + "/device.log", coapLog = dir + "/coap.log";

    int status = 1;
    pid_t server = 0, device = 0, coapPid = 0;
    std::string notes;
    do {
        server = Start({o.server, "--key", kKey, "--log-level", "info", "--server", "127.0.0.1", "--server",
                        "127.0.0.2", "--server", "127.0.0.3", "--relay", "1001@127.0.0.1:32801", "--relay",
                        "1002@127.0.0.2:32802"},
                       serverLog);
        if (server == 0) {
            fprintf(stderr, "bench_idle: fork failed\n");
            break;
        }
        double limit = Now() + 5;
        while (CountLines(ReadFile(serverLog), {"ready"}) == 0 && Now() < limit && !Reaped(server)) SleepMs(10);
        if (CountLines(ReadFile(serverLog), {"ready"}) == 0) {
            fprintf(stderr, "bench_idle: qlx-server did not start: %s\n", ReadFile(serverLog).substr(0, 300).c_str());
            break;
        }
        double t0 = Now();
        device = Start({o.device, "--did", kDID, "--key", kKey, "--init", init, "--port", kDevicePort}, deviceLog);
        if (device == 0) {
            fprintf(stderr, "bench_idle: fork failed\n");
            break;
        }
        limit = t0 + kRegisterLimitSec;
        while (!Registered(ReadFile(serverLog)) && Now() < limit && !Reaped(device)) SleepMs(20);
        if (!Registered(ReadFile(serverLog))) {
            fprintf(stderr, "bench_idle: the device did not register within %.0f s: %s\n", kRegisterLimitSec,
                    ReadFile(deviceLog).substr(0, 300).c_str());
            break;
        }
        notes += "- the device registered (both relays, three configured servers) " + Fmt("%.2f", Now() - t0) +
                 " s after it was started\n";
        if (!coap.empty()) {
            coapPid = Start({coap, "-A", "127.0.0.1", "-p", kCoapPort}, coapLog);
            limit = Now() + 5;
            while (coapPid != 0 && !Listening(kCoapPort) && Now() < limit && !Reaped(coapPid)) SleepMs(10);
            if (coapPid == 0 || !Listening(kCoapPort)) {
                notes += "- " + coap + " did not start: " + ReadFile(coapLog).substr(0, 200) + "\n";
                Stop(coapPid, 2000);
            }
        }

        /* The same window for both. */
        std::vector<ThreadWakes> dev0 = Wakes(device), coap0;
        if (coapPid) coap0 = Wakes(coapPid);
        double w0 = Now();
        for (int i = 0; i < o.seconds * 10 && !Reaped(device); i++) SleepMs(100);
        std::vector<ThreadWakes> dev1 = Wakes(device), coap1;
        if (coapPid) coap1 = Wakes(coapPid);
        double window = Now() - w0;
        if (dev0.empty() || dev1.empty()) {
            fprintf(stderr, "bench_idle: qlx-device ended during the window: %s\n",
                    ReadFile(deviceLog).substr(0, 300).c_str());
            break;
        }

        char when[32];
        time_t t = time(nullptr);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", gmtime(&t));
        double loads[3] = {0, 0, 0};
        if (getloadavg(loads, 3) != 3) loads[0] = loads[1] = loads[2] = 0;
        std::string version = QLX_ZEPA_GetAPIVersion(nullptr);
        version = version.substr(0, version.find('\n'));
        printf("bench_idle, %s UTC: nproc %ld, load average %.2f %.2f %.2f, library %s, window %.1f s\n\n", when,
               sysconf(_SC_NPROCESSORS_ONLN), loads[0], loads[1], loads[2], version.c_str(), window);
        printf("| process (idle) | threads | wake-ups | wake-ups/s | ÷ coap-server |\n");
        printf("|---|---:|---:|---:|---:|\n");
        long long devWakes = Sum(dev1) - Sum(dev0);
        double devRate = (double)devWakes / window;
        bool haveCoap = coapPid != 0 && !coap0.empty() && !coap1.empty();
        long long coapWakes = haveCoap ? Sum(coap1) - Sum(coap0) : 0;
        double coapRate = (double)coapWakes / window;
        std::string ratio = haveCoap && coapRate > 0 ? Fmt("%.2f", devRate / coapRate) : "–";
        printf("| qlx-device, registered | %zu | %lld | %.2f | %s |\n", dev1.size(), devWakes, devRate, ratio.c_str());
        if (haveCoap) {
            printf("| %s | %zu | %lld | %.2f | 1.00 |\n", coap.substr(coap.rfind('/') + 1).c_str(), coap1.size(),
                   coapWakes, coapRate);
        } else {
            printf("| coap-server | – | – | not installed | – |\n");
        }
        notes += "- qlx-device by thread: " + PerThread(dev0, dev1, window) + "\n";
        if (haveCoap) notes += "- coap-server by thread: " + PerThread(coap0, coap1, window) + "\n";
        printf("\n%s", notes.c_str());
        status = 0;
    } while (false);

    Stop(coapPid, 2000);
    Stop(device, 3000);
    Stop(server, 3000);
    for (const std::string &f : {serverLog, deviceLog, coapLog}) unlink(f.c_str());
    rmdir(dir.c_str());
    return status;
}
