/* Record to dotted text under Windows Sockets; the conversions both systems
   make alike are in platform/resolve.cpp. */
#include "platform/platform_internal.h"
#include "win32_sys.h"

extern "C" {

/* Windows Sockets keeps the text of inet_ntoa per thread, so concurrent
   callers do not overwrite each other's text. */
char *inet_ntoa_QLX(uint32_t addrNetOrder)
{
    struct in_addr a;
    a.s_addr = addrNetOrder;
    return inet_ntoa(a);
}

} /* extern "C" */
