/* Command line and configuration file of qlx-server. A configuration file
   holds the same options, one a line without the leading dashes
   ("relay 1001@10.0.0.5:32801"); a '#' at the start of a word starts a
   comment (one inside a value, as in a key, is the value's). Its lines count as
   if given on the command line where --config stands. */
#include "registry.h"
#include "server.h"

#include "qlx_version.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

static const char kUsage[] =
    "Usage: qlx-server --key KEY [--server ADDR]... [--relay ID@ADDR:PORT]... [OPTION VALUE]...\n"
    "\n"
    "Plays the configured servers and the relay servers of one network.\n"
    "  --key KEY          the network key, 16 characters\n"
    "  --server ADDR      a configured server on ADDR, UDP port 32700 (repeatable)\n"
    "  --relay ID@ADDR:PORT\n"
    "                     a relay server with that ServerID on ADDR:PORT (repeatable)\n"
    "  --announce-relay ID@ADDR:PORT\n"
    "                     a relay that another qlx-server process serves: the\n"
    "                     configured servers list it as their own (repeatable)\n"
    "  --advertise ID@ADDR:PORT\n"
    "                     server lists name relay ID as ADDR:PORT, not as the\n"
    "                     address it binds (a host behind 1:1 NAT)\n"
    "  --advertise ADDR@PUBLIC\n"
    "                     devices are asked to report to the --server ADDR as\n"
    "                     PUBLIC (a configured server behind 1:1 NAT)\n"
    "  --report-to ADDR   where a relay asks an unregistered device to report\n"
    "                     (default: the first --server, else a live configured\n"
    "                     server of the store)\n"
    "  --store STORE      memory (default: this process only),\n"
    "                     redis://[[USER]:PASSWORD@]HOST[:PORT][/DB],\n"
    "                     unix://[[USER]:PASSWORD@]/PATH[?db=DB],\n"
    "                     redis-sentinel://[[USER]:PASSWORD@]HOST[:PORT][,...]/MASTER[/DB]\n"
    "                     [?sentinel-password=PW] (the master the sentinels name) or\n"
    "                     redis-cluster://[[USER]:PASSWORD@]HOST[:PORT][,HOST[:PORT]...]\n"
    "                     (a Redis Cluster, any of its nodes), shared by every\n"
    "                     process of the network\n"
    "  --store-prefix P   first part of every Redis key (default qlx:); one per network\n"
    "  --metrics ADDR:PORT\n"
    "                     Prometheus text exposition over HTTP at /metrics\n"
    "  --config FILE      options from FILE, one a line: NAME VALUE\n"
    "  --log-level LEVEL  quiet, info (default: registrations, route changes,\n"
    "                     forwarded exchanges, refusals) or debug (every datagram)\n"
    "  --log-rate N       at most N lines a second of each kind (default 20; 0: all)\n"
    "  --expire SECONDS   a device that sends no Alive for this long is forgotten\n"
    "                     (default 120, about three keep-alive periods)\n"
    "  --keepalive SECONDS\n"
    "                     the longest gap between a live device's keep-alives: a\n"
    "                     route silent this long may move without a report (default 45)\n"
    "  --grant-expire SECONDS\n"
    "                     a UCID unused for this long is free again (default 3600)\n"
    "  --unproven-expire SECONDS\n"
    "                     a UCID never used from its client's address and port, a\n"
    "                     report no relay heard its device from, a route whose device\n"
    "                     never reported: forgotten this long after their last use,\n"
    "                     and the first to make room in a full table (default 60)\n"
    "  --max-devices N    registrations held (memory store; default 1500000)\n"
    "  --max-routes N     device routes held by this process's relays (default 4000000)\n"
    "  --max-clients N    client routes held by this process's relays (default 1000000)\n"
    "  --max-grants N     UCIDs granted and held (memory store; default 1000000)\n"
    "  --max-sources N    source sockets with an answer budget (default 2000000)\n"
    "                     A full table refuses newcomers once it holds only live\n"
    "                     entries that were proven (sources: the one idle longest\n"
    "                     makes room).\n"
    "  --source-rate N    answers per second to one source address and port\n"
    "                     (default 5000; 0: no limit)\n"
    "  --source-burst N   answers above that rate in a burst (default 10000)\n"
    "  --amp-rate N       bytes a second by which answers to one source address and\n"
    "                     port may exceed their requests, until the source has used\n"
    "                     its UCID from there (default 64; 0: no limit)\n"
    "  --amp-burst N      bytes of that above the rate in a burst (default 2048)\n"
    "  --amp-total N      bytes a second of that to all sources together, beyond\n"
    "                     each one's burst (default 2000000; 0: no limit)\n"
    "  --list-max N       relays named in a server list (default 16, at most 56)\n"
    "  --relays-per-device N\n"
    "                     relays named to each device: its own share of the live\n"
    "                     ones, chosen by its DID, so that relays share the devices\n"
    "                     (default 2; 0: every live relay, up to --list-max)\n"
    "  --workers N        threads that read the same addresses, each with sockets of\n"
    "                     its own bound with SO_REUSEPORT (default 1, at most 64)\n"
    "  --drop PERCENT     relays discard that share of the datagrams they forward\n"
    "  --check            check the options (and --config files), the binds and\n"
    "                     the store, then end\n"
    "  --version          print the version and end\n"
    "  --help             this text\n";

