// The public header as a C99 compiler sees it: st_NetInfo's fixed layout,
// complete prototypes of the exported functions, and the constants; with
// QLX_NO_SHORT_NAMES, the short table-size names left to the application.
#include "QLX_API_ZEPA64.h"

#include <gtest/gtest.h>

#include <cstddef>

extern "C" {
size_t qlx_c_netinfo_size(void);
void qlx_c_netinfo_offsets(size_t out[7]);
int qlx_c_exported_count(void);
int qlx_c_code(int which);
int qlx_c_own_short_names(int which);
}

TEST(HeaderC, NetInfoLayout)
{
    EXPECT_EQ(120u, qlx_c_netinfo_size());
    size_t offsets[7] = {};
    qlx_c_netinfo_offsets(offsets);
    const size_t expected[7] = {0, 16, 56, 72, 112, 114, 116};
    const char *names[7] = {"MyWanIP", "MyWanIP6", "MyLanIP", "MyLanIP6", "MyLanPort", "MyWanPort", "bDetected"};
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(expected[i], offsets[i]);
    }
    // The C++ view is the same record.
    EXPECT_EQ(qlx_c_netinfo_size(), sizeof(st_NetInfo));
    EXPECT_EQ(offsets[6], offsetof(st_NetInfo, bDetected));
}

TEST(HeaderC, ExportedFunctionsAndConstants)
{
    EXPECT_EQ(16, qlx_c_exported_count());
    EXPECT_EQ(0, qlx_c_code(0));
    EXPECT_EQ(-2, qlx_c_code(1));
    EXPECT_EQ(-99, qlx_c_code(2));
    EXPECT_EQ(100000000, qlx_c_code(3));
#if defined(_WIN32) || defined(__APPLE__)
    const int tableSize = 16;
#else
    const int tableSize = 256;
#endif
    // DH, CH, QLX_DH, QLX_CH: the short names and the prefixed ones agree.
    for (int which = 4; which <= 7; which++) {
        SCOPED_TRACE(which);
        EXPECT_EQ(tableSize, qlx_c_code(which));
    }
}

// A C file that defines QLX_NO_SHORT_NAMES declares its own DH and CH (it
// would not compile if the header defined them) and still sees QLX_DH and
// QLX_CH.
TEST(HeaderC, ShortNamesLeftOutOnRequest)
{
    EXPECT_EQ(3, qlx_c_own_short_names(0));
    EXPECT_EQ(4, qlx_c_own_short_names(1));
    EXPECT_EQ(qlx_c_code(4), qlx_c_own_short_names(2));
    EXPECT_EQ(qlx_c_code(5), qlx_c_own_short_names(3));
}
