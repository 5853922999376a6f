/* Address conversions of the operating system: socket address and dotted
   text to record, record to dotted text, host-name resolution. */
#include "platform/platform_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

extern "C" {

void __QLX_ArchAPI_sinAddr2IPArray(const void *sin, st_IPa *out)
{
    const struct sockaddr_in *s = (const struct sockaddr_in *)sin;
    memset(out->b, 0, sizeof out->b);
    memcpy(out->b + 12, &s->sin_addr.s_addr, 4);
}

/* No error result: text that is not a dotted address gives 255.255.255.255. */
void _QLX_ArchAPI_IP4s_to_IPa(const char *text, st_IPa *out)
{
    in_addr_t a = inet_addr(text);
    memset(out->b, 0, sizeof out->b);
    memcpy(out->b + 12, &a, 4);
}

/* IPv4 only. getaddrinfo keeps its answer per call, so concurrent lookups do
   not share a result buffer.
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

char *inet_ntoa_QLX(uint32_t addrNetOrder)
{
    static thread_local char text[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = addrNetOrder;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} /* extern "C" */
