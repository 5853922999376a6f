// The example programs as a user runs them: --help, the argument checks, an
// initialisation failure named by its code, and a real exchange between a
// qlx-device and qlx-send processes on the namespace's local network.
#include "frame/frame_internal.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *kKey = "ExampleKey16Char";

std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ProgRun {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out, err;
};

class Examples : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLX_REQUIRE_NETNS();
        char dir[] = "/tmp/qlx-examples-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        char init[256] = {0};
        _QLX_InitString_Encode("127.0.0.1,127.0.0.2,127.0.0.3,", init);
        init_ = init;
    }
    void TearDown() override
    {
        for (pid_t pid : background_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
    }

    pid_t Spawn(const char *prog, const std::vector<std::string> &args, const std::string &name)
    {
        std::string out = dir_ + "/" + name + ".out", err = dir_ + "/" + name + ".err";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv{const_cast<char *>(prog)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(prog, argv.data());
            _exit(127);
        }
        return pid;
    }
    /* Runs to its end (bounded: killed after 30 s). */
    ProgRun RunToEnd(const char *prog, const std::vector<std::string> &args, const std::string &name)
    {
        ProgRun r;
        pid_t pid = Spawn(prog, args, name);
        int status = 0;
        for (int i = 0; i < 3000; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
                r.out = Slurp(dir_ + "/" + name + ".out");
                r.err = Slurp(dir_ + "/" + name + ".err");
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return r;
    }
    std::string Output(const std::string &name) { return Slurp(dir_ + "/" + name + ".out"); }
    bool WaitForOutput(const std::string &name, const std::string &text)
    {
        for (int i = 0; i < 1000; i++) {
            if (Output(name).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string dir_, init_;
    std::vector<pid_t> background_;
};

TEST_F(Examples, HelpDescribesTheOptions)
{
    for (const char *prog : {QLX_DEVICE_PATH, QLX_SEND_PATH}) {
        SCOPED_TRACE(prog);
        ProgRun r = RunToEnd(prog, {"--help"}, "help");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--key"), std::string::npos);
    }
}

TEST_F(Examples, BadArgumentsExitWithTwoAndSayWhy)
{
    struct Row {
        const char *prog;
        std::vector<std::string> args;
        const char *says;
    };
    const std::vector<Row> rows = {
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_}, "MESSAGE"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", "short", "--init", init_, "hi"}, "16 characters"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--lan-only", "--relay-only", "hi"},
         "exclude"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, std::string(1281, 'x')}, "1280"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--target-init", init_, "hi"},
         "go together"},
        {QLX_SEND_PATH, {"--bogus", "1"}, "unknown option"},
        {QLX_DEVICE_PATH, {"--key", kKey, "--init", init_}, "required"},
        {QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--key", "0123456789abcdefg", "--init", init_}, "16 characters"},
        {QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--port", "70000"}, "--port"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.says);
        ProgRun r = RunToEnd(row.prog, row.args, "bad");
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
}

TEST_F(Examples, FailureNamesTheResultCode)
{
    ProgRun r = RunToEnd(QLX_DEVICE_PATH, {"--did", "123-ABC", "--key", kKey, "--init", init_}, "baddid");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("QLX_ERR_INVALID_DID"), std::string::npos) << r.err;

    /* Nobody has this DID, and the relays are off: no server reply. */
    r = RunToEnd(QLX_SEND_PATH, {"--did", "NONE-1-HERE", "--key", kKey, "--init", init_, "--lan-only", "hi"},
                 "nodevice");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("QLX_ERR_NO_SERVER_REPLY"), std::string::npos) << r.err;
}

TEST_F(Examples, ExchangeOnTheLocalNetwork)
{
    background_.push_back(Spawn(QLX_DEVICE_PATH,
                                {"--did", "EXA-42-MPLE", "--key", kKey, "--init", init_, "--reply", "pong"},
                                "device"));
    ASSERT_TRUE(WaitForOutput("device", "waiting for commands"));

    ProgRun r = RunToEnd(QLX_SEND_PATH, {"--did", "EXA-42-MPLE", "--key", kKey, "--init", init_, "--lan-only", "ping"},
                     "send1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
    /* A second client, the same bytes: a new client, so it is delivered. */
    r = RunToEnd(QLX_SEND_PATH, {"--did", "EXA-42-MPLE", "--key", kKey, "--init", init_, "--lan-only", "ping"},
                 "send2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");

    ASSERT_TRUE(WaitForOutput("device", "exchange 2: response of 4 bytes taken by the client"));
    std::string dev = Output("device");
    EXPECT_NE(dev.find("exchange 1: command of 4 bytes"), std::string::npos) << dev;
    EXPECT_NE(dev.find("\"ping\""), std::string::npos) << dev;
}

} // namespace
