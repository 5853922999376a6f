/* Log lines: a UTC time stamp, then the text. A flood of datagrams must not
   become a flood of lines: each kind of line (its format) may appear
   --log-rate times a second; the rest are counted, and one line tells how
   many of a kind were held back once that second is over. */
#include "server.h"

#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <mutex>
#include <unordered_map>

namespace {

struct Budget {
    uint64_t windowMs = 0;
    int used = 0;
    uint64_t held = 0;
    /* The last line of the kind that was written: the summary shows it,
       since the format alone shows %d where the reader looks for a value. */
    char last[96] = "";
};

std::mutex sMu;
std::unordered_map<const char *, Budget> sBudgets;

void Stamp(char (&out)[64])
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm t;
    gmtime_r(&tv.tv_sec, &t);
    snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, (int)(tv.tv_usec / 1000));
}

void Summary(const Budget &b)
{
    char when[64];
    Stamp(when);
    fprintf(stdout, "%s %llu more lines like \"%s\" held back\n", when, (unsigned long long)b.held, b.last);
}

} // namespace

bool Srv_LogTake(const char *fmt)
{
    int rate = Srv_LogRate();
    if (rate <= 0) return true;
    std::lock_guard<std::mutex> g(sMu);
    uint64_t now = Srv_NowMs();
    Budget &b = sBudgets[fmt];
    if (now - b.windowMs >= 1000) {
        if (b.held > 0) Summary(b);
        b.windowMs = now;
        b.used = 0;
        b.held = 0;
    }
    if (b.used >= rate) {
        b.held++;
        gSrvCount.logSuppressed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    b.used++;
    return true;
}

void Srv_LogEmit(const char *fmt, ...)
{
    char line[1024];
    char when[64];
    Stamp(when);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    /* One write per line, so that lines of two workers never interleave. */
    std::lock_guard<std::mutex> g(sMu);
    if (Srv_LogRate() > 0) {
        Budget &b = sBudgets[fmt];
        size_t n = strnlen(line, sizeof b.last - 1);
        memcpy(b.last, line, n);
        b.last[n] = 0;
    }
    fprintf(stdout, "%s %s\n", when, line);
    fflush(stdout);
}

/* Summaries of the kinds whose second is over, also when no line of that
   kind came since. */
void Srv_LogFlush(uint64_t nowMs)
{
    std::lock_guard<std::mutex> g(sMu);
    bool any = false;
    for (auto &kv : sBudgets) {
        Budget &b = kv.second;
        if (b.held > 0 && nowMs - b.windowMs >= 1000) {
            Summary(b);
            b.held = 0;
            b.used = 0;
            b.windowMs = nowMs;
            any = true;
        }
    }
    if (any) fflush(stdout);
}
