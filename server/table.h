/* A bounded hash table whose entries expire a fixed time after their last
   refresh. An entry is either confirmed or tentative (what anyone could
   have made with a forged request: it lives a shorter time, until it is
   confirmed). Each kind is kept in the order of its last refresh, so the
   oldest is always at the front: when the table is full, an expired entry
   makes room, then the oldest tentative one, live or not; a live confirmed
   entry never does, and the newcomer is refused instead. So a flood of
   forged requests can only push out entries of its own kind, and a real
   newcomer always finds room among them. Every operation is O(1) on
   average. The entries are held in kShards hash maps by their key's hash,
   so that a table that grows under load (a registration storm) rehashes a
   small map at a time: one map of a million entries stops its callers, and
   every worker waiting for the lock, for a tenth of a second or more. */
#ifndef QLX_SERVER_TABLE_H
#define QLX_SERVER_TABLE_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <list>
#include <unordered_map>

template <class K, class V, class Hash = std::hash<K>> class ExpiringTable {
public:
    typedef K Key;
    /* tentativeTtlMs: the life of a tentative entry (0: as a confirmed one). */
    void Configure(size_t capacity, uint64_t ttlMs, uint64_t tentativeTtlMs = 0)
    {
        capacity_ = capacity;
        ttlMs_ = ttlMs;
        tentativeTtlMs_ = tentativeTtlMs != 0 && tentativeTtlMs < ttlMs ? tentativeTtlMs : ttlMs;
        size_t each = (capacity < 65536 ? capacity : 65536) / kShards;
        for (Map &m : maps_) m.reserve(each);
    }
    uint64_t TtlMs() const { return ttlMs_; }
    size_t Capacity() const { return capacity_; }

    /* The live entry of k, or null. An expired entry is removed on sight. */
    V *Find(const K &k, uint64_t nowMs)
    {
        Map &map = MapOf(k);
        auto it = map.find(k);
        if (it == map.end()) return nullptr;
        if (Expired(it->second, nowMs)) {
            Remove(it);
            return nullptr;
        }
        return &it->second.value;
    }

    /* The entry of k, refreshed (of the kind it has), or a new one
       (value-initialised, *created set), tentative when asked. Null when the
       table is full of live confirmed entries: the newcomer is refused. */
    V *Put(const K &k, uint64_t nowMs, bool *created = nullptr, bool tentative = false)
    {
        Sweep(nowMs, 2);
        Map &map = MapOf(k);
        auto it = map.find(k);
        if (it != map.end() && !Expired(it->second, nowMs)) {
            Refresh(it, nowMs);
            if (created) *created = false;
            return &it->second.value;
        }
        if (it != map.end()) Remove(it);
        if (size_ >= capacity_) {
            Sweep(nowMs, 1);
            if (size_ >= capacity_ && !tentative_.empty()) {
                MapOf(tentative_.front()).erase(tentative_.front());
                size_--;
                tentative_.pop_front();
                evicted_++;
            }
            if (size_ >= capacity_) return nullptr;
        }
        std::list<K> &order = tentative ? tentative_ : order_;
        order.push_back(k);
        Node &n = map[k];
        size_++;
        n.value = V();
        n.lastMs = nowMs;
        n.tentative = tentative;
        n.pos = std::prev(order.end());
        if (created) *created = true;
        return &n.value;
    }

    /* The live entry of k made confirmed (and refreshed); false when there
       is none. */
    bool Confirm(const K &k, uint64_t nowMs)
    {
        Map &map = MapOf(k);
        auto it = map.find(k);
        if (it == map.end() || Expired(it->second, nowMs)) return false;
        if (it->second.tentative) {
            order_.splice(order_.end(), tentative_, it->second.pos);
            it->second.tentative = false;
        }
        Refresh(it, nowMs);
        return true;
    }
    /* Whether the live entry of k is tentative (false when there is none). */
    bool Tentative(const K &k, uint64_t nowMs)
    {
        Map &map = MapOf(k);
        auto it = map.find(k);
        return it != map.end() && !Expired(it->second, nowMs) && it->second.tentative;
    }
    /* Live tentative entries pushed out for newcomers so far. */
    uint64_t Evicted() const { return evicted_; }

    /* Refreshes the live entry of k; false when there is none. */
    bool Touch(const K &k, uint64_t nowMs)
    {
        Map &map = MapOf(k);
        auto it = map.find(k);
        if (it == map.end() || Expired(it->second, nowMs)) return false;
        Refresh(it, nowMs);
        return true;
    }

    /* Time of the last refresh of the live entry of k; false when none. */
    bool LastRefresh(const K &k, uint64_t nowMs, uint64_t *lastMs)
    {
        Map &map = MapOf(k);
        auto it = map.find(k);
        if (it == map.end() || Expired(it->second, nowMs)) return false;
        *lastMs = it->second.lastMs;
        return true;
    }

    bool Erase(const K &k)
    {
        Map &map = MapOf(k);
        auto it = map.find(k);
        if (it == map.end()) return false;
        Remove(it);
        return true;
    }

    /* Entries held, expired ones that were not swept yet included. */
    size_t Size() const { return size_; }
    /* Removes every expired entry at the front; the live count. */
    size_t Live(uint64_t nowMs)
    {
        Sweep(nowMs, (size_t)-1);
        return size_;
    }
    template <class F> void ForEachLive(uint64_t nowMs, F f)
    {
        for (Map &map : maps_)
            for (auto &kv : map)
                if (!Expired(kv.second, nowMs)) f(kv.first, kv.second.value);
    }
    /* The live entries of up to buckets of the hash maps' buckets (the
       maps one after the other) from *cursor on, which moves past them: a
       walk over a large table in slices, letting go of its lock between
       them. True once the walk is through. An entry added meanwhile may or
       may not be met; so may one that a growth of its map moves. */
    template <class F> bool ForEachLiveFrom(size_t *cursor, size_t buckets, uint64_t nowMs, F f)
    {
        size_t left = buckets, skipped = 0;
        for (Map &map : maps_) {
            size_t count = map.bucket_count();
            if (*cursor >= skipped + count) {
                skipped += count;
                continue;
            }
            for (size_t b = *cursor - skipped; b < count && left > 0; b++, left--, (*cursor)++)
                for (auto it = map.begin(b); it != map.end(b); ++it)
                    if (!Expired(it->second, nowMs)) f(it->first, it->second.value);
            if (left == 0) break;
            skipped += count;
        }
        return *cursor >= Buckets();
    }
    /* How many buckets a walk has to go through. */
    size_t Buckets() const
    {
        size_t n = 0;
        for (const Map &map : maps_) n += map.bucket_count();
        return n;
    }
    void Clear()
    {
        for (Map &map : maps_) map.clear();
        size_ = 0;
        order_.clear();
        tentative_.clear();
    }

private:
    struct Node {
        V value;
        uint64_t lastMs;
        bool tentative;
        typename std::list<K>::iterator pos;
    };
    typedef std::unordered_map<K, Node, Hash> Map;
    typedef typename Map::iterator Iter;
    enum { kShardBits = 6, kShards = 1 << kShardBits };
    /* The map of k: the top bits of its hash, multiplied so that a hash
       that is the key itself still spreads. */
    Map &MapOf(const K &k) { return maps_[(uint64_t)Hash()(k) * 0x9E3779B97F4A7C15ull >> (64 - kShardBits)]; }
    /* A reading earlier than the last refresh (another thread's, taken a
       moment before) finds the entry live: unsigned, the difference would
       wrap and call it long expired. */
    bool Expired(const Node &n, uint64_t nowMs) const
    {
        return nowMs > n.lastMs && nowMs - n.lastMs > (n.tentative ? tentativeTtlMs_ : ttlMs_);
    }
    void Remove(Iter it)
    {
        (it->second.tentative ? tentative_ : order_).erase(it->second.pos);
        MapOf(it->first).erase(it);
        size_--;
    }
    void Refresh(Iter it, uint64_t nowMs)
    {
        if (nowMs > it->second.lastMs) it->second.lastMs = nowMs;
        std::list<K> &order = it->second.tentative ? tentative_ : order_;
        order.splice(order.end(), order, it->second.pos);
    }
    /* Removes up to max expired entries from the fronts. */
    void Sweep(uint64_t nowMs, size_t max)
    {
        for (std::list<K> *order : {&order_, &tentative_}) {
            for (size_t left = max; left > 0 && !order->empty(); left--) {
                Map &map = MapOf(order->front());
                auto it = map.find(order->front());
                if (!Expired(it->second, nowMs)) break;
                map.erase(it);
                size_--;
                order->pop_front();
            }
        }
    }

    size_t capacity_ = 0;
    uint64_t ttlMs_ = 0, tentativeTtlMs_ = 0;
    uint64_t evicted_ = 0;
    Map maps_[kShards];
    size_t size_ = 0;
    std::list<K> order_, tentative_;
};

/* FNV-1a over a key's bytes: for keys that are plain bytes. */
template <class T> struct BytesHash {
    size_t operator()(const T &k) const
    {
        const unsigned char *p = (const unsigned char *)&k;
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < sizeof k; i++) h = (h ^ p[i]) * 1099511628211ull;
        return (size_t)h;
    }
};

#endif
