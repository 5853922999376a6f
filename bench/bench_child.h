/* A program the benchmarks start: its output goes to a file of its own,
   it is ended by its PID, and every wait for it is bounded. Only for
   programs that run in the benchmark's namespace. */
#ifndef QLX_BENCH_CHILD_H
#define QLX_BENCH_CHILD_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

struct Child {
    pid_t pid = 0;
    std::string log;
    bool Start(const std::vector<std::string> &args)
    {
        char tmpl[] = "/tmp/qlx-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) return false;
        close(fd);
        log = tmpl;
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid = 0;
        return rc == 0;
    }
    std::string Log() const
    {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool WaitFor(const char *text, int ms) const
    {
        for (int i = 0; i < ms / 10; i++) {
            if (Log().find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    /* Its exit status once it ended within ms, else -1 (still running). */
    int Wait(int ms)
    {
        for (int i = 0; pid > 0 && i <= ms / 5; i++) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = 0;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            }
            usleep(5000);
        }
        return -1;
    }
    void Stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (Wait(3000) < 0 && pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = 0;
            }
        }
        if (!log.empty()) unlink(log.c_str());
        log.clear();
    }
    ~Child() { Stop(); }
};

#endif
