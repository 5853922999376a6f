/* The set of sockets a Windows socket wait watches: an array of at most 64
   distinct, non-negative descriptors in their first order. The step is
   platform-neutral, so it is checked here on any build. */
#include "platform/platform_internal.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct Row {
    const char *name;
    std::vector<int32_t> in;
    uint16_t max;
    std::vector<int32_t> out;
};

std::vector<int32_t> Distinct(const std::vector<int32_t> &in, uint16_t max)
{
    /* One slot more than allowed, marked, to see that nothing is written past max. */
    std::vector<int32_t> out(max + 1u, 0x5A5A5A5A);
    uint16_t n = QLX_DistinctSockets(in.data(), (uint16_t)in.size(), out.data(), max);
    EXPECT_LE(n, max);
    EXPECT_EQ(out[max], 0x5A5A5A5A);
    out.resize(n);
    return out;
}

std::vector<int32_t> Range(int32_t first, int32_t count)
{
    std::vector<int32_t> v;
    for (int32_t i = 0; i < count; i++) v.push_back(first + i);
    return v;
}

} // namespace

TEST(SelectSet, DistinctNonNegativeInFirstOrder)
{
    const Row rows[] = {
        {"empty", {}, 64, {}},
        {"main and search socket", {412, 388}, 64, {412, 388}},
        {"the same socket twice", {412, 412}, 64, {412}},
        {"repeat after another", {7, 9, 7, 9, 7}, 64, {7, 9}},
        {"negative left out", {-1, 5, -1, -7}, 64, {5}},
        {"only negatives", {-1, -1}, 64, {}},
        {"descriptor 0 is a socket", {0, 0, 3}, 64, {0, 3}},
        {"cut at max", {1, 2, 3, 4}, 2, {1, 2}},
        {"repeats do not use up room", {1, 1, 1, 2, 2, 3}, 3, {1, 2, 3}},
        {"max 0 takes nothing", {1, 2}, 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Distinct(r.in, r.max), r.out);
    }
}

TEST(SelectSet, AtMostSixtyFourSockets)
{
    std::vector<int32_t> seventy = Range(100, 70);
    EXPECT_EQ(Distinct(seventy, 64), Range(100, 64));

    /* Sixty-four distinct ones among repeats and failures all fit. */
    std::vector<int32_t> mixed;
    for (int32_t s : Range(100, 64)) {
        mixed.push_back(s);
        mixed.push_back(-1);
        mixed.push_back(100);
    }
    EXPECT_EQ(Distinct(mixed, 64), Range(100, 64));
}
