// The example programs and qlx-status as a user runs them: --help, the
// argument checks, an initialisation failure named by its code, a real
// exchange between qlx-device and qlx-send processes on the namespace's
// local network, the device's registration lines and qlx-status with and
// without a qlx-server, and qlx-send sending again within its time limit.
#include "delivery/delivery_internal.h"
#include "frame/frame_internal.h"
#include "netns.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sixteen characters, the key length the programs insist on. The programs, the qlx-server child
// and the test peer must all use the same key, since a packet under another key gets no answer.
const char *kKey = "ExampleKey16Char";

// Gives an empty string when the file cannot be opened. WaitForOutput relies on this, because it
// may look before a new child has created its output file.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A run killed at the time limit keeps status -1 with out and err empty. One ended by a signal
// also has -1, but its output is filled in.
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
        QLX_InitStringEncode("127.0.0.1,127.0.0.2,127.0.0.3,", init);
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

    /* env: NAME=VALUE settings for the program; QLX_KEY is never passed on
       from the test's own environment. */
    pid_t Spawn(const char *prog, const std::vector<std::string> &args, const std::string &name,
                const std::vector<std::string> &env = {})
    {
        std::string out = dir_ + "/" + name + ".out", err = dir_ + "/" + name + ".err";
        pid_t pid = fork();
        if (pid == 0) {
            unsetenv("QLX_KEY");
            for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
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
    ProgRun RunToEnd(const char *prog, const std::vector<std::string> &args, const std::string &name,
                     const std::vector<std::string> &env = {})
    {
        ProgRun r;
        pid_t pid = Spawn(prog, args, name, env);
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
    /* A file of the test's directory with the given bytes; its path. */
    std::string WriteFile(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    bool WaitForOutput(const std::string &name, const std::string &text, int ms = 10000)
    {
        for (int i = 0; i < ms / 10; i++) {
            if (Output(name).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string dir_, init_;
    // Only children still to be reaped belong here. A pid that RunToEnd has already reaped could
    // by now name another process.
    std::vector<pid_t> background_;
};

TEST_F(Examples, HelpDescribesTheOptions)
{
    for (const char *prog : {QLX_DEVICE_PATH, QLX_SEND_PATH, QLX_STATUS_PATH}) {
        SCOPED_TRACE(prog);
        ProgRun r = RunToEnd(prog, {"--help"}, "help");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << r.out;
        for (const char *option : {"--key", "--key-file", "QLX_KEY", "--version"}) {
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
        }
    }
}

/* Every tool names itself and the project's version, and the library's. */
TEST_F(Examples, VersionOfEveryTool)
{
    const struct {
        const char *prog, *name;
    } rows[] = {{QLX_DEVICE_PATH, "qlx-device"},
                {QLX_SEND_PATH, "qlx-send"},
                {QLX_STATUS_PATH, "qlx-status"},
                {QLX_INITSTRING_PATH, "qlx-initstring"}};
    uint32_t v = 0;
    QLX_ZEPA_GetAPIVersion(&v);
    const std::string library = std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xff) + "." +
                                std::to_string(v >> 8 & 0xff) + "." + std::to_string(v & 0xff);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ProgRun r = RunToEnd(row.prog, {"--version"}, "version");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(row.name) + " " + QLX_TEST_PROJECT_VERSION + " (library " + library + ")\n");
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST_F(Examples, BadArgumentsExitWithTwoAndSayWhy)
{
    const std::string shortKeyFile = WriteFile("short.key", "0123456789abcde\n");
    const std::string twoLineKeyFile = WriteFile("two-lines.key", "0123456789abcdef\nmore\n");
    struct Row {
        const char *prog;
        std::vector<std::string> args;
        const char *says;
    };
    const std::vector<Row> rows = {
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_}, "MESSAGE"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", "short", "--init", init_, "hi"}, "16 characters"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--lan-only", "--relay-only", "hi"},
         "exclude"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, std::string(1281, 'x')}, "1280"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--target-init", init_, "hi"},
         "go together"},
        {QLX_SEND_PATH, {"--bogus", "1"}, "unknown option"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--timeout-ms", "abc", "hi"},
         "--timeout-ms must be 1..3600000"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--timeout-ms", "4000x", "hi"},
         "--timeout-ms must be"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--timeout-ms", "0", "hi"},
         "--timeout-ms must be"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--port", "-1", "hi"},
         "--port must be 0..65535"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--port", "99999999999999999999", "hi"},
         "--port must be 0..65535"},
        {QLX_SEND_PATH, {"--did", "123-ABC", "--key", kKey, "--init", init_, "hi"}, "the DID \"123-ABC\" is malformed"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF-2", "--key", kKey, "--init", init_, "hi"}, "is malformed"},
        {QLX_SEND_PATH, {"--did", "ABC-1-DEF", "--init", init_, "hi"}, "a key is required"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--key-file", "/nonexistent", "--init", init_, "hi"},
         "exclude each other"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key-file", dir_ + "/no-such-file", "--init", init_, "hi"},
         "cannot read the key file"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key-file", shortKeyFile, "--init", init_, "hi"},
         "the key file must hold exactly 16 characters"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key-file", twoLineKeyFile, "--init", init_, "hi"},
         "the key file must hold exactly 16 characters"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--target-init", init_, "--target-key-file",
          shortKeyFile, "hi"},
         "the key file must hold exactly 16 characters"},
        {QLX_SEND_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--target-init", init_, "--target-key", kKey,
          "--target-key-file", shortKeyFile, "hi"},
         "--target-key and --target-key-file exclude each other"},
        {QLX_DEVICE_PATH, {"--key", kKey, "--init", init_}, "required"},
        {QLX_DEVICE_PATH, {"--did", "123-ABC", "--key", kKey, "--init", init_}, "the DID \"123-ABC\" is malformed"},
        /* Initialize reads the own DID up to its 40th character. */
        {QLX_DEVICE_PATH, {"--did", std::string(36, 'A') + "-12-BCD", "--key", kKey, "--init", init_}, "is malformed"},
        {QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--port", "12x"}, "--port"},
        {QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--count", "three"}, "--count"},
        {QLX_DEVICE_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--server-silence", "9s"},
         "--server-silence"},
        {QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--init", init_}, "a key is required"},
        {QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--key", "0123456789abcdefg", "--init", init_}, "16 characters"},
        {QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--port", "70000"}, "--port"},
        {QLX_DEVICE_PATH,
         {"--did", "ABC-1-DEF", "--key", kKey, "--init", init_, "--server-silence", "0"},
         "--server-silence"},
        {QLX_STATUS_PATH, {"--key", kKey}, "required"},
        {QLX_STATUS_PATH, {"--key", "short", "--init", init_}, "16 characters"},
        {QLX_STATUS_PATH, {"--key", kKey, "--init", init_, "--timeout-ms", "0"}, "--timeout-ms"},
        {QLX_STATUS_PATH, {"--key", kKey, "--init", init_, "--port", "x"}, "--port"},
        {QLX_STATUS_PATH, {"--key", kKey, "--init", init_, "--verbose"}, "unknown option"},
        {QLX_STATUS_PATH, {"--key", kKey, "--init", init_, "--timeout-ms", "1e3"}, "--timeout-ms"},
        {QLX_STATUS_PATH, {"--init", init_}, "a key is required"},
        {QLX_STATUS_PATH, {"--key-file", shortKeyFile, "--init", init_}, "exactly 16 characters"},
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
    ProgRun r = RunToEnd(QLX_DEVICE_PATH, {"--did", "ABC-1-DEF", "--key", kKey, "--init", "ABC"}, "badinit");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("QLX_ERR_INVALID_INIT_STRING (-10): the init string is missing or malformed"),
              std::string::npos)
        << r.err;

    /* Nobody has this DID, and the relays are off: no server reply. The
       limit lets only the first attempt start. */
    r = RunToEnd(QLX_SEND_PATH,
                 {"--did", "NONE-1-HERE", "--key", kKey, "--init", init_, "--lan-only", "--timeout-ms", "1", "hi"},
                 "nodevice");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("QLX_ERR_NO_SERVER_REPLY"), std::string::npos) << r.err;
}

TEST_F(Examples, ExchangeOnTheLocalNetwork)
{
    /* The key from a file for the device, from the environment for the
       clients: none of them has it on its command line. The DID is written
       loosely and printed in its one form. */
    const std::string keyFile = WriteFile("net.key", std::string(kKey) + "\n");
    background_.push_back(Spawn(QLX_DEVICE_PATH,
                                {"--did", "exa42-mple", "--key-file", keyFile, "--init", init_, "--reply", "pong"},
                                "device"));
    ASSERT_TRUE(WaitForOutput("device", "waiting for commands"));
    EXPECT_EQ(Output("device").rfind("device EXA-000042-MPLE ready, waiting for commands\n", 0), 0u)
        << Output("device");

    const std::vector<std::string> keyEnv = {std::string("QLX_KEY=") + kKey};
    ProgRun r = RunToEnd(QLX_SEND_PATH, {"--did", "EXA-42-MPLE", "--init", init_, "--lan-only", "ping"}, "send1",
                         keyEnv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");
    /* A second client, the same bytes: a new client, so it is delivered. */
    r = RunToEnd(QLX_SEND_PATH, {"--did", "EXA-000042-MPLE", "--init", init_, "--lan-only", "ping"}, "send2", keyEnv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pong\n");

    ASSERT_TRUE(WaitForOutput("device", "exchange 2: response of 4 bytes taken by the client"));
    std::string dev = Output("device");
    EXPECT_NE(dev.find("exchange 1: command of 4 bytes"), std::string::npos) << dev;
    EXPECT_NE(dev.find("\"ping\""), std::string::npos) << dev;

    /* Nobody serves the init string's addresses: the device says so, and
       the exchanges above show that the local network works without them. */
    EXPECT_TRUE(WaitForOutput("device", "registration: no server has answered in 5 s. Check that --key", 20000))
        << Output("device");
    EXPECT_EQ(Output("device").find("registration: a server answered"), std::string::npos);
}

/* qlx-status and the device's registration lines, with qlx-server playing
   the three configured servers and one relay. */
TEST_F(Examples, DeviceRegistrationAndStatusWithAServer)
{
    background_.push_back(Spawn(QLX_SERVER_PATH,
                                {"--key", kKey, "--server", "127.0.0.1", "--server", "127.0.0.2", "--server",
                                 "127.0.0.3", "--relay", "1001@127.0.0.1:32801"},
                                "server"));
    ASSERT_TRUE(WaitForOutput("server", "ready\n")) << Output("server");

    ProgRun text = RunToEnd(QLX_STATUS_PATH, {"--key", kKey, "--init", init_, "--port", "23456"}, "status");
    EXPECT_EQ(text.status, 0) << text.err;
    /* The last server packet came 0 s ago, or 1 s when a second began in
       between. */
    EXPECT_TRUE(
        std::regex_search(text.out, std::regex("^servers:      answered \\(last server packet [01] s ago\\)\n")))
        << text.out;
    for (const char *line : {"WAN address:  127.0.0.1 port 23456 (::ffff:127.0.0.1), as the server saw this host\n",
                             "LAN address:  127.0.0.1 port 23456 (::ffff:127.0.0.1)\n",
                             "NAT:          no: the servers see this host's own address and port\n"}) {
        EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
    }
    ProgRun json = RunToEnd(QLX_STATUS_PATH, {"--key", kKey, "--init", init_, "--port", "23457", "--json"}, "json");
    EXPECT_EQ(json.status, 0) << json.err;
    const std::string last = json.out.find("\"last_server_contact_s\": 1,") != std::string::npos ? "1" : "0";
    EXPECT_EQ(json.out, "{\"detected\": true, \"last_server_contact_s\": " + last +
                            ", \"nat\": false, "
                            "\"wan\": {\"ip\": \"127.0.0.1\", \"ip6\": \"::ffff:127.0.0.1\", \"port\": 23457}, "
                            "\"lan\": {\"ip\": \"127.0.0.1\", \"ip6\": \"::ffff:127.0.0.1\", \"port\": 23457}}\n");
    /* Under another key the servers do not answer. */
    ProgRun wrongKey = RunToEnd(QLX_STATUS_PATH,
                                {"--key", "AnotherKey16Char", "--init", init_, "--timeout-ms", "500", "--json"},
                                "wrongkey");
    EXPECT_EQ(wrongKey.status, 1);
    EXPECT_EQ(wrongKey.out.rfind("{\"detected\": false, \"last_server_contact_s\": -1, \"nat\": null, ", 0), 0u)
        << wrongKey.out;

    /* A short silence limit: the server answers the registration, then
       stays quiet until the next keep-alive, some 35 s later. */
    background_.push_back(Spawn(QLX_DEVICE_PATH,
                                {"--did", "REG-77-ISTER", "--key", kKey, "--init", init_, "--server-silence", "3"},
                                "device"));
    ASSERT_TRUE(WaitForOutput("device", "registration: a server answered", 20000)) << Output("device");
    ASSERT_TRUE(WaitForOutput("device", "registration: no server packet for ", 20000)) << Output("device");
    const std::string dev = Output("device");
    EXPECT_TRUE(std::regex_search(dev, std::regex("registration: no server packet for [4-9] s: the servers do not "
                                                  "answer the keep-alive")))
        << dev;
    EXPECT_LT(dev.find("registration: a server answered"), dev.find("registration: no server packet"));
    EXPECT_EQ(dev.find("no server has answered"), std::string::npos) << dev;
    EXPECT_NE(Output("server").find("registered REG-000077-ISTER"), std::string::npos) << Output("server");
}

/* A registered device waits in Recv for seconds at a time, so that it
   sleeps while idle; a stop signal still ends it at once, through the
   thread that takes it and breaks the wait. */
TEST_F(Examples, AnIdleRegisteredDeviceStopsOnItsSignal)
{
    background_.push_back(Spawn(QLX_SERVER_PATH,
                                {"--key", kKey, "--server", "127.0.0.1", "--server", "127.0.0.2", "--server",
                                 "127.0.0.3", "--relay", "1001@127.0.0.1:32801"},
                                "server"));
    ASSERT_TRUE(WaitForOutput("server", "ready\n")) << Output("server");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        const std::string name = sig == SIGTERM ? "term" : "int";
        pid_t device = Spawn(QLX_DEVICE_PATH, {"--did", "IDL-000001-EDEV", "--key", kKey, "--init", init_}, name);
        ASSERT_TRUE(WaitForOutput(name, "registration: a server answered", 20000)) << Output(name);
        kill(device, sig);
        int status = -1;
        bool ended = false;
        /* A Recv of ten seconds would outlast this bound. */
        for (int i = 0; i < 500 && !ended; i++) {
            ended = waitpid(device, &status, WNOHANG) == device;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(device, SIGKILL);
            waitpid(device, nullptr, 0);
        }
        ASSERT_TRUE(ended) << Output(name);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Output(name);
        EXPECT_NE(Output(name).find("device IDL-000001-EDEV stopped after 0 exchange(s)"), std::string::npos)
            << Output(name);
    }
}

TEST_F(Examples, StatusWithoutAServerSaysWhatToCheck)
{
    ProgRun r = RunToEnd(QLX_STATUS_PATH, {"--key", kKey, "--init", init_, "--timeout-ms", "300"}, "status");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("servers:      no answer. Check the key", 0), 0u) << r.out;
    // The WAN address is what a server saw, so without an answer no such line may be printed.
    EXPECT_EQ(r.out.find("WAN address"), std::string::npos) << r.out;
}

/* The most attempts that qlx-send's pauses let start within limitMs. Before
   retry 1, 2, 3, 4, 5, ... it pauses 10, 20, 40, 80, 100, 100, ... ms less
   a random part of at most a quarter, so at least three quarters of that;
   an attempt itself may take no time at all. An attempt starts only while
   the limit is not used up, as the tool reads its millisecond clock (up to
   1 ms behind). */
size_t MostPacedAttempts(unsigned limitMs)
{
    const uint64_t limitQuarters = 4u * (uint64_t(limitMs) + 1u);
    uint64_t startQuarters = 0; /* when the next attempt may start, in 1/4 ms */
    unsigned full = 10;
    size_t attempts = 1;
    for (size_t bound = 0; bound < 1000000; bound++) {
        startQuarters += 3u * full;
        if (startQuarters >= limitQuarters) break;
        attempts++;
        /* 10 ms for the first twenty pauses, then doubling to 100 ms. */
        if (attempts > 20) full = full * 2 > 100 ? 100 : full * 2;
    }
    return attempts;
}

/* qlx-send against a device on the local network played by a test peer: it
   answers the search, then never acknowledges a command, or answers that
   it is not receiving; or it does not answer the search at all. qlx-send
   sends again until its time limit is used up, says so, and then ends with
   the last attempt's result; each attempt carries a new command index and
   reaches the device. How many attempts fit into the limit depends on the
   machine's speed, so they are bounded only by what paces them: an attempt
   the device does not acknowledge waits out its hundred cycles of 10 ms (a
   second at least), within one attempt the command goes out once every ten
   cycles, and between attempts the tool pauses (MostPacedAttempts). */
TEST_F(Examples, SendTriesAgainWithinItsTimeLimit)
{
    enum Answer { NO_ACK, NOT_RECEIVING, NOT_FOUND };
    struct Row {
        Answer answer;
        unsigned timeoutMs;
        size_t minAttempts, maxAttempts;
        const char *finalCode;
        const char *saysRetry; /* nullptr: no retry */
    };
    const Row rows[] = {
        /* One unacknowledged attempt outlasts the limit: no second one. */
        {NO_ACK, 300, 1, 1, "QLX_ERR_DEVICE_NO_ACK", nullptr},
        /* Attempts of a second at least start at 0, 1 and 2 s at the earliest. */
        {NO_ACK, 2500, 2, 3, "QLX_ERR_DEVICE_NO_ACK",
         "the device did not acknowledge (QLX_ERR_DEVICE_NO_ACK): sending again until the time limit"},
        /* The refusal comes at once: the pauses alone bound the attempts, to
           far fewer than 100 in 2 s. */
        {NOT_RECEIVING, 2000, 2, MostPacedAttempts(2000), "QLX_ERR_DEVICE_NOT_RECEIVING",
         "the device is not receiving yet (QLX_ERR_DEVICE_NOT_RECEIVING): sending again until the time limit"},
        /* No answer to the search: an attempt ends after about five
           seconds, and a second one starts within the limit. */
        {NOT_FOUND, 9000, 2, MostPacedAttempts(9000), "QLX_ERR_NO_SERVER_REPLY",
         "no server answered and the device was not found on the local network (QLX_ERR_NO_SERVER_REPLY): "
         "sending again until the time limit"},
    };
    const size_t kSendsPerAttempt = 10; /* 100 cycles, a send every tenth */
    ASSERT_LT(MostPacedAttempts(2000), 100u);
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.finalCode) + " within " + std::to_string(row.timeoutMs) + " ms");
        std::mutex mu;
        std::map<uint32_t, size_t> sendsOf; /* command index -> copies the device got */
        TestPeer device;
        ASSERT_TRUE(device.Open("0.0.0.0", QLX_LANSEARCH_PORT, kKey));
        const Answer answer = row.answer;
        device.Start([&](TestPeer &peer, const PeerMsg &m) {
            uint8_t out[QLX_SMALL_PACKET];
            if (m.type == MSG_LANSEARCH && answer != NOT_FOUND) {
                st_DID did;
                QLX_GetDIDField(m.payload + LS_DID, &did);
                PeerBuild_LanSearch_Ack(out, did, peer.Port());
                peer.Send(m.from, m.fromPort, MSG_LANSEARCH_ACK, out, LS_SIZE);
            } else if (m.type == MSG_COMMAND && m.len > CMD_DATA) {
                std::lock_guard<std::mutex> hold(mu);
                sendsOf[get32be(m.payload + CMD_INDEX)] += 1;
                if (answer == NOT_RECEIVING) {
                    PeerBuild_Ack(out, m.payload, -1); /* 255: no Recv waiting */
                    peer.Send(m.from, m.fromPort, MSG_COMMAND_ACKD, out, ACK_SIZE);
                }
            }
        });
        ProgRun r = RunToEnd(QLX_SEND_PATH,
                             {"--did", "EXA-42-MPLE", "--key", kKey, "--init", init_, "--lan-only", "--timeout-ms",
                              std::to_string(row.timeoutMs), "ping"},
                             "send");
        device.Stop();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("sending the command failed: ") + row.finalCode), std::string::npos) << r.err;
        size_t attempts = 1;
        if (row.saysRetry != nullptr) {
            EXPECT_NE(r.err.find(row.saysRetry), std::string::npos) << r.err;
            /* It stopped because its time was used up, not earlier. */
            std::smatch said;
            ASSERT_TRUE(std::regex_search(r.err, said, std::regex("qlx-send: ([0-9]+) attempts in ([0-9]+) ms\n")))
                << r.err;
            attempts = std::stoul(said[1].str());
            EXPECT_GE(std::stoul(said[2].str()), row.timeoutMs) << r.err;
        } else {
            EXPECT_EQ(r.err.find("sending again"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("attempts in"), std::string::npos) << r.err;
        }
        EXPECT_GE(attempts, row.minAttempts);
        EXPECT_LE(attempts, row.maxAttempts);
        std::lock_guard<std::mutex> hold(mu);
        if (answer == NOT_FOUND) {
            EXPECT_TRUE(sendsOf.empty());
            continue;
        }
        /* Every attempt the tool counted reached the device, each under an
           index of its own, none sent more often than its cycles allow. */
        EXPECT_EQ(sendsOf.size(), attempts);
        EXPECT_LE(sendsOf.size(), row.maxAttempts);
        for (const auto &index : sendsOf) {
            SCOPED_TRACE("command index " + std::to_string(index.first));
            EXPECT_GE(index.second, 1u);
            EXPECT_LE(index.second, kSendsPerAttempt);
        }
    }
}