void Srv_DefaultConfig(SrvConfig *cfg)
{
    *cfg = SrvConfig();
    memset(cfg->key, 0, sizeof cfg->key);
    cfg->serverCount = 0;
    cfg->relayCount = 0;
    cfg->reportTo = 0;
    cfg->logLevel = SRV_LOG_INFO;
    cfg->logRate = 20;
    cfg->dropPercent = 0;
    cfg->expireSec = SRV_DEFAULT_EXPIRE;
    cfg->keepAliveSec = SRV_DEFAULT_KEEPALIVE;
    cfg->grantTtlSec = SRV_DEFAULT_GRANT_TTL;
    cfg->unprovenTtlSec = SRV_DEFAULT_UNPROVEN_TTL;
    /* Sized for about a million devices, each with its own address, on two
       or three relays of this process, and as many clients; the tables
       grow as they fill (table.h), so a small network never pays for the
       room (README, "Sizing": the bytes of each entry). */
    cfg->maxDevices = 1500000;
    cfg->maxRoutes = 4000000;
    cfg->maxClients = 1000000;
    cfg->maxGrants = 1000000;
    cfg->maxSources = 2000000;
    cfg->sourceRate = 5000;
    cfg->sourceBurst = 10000;
    cfg->ampRate = 64;
    cfg->ampBurst = 2048;
    cfg->ampTotal = 2000000;
    cfg->listMax = 16;
    cfg->relaysPerDevice = SRV_DEFAULT_RELAYS_PER_DEVICE;
    cfg->workers = 1;
    cfg->store = "memory";
    cfg->storePrefix = "qlx:";
    cfg->metrics.clear();
}

// Base 0 lets strtoul read the prefix: "0x10" is 16 and "010" is 8, not 10. A number too big for
// unsigned long comes back as ULONG_MAX, which is above every max passed in this file, so errno
// need not be looked at. *out is written only on success.
static bool ParseUnsigned(const char *text, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    // strtoul takes an empty text as 0 with end on the terminator, which the test below would
    // accept. It also negates in unsigned arithmetic, so a number after '-' could wrap round into
    // the allowed range.
    if (text[0] == 0 || text[0] == '-') return false;
    unsigned long v = strtoul(text, &end, 0);
    // end must have reached the terminator: "12x" stops at the x and is refused rather than read
    // as 12.
    if (*end != 0 || v > max) return false;
    *out = v;
    return true;
}

/* ID@ADDR:PORT */
static bool ParseIdEndpoint(const char *text, uint32_t *id, Endpoint *ep)
{
    const char *at = strchr(text, '@');
    if (at == nullptr || at == text || (size_t)(at - text) >= 16) return false;
    char idText[16];
    memcpy(idText, text, (size_t)(at - text));
    idText[at - text] = 0;
    unsigned long v;
    // The largest ID taken is 0xFFFFFFFE; 0xFFFFFFFF is refused.
    if (!ParseUnsigned(idText, 0xFFFFFFFEul, &v)) return false;
    if (!Srv_ParseEndpoint(at + 1, ep)) return false;
    *id = (uint32_t)v;
    return true;
}

