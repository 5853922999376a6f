/* Guard for tests that open sockets or resolve names: they must run inside
   the private network namespace that tests/netns-run.sh makes. */
#ifndef QLX_TEST_NETNS_H
#define QLX_TEST_NETNS_H

#include <gtest/gtest.h>
#include <string>

/* Empty when this process may use the network; otherwise why not. Aborts the
   process when it sees an interface address other than loopback and the
   namespace's own veth: such a process could reach a real network. */
std::string QLX_TestNetworkProblem(void);

/* Use first thing in a networked test or fixture SetUp. */
#define QLX_REQUIRE_NETNS()                                                          \
    do {                                                                             \
        std::string qlxWhy_ = QLX_TestNetworkProblem();                              \
        if (!qlxWhy_.empty()) GTEST_SKIP() << "networked test skipped: " << qlxWhy_; \
    } while (0)

/* Address of the namespace's veth (its broadcast is 10.77.0.255). */
#define QLX_TEST_VETH_ADDR "10.77.0.1"

#endif
