/* Command line of qlx-server. */
#include "server.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

static const char kUsage[] =
    "Usage: qlx-server --key KEY [--server ADDR]... [--relay ID@ADDR:PORT]...\n"
    "                  [--announce-relay ID@ADDR:PORT]...\n"
    "                  [--log-level quiet|info|debug] [--drop PERCENT] [--expire SECONDS]\n"
    "\n"
    "Plays the configured servers and the relay servers of one network.\n"
    "  --key KEY          the network key, 16 characters\n"
    "  --server ADDR      a configured server on ADDR, UDP port 32700 (repeatable)\n"
    "  --relay ID@ADDR:PORT\n"
    "                     a relay server with that ServerID on ADDR:PORT (repeatable)\n"
    "  --announce-relay ID@ADDR:PORT\n"
    "                     a relay that another qlx-server process serves: the\n"
    "                     configured servers list it as their own (repeatable)\n"
    "  --log-level LEVEL  quiet, info (default: registrations and forwarded\n"
    "                     exchanges) or debug (every datagram)\n"
    "  --drop PERCENT     relays discard that share of the datagrams they forward\n"
    "  --expire SECONDS   a device that sends no Alive for this long is forgotten\n"
    "                     (default 120, about three keep-alive periods)\n"
    "  --help             this text\n";

/* Dotted IPv4 text to an address record; false when it is not one. */
static bool ParseAddr(const char *text, st_IPa *out)
{
    in_addr in;
    if (inet_pton(AF_INET, text, &in) != 1) return false;
    memset(out, 0, sizeof *out);
    memcpy(&out->b[12], &in.s_addr, 4);
    return true;
}

static bool ParseUnsigned(const char *text, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    if (text[0] == 0 || text[0] == '-') return false;
    unsigned long v = strtoul(text, &end, 0);
    if (*end != 0 || v > max) return false;
    *out = v;
    return true;
}

/* ID@ADDR:PORT */
static bool ParseRelay(const char *text, SrvRelayConf *out)
{
    char buf[96];
    if (strlen(text) >= sizeof buf) return false;
    strcpy(buf, text);
    char *at = strchr(buf, '@');
    char *colon = strrchr(buf, ':');
    if (at == nullptr || colon == nullptr || colon < at) return false;
    *at = 0;
    *colon = 0;
    unsigned long id, port;
    if (!ParseUnsigned(buf, 0xFFFFFFFEul, &id)) return false;
    if (!ParseUnsigned(colon + 1, 65535, &port) || port == 0) return false;
    if (!ParseAddr(at + 1, &out->addr)) return false;
    out->id = (uint32_t)id;
    out->port = (uint16_t)port;
    return true;
}

/* Two roles on one address and port would read each other's datagrams. */
static bool CheckDistinct(const SrvConfig *cfg, FILE *err)
{
    for (int i = 0; i < cfg->relayCount; i++) {
        const SrvRelayConf &r = cfg->relays[i];
        for (int j = 0; j < i; j++) {
            if (cfg->relays[j].id == r.id) {
                fprintf(err, "qlx-server: two relays with ServerID %u\n", (unsigned)r.id);
                return false;
            }
            if (memcmp(&cfg->relays[j].addr, &r.addr, sizeof r.addr) == 0 && cfg->relays[j].port == r.port) {
                fprintf(err, "qlx-server: two relays on %s\n", Srv_AddrText(r.addr, r.port));
                return false;
            }
        }
        for (int s = 0; s < cfg->serverCount; s++) {
            if (r.port == QLX_SERVER_PORT && memcmp(&cfg->servers[s], &r.addr, sizeof r.addr) == 0) {
                fprintf(err, "qlx-server: relay %u and a configured server share %s\n", (unsigned)r.id,
                        Srv_AddrText(r.addr, r.port));
                return false;
            }
        }
    }
    for (int s = 0; s < cfg->serverCount; s++) {
        for (int t = 0; t < s; t++) {
            if (memcmp(&cfg->servers[s], &cfg->servers[t], sizeof(st_IPa)) == 0) {
                fprintf(err, "qlx-server: configured server %s given twice\n",
                        Srv_AddrText(cfg->servers[s], QLX_SERVER_PORT));
                return false;
            }
        }
    }
    return true;
}

/* One option with its value; returns false on a bad value. */
static bool TakeOption(SrvConfig *cfg, const char *opt, const char *val, FILE *err)
{
    unsigned long v;
    if (strcmp(opt, "--key") == 0) {
        if (strlen(val) != QLX_KEY_LEN) {
            fprintf(err, "qlx-server: --key needs exactly 16 characters\n");
            return false;
        }
        memcpy(cfg->key, val, QLX_KEY_LEN);
    } else if (strcmp(opt, "--server") == 0) {
        if (cfg->serverCount == SRV_MAX_SERVERS || !ParseAddr(val, &cfg->servers[cfg->serverCount])) {
            fprintf(err, "qlx-server: bad or too many --server: %s\n", val);
            return false;
        }
        cfg->serverCount++;
    } else if (strcmp(opt, "--relay") == 0 || strcmp(opt, "--announce-relay") == 0) {
        if (cfg->relayCount == SRV_MAX_RELAYS || !ParseRelay(val, &cfg->relays[cfg->relayCount])) {
            fprintf(err, "qlx-server: bad or too many %s (ID@ADDR:PORT): %s\n", opt, val);
            return false;
        }
        cfg->relays[cfg->relayCount].announced = strcmp(opt, "--announce-relay") == 0;
        cfg->relayCount++;
    } else if (strcmp(opt, "--log-level") == 0) {
        if (strcmp(val, "quiet") == 0) cfg->logLevel = SRV_LOG_QUIET;
        else if (strcmp(val, "info") == 0) cfg->logLevel = SRV_LOG_INFO;
        else if (strcmp(val, "debug") == 0) cfg->logLevel = SRV_LOG_DEBUG;
        else {
            fprintf(err, "qlx-server: --log-level is quiet, info or debug\n");
            return false;
        }
    } else if (strcmp(opt, "--drop") == 0) {
        if (!ParseUnsigned(val, 100, &v)) {
            fprintf(err, "qlx-server: --drop is a percentage, 0 to 100\n");
            return false;
        }
        cfg->dropPercent = (int)v;
    } else if (strcmp(opt, "--expire") == 0) {
        if (!ParseUnsigned(val, 86400ul * 365, &v) || v == 0) {
            fprintf(err, "qlx-server: --expire is a number of seconds above 0\n");
            return false;
        }
        cfg->expireSec = (uint32_t)v;
    } else {
        fprintf(err, "qlx-server: unknown option %s (see --help)\n", opt);
        return false;
    }
    return true;
}

int Srv_ParseArgs(int argc, char **argv, SrvConfig *cfg, FILE *out, FILE *err)
{
    bool haveKey = false;
    memset(cfg, 0, sizeof *cfg);
    cfg->logLevel = SRV_LOG_INFO;
    cfg->expireSec = SRV_DEFAULT_EXPIRE;
    /* Every option but --help takes a value: options come in pairs. */
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, out);
            return 1;
        }
        if (i + 1 >= argc) {
            fprintf(err, "qlx-server: %s needs a value (see --help)\n", argv[i]);
            return -1;
        }
        if (!TakeOption(cfg, argv[i], argv[i + 1], err)) return -1;
        if (strcmp(argv[i], "--key") == 0) haveKey = true;
    }
    if (!haveKey) {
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
    return CheckDistinct(cfg, err) ? 0 : -1;
}
