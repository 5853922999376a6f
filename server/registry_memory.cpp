/* The registry in this process's memory: bounded hash tables that expire
   entries by the process's monotonic clock. The default, for a network
   served by one process. */
#include "registry.h"
#include "table.h"

#include <algorithm>
#include <map>

namespace {

// Registrations stand alone in one table, but a grant is spread over two that have to agree:
// grants_ leads from a UCID to its client's endpoint and proven flag, and byClient_ leads from the
// endpoint back to the UCID. Either entry can go before the other, so a lookup by endpoint follows
// byClient_ into grants_ and believes the result only if the grant names that endpoint. Members
// are kept apart, in ordered maps with their own deadlines. The caller passes the time into each
// call that needs it; no clock is read here.
struct EndpointHash {
    size_t operator()(const Endpoint &e) const { return std::hash<uint64_t>()(((uint64_t)e.ip << 16) | e.port); }
};

class MemoryRegistry : public Registry {
public:
    explicit MemoryRegistry(const RegistryLimits &lim)
    {
        regs_.Configure(lim.maxDevices, lim.registrationTtlMs, lim.unprovenTtlMs);
        grants_.Configure(lim.maxGrants, lim.grantTtlMs, lim.unprovenTtlMs);
        // The same limits as grants_, since each grant takes one entry in both tables.
        byClient_.Configure(lim.maxGrants, lim.grantTtlMs, lim.unprovenTtlMs);
    }
    const char *Name() const override { return "memory"; }
    bool Shared() const override { return false; }

    /* A new report is unproven (tentative) until a relay hears the device
       from the address it came from; a report of a known device replaces
       the set and keeps the entry's kind, so that it is never refused. */
    StoreResult PutRegistration(const DidKey &did, const Registration &r, uint64_t nowMs) override
    {
        Registration *slot = regs_.Put(did, nowMs, nullptr, true);
        if (slot == nullptr) return S_REFUSED;
        *slot = r;
        return S_OK;
    }
    StoreResult ConfirmRegistration(const DidKey &did, uint32_t fromIp, uint64_t nowMs) override
    {
        Registration *r = regs_.Find(did, nowMs);
        if (r == nullptr) return S_MISSING;
        // Only the address is compared, so a device heard from another port of it is still
        // confirmed. Heard from another address, the entry is touched but not confirmed.
        if (r->from.ip == fromIp) regs_.Confirm(did, nowMs);
        else regs_.Touch(did, nowMs);
        return S_OK;
    }
    StoreResult GetRegistration(const DidKey &did, uint64_t nowMs, Registration *out) override
    {
        Registration *r = regs_.Find(did, nowMs);
        if (r == nullptr) return S_MISSING;
        *out = *r;
        return S_OK;
    }
    StoreResult TouchRegistration(const DidKey &did, uint64_t nowMs) override
    {
        return regs_.Touch(did, nowMs) ? S_OK : S_MISSING;
    }

