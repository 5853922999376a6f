/* The files in contrib/: the systemd unit passes systemd-analyze verify
   (where systemd is installed), with its ExecStart pointed at this build's
   qlx-server. (The sample configuration is read by config_test.) */
#include "child.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string Read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(Contrib, TheSystemdUnitVerifies)
{
    std::string unit = Read(QLX_CONTRIB_DIR "/qlx-server.service");
    ASSERT_NE(unit.find("ExecStart=/usr/local/bin/qlx-server --config /etc/qlx-server/qlx-server.conf"),
              std::string::npos);
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
    const char *tool = "/usr/bin/systemd-analyze";
    if (access(tool, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed: the unit was not verified";
    char dir[] = "/tmp/qlx-unit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/qlx-server.service";
    {
        std::ofstream out(path);
        out << std::regex_replace(unit, std::regex("/usr/local/bin/qlx-server"), QLX_SERVER_PATH);
    }
    ChildProcess p;
    ASSERT_TRUE(p.Start(tool, {"verify", path}));
    int rc = p.Wait(30000);
    unlink(path.c_str());
    rmdir(dir);
    EXPECT_EQ(rc, 0) << p.Log();
    EXPECT_EQ(p.Log().find(path), std::string::npos) << p.Log();
}