/* Two roles on one address and port would read each other's datagrams. */
static bool CheckDistinct(const SrvConfig *cfg, FILE *err)
{
    // Each relay is compared with those before it, so every pair is met once. Announced relays
    // take part as well, although another process serves them.
    for (int i = 0; i < cfg->relayCount; i++) {
        const SrvRelayConf &r = cfg->relays[i];
        for (int j = 0; j < i; j++) {
            // ApplyAdvertise finds a relay by its ID alone, so an ID has to name one entry.
            if (cfg->relays[j].id == r.id) {
                fprintf(err, "qlx-server: two relays with ServerID %u\n", (unsigned)r.id);
                return false;
            }
            // The bind addresses are compared; the advertised ones play no part here.
            if (cfg->relays[j].bind == r.bind) {
                fprintf(err, "qlx-server: two relays on %s\n", Srv_EpText(r.bind));
                return false;
            }
        }
        for (int s = 0; s < cfg->serverCount; s++) {
            // Configured servers are kept as bare addresses and share one fixed port, so a relay
            // may use a server's address as long as its own port differs.
            if (r.bind == Endpoint{cfg->servers[s], QLX_SERVER_PORT}) {
                fprintf(err, "qlx-server: relay %u and a configured server share %s\n", (unsigned)r.id,
                        Srv_EpText(r.bind));
                return false;
            }
        }
    }
    for (int s = 0; s < cfg->serverCount; s++) {
        for (int t = 0; t < s; t++) {
            if (cfg->servers[s] == cfg->servers[t]) {
                fprintf(err, "qlx-server: configured server %s given twice\n",
                        Srv_EpText(Endpoint{cfg->servers[s], QLX_SERVER_PORT}));
                return false;
            }
        }
    }
    return true;
}

struct Pending {
    std::vector<std::pair<uint32_t, Endpoint>> advertise;
    std::vector<std::pair<uint32_t, uint32_t>> serverAdvertise; /* bind, public */
    bool haveKey = false;
    // 1 while a configuration file is being read, otherwise 0.
    int depth = 0;
};

/* "ADDR@PUBLIC": two IPv4 addresses, the first a --server's. */
static bool ParseServerAdvertise(const char *text, uint32_t *bind, uint32_t *pub)
{
    const char *at = strchr(text, '@');
    if (at == nullptr || at - text > 15) return false;
    char left[16];
    memcpy(left, text, (size_t)(at - text));
    left[at - text] = 0;
    return Srv_ParseIPv4(left, bind) && Srv_ParseIPv4(at + 1, pub);
}

// Declared ahead because TakeFile and TakeOption call each other.
static bool TakeOption(SrvConfig *cfg, Pending *pend, const std::string &opt, const char *val, FILE *err);

/* Where a line's comment starts: at a '#' that begins the line or follows
   a blank. A key may contain '#', and a value never contains a blank. */
static size_t CommentStart(const std::string &line)
{
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return i;
    }
    return line.size();
}

/* Every line NAME VALUE of the file, as --NAME VALUE. */
static bool TakeFile(SrvConfig *cfg, Pending *pend, const char *path, FILE *err)
{
    if (pend->depth > 0) {
        fprintf(err, "qlx-server: --config inside a configuration file\n");
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        fprintf(err, "qlx-server: cannot read %s\n", path);
        return false;
    }
    pend->depth++;
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        no++;
        line.erase(CommentStart(line));
        std::istringstream words(line);
        std::string name, value, extra;
        if (!(words >> name)) continue;
        if (!(words >> value) || (words >> extra)) {
            fprintf(err, "qlx-server: %s:%d: a line is NAME VALUE\n", path, no);
            return false;
        }
        if (name.compare(0, 2, "--") == 0) name.erase(0, 2);
        if (!TakeOption(cfg, pend, "--" + name, value.c_str(), err)) {
            fprintf(err, "qlx-server: in %s:%d\n", path, no);
            return false;
        }
    }
    pend->depth--;
    return true;
}

// One numeric option with its inclusive range. The field what completes the error sentence, as in
// "--drop is a percentage, 0 to 100".
struct NumberOption {
    const char *name;
    unsigned long min, max;
    const char *what;
};

