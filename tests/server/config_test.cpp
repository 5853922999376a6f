/* qlx-server's command line and configuration files, parsed by calling the
   parser with streams of its own: what each option sets, and each refusal
   with its reason. No process is started and nothing is served; what the
   program does with the parser's result is in server_nettest. */
#include "registry.h"
#include "server.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Exactly 16 characters, the length the parser demands and the tests compare with memcmp. It must
// stay free of spaces, since it is also written into configuration files, where a second word
// after the value makes the line a refusal.
const char kKey[] = "NetworkKey_0001!";

// One parser run. The tests expect rc 0 for a configuration to run with, 1 for help, 2 for a
// passed --check and -1 for a refusal; err then holds the reason.
struct Parsed {
    int rc;
    std::string out, err;
    SrvConfig cfg;
};

/* A stream into memory, read back once closed. */
struct MemStream {
    // The order of these members matters: initialisers run in declaration order, and
    // open_memstream keeps the addresses of buf and size to update them later. Declared after f,
    // they would be reset once the stream was already open. For the same reason the struct must
    // not be copied or moved while the stream is open.
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    // Closing comes first because it flushes the stream and brings buf and size up to date. The
    // buffer then belongs to the caller, so it is copied and freed here. Call this once per
    // stream: a second call would close and free the same things again.
    std::string Take()
    {
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
    }
};

// Builds the arguments the way main receives them: program name first, a null pointer last, and a
// count that leaves the null out. {"--help"} thus becomes a count of 2 with "qlx-server",
// "--help", null. The pointers lead into the strings of args, which outlive the parser call.
Parsed Parse(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back((char *)"qlx-server");
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    MemStream out, err;
    Parsed p;
    p.rc = Srv_ParseArgs((int)args.size() + 1, argv.data(), &p.cfg, out.f, err.f);
    p.out = out.Take();
    p.err = err.Take();
    return p;
}

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return ((uint32_t)a << 24) | ((uint32_t)b << 16) | ((uint32_t)c << 8) | d;
}

/* Configuration files of a test, removed at its end. */
class ConfigFiles {
public:
    // Being a destructor, this also runs when a failed ASSERT leaves the test early.
    ~ConfigFiles()
    {
        for (const std::string &f : files_) unlink(f.c_str());
    }
    std::string Write(const std::string &content)
    {
        // mkstemp writes the chosen name over the X characters, so this has to be a writable
        // array; afterwards it holds the real path.
        char path[] = "/tmp/qlx-config-test-XXXXXX";
        int fd = mkstemp(path);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
        close(fd);
        files_.push_back(path);
        return path;
    }

private:
    std::vector<std::string> files_;
};

