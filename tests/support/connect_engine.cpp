/* The engine of a test program dispatches as the library's does after
   Initialize: a test that hands a message to the dispatcher, or runs a
   receive pass, without Initialize reaches the same handlers. Registered
   before main() runs; the connection is made before the first test. */
#include "api/api_internal.h"

#include <gtest/gtest.h>

namespace {

class ConnectEngine : public ::testing::Environment {
public:
    void SetUp() override { QLX_ConnectEngine(); }
};

const ::testing::Environment *const kConnectEngine = ::testing::AddGlobalTestEnvironment(new ConnectEngine);

} // namespace