static const NumberOption kNumbers[] = {
    {"--drop", 0, 100, "a percentage, 0 to 100"},
    {"--expire", 1, 86400ul * 365, "a number of seconds above 0"},
    {"--keepalive", 1, 86400, "a number of seconds above 0"},
    {"--grant-expire", 1, 86400ul * 365, "a number of seconds above 0"},
    {"--log-rate", 0, 1000000, "a number of lines, 0 for no limit"},
    {"--max-devices", 1, 100000000, "a table size above 0"},
    {"--max-routes", 1, 100000000, "a table size above 0"},
    {"--max-clients", 1, 100000000, "a table size above 0"},
    {"--max-grants", 1, 100000000, "a table size above 0"},
    {"--max-sources", 1, 100000000, "a table size above 0"},
    {"--source-rate", 0, 100000000, "answers per second, 0 for no limit"},
    {"--source-burst", 1, 100000000, "a number of answers above 0"},
    {"--amp-rate", 0, 100000000, "bytes per second, 0 for no limit"},
    {"--amp-burst", 1, 100000000, "a number of bytes above 0"},
    {"--amp-total", 0, 1000000000, "bytes per second, 0 for no limit"},
    {"--unproven-expire", 1, 86400ul * 365, "a number of seconds above 0"},
    {"--list-max", 1, 56, "a number of relays, 1 to 56"},
    {"--relays-per-device", 0, 56, "a number of relays, 0 to 56"},
    {"--workers", 1, SRV_MAX_WORKERS, "a number of threads, 1 to 64"},
};

static void StoreNumber(SrvConfig *cfg, const std::string &opt, unsigned long v)
{
    if (opt == "--drop") cfg->dropPercent = (int)v;
    else if (opt == "--expire") cfg->expireSec = (uint32_t)v;
    else if (opt == "--keepalive") cfg->keepAliveSec = (uint32_t)v;
    else if (opt == "--grant-expire") cfg->grantTtlSec = (uint32_t)v;
    else if (opt == "--log-rate") cfg->logRate = (int)v;
    else if (opt == "--max-devices") cfg->maxDevices = (uint32_t)v;
    else if (opt == "--max-routes") cfg->maxRoutes = (uint32_t)v;
    else if (opt == "--max-clients") cfg->maxClients = (uint32_t)v;
    else if (opt == "--max-grants") cfg->maxGrants = (uint32_t)v;
    else if (opt == "--max-sources") cfg->maxSources = (uint32_t)v;
    else if (opt == "--source-rate") cfg->sourceRate = (uint32_t)v;
    else if (opt == "--source-burst") cfg->sourceBurst = (uint32_t)v;
    else if (opt == "--amp-rate") cfg->ampRate = (uint32_t)v;
    else if (opt == "--amp-burst") cfg->ampBurst = (uint32_t)v;
    else if (opt == "--amp-total") cfg->ampTotal = (uint32_t)v;
    else if (opt == "--unproven-expire") cfg->unprovenTtlSec = (uint32_t)v;
    else if (opt == "--list-max") cfg->listMax = (int)v;
    else if (opt == "--relays-per-device") cfg->relaysPerDevice = (int)v;
    else if (opt == "--workers") cfg->workers = (int)v;
}

