/* The members of the network as this process knows them: its own relays
   and configured servers, the relays announced on its command line, and
   whatever the registry holds live. Relays and configured servers
   announce themselves with a heartbeat, so that a relay started later is
   listed to devices that ask afterwards and a relay that died is not. */
#include "registry.h"

namespace {

std::vector<Member> sRelays;
std::vector<Member> sServers;
/* Until then a member that a read of the store misses stays listed: the
   store answers again after it failed, and may have lost the members'
   heartbeats (a restart without its data, keys that ran out meanwhile)
   until each member has beaten once more. */
uint64_t sKeepListedUntilMs;

bool Holds(const std::vector<Member> &list, uint32_t id)
{
    for (const Member &k : list)
        if (k.id == id) return true;
    return false;
}

/* live, and those of before that it misses while the store is new back. */
std::vector<Member> WithKept(const std::vector<Member> &live, const std::vector<Member> &before, uint64_t nowMs)
{
    std::vector<Member> all = live;
    if (nowMs >= sKeepListedUntilMs) return all;
    for (const Member &m : before)
        if (!Holds(all, m.id)) all.push_back(m);
    return all;
}

void Build(const std::vector<Member> &read, uint64_t nowMs)
{
    std::vector<Member> before;
    before.swap(sRelays);
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        const SrvRelayConf &r = gSrvCfg.relays[i];
        sRelays.push_back(Member{r.id, r.advertise});
    }
    for (const Member &m : WithKept(read, before, nowMs)) {
        if (!Holds(sRelays, m.id)) sRelays.push_back(m);
    }
    bool same = before.size() == sRelays.size();
    for (size_t i = 0; same && i < before.size(); i++)
        same = before[i].id == sRelays[i].id && before[i].ep == sRelays[i].ep;
    if (same || gSrvCfg.serverCount == 0) return;
    std::string text;
    for (const Member &m : sRelays) text += " " + std::to_string(m.id) + "@" + Srv_EpText(m.ep);
    Srv_Log(SRV_LOG_INFO, "relays listed:%s", text.empty() ? " none" : text.c_str());
}

} // namespace

const std::vector<Member> &Net_Relays(void)
{
    if (sRelays.empty() && gSrvCfg.relayCount > 0) Build({}, 0);
    return sRelays;
}

uint64_t Net_RelayWeight(const DidKey &did, uint32_t id)
{
    /* FNV-1a over the DID and the ServerID's bytes (written out, so that
       the weight is the same on every host), then a 64-bit finaliser: FNV
       alone leaves the low bits of ServerIDs that differ in one byte too
       close to each other to rank evenly. */
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < sizeof did.b; i++) h = (h ^ did.b[i]) * 1099511628211ull;
    for (int shift = 24; shift >= 0; shift -= 8) h = (h ^ ((id >> shift) & 0xFFu)) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

int Net_ShareOf(const DidKey &did, const std::vector<Member> &live, int want, int max, Member *out)
{
    int n = (int)live.size();
    int take = want > 0 && want < n ? want : n;
    if (take > max) take = max;
    if (take > SRV_SHARE_MAX) take = SRV_SHARE_MAX;
    uint64_t weight[SRV_SHARE_MAX];
    int count = 0;
    /* Insertion into a short list kept heaviest first; equal weights (a
       ServerID listed twice cannot be, but two could collide) by ServerID. */
    for (const Member &m : live) {
        uint64_t w = Net_RelayWeight(did, m.id);
        int at = count;
        while (at > 0 && (weight[at - 1] < w || (weight[at - 1] == w && out[at - 1].id > m.id))) at--;
        if (at >= take) continue;
        int last = count < take ? count : take - 1;
        for (int i = last; i > at; i--) {
            weight[i] = weight[i - 1];
            out[i] = out[i - 1];
        }
        weight[at] = w;
        out[at] = m;
        if (count < take) count++;
    }
    return count;
}

bool Net_RelayById(uint32_t id, Endpoint *ep)
{
    if (id == QLX_NO_SERVER_ID) return false;
    for (const Member &m : Net_Relays()) {
        if (m.id == id) {
            *ep = m.ep;
            return true;
        }
    }
    return false;
}

bool Net_ReportTarget(uint32_t *ip)
{
    if (gSrvCfg.reportTo != 0) {
        *ip = gSrvCfg.reportTo;
        return true;
    }
    if (gSrvCfg.serverCount > 0) {
        *ip = gSrvCfg.serverAdvertise[0];
        return true;
    }
    if (sServers.empty()) return false;
    *ip = sServers[0].ep.ip;
    return true;
}

void Net_Heartbeat(uint64_t nowMs)
{
    if (gRegistry == nullptr) return;
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        const SrvRelayConf &r = gSrvCfg.relays[i];
        if (r.announced) continue;
        gRegistry->PutMember(M_RELAY, Member{r.id, r.advertise}, SRV_MEMBER_TTL_MS, nowMs);
    }
    for (int i = 0; i < gSrvCfg.serverCount; i++) {
        /* Other hosts' relays ask devices to report to what is announced. */
        Endpoint ep{gSrvCfg.serverAdvertise[i], QLX_SERVER_PORT};
        gRegistry->PutMember(M_SERVER, Member{gSrvCfg.servers[i], ep}, SRV_MEMBER_TTL_MS, nowMs);
    }
}

void Net_Read(uint64_t nowMs, NetMembers *out)
{
    out->relaysRead = out->serversRead = false;
    if (gRegistry == nullptr) return;
    out->relaysRead = gRegistry->Members(M_RELAY, nowMs, &out->relays) == S_OK;
    out->serversRead = gRegistry->Members(M_SERVER, nowMs, &out->servers) == S_OK;
}

void Net_Apply(const NetMembers &read, uint64_t nowMs)
{
    /* A registry that cannot be read leaves the last lists in place. */
    if (read.relaysRead) Build(read.relays, nowMs);
    if (read.serversRead) sServers = WithKept(read.servers, sServers, nowMs);
    gSrvCount.liveRelays.store((int64_t)sRelays.size(), std::memory_order_relaxed);
}

void Net_StoreBack(uint64_t nowMs)
{
    sKeepListedUntilMs = nowMs + SRV_MEMBER_TTL_MS;
}

void Net_Refresh(uint64_t nowMs)
{
    NetMembers read;
    Net_Read(nowMs, &read);
    Net_Apply(read, nowMs);
}

void Net_Leave(void)
{
    if (gRegistry == nullptr) return;
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        if (!gSrvCfg.relays[i].announced) gRegistry->RemoveMember(M_RELAY, gSrvCfg.relays[i].id);
    }
    for (int i = 0; i < gSrvCfg.serverCount; i++) gRegistry->RemoveMember(M_SERVER, gSrvCfg.servers[i]);
}
