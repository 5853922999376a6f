/* The members of the network as this process knows them: its own relays
   and configured servers, the relays announced on its command line, and
   whatever the registry holds live. Relays and configured servers
   announce themselves with a heartbeat, so that a relay started later is
   listed to devices that ask afterwards and a relay that died is not. */
#include "registry.h"

namespace {

std::vector<Member> sRelays;
std::vector<Member> sServers;

void Build(const std::vector<Member> &live)
{
    std::vector<Member> before;
    before.swap(sRelays);
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        const SrvRelayConf &r = gSrvCfg.relays[i];
        sRelays.push_back(Member{r.id, r.advertise});
    }
    for (const Member &m : live) {
        bool known = false;
        for (const Member &k : sRelays) known = known || k.id == m.id;
        if (!known) sRelays.push_back(m);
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
    if (sRelays.empty() && gSrvCfg.relayCount > 0) Build({});
    return sRelays;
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

void Net_Refresh(uint64_t nowMs)
{
    if (gRegistry == nullptr) return;
    std::vector<Member> live;
    /* A registry that cannot be read leaves the last lists in place. */
    if (gRegistry->Members(M_RELAY, nowMs, &live) == S_OK) Build(live);
    std::vector<Member> servers;
    if (gRegistry->Members(M_SERVER, nowMs, &servers) == S_OK) sServers = servers;
    gSrvCount.liveRelays.store((int64_t)sRelays.size(), std::memory_order_relaxed);
}

void Net_Leave(void)
{
    if (gRegistry == nullptr) return;
    for (int i = 0; i < gSrvCfg.relayCount; i++) {
        if (!gSrvCfg.relays[i].announced) gRegistry->RemoveMember(M_RELAY, gSrvCfg.relays[i].id);
    }
    for (int i = 0; i < gSrvCfg.serverCount; i++) gRegistry->RemoveMember(M_SERVER, gSrvCfg.servers[i]);
}
