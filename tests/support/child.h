/* A program of this build run as a child process of a test: standard output
   and standard error go to a file of its own, it is ended by its PID, and
   every wait for it is bounded. Only for programs that run in the test
   namespace. */
#ifndef QLX_TEST_CHILD_H
#define QLX_TEST_CHILD_H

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

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!logPath_.empty()) unlink(logPath_.c_str());
    }

    /* Starts path with args. posix_spawn, so that nothing runs in the child
       between the fork and the exec, however many threads this process has;
       the test's own descriptors (the library's sockets) are not passed on. */
    bool Start(const char *path, const std::vector<std::string> &args)
    {
        if (logPath_.empty()) {
            char tmpl[] = "/tmp/qlx-e2e-log-XXXXXX";
            int fd = mkstemp(tmpl);
            if (fd < 0) return false;
            close(fd);
            logPath_ = tmpl;
        } else if (truncate(logPath_.c_str(), 0) != 0) {
            /* Emptied here, not only by the child's O_TRUNC: where a spawn
               does not wait for the child's exec (qemu-user runs a vfork as
               a fork), a wait for a line of the new run would otherwise find
               it in the last run's log. */
            return false;
        }
        std::vector<char *> argv;
        argv.push_back((char *)path);
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
        pid_t pid = 0;
        int rc = posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        pid_ = pid;
        return true;
    }

    bool Running() const
    {
        return pid_ > 0;
    }
    /* SIGSTOP holds the child while datagrams queue up for it, SIGCONT lets
       it go on. */
    void Signal(int sig)
    {
        if (pid_ > 0) kill(pid_, sig);
    }
    pid_t Pid() const
    {
        return pid_;
    }

    /* Waits up to ms for the child to end by itself. Its exit status, -1
       when it ended by a signal, or -2 when it is still running (it is left
       running). */
    int Wait(int ms)
    {
        if (pid_ <= 0) return -1;
        for (int i = 0; i <= ms / 10; i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10 * 1000);
        }
        return -2;
    }

    /* Sends sig to the child and waits (bounded) for its end; the exit
       status, or -1 when it had to be killed or ended by a signal. */
    int Stop(int sig = SIGTERM)
    {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int rc = Wait(5000);
        if (rc != -2) return rc;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return -1;
    }

    std::string Log() const
    {
        std::ifstream in(logPath_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    /* Waits (bounded) until the log holds text. */
    bool LogHas(const std::string &text, int ms = 5000) const
    {
        for (int i = 0; i <= ms / 10; i++) {
            if (Log().find(text) != std::string::npos) return true;
            usleep(10 * 1000);
        }
        return false;
    }

private:
    pid_t pid_ = 0;
    std::string logPath_;
};

#endif
