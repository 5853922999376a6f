/* Address conversions both systems make with the same socket calls: socket
   address and dotted text to record, host-name resolution. */
#include "platform/platform_internal.h"
#include "platform/sys_net.h"

#include <string.h>

extern "C" {

void __QLX_ArchAPI_sinAddr2IPArray(const void *sin, st_IPa *out)
{
    const struct sockaddr_in *s = (const struct sockaddr_in *)sin;
    memset(out->b, 0, sizeof out->b);
    memcpy(out->b + 12, &s->sin_addr.s_addr, 4);
}

/* No error result: text that is not a dotted address gives 255.255.255.255.
   inet_addr's result is 32 bits wide on Linux and a Windows long, which is
   32 bits too; its four bytes are the address in network order. */
void _QLX_ArchAPI_IP4s_to_IPa(const char *text, st_IPa *out)
{
    uint32_t a = (uint32_t)inet_addr(text);
    memset(out->b, 0, sizeof out->b);
    memcpy(out->b + 12, &a, 4);
}

/* IPv4 only. getaddrinfo keeps its answer per call, so concurrent lookups do
   not share a result buffer, and a dotted text resolves to itself.
   An empty name names no server: Windows Sockets resolves "" to an address
   of this host, so it is refused here, before the resolver is asked. */
int32_t _QLX_ArchAPI_Hostname_to_IPa(const char *name, st_IPa *out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *list = NULL;
    if (name == NULL || name[0] == '\0' || getaddrinfo(name, NULL, &hints, &list) != 0 || list == NULL) return -1;
    int32_t rc = -1;
    if (list->ai_family == AF_INET && list->ai_addr != NULL) {
        __QLX_ArchAPI_sinAddr2IPArray(list->ai_addr, out);
        rc = 0;
    }
    freeaddrinfo(list);
    return rc;
}

} /* extern "C" */