/* qlx-device against a client on the local network played by a test peer:
   the device takes its command, and the client answers every response that
   it is not receiving yet. qlx-device sends the response again for its 8 s,
   each time under a response index of its own, after its pauses: no more
   attempts than they let start within the 8 s (MostPacedAttempts), and more
   than one. */
TEST_F(Examples, DeviceSendsTheResponseAgainAfterPauses)
{
    const unsigned kSendBackBudgetMs = 8000; /* qlx-device's, for one response */
    const uint16_t kDevicePort = 24731;
    const char *kDID = "PAC-000007-ED";
    background_.push_back(
        Spawn(QLX_DEVICE_PATH,
              {"--did", kDID, "--key", kKey, "--init", init_, "--port", std::to_string(kDevicePort), "--reply", "pong"},
              "device"));
    ASSERT_TRUE(WaitForOutput("device", "waiting for commands")) << Output("device");

    std::mutex mu;
    std::map<uint32_t, size_t> copiesOf; /* response index -> copies the client got */
    TestPeer client;
    ASSERT_TRUE(client.Open("127.0.0.1", 0, kKey));
    client.Start([&](TestPeer &peer, const PeerMsg &m) {
        if (m.type != MSG_RESPONSE || m.len <= CMD_DATA) return;
        {
            std::lock_guard<std::mutex> hold(mu);
            copiesOf[get32be(m.payload + CMD_INDEX)] += 1;
        }
        uint8_t out[QLX_SMALL_PACKET];
        PeerBuild_Ack(out, m.payload, -1); /* 255: no RecvFrom waiting */
        peer.Send(m.from, m.fromPort, MSG_RESPONSE_ACKC, out, ACK_SIZE);
    });
    st_DID did;
    ASSERT_EQ(__QLX_API_PharseDID(kDID, &did), 0);
    const uint32_t now = (uint32_t)time(nullptr);
    const uint32_t ucid[2] = {QLX_LAN_UCID_MARK | 0x00120000u | client.Port(), now};
    const uint8_t data[] = {'p', 'i', 'n', 'g'};
    uint8_t cmd[QLX_PACKET_MAX];
    const uint16_t n = PeerBuild_CmdResp(cmd, did, ucid, client.Addr(), client.Port(), now, 1, data, sizeof data);
    /* The same command again (one index) until the device has taken it. */
    bool taken = false;
    for (int i = 0; i < 100 && !taken; i++) {
        client.Send(PeerIP("127.0.0.1"), kDevicePort, MSG_COMMAND, cmd, n);
        taken = WaitForOutput("device", "exchange 1: command of 4 bytes", 100);
    }
    ASSERT_TRUE(taken) << Output("device");
    ASSERT_TRUE(WaitForOutput("device", "exchange 1: response not delivered: QLX_ERR_CLIENT_NOT_RECEIVING", 30000))
        << Output("device");
    client.Stop();

    std::lock_guard<std::mutex> hold(mu);
    EXPECT_GE(copiesOf.size(), 2u);
    EXPECT_LE(copiesOf.size(), MostPacedAttempts(kSendBackBudgetMs));
    for (const auto &index : copiesOf) {
        SCOPED_TRACE("response index " + std::to_string(index.first));
        EXPECT_LE(index.second, 10u); /* one attempt: a copy every ten of its cycles */
    }
}

} // namespace
