/*
 * Decides whether a test process may touch the network, first from two environment variables and
 * then from the interface addresses the system reports. A reason given in the environment is
 * returned as text, and the macro in the header turns it into a skip; a process not marked as
 * inside the namespace is aborted. The addresses are then listed through the adapter table on
 * Windows or getifaddrs elsewhere, and one refused IPv4 or IPv6 address aborts the process before
 * the test sends anything.
 */
#include "netns.h"
#include "compat.h"

#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

/* Loopback, the namespace's veth, or an IPv6 loopback or link-local
   address; anything else could reach a real network. */
bool AllowedAddress(const struct sockaddr *sa, char *text, size_t textSize)
{
    // Callers pass IPv4 or IPv6 addresses only, so whatever is not AF_INET is read as IPv6. The
    // text is filled for refused addresses too, because the caller prints it.
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in *sin = (const struct sockaddr_in *)sa;
        inet_ntop(AF_INET, (void *)&sin->sin_addr, text, textSize);
        uint32_t a = ntohl(sin->sin_addr.s_addr);
        return (a >> 24) == 127 || strcmp(text, QLX_TEST_VETH_ADDR) == 0;
    }
    const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)sa;
    inet_ntop(AF_INET6, (void *)&sin6->sin6_addr, text, textSize);
    return IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr);
}

} // namespace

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
#ifdef _WIN32
    /* Under Wine the adapters are the namespace's interfaces. */
    QLX_TestSocketsStart();
    ULONG size = 16384;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // Starting rc at the overflow code makes the first pass run. A call that finds the buffer too
    // small writes the needed size into size, and the next pass allocates that much.
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, (IP_ADAPTER_ADDRESSES *)buf.data(), &size);
    }
    if (rc != NO_ERROR) {
        fprintf(stderr, "FATAL: cannot list the interfaces of this namespace\n");
        abort();
    }
    for (IP_ADAPTER_ADDRESSES *ad = (IP_ADAPTER_ADDRESSES *)buf.data(); ad != nullptr; ad = ad->Next) {
        for (IP_ADAPTER_UNICAST_ADDRESS *u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const struct sockaddr *sa = u->Address.lpSockaddr;
            if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            char text[INET6_ADDRSTRLEN] = {0};
            if (!AllowedAddress(sa, text, sizeof text)) {
                fprintf(stderr,
                        "FATAL: interface %s has address %s outside the test namespace; "
                        "refusing to send anything.\n",
                        ad->AdapterName, text);
                abort();
            }
        }
    }
    return "";
#else
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        fprintf(stderr, "FATAL: cannot list the interfaces of this namespace\n");
        abort();
    }
    for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        int family = it->ifa_addr->sa_family;
        // Entries of other families, such as link-layer ones, carry no IP address to judge.
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {0};
        if (!AllowedAddress(it->ifa_addr, text, sizeof text)) {
            fprintf(stderr,
                    "FATAL: interface %s has address %s outside the test namespace; "
                    "refusing to send anything.\n",
                    it->ifa_name, text);
            freeifaddrs(list);
            abort();
        }
    }
    freeifaddrs(list);
    return "";
#endif
}
