#include "netns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string QLX_TestNetworkProblem(void)
{
    const char *why = getenv("QLX_NETNS_UNAVAILABLE");
    if (why != nullptr && why[0] != 0) return why;
    const char *inside = getenv("QLX_IN_NETNS");
    if (inside == nullptr || strcmp(inside, "1") != 0) {
        fprintf(stderr, "FATAL: networked test started outside tests/netns-run.sh; "
                        "run it through ctest or the runner.\n");
        abort();
    }
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        fprintf(stderr, "FATAL: cannot list the interfaces of this namespace\n");
        abort();
    }
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {0};
        bool allowed = false;
        if (family == AF_INET) {
            const struct sockaddr_in *sin = (const struct sockaddr_in *)it->ifa_addr;
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            uint32_t a = ntohl(sin->sin_addr.s_addr);
            allowed = (a >> 24) == 127 || strcmp(text, QLX_TEST_VETH_ADDR) == 0;
        } else {
            const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)it->ifa_addr;
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
            allowed = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr);
        }
        if (!allowed) {
            fprintf(stderr, "FATAL: interface %s has address %s outside the test namespace; "
                            "refusing to send anything.\n", it->ifa_name, text);
            freeifaddrs(list);
            abort();
        }
    }
    freeifaddrs(list);
    return "";
}
