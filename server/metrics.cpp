/* --metrics: the counters in Prometheus text exposition, served over HTTP
   by libmicrohttpd on a thread of its own. The page is built from atomic
   counters only, so serving it never waits for the datagram thread. */
#include "server.h"

#include <string>

#ifdef QLX_SERVER_HAVE_MICROHTTPD

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

namespace {

// Null while nothing is served: Metrics_Start stores the result of its start here, null on failure
// too, and Metrics_Stop clears it. It is a plain pointer without a lock, so starting and stopping
// must not overlap.
MHD_Daemon *sDaemon;

// Has to come once per family and before its samples, under the same name, since the format ties
// samples to their type that way. help is copied without escaping, so it must hold no newline or
// backslash.
void Family(std::string *s, const char *name, const char *type, const char *help)
{
    *s += "# HELP ";
    *s += name;
    *s += ' ';
    *s += help;
    *s += "\n# TYPE ";
    *s += name;
    *s += ' ';
    *s += type;
    *s += '\n';
}

// labels is the finished text between the braces, quotes included and not escaped here; empty
// leaves the braces out. With kind="device" and 3, qlx_routes becomes the line
// qlx_routes{kind="device"} 3.
void Sample(std::string *s, const char *name, const std::string &labels, double v)
{
    char num[64];
    // Seventeen significant digits give back any double exactly. The counters pass through double
    // on the way, so a count is exact up to 2^53 and rounded beyond that.
    snprintf(num, sizeof num, "%.17g", v);
    *s += name;
    if (!labels.empty()) *s += "{" + labels + "}";
    *s += ' ';
    *s += num;
    *s += '\n';
}

// Relaxed order is enough because each number stands alone and guards no other data.
uint64_t Get(const std::atomic<uint64_t> &a)
{
    return a.load(std::memory_order_relaxed);
}

// Every counter is loaded separately while the server goes on counting, so the page is no
// snapshot: totals that belong together may differ by what arrived between two loads.
std::string Page()
{
    std::string s;
    Family(&s, "qlx_datagrams_total", "counter", "Datagrams received, by type and by what became of them.");
    for (int k = 0; k < K_KIND_COUNT; k++) {
        for (int o = 0; o < O_OUTCOME_COUNT; o++) {
            uint64_t v = Get(gSrvCount.byKind[k][o]);
            // Zero pairs are left out to keep the page short, except the answered ones of the
            // kinds up to K_APSUPDATE, which are listed from the first page on. This leans on the
            // order of the kinds in their enum.
            if (v == 0 && !(o == O_ANSWERED && k <= K_APSUPDATE)) continue;
            Sample(&s, "qlx_datagrams_total",
                   std::string("type=\"") + Srv_KindName(k) + "\",outcome=\"" + Srv_OutcomeName(o) + "\"", (double)v);
        }
    }
    Family(&s, "qlx_received_total", "counter", "Datagrams read from the sockets.");
    Sample(&s, "qlx_received_total", "", (double)Get(gSrvCount.received));
    Family(&s, "qlx_answers_total", "counter", "Replies sent by the configured servers and relays.");
    Sample(&s, "qlx_answers_total", "", (double)Get(gSrvCount.answers));
    Family(&s, "qlx_forwards_total", "counter", "Datagrams relayed between clients and devices.");
    Sample(&s, "qlx_forwards_total", "", (double)Get(gSrvCount.forwards));
    Family(&s, "qlx_drops_total", "counter", "Datagrams neither answered nor forwarded, by reason.");
    // Takes every outcome from O_REFUSED to the end of the enum as a drop, so where a new outcome
    // is inserted decides whether it is counted here. Unlike the first family, a reason with a
    // zero sum is still written.
    for (int o = O_REFUSED; o < O_OUTCOME_COUNT; o++) {
        uint64_t v = 0;
        for (int k = 0; k < K_KIND_COUNT; k++) v += Get(gSrvCount.byKind[k][o]);
        Sample(&s, "qlx_drops_total", std::string("reason=\"") + Srv_OutcomeName(o) + "\"", (double)v);
    }
    Family(&s, "qlx_wrong_key_total", "counter", "Datagrams that are not under this network's key.");
    // The same cell also goes into qlx_datagrams_total and into the drops of its reason, so these
    // families must not be added together.
    Sample(&s, "qlx_wrong_key_total", "", (double)Get(gSrvCount.byKind[K_UNDECODED][O_WRONG_KEY]));
    Family(&s, "qlx_refusals_total", "counter", "Newcomers refused because a table was full of live entries.");
    for (int t = 0; t < T_TABLE_COUNT; t++)
        Sample(&s, "qlx_refusals_total", std::string("table=\"") + Srv_TableName(t) + "\"",
               (double)Get(gSrvCount.refusals[t]));
    Family(&s, "qlx_shed_total", "counter", "Starts of registrations left unhandled while the server was overloaded.");
    for (int k = 0; k < K_KIND_COUNT; k++)
        Sample(&s, "qlx_shed_total", std::string("kind=\"") + Srv_KindName(k) + "\"", (double)Get(gSrvCount.shed[k]));
    Family(&s, "qlx_registrations_total", "counter", "Reports of relay sets accepted.");
    Sample(&s, "qlx_registrations_total", "", (double)Get(gSrvCount.registrations));
    int64_t regs = gSrvCount.liveRegistrations.load(std::memory_order_relaxed);
    // A negative value means there is no count to show, and then the heading is left out along
    // with the sample. Zero is a real count and is written.
    if (regs >= 0) {
        Family(&s, "qlx_registrations", "gauge", "Live registrations in the store of this process.");
        Sample(&s, "qlx_registrations", "", (double)regs);
    }
    Family(&s, "qlx_routes", "gauge", "Live routes of this process's relays.");
    Sample(&s, "qlx_routes", "kind=\"device\"", (double)gSrvCount.liveDeviceRoutes.load(std::memory_order_relaxed));
    Sample(&s, "qlx_routes", "kind=\"client\"", (double)gSrvCount.liveClientRoutes.load(std::memory_order_relaxed));
    Family(&s, "qlx_relays", "gauge", "Relays named in server lists.");
    Sample(&s, "qlx_relays", "", (double)gSrvCount.liveRelays.load(std::memory_order_relaxed));
    Family(&s, "qlx_route_changes_total", "counter", "Device routes created or moved.");
    Sample(&s, "qlx_route_changes_total", "", (double)Get(gSrvCount.routeChanges));
    Family(&s, "qlx_route_moves_refused_total", "counter", "Datagrams that would have moved a live device route.");
    Sample(&s, "qlx_route_moves_refused_total", "", (double)Get(gSrvCount.routeMovesRefused));
    Family(&s, "qlx_store_errors_total", "counter", "Store requests that failed.");
    Sample(&s, "qlx_store_errors_total", "", (double)Get(gSrvCount.storeErrors));
    Family(&s, "qlx_store_timeouts_total", "counter", "Store requests that got no answer in time.");
    Sample(&s, "qlx_store_timeouts_total", "", (double)Get(gSrvCount.storeTimeouts));
    Family(&s, "qlx_store_up", "gauge", "1 while the store answers, 0 since a request to it failed.");
    Sample(&s, "qlx_store_up", "", (double)gSrvCount.storeReachable.load(std::memory_order_relaxed));
    Family(&s, "qlx_store_breaker_opens_total", "counter",
           "Times the store was taken out of use after a request failed.");
    Sample(&s, "qlx_store_breaker_opens_total", "", (double)Get(gSrvCount.storeBreakerOpens));
    Family(&s, "qlx_store_rewrites_total", "counter",
           "Registrations written back from a relay's copy after the store had lost them.");
    Sample(&s, "qlx_store_rewrites_total", "", (double)Get(gSrvCount.storeRewrites));
    Family(&s, "qlx_store_operations_total", "counter",
           "Round trips to a networked store, by what they were for; a pipelined batch counts once, a cluster's "
           "redirection once more.");
    for (int f = 0; f < SF_COUNT; f++) {
        char label[32];
        // The fixed text and the terminator take 7 of the 32 bytes, so a name may have 25
        // characters; a longer one would be cut and lose its closing quote.
        snprintf(label, sizeof label, "for=\"%s\"", Srv_StoreForName(f));
        Sample(&s, "qlx_store_operations_total", label, (double)Get(gSrvCount.storeOpsFor[f]));
    }
    Family(&s, "qlx_store_latency_seconds", "histogram", "Time of one request to a networked store.");
    // The counters hold each bucket by itself, but the format wants each bucket to include all
    // smaller ones: counts of 3, 2 and 4 are written as 3, 5 and 9. The bounds must therefore
    // ascend.
    uint64_t cum = 0;
    for (int b = 0; b < SRV_LATENCY_BUCKETS; b++) {
        cum += Get(gSrvCount.storeLatency[b]);
        char le[32];
        snprintf(le, sizeof le, "le=\"%g\"", kSrvLatencyBounds[b]);
        Sample(&s, "qlx_store_latency_seconds_bucket", le, (double)cum);
    }
    // The array has one cell more than there are bounds, for requests beyond the last. With it cum
    // is the total, used for both +Inf and _count, which must be equal; loading the cells again
    // could make them differ.
    cum += Get(gSrvCount.storeLatency[SRV_LATENCY_BUCKETS]);
    Sample(&s, "qlx_store_latency_seconds_bucket", "le=\"+Inf\"", (double)cum);
    // The sum is kept in whole microseconds and shown in seconds: 2500000 becomes 2.5.
    Sample(&s, "qlx_store_latency_seconds_sum", "", (double)Get(gSrvCount.storeLatencySumUs) / 1e6);
    Sample(&s, "qlx_store_latency_seconds_count", "", (double)cum);
    Family(&s, "qlx_log_lines_held_back_total", "counter", "Log lines held back by the per-kind rate limit.");
    Sample(&s, "qlx_log_lines_held_back_total", "", (double)Get(gSrvCount.logSuppressed));
    return s;
}

// Runs on the daemon's own thread, so it may touch only atomics and its own locals. The method is
// tested before the path: a HEAD or POST gets 405 whatever it asks for.
MHD_Result Answer(void *, MHD_Connection *c, const char *url, const char *method, const char *, const char *, size_t *,
                  void **)
{
    bool get = strcmp(method, "GET") == 0;
    bool metrics = strcmp(url, "/metrics") == 0;
    /* The sockets are bound before the endpoint is served, so health is
       the store's. */
    bool health = strcmp(url, "/healthz") == 0;
    // Read once, so that the body and the status of a health answer cannot contradict each other.
    bool up = gSrvCount.storeReachable.load(std::memory_order_relaxed) != 0;
    std::string body = !get      ? "only GET\n"
                       : metrics ? Page()
                       : health  ? (up ? "ok\n" : "store unreachable\n")
                                 : "see /metrics or /healthz\n";
    unsigned status = !get      ? MHD_HTTP_METHOD_NOT_ALLOWED
                      : metrics ? MHD_HTTP_OK
                      : health  ? (up ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE)
                                : MHD_HTTP_NOT_FOUND;
    // body is gone when this function returns, while the response may be sent later, so the
    // library has to take a copy.
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), (void *)body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type",
                            metrics ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8");
    MHD_Result rc = MHD_queue_response(c, status, r);
    // Gives up only this function's reference; a queued response keeps its own until it is sent.
    // It is due whether or not queueing succeeded.
    MHD_destroy_response(r);
    return rc;
}

} // namespace

