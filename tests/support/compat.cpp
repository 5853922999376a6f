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
    /* Wine reports no handle count, so the sockets are counted: every
       handle value (a multiple of four) that Windows Sockets takes for a
       socket. The range holds the handles of a test process many times. */
    int n = 0;
    for (uintptr_t h = 4; h < 65536; h += 4) {
        int type = 0;
        int len = sizeof type;
        if (::getsockopt((SOCKET)h, SOL_SOCKET, SO_TYPE, (char *)&type, &len) == 0) n++;
    }
    return n;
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
