/* A bounded hash table whose entries expire a fixed time after their last
   refresh. Entries are kept in the order of their last refresh, so the
   oldest is always at the front: when the table is full, an expired entry
   makes room, and a live one never does; the newcomer is refused instead.
   Every operation is O(1) on average. */
#ifndef QLX_SERVER_TABLE_H
#define QLX_SERVER_TABLE_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <list>
#include <unordered_map>

template <class K, class V, class Hash = std::hash<K>> class ExpiringTable {
public:
    void Configure(size_t capacity, uint64_t ttlMs)
    {
        capacity_ = capacity;
        ttlMs_ = ttlMs;
        map_.reserve(capacity < 65536 ? capacity : 65536);
    }
    uint64_t TtlMs() const { return ttlMs_; }
    size_t Capacity() const { return capacity_; }

    /* The live entry of k, or null. An expired entry is removed on sight. */
    V *Find(const K &k, uint64_t nowMs)
    {
        auto it = map_.find(k);
        if (it == map_.end()) return nullptr;
        if (Expired(it->second.lastMs, nowMs)) {
            order_.erase(it->second.pos);
            map_.erase(it);
            return nullptr;
        }
        return &it->second.value;
    }

    /* The entry of k, refreshed, or a new one (value-initialised, *created
       set). Null when the table is full of live entries: the newcomer is
       refused. */
    V *Put(const K &k, uint64_t nowMs, bool *created = nullptr)
    {
        Sweep(nowMs, 2);
        auto it = map_.find(k);
        if (it != map_.end() && !Expired(it->second.lastMs, nowMs)) {
            Refresh(it, nowMs);
            if (created) *created = false;
            return &it->second.value;
        }
        if (it != map_.end()) {
            order_.erase(it->second.pos);
            map_.erase(it);
        }
        if (map_.size() >= capacity_) {
            Sweep(nowMs, 1);
            if (map_.size() >= capacity_) return nullptr;
        }
        order_.push_back(k);
        Node &n = map_[k];
        n.value = V();
        n.lastMs = nowMs;
        n.pos = std::prev(order_.end());
        if (created) *created = true;
        return &n.value;
    }

    /* Refreshes the live entry of k; false when there is none. */
    bool Touch(const K &k, uint64_t nowMs)
    {
        auto it = map_.find(k);
        if (it == map_.end() || Expired(it->second.lastMs, nowMs)) return false;
        Refresh(it, nowMs);
        return true;
    }

    /* Time of the last refresh of the live entry of k; false when none. */
    bool LastRefresh(const K &k, uint64_t nowMs, uint64_t *lastMs)
    {
        auto it = map_.find(k);
        if (it == map_.end() || Expired(it->second.lastMs, nowMs)) return false;
        *lastMs = it->second.lastMs;
        return true;
    }

    bool Erase(const K &k)
    {
        auto it = map_.find(k);
        if (it == map_.end()) return false;
        order_.erase(it->second.pos);
        map_.erase(it);
        return true;
    }

    /* Entries held, expired ones that were not swept yet included. */
    size_t Size() const { return map_.size(); }
    /* Removes every expired entry at the front; the live count. */
    size_t Live(uint64_t nowMs)
    {
        Sweep(nowMs, (size_t)-1);
        return map_.size();
    }
    template <class F> void ForEachLive(uint64_t nowMs, F f)
    {
        for (auto &kv : map_)
            if (!Expired(kv.second.lastMs, nowMs)) f(kv.first, kv.second.value);
    }
    void Clear()
    {
        map_.clear();
        order_.clear();
    }

private:
    struct Node {
        V value;
        uint64_t lastMs;
        typename std::list<K>::iterator pos;
    };
    /* A reading earlier than the last refresh (another thread's, taken a
       moment before) finds the entry live: unsigned, the difference would
       wrap and call it long expired. */
    bool Expired(uint64_t lastMs, uint64_t nowMs) const { return nowMs > lastMs && nowMs - lastMs > ttlMs_; }
    void Refresh(typename std::unordered_map<K, Node, Hash>::iterator it, uint64_t nowMs)
    {
        if (nowMs > it->second.lastMs) it->second.lastMs = nowMs;
        order_.splice(order_.end(), order_, it->second.pos);
    }
    /* Removes up to max expired entries from the front. */
    void Sweep(uint64_t nowMs, size_t max)
    {
        while (max-- > 0 && !order_.empty()) {
            auto it = map_.find(order_.front());
            if (!Expired(it->second.lastMs, nowMs)) return;
            map_.erase(it);
            order_.pop_front();
        }
    }

    size_t capacity_ = 0;
    uint64_t ttlMs_ = 0;
    std::unordered_map<K, Node, Hash> map_;
    std::list<K> order_;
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