TEST(ServerConfig, TheRolesAndTheKeyAreTakenAsGiven)
{
    Parsed p = Parse({"--key", kKey, "--server", "127.0.0.1", "--server", "127.0.0.2", "--relay", "11@127.0.0.3:40011",
                      "--announce-relay", "12@10.0.0.4:40012", "--advertise", "11@192.0.2.1:50011"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(memcmp(p.cfg.key, kKey, 16), 0);
    ASSERT_EQ(p.cfg.serverCount, 2);
    EXPECT_EQ(p.cfg.servers[0], Ip(127, 0, 0, 1));
    EXPECT_EQ(p.cfg.servers[1], Ip(127, 0, 0, 2));
    ASSERT_EQ(p.cfg.relayCount, 2);
    EXPECT_EQ(p.cfg.relays[0].id, 11u);
    EXPECT_EQ(p.cfg.relays[0].bind, (Endpoint{Ip(127, 0, 0, 3), 40011}));
    EXPECT_EQ(p.cfg.relays[0].advertise, (Endpoint{Ip(192, 0, 2, 1), 50011}));
    EXPECT_FALSE(p.cfg.relays[0].announced);
    EXPECT_EQ(p.cfg.relays[1].id, 12u);
    EXPECT_EQ(p.cfg.relays[1].bind, (Endpoint{Ip(10, 0, 0, 4), 40012}));
    EXPECT_EQ(p.cfg.relays[1].advertise, p.cfg.relays[1].bind);
    EXPECT_TRUE(p.cfg.relays[1].announced);
}

TEST(ServerConfig, OptionsNotGivenHaveTheDefaultsThatHelpStates)
{
    Parsed help = Parse({"--help"});
    Parsed p = Parse({"--key", kKey, "--server", "127.0.0.1"});
    ASSERT_EQ(p.rc, 0) << p.err;
    struct {
        const char *help;
        long long value;
        long long expected;
    } rows[] = {
        {"(default 120", p.cfg.expireSec, 120},
        {"(default 45)", p.cfg.keepAliveSec, 45},
        {"(default 3600)", p.cfg.grantTtlSec, 3600},
        {"(default 20;", p.cfg.logRate, 20},
        {"(default 16, at most 56)", p.cfg.listMax, 16},
        {"(default 2; 0: every live relay", p.cfg.relaysPerDevice, 2},
        {"store; default 1500000)", p.cfg.maxDevices, 1500000},
        {"(default 4000000)", p.cfg.maxRoutes, 4000000},
        {"relays (default 1000000)", p.cfg.maxClients, 1000000},
        {"held (memory store; default 1000000)", p.cfg.maxGrants, 1000000},
        {"(default 2000000)", p.cfg.maxSources, 2000000},
        {"(default 5000;", p.cfg.sourceRate, 5000},
        {"(default 10000)", p.cfg.sourceBurst, 10000},
        {"(default 64;", p.cfg.ampRate, 64},
        {"(default 2048)", p.cfg.ampBurst, 2048},
        {"(default 2000000;", p.cfg.ampTotal, 2000000},
        {"(default 60)", p.cfg.unprovenTtlSec, 60},
        {"(default qlx:)", p.cfg.storePrefix == "qlx:", 1},
        {"memory (default", p.cfg.store == "memory", 1},
        {"info (default", p.cfg.logLevel == SRV_LOG_INFO, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.help);
        EXPECT_NE(help.out.find(row.help), std::string::npos);
        EXPECT_EQ(row.value, row.expected);
    }
    EXPECT_EQ(p.cfg.dropPercent, 0);
    EXPECT_EQ(p.cfg.metrics, "");
    EXPECT_EQ(p.cfg.reportTo, 0u);
}

static long RssKiB(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    }
    if (f != nullptr) fclose(f);
    return kib;
}

/* The default tables hold a network of a million devices, each with an
   address of its own and a route on each of two relays of this process,
   and a client for each; yet a server started with them holds only what
   its tables hold, not their room (an embedded or test run must not take
   gigabytes at its start). */
TEST(ServerConfig, TheDefaultTablesHoldAMillionDevicesAndStartSmall)
{
    Parsed p = Parse(
        {"--key", kKey, "--server", "127.0.0.1", "--relay", "1@127.0.0.1:40001", "--relay", "2@127.0.0.1:40002"});
    ASSERT_EQ(p.rc, 0) << p.err;
    const uint64_t devices = 1000000;
    struct {
        const char *what;
        uint64_t room, need;
    } rows[] = {
        {"registrations", p.cfg.maxDevices, devices},
        {"device routes on two relays", p.cfg.maxRoutes, 2 * devices},
        {"sources, one address each", p.cfg.maxSources, devices},
        {"client routes", p.cfg.maxClients, devices},
        {"grants", p.cfg.maxGrants, devices},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_GE(row.room, row.need);
    }
    long before = RssKiB();
    ASSERT_GT(before, 0);
    gSrvCfg = p.cfg;
    gSrvCfg.logLevel = SRV_LOG_QUIET;
    ASSERT_TRUE(Srv_Setup(stderr));
    long grown = RssKiB() - before;
    Srv_Teardown();
    /* Room for a million devices taken at once would be hundreds of MiB. */
    EXPECT_LT(grown, 64 * 1024) << grown << " KiB at the start";
}

TEST(ServerConfig, EachValuedOptionSetsItsField)
{
    Parsed p = Parse({"--key",
                      kKey,
                      "--server",
                      "127.0.0.1",
                      "--expire",
                      "7",
                      "--keepalive",
                      "8",
                      "--grant-expire",
                      "9",
                      "--log-rate",
                      "0",
                      "--max-devices",
                      "10",
                      "--max-routes",
                      "11",
                      "--max-clients",
                      "12",
                      "--max-grants",
                      "13",
                      "--max-sources",
                      "14",
                      "--source-rate",
                      "15",
                      "--source-burst",
                      "16",
                      "--amp-rate",
                      "0",
                      "--amp-burst",
                      "18",
                      "--amp-total",
                      "19",
                      "--unproven-expire",
                      "20",
                      "--list-max",
                      "56",
                      "--relays-per-device",
                      "0",
                      "--drop",
                      "100",
                      "--log-level",
                      "debug",
                      "--store",
                      "redis://127.0.0.1:6379/2",
                      "--store-prefix",
                      "n2:",
                      "--metrics",
                      "127.0.0.1:9100",
                      "--report-to",
                      "10.0.0.9"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.cfg.expireSec, 7u);
    EXPECT_EQ(p.cfg.keepAliveSec, 8u);
    EXPECT_EQ(p.cfg.grantTtlSec, 9u);
    EXPECT_EQ(p.cfg.logRate, 0);
    EXPECT_EQ(p.cfg.maxDevices, 10u);
    EXPECT_EQ(p.cfg.maxRoutes, 11u);
    EXPECT_EQ(p.cfg.maxClients, 12u);
    EXPECT_EQ(p.cfg.maxGrants, 13u);
    EXPECT_EQ(p.cfg.maxSources, 14u);
    EXPECT_EQ(p.cfg.sourceRate, 15u);
    EXPECT_EQ(p.cfg.sourceBurst, 16u);
    EXPECT_EQ(p.cfg.ampRate, 0u);
    EXPECT_EQ(p.cfg.ampBurst, 18u);
    EXPECT_EQ(p.cfg.ampTotal, 19u);
    EXPECT_EQ(p.cfg.unprovenTtlSec, 20u);
    EXPECT_EQ(p.cfg.listMax, 56);
    EXPECT_EQ(p.cfg.relaysPerDevice, 0);
    EXPECT_EQ(p.cfg.dropPercent, 100);
    EXPECT_EQ(p.cfg.logLevel, SRV_LOG_DEBUG);
    EXPECT_EQ(p.cfg.store, "redis://127.0.0.1:6379/2");
    EXPECT_EQ(p.cfg.storePrefix, "n2:");
    EXPECT_EQ(p.cfg.metrics, "127.0.0.1:9100");
    EXPECT_EQ(p.cfg.reportTo, Ip(10, 0, 0, 9));
}

TEST(ServerConfig, HelpAndCheckAreAnsweredOnTheOutputStream)
{
    Parsed help = Parse({"--server", "127.0.0.1", "--help"});
    EXPECT_EQ(help.rc, 1);
    EXPECT_NE(help.out.find("Usage: qlx-server"), std::string::npos);
    EXPECT_NE(help.out.find("--announce-relay ID@ADDR:PORT"), std::string::npos);
    EXPECT_EQ(help.err, "");

    Parsed version = Parse({"--version"});
    EXPECT_EQ(version.rc, 1);
    EXPECT_EQ(version.out.rfind("qlx-server ", 0), 0u) << version.out;
    EXPECT_EQ(version.err, "");

    /* Sound options; the program then tries the binds and the store. */
    Parsed check = Parse({"--key", kKey, "--server", "127.0.0.1", "--relay", "1@127.0.0.2:40001", "--advertise",
                          "1@10.0.0.1:40001", "--check"});
    EXPECT_EQ(check.rc, 2) << check.err;
    EXPECT_EQ(check.err, "");

    Parsed bad = Parse({"--check", "--key", kKey});
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.out, "");
}

TEST(ServerConfig, BadCommandLinesAreRefusedWithTheirReason)
{
    const std::string k = kKey;
    struct {
        const char *name;
        std::vector<std::string> args;
        const char *text;
    } rows[] = {
        {"short key", {"--key", "short", "--server", "127.0.0.1"}, "16 characters"},
        {"no key", {"--server", "127.0.0.1"}, "--key is required"},
        {"no role", {"--key", k}, "at least one"},
        {"bad relay", {"--key", k, "--relay", "12-127.0.0.3:40000"}, "ID@ADDR:PORT"},
        {"bad address", {"--key", k, "--server", "localhost"}, "--server"},
        {"bad level", {"--key", k, "--server", "127.0.0.1", "--log-level", "loud"}, "quiet, info or debug"},
        {"bad drop", {"--key", k, "--server", "127.0.0.1", "--drop", "101"}, "percentage"},
        {"zero expire", {"--key", k, "--server", "127.0.0.1", "--expire", "0"}, "above 0"},
        {"missing value", {"--key", k, "--server"}, "needs a value"},
        {"unknown option", {"--key", k, "--server", "127.0.0.1", "--fast", "1"}, "unknown option"},
        {"same relay id twice", {"--key", k, "--relay", "5@127.0.0.3:1000", "--relay", "5@127.0.0.3:1001"}, "ServerID"},
        {"advertise of a relay not served",
         {"--key", k, "--server", "127.0.0.1", "--advertise", "9@10.0.0.1:40001"},
         "which this process does not serve"},
        {"bad store",
         {"--key", k, "--server", "127.0.0.1", "--store", "postgres://x"},
         "--store: the store is memory, redis://"},
        {"bad metrics", {"--key", k, "--server", "127.0.0.1", "--metrics", "localhost"}, "--metrics is ADDR:PORT"},
        {"zero table",
         {"--key", k, "--server", "127.0.0.1", "--max-devices", "0"},
         "--max-devices is a table size above 0"},
        {"list too long",
         {"--key", k, "--server", "127.0.0.1", "--list-max", "57"},
         "--list-max is a number of relays, 1 to 56"},
        {"share too large",
         {"--key", k, "--server", "127.0.0.1", "--relays-per-device", "57"},
         "--relays-per-device is a number of relays, 0 to 56"},
        {"bad report target", {"--key", k, "--server", "127.0.0.1", "--report-to", "nowhere"}, "bad --report-to"},
        {"no configured server",
         {"--key", k, "--relay", "1@127.0.0.2:40001", "--announce-relay", "2@127.0.0.3:40002"},
         "needs a --server"},
        {"only announced", {"--key", k, "--announce-relay", "2@127.0.0.3:40002"}, "at least one"},
        {"bad announced value",
         {"--key", k, "--server", "127.0.0.1", "--announce-relay", "2-127.0.0.3:40002"},
         "bad or too many --announce-relay"},
        {"ServerID of a served relay",
         {"--key", k, "--server", "127.0.0.1", "--relay", "2@127.0.0.2:40001", "--announce-relay", "2@127.0.0.3:40002"},
         "two relays with ServerID 2"},
        {"place of a served relay",
         {"--key", k, "--server", "127.0.0.1", "--relay", "1@127.0.0.3:40002", "--announce-relay", "2@127.0.0.3:40002"},
         "two relays on 127.0.0.3:40002"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Parsed p = Parse(row.args);
        EXPECT_EQ(p.rc, -1);
        EXPECT_NE(p.err.find(row.text), std::string::npos) << p.err;
        EXPECT_EQ(p.out, "");
    }
}

TEST(ServerConfig, AConfigurationFileCountsWhereItStands)
{
    ConfigFiles files;
    // Covers the forms a line may take: a whole-line comment, a comment after a value, an empty
    // line, and a name with or without its leading dashes.
    std::string conf = files.Write("# the network of this test\n"
                                   "key " +
                                   std::string(kKey) +
                                   "\n"
                                   "server 127.0.0.1   # configured server\n"
                                   "\n"
                                   "relay 11@127.0.0.3:40011\n"
                                   "--list-max 1\n");
    // The file's options are taken at the position of --config. List-max is 5, then 1 from the
    // file, and the last one wins; relay 11 from the file lands before relay 12, which follows it.
    Parsed p = Parse({"--list-max", "5", "--config", conf, "--relay", "12@127.0.0.3:40012"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(memcmp(p.cfg.key, kKey, 16), 0);
    ASSERT_EQ(p.cfg.serverCount, 1);
    EXPECT_EQ(p.cfg.servers[0], Ip(127, 0, 0, 1));
    ASSERT_EQ(p.cfg.relayCount, 2);
    EXPECT_EQ(p.cfg.relays[0].id, 11u);
    EXPECT_EQ(p.cfg.relays[1].id, 12u);
    /* The file's line comes after the command line's value before it. */
    EXPECT_EQ(p.cfg.listMax, 1);
    // The same file with the option after it: now the command line has the last word and 5 stands.
    Parsed later = Parse({"--config", conf, "--list-max", "5"});
    ASSERT_EQ(later.rc, 0) << later.err;
    EXPECT_EQ(later.cfg.listMax, 5);
}

TEST(ServerConfig, AHashInsideAValueIsTheValuesAndOneAfterABlankStartsAComment)
{
    ConfigFiles files;
    const char hashKey[] = "ab#defghijklmnop";
    Parsed p = Parse({"--config", files.Write("key " + std::string(hashKey) + "  #the key\n"
                                               "server 127.0.0.1\t# tab, then a comment\n"
                                               "#key 0123456789abcdef\n")});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(memcmp(p.cfg.key, hashKey, 16), 0);
    EXPECT_EQ(p.cfg.serverCount, 1);
}

TEST(ServerConfig, BadConfigurationFilesAreRefusedWithFileAndLine)
{
    ConfigFiles files;
    const std::string key = "key " + std::string(kKey) + "\n";
    struct {
        const char *name;
        std::string content;
        std::string text;
    } rows[] = {
        {"a name without a value", key + "server\n", ":2: a line is NAME VALUE"},
        {"a value too many", key + "server 127.0.0.1 127.0.0.2\n", ":2: a line is NAME VALUE"},
        {"a bad value", key + "server 127.0.0.1\nlist-max 99\n", "--list-max is a number of relays"},
        {"an unknown name", key + "fast yes\n", "unknown option --fast"},
        {"a configuration inside one", "config /etc/passwd\n", "--config inside a configuration file"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string file = files.Write(row.content);
        Parsed p = Parse({"--config", file});
        EXPECT_EQ(p.rc, -1);
        EXPECT_NE(p.err.find(row.text), std::string::npos) << p.err;
    }
    Parsed bad = Parse({"--config", files.Write(key + "server 127.0.0.1\nlist-max 99\n")});
    EXPECT_NE(bad.err.find(":3\n"), std::string::npos) << "the line of a bad value is named: " << bad.err;
    Parsed missing = Parse({"--config", "/nonexistent/qlx.conf"});
    EXPECT_EQ(missing.rc, -1);
    EXPECT_NE(missing.err.find("cannot read /nonexistent/qlx.conf"), std::string::npos) << missing.err;
}

/* The sample in contrib/ holds sound options (its addresses are examples,
   so its binds are not tried here). */
TEST(ServerConfig, TheSampleConfigurationIsAccepted)
{
    Parsed p = Parse({"--config", QLX_CONTRIB_DIR "/qlx-server.conf", "--check"});
    EXPECT_EQ(p.rc, 2) << p.err;
    EXPECT_EQ(p.err, "");
}

TEST(ServerConfig, StoreUrlsNameTheRedisAndItsLogin)
{
    struct {
        const char *url;
        const char *host;
        int port;
        const char *socketPath;
        int db;
        const char *user, *password;
        /* With sentinels: their HOST:PORT list, the master's name and their password. */
        const char *sentinels = "", *master = "", *sentinelPassword = "";
    } good[] = {
        {"redis://10.0.0.1", "10.0.0.1", 6379, "", 0, "", ""},
        {"redis://10.0.0.1:7000/3", "10.0.0.1", 7000, "", 3, "", ""},
        {"redis://:s3cr3t@10.0.0.1:7000", "10.0.0.1", 7000, "", 0, "", "s3cr3t"},
        {"redis://qlx:p@ss:w@rd@redis.lan/2", "redis.lan", 6379, "", 2, "qlx", "p@ss:w@rd"},
        {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0, "", ""},
        {"unix://:pw@/run/redis.sock?db=4", "", 6379, "/run/redis.sock", 4, "", "pw"},
        {"redis-sentinel://10.0.0.1,10.0.0.2:26380,sentinel.lan:5000/qlxm", "", 6379, "", 0, "", "",
         "10.0.0.1:26379,10.0.0.2:26380,sentinel.lan:5000", "qlxm"},
        {"redis-sentinel://qlx:p@ss@10.0.0.1:26379/my-master/3", "", 6379, "", 3, "qlx", "p@ss", "10.0.0.1:26379",
         "my-master"},
        {"redis-sentinel://:d@ta@10.0.0.1/m?sentinel-password=s@nt:pw", "", 6379, "", 0, "", "d@ta", "10.0.0.1:26379",
         "m", "s@nt:pw"},
        {"redis-sentinel://10.0.0.1/m/2?sentinel-password=x", "", 6379, "", 2, "", "", "10.0.0.1:26379", "m", "x"},
    };
    for (const auto &g : good) {
        SCOPED_TRACE(g.url);
        RedisTarget t;
        std::string why;
        ASSERT_TRUE(Redis_ParseUrl(g.url, &t, &why)) << why;
        EXPECT_EQ(t.host, g.host);
        EXPECT_EQ(t.port, g.port);
        EXPECT_EQ(t.socketPath, g.socketPath);
        EXPECT_EQ(t.db, g.db);
        EXPECT_EQ(t.user, g.user);
        EXPECT_EQ(t.password, g.password);
        std::string sentinels;
        for (const RedisNode &n : t.sentinels)
            sentinels += (sentinels.empty() ? "" : ",") + n.host + ":" + std::to_string(n.port);
        EXPECT_EQ(sentinels, g.sentinels);
        EXPECT_EQ(t.masterName, g.master);
        EXPECT_EQ(t.sentinelPassword, g.sentinelPassword);
    }
    std::string seventeen = "redis-sentinel://:s3cr3t@";
    for (int i = 1; i <= 17; i++) seventeen += "10.0.0." + std::to_string(i) + (i < 17 ? "," : "/m");
    struct {
        const char *url, *reason;
    } bad[] = {
        {"postgres://x", "the store is memory"},
        {"redis://s3cr3t@10.0.0.1", "USER:PASSWORD@"},
        {"redis://:s3cr3t@10.0.0.1:0", "bad port"},
        {"redis://:s3cr3t@10.0.0.1/x", "bad database number"},
        {"redis://:s3cr3t@", "no host"},
        {"unix://:s3cr3t@run/redis.sock", "no socket path"},
        {"unix://:s3cr3t@/run/redis.sock?db=-1", "bad database number"},
        {"redis-sentinel://:s3cr3t@10.0.0.1", "no master name"},
        {"redis-sentinel://:s3cr3t@10.0.0.1/", "no master name"},
        {"redis-sentinel://:s3cr3t@10.0.0.1,/m", "bad sentinel \"\""},
        {"redis-sentinel://:s3cr3t@10.0.0.1:0/m", "bad sentinel \"10.0.0.1:0\""},
        {"redis-sentinel://:s3cr3t@/m", "bad sentinel"},
        {"redis-sentinel://:s3cr3t@10.0.0.1/m/x", "bad database number"},
        {"redis-sentinel://s3cr3t@10.0.0.1/m", "USER:PASSWORD@"},
        {"redis-sentinel://:pw@10.0.0.1/m/x?sentinel-password=s3cr3t", "bad database number"},
        {"redis-sentinel://10.0.0.1/m?sentinel-password=", "an empty sentinel-password"},
        {seventeen.c_str(), "more than 16 sentinels"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.url);
        RedisTarget t;
        std::string why;
        EXPECT_FALSE(Redis_ParseUrl(b.url, &t, &why));
        EXPECT_NE(why.find(b.reason), std::string::npos) << why;
        EXPECT_EQ(why.find("s3cr3t"), std::string::npos) << "the reason shows the password: " << why;
        Parsed p = Parse({"--key", kKey, "--server", "127.0.0.1", "--store", b.url});
        EXPECT_EQ(p.rc, -1);
        EXPECT_EQ(p.err.find("s3cr3t"), std::string::npos) << p.err;
    }
    struct {
        const char *url, *shown;
    } logged[] = {
        {"redis://10.0.0.1:7000", "redis://10.0.0.1:7000"},
        {"redis://:s3cr3t@10.0.0.1", "redis://:***@10.0.0.1"},
        {"redis://qlx:p@ss@10.0.0.1/2", "redis://qlx:***@10.0.0.1/2"},
        {"unix://:pw@/run/redis.sock", "unix://:***@/run/redis.sock"},
        {"redis://s3cr3t@10.0.0.1", "redis://***@10.0.0.1"},
        {"redis-sentinel://:s3cr3t@10.0.0.1,10.0.0.2/m/2?sentinel-password=s3nt",
         "redis-sentinel://:***@10.0.0.1,10.0.0.2/m/2?sentinel-password=***"},
        {"redis-sentinel://10.0.0.1/m?sentinel-password=s@nt", "redis-sentinel://10.0.0.1/m?sentinel-password=***"},
        {"memory", "memory"},
    };
    for (const auto &l : logged) {
        SCOPED_TRACE(l.url);
        EXPECT_EQ(Srv_StoreForLog(l.url), l.shown);
    }
}

TEST(ServerConfig, AConfiguredServerIsAdvertisedByItsPublicAddress)
{
    Parsed p = Parse({"--key", kKey, "--server", "10.0.0.5", "--server", "10.0.0.6", "--advertise", "10.0.0.6@203.0.113.6"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.cfg.serverAdvertise[0], Ip(10, 0, 0, 5));
    EXPECT_EQ(p.cfg.serverAdvertise[1], Ip(203, 0, 113, 6));
    Parsed stranger = Parse({"--key", kKey, "--server", "10.0.0.5", "--advertise", "10.0.0.9@203.0.113.6"});
    EXPECT_EQ(stranger.rc, -1);
    EXPECT_NE(stranger.err.find("no --server of this process"), std::string::npos) << stranger.err;
}

} // namespace
