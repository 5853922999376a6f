/* A Redis Cluster of the test's own: a few redis-server processes with
   --cluster-enabled on one address of the test's namespace, made one
   cluster through hiredis (CLUSTER MEET, each node an equal range of slots
   with CLUSTER ADDSLOTSRANGE), and a slot moved from one master to another
   the way an operator's resharding does (IMPORTING, MIGRATING, MIGRATE of
   its keys, SETSLOT NODE). Every node is stopped by its PID. Which key is
   in which slot is asked of Redis (CLUSTER KEYSLOT), not computed here. */
#ifndef QLX_TEST_REDIS_CLUSTER_CHILD_H
#define QLX_TEST_REDIS_CLUSTER_CHILD_H

#include "poll_until.h"
#include "redis_child.h"

#include <hiredis/hiredis.h>
#include <stdarg.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

class RedisClusterChildren {
public:
    /* Polls of 20 ms for the nodes to agree (their gossip takes about a
       second when the machine is idle): a minute, for a machine whose
       cores are all busy. */
    static const int kClusterPolls = 3000;

    ~RedisClusterChildren() { Stop(); }

    /* n masters on addr, ports firstPort.. firstPort+n-1; true once every
       node sees the whole cluster serving every slot. */
    bool Start(const std::string &addr, int firstPort, int n, std::string *why)
    {
        addr_ = addr;
        for (int i = 0; i < n; i++) {
            int port = firstPort + i;
            std::string conf = "qlx-test-nodes-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".conf";
            confs_.push_back("/tmp/" + conf);
            unlink(confs_.back().c_str());
            nodes_.emplace_back(new RedisChild);
            if (!nodes_.back()->Start(addr, port, why, {},
                                      {"--cluster-enabled", "yes", "--cluster-config-file", conf,
                                       "--cluster-node-timeout", "5000"}))
                return false;
            ports_.push_back(port);
            timeval tv = {5, 0};
            redisContext *c = redisConnectWithTimeout(addr.c_str(), port, tv);
            if (c == nullptr || c->err) {
                *why = "cannot connect to the node at port " + std::to_string(port);
                if (c) redisFree(c);
                return false;
            }
            ctx_.push_back(c);
        }
        for (int i = 0; i < n; i++) {
            ids_.push_back(Text(i, "CLUSTER MYID"));
            if (ids_.back().empty()) {
                *why = "CLUSTER MYID failed";
                return false;
            }
            int lo = i * 16384 / n, hi = (i + 1) * 16384 / n - 1;
            if (!Ok(i, "CLUSTER ADDSLOTSRANGE %d %d", lo, hi)) {
                *why = "CLUSTER ADDSLOTSRANGE failed";
                return false;
            }
            for (int s = lo; s <= hi; s++) owner_.push_back(i);
        }
        for (int i = 1; i < n; i++) {
            if (!Ok(0, "CLUSTER MEET %s %d", addr.c_str(), ports_[(size_t)i])) {
                *why = "CLUSTER MEET failed";
                return false;
            }
        }
        bool ready = PollUntil(
            [&] {
                for (int i = 0; i < n; i++) {
                    std::string info = Text(i, "CLUSTER INFO");
                    if (info.find("cluster_state:ok") == std::string::npos ||
                        info.find("cluster_known_nodes:" + std::to_string(n)) == std::string::npos)
                        return false;
                }
                return true;
            },
            kClusterPolls);
        if (!ready) *why = "the cluster did not come up: " + Text(0, "CLUSTER INFO");
        return ready;
    }

    /* redis-cluster://ADDR:PORT,... naming seeds of the nodes (all by default). */
    std::string Url(int seeds = -1) const
    {
        std::string url = "redis-cluster://";
        for (size_t i = 0; i < ports_.size() && (seeds < 0 || (int)i < seeds); i++)
            url += (i ? "," : "") + addr_ + ":" + std::to_string(ports_[i]);
        return url;
    }
    int Size() const { return (int)ports_.size(); }

