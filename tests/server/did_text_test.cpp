// The DID as qlx-server's log prints it: the form the tools print, which
// the library reads back as the same device.
#include "server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ServerDIDText, OneFormForEveryDID)
{
    const struct {
        const char *given;
        const char *logged;
    } rows[] = {
        {"PYD-000001-DEV", "PYD-000001-DEV"},
        {"pyd-1-dev", "PYD-000001-DEV"},
        {"ABC-123456-DEF", "ABC-123456-DEF"},
        {"ABC-1234567-DEF", "ABC-1234567-DEF"},
        {"ABC-0-DEF", "ABC-000000-DEF"},
        {"ABC-4294967295-DEF", "ABC-4294967295-DEF"},
        // Eight letters fill their field without a terminator.
        {"ABCDEFGH-42-STUVWXYZ", "ABCDEFGH-000042-STUVWXYZ"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.given);
        st_DID did;
        ASSERT_EQ(__QLX_API_PharseDID(row.given, &did), 0);
        const std::string logged = Srv_DIDText(did);
        EXPECT_EQ(logged, row.logged);
        st_DID again;
        ASSERT_EQ(__QLX_API_PharseDID(logged.c_str(), &again), 0);
        EXPECT_EQ(again.SerialNo, did.SerialNo);
        EXPECT_EQ(std::strncmp(again.Prefix, did.Prefix, 8), 0);
        EXPECT_EQ(std::strncmp(again.Suffix, did.Suffix, 8), 0);
    }
}

} // namespace
