/* A redis-server of the test's own: started on an address of the test's
   namespace (or of one of its hosts, through a launcher such as nsenter),
   without persistence unless the test's options ask for it, and stopped by
   its PID. Tests that need one skip
   with the reason when redis-server is not installed. */
#ifndef QLX_TEST_REDIS_CHILD_H
#define QLX_TEST_REDIS_CHILD_H

#include "child.h"

#include <string>
#include <vector>

/* Why this build's qlx-server (and its store code) cannot keep its tables in
   Redis, or null when it can: a cross build finds no hiredis of its target. */
inline const char *ServerWithoutRedis()
{
#if QLX_SERVER_HAVE_REDIS
    return nullptr;
#else
    return "this build's qlx-server has no Redis store (hiredis was not found for its target)";
#endif
}

class RedisChild {
public:
    /* Path of redis-server, or empty. */
    static std::string Program()
    {
        for (const char *p : {"/usr/bin/redis-server", "/usr/sbin/redis-server", "/usr/local/bin/redis-server"}) {
            if (access(p, X_OK) == 0) return p;
        }
        return "";
    }

    /* Starts it on addr:port; prefix runs before it (e.g. nsenter into a
       host). extra: further redis-server options. False with *why. */
    bool Start(const std::string &addr, int port, std::string *why, const std::vector<std::string> &prefix = {},
               const std::vector<std::string> &extra = {})
    {
        std::string prog = Program();
        if (prog.empty()) {
            *why = "redis-server is not installed (Debian package redis-server)";
            return false;
        }
        std::vector<std::string> args(prefix.begin(), prefix.end());
        if (!prefix.empty()) args.push_back(prog);
        std::vector<std::string> own = {"--bind",      addr,   "--port",           std::to_string(port),
                                        "--save",      "",     "--appendonly",     "no",
                                        "--daemonize", "no",   "--protected-mode", "no",
                                        "--dir",       "/tmp", "--loglevel",       "notice"};
        args.insert(args.end(), own.begin(), own.end());
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string &path = prefix.empty() ? prog : prefix.front();
        std::vector<std::string> rest(args.begin() + (prefix.empty() ? 0 : 1), args.end());
        if (!proc_.Start(path.c_str(), rest)) {
            *why = "cannot start " + path;
            return false;
        }
        if (!proc_.LogHas("Ready to accept connections", 10000)) {
            *why = "redis-server did not come up: " + proc_.Log();
            proc_.Stop(SIGKILL);
            return false;
        }
        url_ = "redis://" + addr + ":" + std::to_string(port);
        return true;
    }
    const std::string &Url() const { return url_; }
    int Stop() { return proc_.Running() ? proc_.Stop() : 0; }
    /* An outage: the process killed, and waited for, by its PID. */
    void Kill()
    {
        if (proc_.Running()) proc_.Stop(SIGKILL);
    }
    /* SIGSTOP makes a Redis that hangs: connected, answering nothing. */
    void Signal(int sig) { proc_.Signal(sig); }
    std::string Log() const { return proc_.Log(); }
    /* 'T' while stopped (SIGSTOP), from /proc; 0 when it cannot be read. */
    char State() const
    {
        std::string path = "/proc/" + std::to_string(proc_.Pid()) + "/stat";
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) return 0;
        char line[512];
        size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[n] = 0;
        /* "PID (NAME) STATE ...": the name may hold spaces, not a ')'. */
        const char *close = strrchr(line, ')');
        return close != nullptr && close[1] == ' ' ? close[2] : 0;
    }

private:
    ChildProcess proc_;
    std::string url_;
};

#if QLX_SERVER_HAVE_REDIS
#include <hiredis/hiredis.h>
#include <stdlib.h>

/* The calls of one command (lower case) the Redis at 127.0.0.1:port counted
   since it started or its statistics were reset; -1 when it cannot be
   asked. */
inline long long RedisCallsOf(int port, const char *command)
{
    redisContext *c = redisConnect("127.0.0.1", port);
    if (c == nullptr || c->err) {
        if (c) redisFree(c);
        return -1;
    }
    redisReply *rep = (redisReply *)redisCommand(c, "INFO commandstats");
    std::string text = rep != nullptr && rep->type == REDIS_REPLY_STRING ? rep->str : "";
    if (rep) freeReplyObject(rep);
    redisFree(c);
    std::string field = std::string("cmdstat_") + command + ":calls=";
    size_t at = text.find(field);
    return at == std::string::npos ? 0 : atoll(text.c_str() + at + field.size());
}
#endif

#endif
