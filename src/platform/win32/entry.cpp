/* The library's entry routine. Loading or unloading the library runs none
   of its logic: everything starts with the first exported call. */
#include "platform/platform_internal.h"
#include "win32_sys.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
