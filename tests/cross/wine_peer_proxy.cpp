/* A Linux-side helper of the Windows test programs under Wine: it binds the
   addresses and ports that Wine cannot give a test peer and carries the
   peer's datagrams through them.

   Wine binds a socket named to an address of an interface as 0.0.0.0 on
   that interface, so test peers that play three servers on 127.0.0.1, .2
   and .3 of one port cannot all be bound under Wine. A peer whose bind is
   refused asks this helper instead (tests/support/peer.cpp): the helper
   binds the address and port on Linux, hands every datagram that arrives
   there to the peer's own socket with the sender in front, and sends what
   the peer gives it from that address, so that the library under test sees
   exactly the peer it expects.

   Messages on the control socket (127.0.0.1, the port printed on stdout):
     from a peer:  'B' addr(4) port(2)         bind addr:port for this peer
                   'S' addr(4) port(2) bytes   send bytes to addr:port
                   'C'                         close this peer's binding
     to a peer:    'K' port(2) / 'E'           bound (the port) / refused
                   'D' addr(4) port(2) bytes   bytes came from addr:port
   Addresses and ports are in network order.

   wine-run.sh starts it inside the test's namespace and stops it by its
   PID; it also ends by itself after --lifetime seconds (default 600). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Binding {
    int fd;
    sockaddr_in peer; // the Wine peer's own socket
};

bool SameAddr(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void SendTo(int fd, const void *bytes, size_t n, const sockaddr_in &to)
{
    (void)sendto(fd, bytes, n, 0, (const sockaddr *)&to, sizeof to);
}

} // namespace

int main(int argc, char **argv)
{
    long lifetime = 600;
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], "--lifetime") == 0) lifetime = strtol(argv[i + 1], nullptr, 10);

    int ctrl = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ctrl < 0 || bind(ctrl, (const sockaddr *)&sin, sizeof sin) != 0) {
        perror("wine_peer_proxy: control socket");
        return 1;
    }
    socklen_t sl = sizeof sin;
    getsockname(ctrl, (sockaddr *)&sin, &sl);
    printf("%u\n", (unsigned)ntohs(sin.sin_port));
    fflush(stdout);

    std::vector<Binding> bindings;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    static unsigned char buf[70000];
    while (std::chrono::steady_clock::now() < end) {
        std::vector<pollfd> fds;
        fds.push_back({ctrl, POLLIN, 0});
        for (const Binding &b : bindings) fds.push_back({b.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 200) <= 0) continue;

        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(ctrl, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n >= 7 && buf[0] == 'B') {
                sockaddr_in want{};
                want.sin_family = AF_INET;
                memcpy(&want.sin_addr.s_addr, buf + 1, 4);
                memcpy(&want.sin_port, buf + 5, 2);
                int fd = socket(AF_INET, SOCK_DGRAM, 0);
                int on = 1;
                unsigned char reply[3] = {'E', 0, 0};
                if (fd >= 0 && bind(fd, (const sockaddr *)&want, sizeof want) == 0) {
                    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
                    sockaddr_in got{};
                    socklen_t gl = sizeof got;
                    getsockname(fd, (sockaddr *)&got, &gl);
                    bindings.push_back({fd, from});
                    reply[0] = 'K';
                    memcpy(reply + 1, &got.sin_port, 2);
                } else if (fd >= 0) {
                    close(fd);
                }
                SendTo(ctrl, reply, reply[0] == 'K' ? 3 : 1, from);
            } else if (n >= 7 && buf[0] == 'S') {
                for (const Binding &b : bindings) {
                    if (!SameAddr(b.peer, from)) continue;
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    memcpy(&to.sin_addr.s_addr, buf + 1, 4);
                    memcpy(&to.sin_port, buf + 5, 2);
                    SendTo(b.fd, buf + 7, (size_t)n - 7, to);
                    break;
                }
            } else if (n >= 1 && buf[0] == 'C') {
                for (size_t i = 0; i < bindings.size(); i++) {
                    if (!SameAddr(bindings[i].peer, from)) continue;
                    close(bindings[i].fd);
                    bindings.erase(bindings.begin() + (long)i);
                    break;
                }
            }
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fds[i].fd, buf + 7, sizeof buf - 7, 0, (sockaddr *)&from, &fl);
            if (n < 0) continue;
            buf[0] = 'D';
            memcpy(buf + 1, &from.sin_addr.s_addr, 4);
            memcpy(buf + 5, &from.sin_port, 2);
            for (const Binding &b : bindings) {
                if (b.fd != fds[i].fd) continue;
                SendTo(ctrl, buf, (size_t)n + 7, b.peer);
                break;
            }
        }
    }
    return 0;
}