// False when where does not parse or the daemon does not start; only the second writes a line to
// err. A running daemon must be stopped first, or its handle is overwritten.
bool Metrics_Start(const std::string &where, FILE *err)
{
    Endpoint ep;
    if (!Srv_ParseEndpoint(where.c_str(), &ep)) return false;
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(ep.ip);
    sin.sin_port = htons(ep.port);
    // The socket address option decides what is bound; the port argument alone would listen on
    // every interface. The options are variadic, so the limits of 16 connections and 5 idle
    // seconds must be unsigned, and MHD_OPTION_END must close the list.
    sDaemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, ep.port, nullptr, nullptr, &Answer, nullptr,
                               MHD_OPTION_SOCK_ADDR, (const sockaddr *)&sin, MHD_OPTION_CONNECTION_LIMIT, 16u,
                               MHD_OPTION_CONNECTION_TIMEOUT, 5u, MHD_OPTION_END);
    if (sDaemon == nullptr) {
        fprintf(err, "qlx-server: cannot serve metrics on %s\n", where.c_str());
        return false;
    }
    return true;
}

void Metrics_Stop(void)
{
    // Returns after the daemon's thread has ended, so no Answer runs afterwards. The null test
    // makes a stop without a start, or a second stop, do nothing.
    if (sDaemon) MHD_stop_daemon(sDaemon);
    sDaemon = nullptr;
}

#else

// Same signature and same failure result as the real one, so callers need no conditional code of
// their own.
bool Metrics_Start(const std::string &where, FILE *err)
{
    fprintf(err, "qlx-server: built without libmicrohttpd, cannot serve metrics on %s\n", where.c_str());
    return false;
}

void Metrics_Stop(void)
{
}

#endif