    StoreResult GrantUcid(const Endpoint &ep, uint64_t nowMs, Ucid *out, bool *proven) override
    {
        Ucid *known = byClient_.Find(ep, nowMs);
        if (known != nullptr) {
            Grant *g = grants_.Find(*known, nowMs);
            // The UCID may have run out and been granted to another client since, so the grant
            // must name ep before it is renewed.
            if (g != nullptr && g->to == ep) {
                byClient_.Touch(ep, nowMs);
                grants_.Touch(*known, nowMs);
                *out = *known;
                *proven = g->proven;
                return S_OK;
            }
            byClient_.Erase(ep);
        }
        /* 2^64 values less a few: a draw that is taken already is drawn again. */
        for (int tries = 0; tries < 16; tries++) {
            Ucid u;
            Srv_RandomBytes(u.w, sizeof u.w);
            // A draw that is not grantable or is taken uses up one of the 16 tries; after the last
            // the answer is S_ERROR.
            if (!Srv_UcidGrantable(u) || grants_.Find(u, nowMs) != nullptr) continue;
            Grant *g = grants_.Put(u, nowMs, nullptr, true);
            if (g == nullptr) return S_REFUSED;
            Ucid *back = byClient_.Put(ep, nowMs, nullptr, true);
            if (back == nullptr) {
                // Without its way back the grant could not be found by endpoint, so it is undone
                // and does not hold a place.
                grants_.Erase(u);
                return S_REFUSED;
            }
            g->to = ep;
            g->proven = false;
            *back = u;
            *out = u;
            *proven = false;
            return S_OK;
        }
        return S_ERROR;
    }
    StoreResult FindGrant(const Endpoint &ep, uint64_t nowMs, Ucid *out, bool *proven) override
    {
        Ucid *known = byClient_.Find(ep, nowMs);
        if (known == nullptr) return S_MISSING;
        Grant *g = grants_.Find(*known, nowMs);
        // Unlike GrantUcid, this neither touches a matching pair nor erases one that disagrees.
        if (g == nullptr || g->to != ep) return S_MISSING;
        *out = *known;
        *proven = g->proven;
        return S_OK;
    }
    StoreResult GetGrant(const Ucid &u, uint64_t nowMs, Grant *out) override
    {
        Grant *g = grants_.Find(u, nowMs);
        if (g == nullptr) return S_MISSING;
        *out = *g;
        return S_OK;
    }
    StoreResult ClaimUcid(const Ucid &u, const Endpoint &ep, uint64_t nowMs) override
    {
        // Any live grant of u refuses the claim, even one that ep itself holds.
        if (grants_.Find(u, nowMs) != nullptr) return S_REFUSED;
        Grant *g = grants_.Put(u, nowMs);
        if (g == nullptr) return S_REFUSED;
        g->to = ep;
        g->proven = true;
        /* The grant ep had since, if any, is nobody's now. */
        Ucid *back = byClient_.Find(ep, nowMs);
        // The entry of ep may still name u after u's old grant ran out. Without the comparison,
        // the grant just written above would be found here, match ep and be erased.
        Grant *since = back != nullptr && !(*back == u) ? grants_.Find(*back, nowMs) : nullptr;
        if (since != nullptr && since->to == ep) grants_.Erase(*back);
        // Erased first, so that the claim does not take over an entry that GrantUcid put in as
        // unproven.
        byClient_.Erase(ep);
        back = byClient_.Put(ep, nowMs);
        if (back != nullptr) *back = u;
        return S_OK;
    }
    StoreResult ProveGrant(const Ucid &u, uint64_t nowMs) override
    {
        Grant *g = grants_.Find(u, nowMs);
        if (g == nullptr) return S_MISSING;
        g->proven = true;
        grants_.Confirm(u, nowMs);
        // Both halves are confirmed, or the way back would stay unproven beside a proven grant.
        byClient_.Confirm(g->to, nowMs);
        return S_OK;
    }

    StoreResult PutMember(MemberKind kind, const Member &m, uint64_t ttlMs, uint64_t nowMs) override
    {
        Held &h = members_[kind][m.id];
        h.m = m;
        h.untilMs = nowMs + ttlMs;
        return S_OK;
    }
    StoreResult RemoveMember(MemberKind kind, uint32_t id) override
    {
        members_[kind].erase(id);
        return S_OK;
    }
    StoreResult Members(MemberKind kind, uint64_t nowMs, std::vector<Member> *out) override
    {
        out->clear();
        auto &table = members_[kind];
        for (auto it = table.begin(); it != table.end();) {
            // A member still counts at its very deadline: put at 1000 for 500 ms, it is listed at
            // 1500 and dropped at 1501.
            if (it->second.untilMs < nowMs) {
                it = table.erase(it);
                continue;
            }
            out->push_back(it->second.m);
            ++it;
        }
        return S_OK;
    }
    int64_t RegistrationCount(uint64_t nowMs) override { return (int64_t)regs_.Live(nowMs); }

private:
    struct Held {
        Member m;
        uint64_t untilMs;
    };
    ExpiringTable<DidKey, Registration, BytesHash<DidKey>> regs_;
    ExpiringTable<Ucid, Grant, BytesHash<Ucid>> grants_;
    ExpiringTable<Endpoint, Ucid, EndpointHash> byClient_;
    // Indexed directly by MemberKind, whose values must therefore be 0 or 1. The map's order lists
    // members by ascending id, and expired ones stay until Members next walks that kind.
    std::map<uint32_t, Held> members_[2];
};

} // namespace

std::unique_ptr<Registry> Registry_NewMemory(const RegistryLimits &lim)
{
    return std::unique_ptr<Registry>(new MemoryRegistry(lim));
}
