/* Hosts for end-to-end layouts: each host is a network namespace of its
   own, made inside the test's namespace by a process that does nothing but
   hold it (unshare -n sleep), and ended by that process's PID. Links are
   veth pairs; a switch is a bridge in a host of its own; a router forwards
   and masquerades with nftables. Programs run in a host through nsenter.
   Every address used lies in 10.78.0.0/16, on interfaces these namespaces
   own; nothing leaves the test's namespace. */
#ifndef QLX_TEST_HOSTS_H
#define QLX_TEST_HOSTS_H

#include "child.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class Hosts {
public:
    ~Hosts()
    {
        for (auto &h : hosts_) h.second->Stop(SIGKILL);
    }

    /* Empty when hosts can be made here, else why not. */
    static std::string Problem()
    {
        for (const char *tool : {"unshare", "nsenter", "ip", "nft"}) {
            if (Find(tool).empty()) return std::string(tool) + " is not installed";
        }
        return "";
    }

    static std::string Find(const char *tool)
    {
        for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
            std::string p = std::string(dir) + tool;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
        return "";
    }

    /* A new host: its own namespace, loopback up. */
    bool Add(const std::string &name, std::string *why)
    {
        std::unique_ptr<ChildProcess> p(new ChildProcess);
        if (!p->Start(Find("unshare").c_str(), {"-n", "--", Find("sleep"), "600"})) {
            *why = "cannot start unshare";
            return false;
        }
        /* Only once the process sleeps in a namespace other than ours may
           anything be configured in it. */
        std::string mine = NsOf(getpid());
        bool ready = false;
        for (int i = 0; i < 500 && !ready; i++) {
            std::string ns = NsOf(p->Pid());
            ready = !ns.empty() && ns != mine && Comm(p->Pid()) == "sleep";
            if (!ready) usleep(10 * 1000);
        }
        if (!ready) {
            *why = "no namespace for host " + name + ": " + p->Log();
            return false;
        }
        pids_[name] = p->Pid();
        hosts_[name] = std::move(p);
        return Run(name, {"ip", "link", "set", "lo", "up"}, why);
    }

    /* The prefix that runs a program in host. */
    std::vector<std::string> In(const std::string &host) const
    {
        return {Find("nsenter"), "-t", std::to_string(pids_.at(host)), "-n", "--"};
    }

    /* Runs a tool in host and waits (bounded) for it; false with its
       output when it fails. */
    bool Run(const std::string &host, const std::vector<std::string> &cmd, std::string *why)
    {
        std::vector<std::string> args = In(host);
        std::string tool = Find(cmd[0].c_str());
        args.push_back(tool.empty() ? cmd[0] : tool);
        args.insert(args.end(), cmd.begin() + 1, cmd.end());
        ChildProcess p;
        if (!p.Start(args[0].c_str(), std::vector<std::string>(args.begin() + 1, args.end()))) {
            *why = "cannot start " + args[0];
            return false;
        }
        int rc = p.Wait(15000);
        if (rc == 0) return true;
        std::string line;
        for (const std::string &a : cmd) line += a + " ";
        *why = "in " + host + ": " + line + "-> " + std::to_string(rc) + ": " + p.Log();
        if (rc == -2) p.Stop(SIGKILL);
        return false;
    }

    /* A link between two hosts: interface ifA in a with addrA (CIDR, or
       empty for none), ifB in b likewise. */
    bool Link(const std::string &a, const std::string &ifA, const std::string &addrA, const std::string &b,
              const std::string &ifB, const std::string &addrB, std::string *why)
    {
        std::string tmp = "qx" + std::to_string(++links_);
        return Run(a, {"ip", "link", "add", ifA, "type", "veth", "peer", "name", tmp}, why) &&
               Run(a, {"ip", "link", "set", tmp, "netns", std::to_string(pids_.at(b))}, why) &&
               Run(b, {"ip", "link", "set", tmp, "name", ifB}, why) && Up(a, ifA, addrA, why) && Up(b, ifB, addrB, why);
    }

    bool Up(const std::string &host, const std::string &ifName, const std::string &addr, std::string *why)
    {
        if (!addr.empty() && !Run(host, {"ip", "addr", "add", addr, "dev", ifName}, why)) return false;
        return Run(host, {"ip", "link", "set", ifName, "up"}, why);
    }

    /* A bridge in host that the given interfaces of that host join; addr
       (CIDR, may be empty) on the bridge itself. */
    bool Bridge(const std::string &host, const std::string &br, const std::string &addr,
                const std::vector<std::string> &ports, std::string *why)
    {
        if (!Run(host, {"ip", "link", "add", br, "type", "bridge"}, why)) return false;
        for (const std::string &p : ports) {
            if (!Run(host, {"ip", "link", "set", p, "master", br}, why)) return false;
        }
        return Up(host, br, addr, why);
    }

    /* A host on a switch: its eth0 joins the bridge br of the switch host,
       with addr; gateway (may be empty) its default route. */
    bool Attach(const std::string &host, const std::string &sw, const std::string &br, const std::string &addr,
                const std::string &gateway, std::string *why)
    {
        std::string port = "p" + std::to_string(++ports_);
        if (!Link(sw, port, "", host, "eth0", addr, why)) return false;
        if (!Run(sw, {"ip", "link", "set", port, "master", br}, why)) return false;
        return gateway.empty() || Run(host, {"ip", "route", "add", "default", "via", gateway}, why);
    }

    /* nft rules, given as one script, in host. */
    bool Nft(const std::string &host, const std::string &script, std::string *why)
    {
        char path[] = "/tmp/qlx-nft-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return false;
        bool ok = write(fd, script.data(), script.size()) == (ssize_t)script.size();
        close(fd);
        ok = ok && Run(host, {"nft", "-f", path}, why);
        unlink(path);
        return ok;
    }

    /* A router: forwards between its interfaces. */
    bool Forward(const std::string &host, std::string *why)
    {
        /* The file, not sysctl(8): procps need not be installed. Each
           namespace has its own. */
        return Run(host, {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}, why);
    }

    /* Ends the host's holder: the namespace goes with the last process in it. */
    void Remove(const std::string &host)
    {
        auto it = hosts_.find(host);
        if (it != hosts_.end()) it->second->Stop(SIGKILL);
    }

private:
    static std::string NsOf(pid_t pid)
    {
        char link[PATH_MAX] = {0};
        std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        return n > 0 ? std::string(link, (size_t)n) : "";
    }
    static std::string Comm(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string s;
        std::getline(in, s);
        return s;
    }

    std::map<std::string, std::unique_ptr<ChildProcess>> hosts_;
    std::map<std::string, pid_t> pids_;
    int links_ = 0, ports_ = 0;
};

/* A program of this build running in a host. */
class HostProcess {
public:
    bool Start(const Hosts &hosts, const std::string &host, const char *path, const std::vector<std::string> &args)
    {
        std::vector<std::string> all = hosts.In(host);
        all.push_back(path);
        all.insert(all.end(), args.begin(), args.end());
        return proc.Start(all[0].c_str(), std::vector<std::string>(all.begin() + 1, all.end()));
    }
    ChildProcess proc;
};

#endif
