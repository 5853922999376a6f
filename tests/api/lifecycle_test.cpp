/* Initialize's argument checks, which come before any socket is opened, and
   the "not initialised" answer of every exported function before the first
   Initialize. */
#include "api/api_internal.h"
#include "lifecycle_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

const char kKey[] = "Key4567890123456";
/* Any text of an allowed length: these checks do not decode it. */
const std::string kInitString(40, 'A');

TEST(LifecycleTest, EveryFunctionAnswersNotInitialisedBeforeInitialize)
{
    for (const QLX_TestApiRow &row : QLX_TestApiCalls()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), QLX_ERR_NOT_INITIALIZED);
    }
}

TEST(LifecycleTest, InitializeChecksItsArgumentsInOrder)
{
    const std::string tooLong(251, 'A');
    struct Row {
        const char *name;
        const char *initString;
        const char *key;
        int32_t expected;
    } rows[] = {
        {"null init string before a null key", nullptr, nullptr, QLX_ERR_INVALID_INIT_STRING},
        {"251 characters before a bad key", tooLong.c_str(), "short", QLX_ERR_INVALID_INIT_STRING},
        {"251 characters", tooLong.c_str(), kKey, QLX_ERR_INVALID_INIT_STRING},
        {"null key", kInitString.c_str(), nullptr, QLX_ERR_INVALID_KEY},
        {"key of 15", kInitString.c_str(), "123456789012345", QLX_ERR_INVALID_KEY},
        {"key of 17", kInitString.c_str(), "12345678901234567", QLX_ERR_INVALID_KEY},
        {"empty key", kInitString.c_str(), "", QLX_ERR_INVALID_KEY},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QLX_ZEPA_Initialize(row.initString, 32755, "ABC-1-DEF", row.key), row.expected);
        EXPECT_EQ(_QLX_gbFlag_Initialized.load(), 0);
        EXPECT_EQ(_QLX_gSkt, -1);
        EXPECT_EQ(gState_ThreadEngine.load(), 0);
    }
}

TEST(LifecycleTest, InitializeWhileInitialisedChangesNothing)
{
    _QLX_gbFlag_Initialized.store(1);
    _QLX_gMyLocalPort = 4242;
    strcpy(_QLX_gInitString, "EARLIER");
    memcpy(_QLX_gAES128Key, "EarlierKey123456", 16);
    gTime_UTC = 99;
    EXPECT_EQ(QLX_ZEPA_Initialize(nullptr, 0, nullptr, nullptr), QLX_ERR_ALREADY_INITIALIZED);
    EXPECT_EQ(QLX_ZEPA_Initialize(kInitString.c_str(), 1234, "ABC-1-DEF", kKey), QLX_ERR_ALREADY_INITIALIZED);
    EXPECT_EQ(_QLX_gMyLocalPort, 4242);
    EXPECT_STREQ(_QLX_gInitString, "EARLIER");
    EXPECT_EQ(memcmp(_QLX_gAES128Key, "EarlierKey123456", 16), 0);
    EXPECT_EQ(gTime_UTC, 99u);
    EXPECT_EQ(_QLX_gDIDString[0], 0);
    _QLX_gbFlag_Initialized.store(0);
}

} // namespace
