/* Waiting for what a test expects to happen: a condition polled until it
   holds. The bound is a count of polls, each followed by a short pause, so
   that on a busy machine the wait only grows longer; it is generous (some
   20 s) for what takes milliseconds when all goes well. */
#ifndef QLX_TEST_POLL_UNTIL_H
#define QLX_TEST_POLL_UNTIL_H

#include <chrono>
#include <thread>

template <class Condition> bool PollUntil(Condition holds, int polls = 1000, int pauseMs = 20)
{
    for (int i = 0; i < polls; i++) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return holds();
}

#endif
