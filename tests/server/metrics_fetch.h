/* The metrics endpoint of a qlx-server of the test's own, fetched over
   HTTP on loopback, every read bounded. */
#ifndef QLX_TEST_METRICS_FETCH_H
#define QLX_TEST_METRICS_FETCH_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

/* GET path from 127.0.0.1:port; the whole answer, or empty. Bounded. */
inline std::string HttpGet(uint16_t port, const char *path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(0x7F000001u);
    std::string out;
    if (connect(fd, (const sockaddr *)&sin, sizeof sin) == 0) {
        std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
            for (int i = 0; i < 100; i++) {
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                char buf[4096];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                out.append(buf, (size_t)n);
            }
        }
    }
    close(fd);
    return out;
}

inline std::string Body(const std::string &http)
{
    size_t at = http.find("\r\n\r\n");
    return at == std::string::npos ? "" : http.substr(at + 4);
}

/* The value of one sample line of the exposition, or -1. */
inline double Sample(const std::string &body, const std::string &series)
{
    size_t at = body.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(body.substr(at + series.size() + 2));
}

#endif