/* One option with its value; false on a bad value (reason printed). */
static bool TakeOption(SrvConfig *cfg, Pending *pend, const std::string &opt, const char *val, FILE *err)
{
    for (const NumberOption &n : kNumbers) {
        if (opt != n.name) continue;
        unsigned long v;
        if (!ParseUnsigned(val, n.max, &v) || v < n.min) {
            fprintf(err, "qlx-server: %s is %s\n", n.name, n.what);
            return false;
        }
        StoreNumber(cfg, opt, v);
        return true;
    }
    if (opt == "--key") {
        if (strlen(val) != QLX_KEY_LEN) {
            fprintf(err, "qlx-server: --key needs exactly 16 characters\n");
            return false;
        }
        memcpy(cfg->key, val, QLX_KEY_LEN);
        pend->haveKey = true;
    } else if (opt == "--server") {
        if (cfg->serverCount == SRV_MAX_SERVERS || !Srv_ParseIPv4(val, &cfg->servers[cfg->serverCount])) {
            fprintf(err, "qlx-server: bad or too many --server: %s\n", val);
            return false;
        }
        cfg->serverAdvertise[cfg->serverCount] = cfg->servers[cfg->serverCount];
        cfg->serverCount++;
    } else if (opt == "--relay" || opt == "--announce-relay") {
        if (cfg->relayCount == SRV_MAX_RELAYS) {
            fprintf(err, "qlx-server: bad or too many %s (ID@ADDR:PORT): %s\n", opt.c_str(), val);
            return false;
        }
        SrvRelayConf &r = cfg->relays[cfg->relayCount];
        if (!ParseIdEndpoint(val, &r.id, &r.bind)) {
            fprintf(err, "qlx-server: bad or too many %s (ID@ADDR:PORT): %s\n", opt.c_str(), val);
            return false;
        }
        r.advertise = r.bind;
        r.announced = opt == "--announce-relay";
        cfg->relayCount++;
    } else if (opt == "--advertise") {
        uint32_t id, bind, pub;
        Endpoint ep;
        if (ParseServerAdvertise(val, &bind, &pub)) {
            pend->serverAdvertise.push_back({bind, pub});
        } else if (ParseIdEndpoint(val, &id, &ep)) {
            pend->advertise.push_back({id, ep});
        } else {
            fprintf(err, "qlx-server: bad --advertise (ID@ADDR:PORT for a relay, ADDR@PUBLIC for a --server): %s\n",
                    val);
            return false;
        }
    } else if (opt == "--report-to") {
        if (!Srv_ParseIPv4(val, &cfg->reportTo)) {
            fprintf(err, "qlx-server: bad --report-to: %s\n", val);
            return false;
        }
    } else if (opt == "--log-level") {
        if (strcmp(val, "quiet") == 0) cfg->logLevel = SRV_LOG_QUIET;
        else if (strcmp(val, "info") == 0) cfg->logLevel = SRV_LOG_INFO;
        else if (strcmp(val, "debug") == 0) cfg->logLevel = SRV_LOG_DEBUG;
        else {
            fprintf(err, "qlx-server: --log-level is quiet, info or debug\n");
            return false;
        }
    } else if (opt == "--store") {
        RedisTarget target;
        std::string why;
        if (strcmp(val, "memory") != 0 && !Redis_ParseUrl(val, &target, &why)) {
            fprintf(err, "qlx-server: --store: %s\n", why.c_str());
            return false;
        }
        cfg->store = val;
    } else if (opt == "--store-prefix") {
        cfg->storePrefix = val;
    } else if (opt == "--metrics") {
        Endpoint ep;
        if (!Srv_ParseEndpoint(val, &ep)) {
            fprintf(err, "qlx-server: --metrics is ADDR:PORT\n");
            return false;
        }
        cfg->metrics = val;
    } else if (opt == "--config") {
        return TakeFile(cfg, pend, val, err);
    } else {
        fprintf(err, "qlx-server: unknown option %s (see --help)\n", opt.c_str());
        return false;
    }
    return true;
}

static bool ApplyAdvertise(SrvConfig *cfg, const Pending &pend, FILE *err)
{
    for (const auto &a : pend.serverAdvertise) {
        int found = -1;
        for (int i = 0; i < cfg->serverCount; i++)
            if (cfg->servers[i] == a.first) found = i;
        if (found < 0) {
            fprintf(err, "qlx-server: --advertise names server %s, which is no --server of this process\n",
                    Srv_EpText(Endpoint{a.first, QLX_SERVER_PORT}));
            return false;
        }
        cfg->serverAdvertise[found] = a.second;
    }
    for (const auto &a : pend.advertise) {
        SrvRelayConf *r = nullptr;
        for (int i = 0; i < cfg->relayCount; i++)
            if (cfg->relays[i].id == a.first && !cfg->relays[i].announced) r = &cfg->relays[i];
        if (r == nullptr) {
            fprintf(err, "qlx-server: --advertise names relay %u, which this process does not serve\n",
                    (unsigned)a.first);
            return false;
        }
        r->advertise = a.second;
    }
    return true;
}

