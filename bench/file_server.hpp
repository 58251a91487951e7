#pragma once
// The benchmarks' loopback file server: GET with an optional single
// "Range: bytes=a-b", keep-alive, sendfile, in a child process of its own so
// that its work counts against neither side of a comparison. Besides the
// files below `root` it can answer a few fixed paths with fixed JSON texts
// (a manifest, a ping), matched without their query.

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

struct Site {
    std::filesystem::path root;                 // "/a/b" is root/a/b
    std::string files_prefix = "/";             // only paths below it are files
    std::map<std::string, std::string> replies; // path -> JSON body
};

inline void send_text(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

inline void serve_connection(int fd, const Site& site) {
    std::string buf;
    char tmp[8192];
    for (;;) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buf.append(tmp, static_cast<std::size_t>(n));
        }
        const std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        path = path.substr(0, path.find('?'));
        if (const auto reply = site.replies.find(path); reply != site.replies.end()) {
            send_text(fd,
                      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                  reply->second.size(), reply->second));
            continue;
        }
        const int file = path.starts_with(site.files_prefix)
                             ? ::open((site.root / path.substr(site.files_prefix.size())).c_str(), O_RDONLY)
                             : -1;
        if (file < 0) {
            send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            continue;
        }
        struct stat st {};
        ::fstat(file, &st);
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        std::uint64_t a = 0, b = size ? size - 1 : 0;
        bool ranged = false;
        if (auto r = head.find("Range: bytes="); r != std::string::npos) {
            ranged = true;
            a = std::strtoull(head.c_str() + r + 13, nullptr, 10);
            const auto dash = head.find('-', r + 13);
            if (head[dash + 1] >= '0' && head[dash + 1] <= '9') b = std::strtoull(head.c_str() + dash + 1, nullptr, 10);
        }
        const std::uint64_t len = size ? b - a + 1 : 0;
        std::string resp =
            ranged ? fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes {}-{}/{}\r\n", a, b, size)
                   : std::string("HTTP/1.1 200 OK\r\n");
        resp += fmt::format("Content-Length: {}\r\n\r\n", len);
        send_text(fd, resp);
        off_t off = static_cast<off_t>(a);
        std::uint64_t left = len;
        while (left > 0) {
            const ssize_t n = ::sendfile(fd, file, &off, std::min<std::uint64_t>(left, 1 << 30));
            if (n <= 0) break;
            left -= static_cast<std::uint64_t>(n);
        }
        ::close(file);
    }
}

inline int listen_loopback(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(s, 256);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

// Forks the server over a socket of listen_loopback; call it before the
// bench starts any thread of its own.
inline pid_t start_server_process(Site site, int listener) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            const int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) _exit(0);
            int nodelay = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
            std::thread(serve_connection, c, std::cref(site)).detach();
        }
    }
    ::close(listener);
    return pid;
}

inline void stop_server_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

} // namespace bench
