/* Process resources seen from inside: open descriptors and threads, so that
   a test can check that start-up and shutdown leave nothing behind. */
#ifndef QLX_TEST_LIFECYCLE_SUPPORT_H
#define QLX_TEST_LIFECYCLE_SUPPORT_H

#include "QLX_API_ZEPA64.h"

#ifdef _WIN32
#include "compat.h"
#else
#include <dirent.h>
#endif

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#ifdef _WIN32
/* Every socket is a handle of the process, every thread one of its threads. */
static inline int QLX_TestFdCount(void)
{
    return QLX_TestHandleCount();
}
static inline int QLX_TestThreadCount(void)
{
    return QLX_TestWindowsThreadCount();
}
#else
static inline int QLX_TestCountEntries(const char *dir)
{
    int n = 0;
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

/* Open descriptors (the directory's own descriptor included, so counts
   taken the same way compare). */
static inline int QLX_TestFdCount(void)
{
    return QLX_TestCountEntries("/proc/self/fd");
}

static inline int QLX_TestThreadCount(void)
{
    return QLX_TestCountEntries("/proc/self/task");
}
#endif

/* A joined thread leaves the task list a moment after the join returned;
   waits (boundedly) until the count is the expected one and returns it. */
static inline int QLX_TestSettledThreadCount(int expected)
{
    int n = QLX_TestThreadCount();
    for (int i = 0; i < 300 && n != expected; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = QLX_TestThreadCount();
    }
    return n;
}

/* Every exported function that answers -2 (not initialised) while the
   library is not initialised, called with otherwise valid arguments. */
struct QLX_TestApiRow {
    const char *name;
    std::function<int32_t()> call;
};

static inline std::vector<QLX_TestApiRow> QLX_TestApiCalls(void)
{
    static const char *const initString = "AAAAAAAAAAAAAAAAAAAA";
    static const char *const key = "Key4567890123456";
    static uint8_t data[8] = {1, 2, 3};
    static uint8_t buf[64];
    static uint16_t size;
    static st_NetInfo info;
    static int32_t a, b, c;
    return {
        {"DeInitialize", [] { return QLX_ZEPA_DeInitialize(); }},
        {"StatusCheck", [] { return QLX_ZEPA_StatusCheck(&a, &b, &c); }},
        {"NetworkDetect", [] { return QLX_ZEPA_NetworkDetect(&info, 100); }},
        {"SendTo", [] { return QLX_ZEPA_SendTo("ABC-1-DEF", data, 3, 0); }},
        {"SendToByServer", [] { return QLX_ZEPA_SendToByServer("ABC-1-DEF", data, 3, 0, initString, key); }},
        {"SendTo_Break", [] { return QLX_ZEPA_SendTo_Break("ABC-1-DEF"); }},
        {"RecvFrom",
         [] {
             size = sizeof buf;
             return QLX_ZEPA_RecvFrom(QLX_DEVICE_HANDLE_BASE, buf, &size, 10);
         }},
        {"RecvFrom_Break", [] { return QLX_ZEPA_RecvFrom_Break(QLX_DEVICE_HANDLE_BASE); }},
        {"Recv",
         [] {
             size = sizeof buf;
             return QLX_ZEPA_Recv(buf, &size, 10, 0);
         }},
        {"Recv_Break", [] { return QLX_ZEPA_Recv_Break(); }},
        {"SendBack", [] { return QLX_ZEPA_SendBack(0, data, 3, 10); }},
        {"SendBack_Break", [] { return QLX_ZEPA_SendBack_Break(0); }},
        {"CloseHandle of a client handle", [] { return QLX_ZEPA_CloseHandle(0); }},
        {"CloseHandle of a device handle", [] { return QLX_ZEPA_CloseHandle(QLX_DEVICE_HANDLE_BASE); }},
    };
}

#endif