int Srv_ParseArgs(int argc, char **argv, SrvConfig *cfg, FILE *out, FILE *err)
{
    Pending pend;
    Srv_DefaultConfig(cfg);
    bool check = false;
    /* Every option but --help, --version and --check takes a value. */
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, out);
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            fprintf(out, "qlx-server %d.%d.%d\n", QLX_VERSION_MAJOR, QLX_VERSION_MINOR, QLX_VERSION_PATCH);
            return 1;
        }
        if (strcmp(argv[i], "--check") == 0) {
            check = true;
            i--;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(err, "qlx-server: %s needs a value (see --help)\n", argv[i]);
            return -1;
        }
        if (!TakeOption(cfg, &pend, argv[i], argv[i + 1], err)) return -1;
    }
    if (!pend.haveKey) {
        fprintf(err, "qlx-server: --key is required (see --help)\n");
        return -1;
    }
    int served = 0;
    for (int i = 0; i < cfg->relayCount; i++) served += cfg->relays[i].announced ? 0 : 1;
    if (cfg->serverCount == 0 && served == 0) {
        fprintf(err, "qlx-server: give at least one --server or --relay (see --help)\n");
        return -1;
    }
    /* Only configured servers hand out server and relay lists. */
    if (cfg->serverCount == 0 && served < cfg->relayCount) {
        fprintf(err, "qlx-server: --announce-relay needs a --server that announces it\n");
        return -1;
    }
    if (!ApplyAdvertise(cfg, pend, err)) return -1;
    if (!CheckDistinct(cfg, err)) return -1;
    /* What a start needs beyond sound options (the binds, the store) is
       tried by the program. */
    return check ? 2 : 0;
}

void Srv_ApplyReload(const SrvConfig &fresh, std::vector<std::string> *fixed)
{
    SrvConfig &c = gSrvCfg;
    __atomic_store_n(&c.logLevel, fresh.logLevel, __ATOMIC_RELAXED);
    __atomic_store_n(&c.logRate, fresh.logRate, __ATOMIC_RELAXED);
    c.dropPercent = fresh.dropPercent;
    c.keepAliveSec = fresh.keepAliveSec;
    c.listMax = fresh.listMax;
    c.relaysPerDevice = fresh.relaysPerDevice;
    c.sourceRate = fresh.sourceRate;
    c.sourceBurst = fresh.sourceBurst;
    c.ampRate = fresh.ampRate;
    c.ampBurst = fresh.ampBurst;
    c.ampTotal = fresh.ampTotal;
    c.maxSources = fresh.maxSources;
    auto differs = [fixed](bool d, const char *name) {
        if (d) fixed->push_back(name);
    };
    differs(memcmp(c.key, fresh.key, sizeof c.key) != 0, "key");
    bool servers = c.serverCount != fresh.serverCount;
    for (int i = 0; !servers && i < c.serverCount; i++)
        servers = c.servers[i] != fresh.servers[i] || c.serverAdvertise[i] != fresh.serverAdvertise[i];
    differs(servers, "server");
    bool relays = c.relayCount != fresh.relayCount;
    for (int i = 0; !relays && i < c.relayCount; i++) {
        const SrvRelayConf &a = c.relays[i], &b = fresh.relays[i];
        relays = a.id != b.id || a.bind != b.bind || a.advertise != b.advertise || a.announced != b.announced;
    }
    differs(relays, "relay");
    differs(c.reportTo != fresh.reportTo, "report-to");
    differs(c.expireSec != fresh.expireSec, "expire");
    differs(c.grantTtlSec != fresh.grantTtlSec, "grant-expire");
    differs(c.unprovenTtlSec != fresh.unprovenTtlSec, "unproven-expire");
    differs(c.maxDevices != fresh.maxDevices, "max-devices");
    differs(c.maxRoutes != fresh.maxRoutes, "max-routes");
    differs(c.maxClients != fresh.maxClients, "max-clients");
    differs(c.maxGrants != fresh.maxGrants, "max-grants");
    differs(c.workers != fresh.workers, "workers");
    differs(c.store != fresh.store, "store");
    differs(c.storePrefix != fresh.storePrefix, "store-prefix");
}
