// The reference for the tunnel bench: about the least CPU a user-space TCP relay spends per byte.
// One thread, epoll (edge-triggered), non-blocking sockets, two 64 KiB buffers per connection
// pair, plain read and write (no splice), and the far side's FIN passed on once its buffer drained.
//
//   tcp_relay --listen 127.0.0.1:0 --to 127.0.0.1:PORT     (prints the port it listens on)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Bytes read from one side and not yet written to the other.
struct Direction {
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  size_t start = 0;
  size_t end = 0;
  bool eof = false;   // the reading side sent its FIN
  bool shut = false;  // and it was passed on
};

struct Pair;
struct Side {
  Pair* pair;
  int index;
  int fd = -1;
};

// side[0] is the accepted client, side[1] the connection to the target; dir[i] carries side i's
// bytes to the other side.
struct Pair {
  Side side[2] = {{this, 0}, {this, 1}};
  Direction dir[2];
  bool connecting = true;
  bool closed = false;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tcp_relay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool ParseAddress(std::string_view text, sockaddr_in& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(text.substr(0, colon));
  unsigned port = 0;
  auto digits = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void Close(Pair& p, std::vector<Pair*>& dead) {
  if (p.closed) return;
  p.closed = true;
  for (auto& s : p.side) {
    if (s.fd >= 0) close(s.fd);  // also leaves the epoll set
  }
  dead.push_back(&p);
}

// Moves what it can in direction i: reads while there is room, writes while there is data, until
// neither makes progress. Returns false on an error.
bool Pump(Pair& p, int i) {
  Direction& d = p.dir[i];
  int from = p.side[i].fd;
  int to = p.side[1 - i].fd;
  for (;;) {
    bool progress = false;
    if (!d.eof && d.end < kBufferSize) {
      ssize_t n = recv(from, d.buf.get() + d.end, kBufferSize - d.end, 0);
      if (n > 0) {
        d.end += static_cast<size_t>(n);
        progress = true;
      } else if (n == 0) {
        d.eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (d.start < d.end) {
      ssize_t n = send(to, d.buf.get() + d.start, d.end - d.start, MSG_NOSIGNAL);
      if (n > 0) {
        d.start += static_cast<size_t>(n);
        if (d.start == d.end) d.start = d.end = 0;
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (!progress) break;
  }
  if (d.eof && d.start == d.end && !d.shut) {
    if (shutdown(to, SHUT_WR) < 0 && errno != ENOTCONN) return false;
    d.shut = true;
  }
  return true;
}

void Accept(int listener, int ep, const sockaddr_in& target) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN) std::fprintf(stderr, "tcp_relay: accept: %s\n", std::strerror(errno));
      return;  // EMFILE and the like: the listener stays readable and is retried
    }
    int up = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (up < 0) {
      close(fd);
      continue;
    }
    if (connect(up, reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0 &&
        errno != EINPROGRESS) {
      close(fd);
      close(up);
      continue;
    }
    NoDelay(fd);
    NoDelay(up);
    auto* p = new Pair;
    p->side[0].fd = fd;
    p->side[1].fd = up;
    for (auto& s : p->side) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = &s;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev) < 0) Die("epoll_ctl");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in listen_at{};
  sockaddr_in target{};
  bool have_listen = false;
  bool have_target = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--listen") have_listen = ParseAddress(argv[i + 1], listen_at);
    if (flag == "--to") have_target = ParseAddress(argv[i + 1], target);
  }
  if (argc != 5 || !have_listen || !have_target) {
    std::fprintf(stderr, "uso: tcp_relay --listen HOST:PORTA --to HOST:PORTA\n");
    return 2;
  }

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) < 0) Die("bind");
  if (listen(listener, 4096) < 0) Die("listen");
  socklen_t len = sizeof listen_at;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&listen_at), &len) < 0) Die("getsockname");

  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) Die("epoll_create1");
  epoll_event lev{};
  lev.events = EPOLLIN;  // level-triggered, so a backlog left by EMFILE is retried
  lev.data.ptr = nullptr;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev) < 0) Die("epoll_ctl");

  std::printf("%u\n", ntohs(listen_at.sin_port));
  std::fflush(stdout);

  epoll_event events[256];
  std::vector<Pair*> dead;
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("epoll_wait");
    }
    for (int k = 0; k < n; k++) {
      if (events[k].data.ptr == nullptr) {
        Accept(listener, ep, target);
        continue;
      }
      auto& side = *static_cast<Side*>(events[k].data.ptr);
      Pair& p = *side.pair;
      if (p.closed) continue;  // closed by an earlier event of this batch
      if (p.connecting) {
        if (side.index == 0) continue;  // the client's bytes wait in its socket until then
        int err = 0;
        socklen_t errlen = sizeof err;
        getsockopt(p.side[1].fd, SOL_SOCKET, SO_ERROR, &err, &errlen);
        if (err != 0) {
          Close(p, dead);
          continue;
        }
        if (!(events[k].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
        p.connecting = false;
      }
      if ((events[k].events & EPOLLERR) || !Pump(p, 0) || !Pump(p, 1)) {
        Close(p, dead);
      } else if (p.dir[0].shut && p.dir[1].shut) {
        Close(p, dead);
      }
    }
    for (Pair* p : dead) delete p;
    dead.clear();
  }
}
