/* Record to dotted text on Linux and macOS; the conversions both systems
   make alike are in platform/resolve.cpp. */
#include "platform/platform_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

extern "C" {

char *inet_ntoa_QLX(uint32_t addrNetOrder)
{
    static thread_local char text[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = addrNetOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} /* extern "C" */
