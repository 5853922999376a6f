/* A library call tried again while it gives one result (a device not
   receiving yet, a client not collecting yet), paced the way the tools
   pace it: 10 ms before each of the first twenty tries again, then
   doubling to 100 ms, so that a test's own retries do not spin against
   the peer they wait for. */
#ifndef QLX_TEST_RETRY_H
#define QLX_TEST_RETRY_H

#include <stdint.h>

#include <chrono>
#include <thread>

/* The pause before try again number retry (1 for the first). */
inline int RetryPauseMs(int retry)
{
    int ms = 10;
    for (int i = 20; i < retry && ms < 100; i++) ms *= 2;
    return ms < 100 ? ms : 100;
}

/* call() until its result is not again or the deadline has passed; the last
   result, and the number of calls in *tries when it is given. */
template <class Call>
int32_t RetryPaced(Call call, int32_t again, std::chrono::steady_clock::time_point deadline, int *tries = nullptr)
{
    int32_t rc = call();
    int n = 1;
    while (rc == again && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(RetryPauseMs(n)));
        rc = call();
        n++;
    }
    if (tries != nullptr) *tries = n;
    return rc;
}

#endif