    /* Keys the node holds. */
    long long Keys(int node) { return Integer(node, "DBSIZE"); }
    /* The slot of key, as Redis computes it. */
    int SlotOf(const std::string &key) { return (int)Integer(0, "CLUSTER KEYSLOT %b", key.data(), key.size()); }
    /* The master of slot, as this cluster was made and moved. */
    int OwnerOf(int slot) const { return owner_[(size_t)slot]; }
    /* Every key that matches pattern, of one node or (-1) of all. */
    std::vector<std::string> KeysLike(const std::string &pattern, int node = -1)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < ctx_.size(); i++) {
            if (node >= 0 && (int)i != node) continue;
            redisReply *r = (redisReply *)redisCommand(ctx_[i], "KEYS %s", pattern.c_str());
            if (r && r->type == REDIS_REPLY_ARRAY)
                for (size_t j = 0; j < r->elements; j++) out.push_back(r->element[j]->str);
            if (r) freeReplyObject(r);
        }
        return out;
    }

    /* Starts moving slot to master to: the target imports it, its master
       migrates it, and its keys are moved over. Until Finish, the old master
       answers ASK for them. */
    bool Migrate(int slot, int to, std::string *why)
    {
        int from = owner_[(size_t)slot];
        if (!Ok(to, "CLUSTER SETSLOT %d IMPORTING %s", slot, ids_[(size_t)from].c_str()) ||
            !Ok(from, "CLUSTER SETSLOT %d MIGRATING %s", slot, ids_[(size_t)to].c_str())) {
            *why = "SETSLOT IMPORTING/MIGRATING failed";
            return false;
        }
        for (int round = 0; round < 100; round++) {
            redisReply *r = (redisReply *)redisCommand(ctx_[(size_t)from], "CLUSTER GETKEYSINSLOT %d 100", slot);
            if (r == nullptr || r->type != REDIS_REPLY_ARRAY) {
                if (r) freeReplyObject(r);
                *why = "GETKEYSINSLOT failed";
                return false;
            }
            if (r->elements == 0) {
                freeReplyObject(r);
                return true;
            }
            std::string port = std::to_string(ports_[(size_t)to]);
            std::vector<const char *> argv = {"MIGRATE", addr_.c_str(), port.c_str(), "", "0", "5000", "KEYS"};
            for (size_t j = 0; j < r->elements; j++) argv.push_back(r->element[j]->str);
            redisReply *m = (redisReply *)redisCommandArgv(ctx_[(size_t)from], (int)argv.size(), argv.data(), nullptr);
            bool ok = m != nullptr && m->type != REDIS_REPLY_ERROR;
            if (!ok) *why = std::string("MIGRATE failed: ") + (m ? m->str : "no reply");
            if (m) freeReplyObject(m);
            freeReplyObject(r);
            if (!ok) return false;
        }
        *why = "the slot's keys did not run out";
        return false;
    }
    /* The slot is to's for good, told to every node. */
    bool Finish(int slot, int to, std::string *why)
    {
        int from = owner_[(size_t)slot];
        std::vector<int> order = {to, from};
        for (int i = 0; i < Size(); i++)
            if (i != to && i != from) order.push_back(i);
        for (int i : order) {
            if (!Ok(i, "CLUSTER SETSLOT %d NODE %s", slot, ids_[(size_t)to].c_str())) {
                *why = "SETSLOT NODE failed";
                return false;
            }
        }
        owner_[(size_t)slot] = to;
        return true;
    }

    /* An outage of one master: killed by its PID. */
    void Kill(int node) { nodes_[(size_t)node]->Kill(); }
    /* SIGSTOP makes a master that hangs: connected, answering nothing
       (SIGCONT ends it). */
    void Signal(int node, int sig) { nodes_[(size_t)node]->Signal(sig); }
    /* The master started again on its port and its cluster file (its data
       gone), and true once every node sees the cluster whole again. */
    bool Restart(int node, std::string *why)
    {
        std::string conf = confs_[(size_t)node].substr(5); /* after "/tmp/" */
        if (!nodes_[(size_t)node]->Start(addr_, ports_[(size_t)node], why, {},
                                         {"--cluster-enabled", "yes", "--cluster-config-file", conf,
                                          "--cluster-node-timeout", "5000"}))
            return false;
        redisFree(ctx_[(size_t)node]);
        timeval tv = {5, 0};
        ctx_[(size_t)node] = redisConnectWithTimeout(addr_.c_str(), ports_[(size_t)node], tv);
        if (ctx_[(size_t)node] == nullptr || ctx_[(size_t)node]->err) {
            *why = "cannot connect to the restarted node";
            return false;
        }
        bool whole = PollUntil(
            [&] {
                for (int i = 0; i < Size(); i++)
                    if (Text(i, "CLUSTER INFO").find("cluster_state:ok") == std::string::npos) return false;
                return true;
            },
            kClusterPolls);
        if (!whole) *why = "the cluster did not come whole again";
        return whole;
    }

    void Stop()
    {
        for (redisContext *c : ctx_) redisFree(c);
        ctx_.clear();
        for (auto &n : nodes_) n->Stop();
        nodes_.clear();
        for (const std::string &f : confs_) unlink(f.c_str());
        confs_.clear();
    }
    std::string Logs() const
    {
        std::string all;
        for (size_t i = 0; i < nodes_.size(); i++) all += "node " + std::to_string(i) + ":\n" + nodes_[i]->Log();
        return all;
    }

private:
    redisReply *Ask(int node, const char *fmt, va_list ap)
    {
        return (redisReply *)redisvCommand(ctx_[(size_t)node], fmt, ap);
    }
    bool Ok(int node, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        redisReply *r = Ask(node, fmt, ap);
        va_end(ap);
        bool ok = r != nullptr && r->type != REDIS_REPLY_ERROR;
        if (r) freeReplyObject(r);
        return ok;
    }
    std::string Text(int node, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        redisReply *r = Ask(node, fmt, ap);
        va_end(ap);
        std::string s;
        if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)) s.assign(r->str, r->len);
        if (r) freeReplyObject(r);
        return s;
    }
    long long Integer(int node, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        redisReply *r = Ask(node, fmt, ap);
        va_end(ap);
        long long v = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
        if (r) freeReplyObject(r);
        return v;
    }

    std::string addr_;
    std::vector<std::unique_ptr<RedisChild>> nodes_;
    std::vector<int> ports_;
    std::vector<std::string> ids_, confs_;
    std::vector<redisContext *> ctx_;
    std::vector<int> owner_;
};

#endif
