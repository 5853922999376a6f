/* The guard of every networked benchmark: it runs only inside the private
   namespace of tests/netns-run.sh, whose interfaces are the loopback and
   its veth pair, since the library broadcasts on every interface. */
#ifndef QLX_BENCH_NETNS_GUARD_H
#define QLX_BENCH_NETNS_GUARD_H

#include <ifaddrs.h>
#include <stdlib.h>
#include <string.h>

#include <string>

inline bool InsideTestNamespace(std::string *why)
{
    const char *unavailable = getenv("QLX_NETNS_UNAVAILABLE");
    if (unavailable) {
        *why = unavailable;
        return false;
    }
    const char *in = getenv("QLX_IN_NETNS");
    if (!in || strcmp(in, "1") != 0) {
        *why = "not started by tests/netns-run.sh";
        return false;
    }
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0) {
        *why = "cannot list the interfaces";
        return false;
    }
    bool ok = true;
    for (ifaddrs *i = ifs; i; i = i->ifa_next) {
        std::string n = i->ifa_name ? i->ifa_name : "";
        if (n != "lo" && n != "qlxv0" && n != "qlxv1") {
            ok = false;
            *why = "interface " + n + " is not one of the test namespace's";
        }
    }
    freeifaddrs(ifs);
    return ok;
}

#endif
