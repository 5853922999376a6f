/* Windows Sockets start-up for the tests; see compat.h. */
#include "compat.h"

#ifdef _WIN32
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

void QLX_TestSocketsStart(void)
{
    static bool started = false;
    if (started) return;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        fprintf(stderr, "FATAL: Windows Sockets did not start\n");
        abort();
    }
    started = true;
}

int QLX_TestHandleCount(void)
{
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return -1;
    return (int)n;
}

int QLX_TestWindowsThreadCount(void)
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 t;
    t.dwSize = sizeof t;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t)) {
        if (t.th32OwnerProcessID == self) n++;
    }
    CloseHandle(snap);
    return n;
}
#endif
