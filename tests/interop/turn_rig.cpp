// Our TURN client against a real server on loopback, with plain POSIX sockets: allocate, send to a
// UDP peer through the relay and back (first by Send/Data indications, then by ChannelData),
// renew everything past a stale nonce, and release the allocation.
//
//   turn-rig SERVER:PORT USER PASSWORD
//
// The client's clock runs ahead of the real one when the rig wants a renewal due: the server does
// not see our clock, only the requests. Exit 0 when every step passed; each failure says which.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/core/stun_message.hpp"
#include "webrtc/core/turn_client.hpp"

namespace {

using namespace std::chrono_literals;
using wm::packet::AddrPort;
using Bytes = std::vector<uint8_t>;
namespace turn = wm::webrtc::turn;
namespace stun = wm::webrtc::stun;

sockaddr_in ToSockaddr(const AddrPort& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.addr.bytes.data(), 4);
  return sa;
}

AddrPort FromSockaddr(const sockaddr_in& sa) {
  AddrPort a;
  std::array<uint8_t, 4> octets{};
  std::memcpy(octets.data(), &sa.sin_addr, 4);
  a.addr = wm::packet::IpAddr::V4(octets);
  a.port = ntohs(sa.sin_port);
  return a;
}

// A UDP socket bound to 127.0.0.1 on a port the kernel picks.
class Socket {
 public:
  Socket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    AddrPort any = *AddrPort::Parse("127.0.0.1:0");
    sockaddr_in sa = ToSockaddr(any);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      std::perror("socket");
      std::exit(1);
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return fd_; }
  AddrPort Local() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return FromSockaddr(sa);
  }
  void SendTo(const AddrPort& to, std::span<const uint8_t> bytes) const {
    sockaddr_in sa = ToSockaddr(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram if one is waiting.
  bool Receive(Bytes& out, AddrPort& from) const {
    out.resize(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd_, out.data(), out.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    from = FromSockaddr(sa);
    return true;
  }

 private:
  int fd_ = -1;
};

struct Rig {
  AddrPort server;
  Socket client;
  Socket peer;
  turn::Client turn;
  std::chrono::steady_clock::duration skew{};

  // What the server sent us, and what the peer got, since the last look.
  std::vector<Bytes> fromServer;
  std::vector<std::pair<AddrPort, Bytes>> atPeer;
  std::vector<Bytes> toServer;
  std::vector<turn::Event> events;
  int staleNonces = 0;

  Rig(AddrPort serverAddr, std::string user, std::string password)
      : server(serverAddr),
        turn({serverAddr, std::move(user), std::move(password), 600s},
             [gen = std::mt19937_64(std::random_device{}())](std::span<uint8_t> out) mutable {
               for (auto& b : out) b = static_cast<uint8_t>(gen());
             }) {}

  turn::TimePoint Now() const { return std::chrono::steady_clock::now() + skew; }

  void Flush() {
    while (auto d = turn.PollTransmit()) {
      client.SendTo(server, *d);
      toServer.push_back(std::move(*d));
    }
    while (auto e = turn.PollEvent()) events.push_back(std::move(*e));
  }

  // Runs the client until `done` holds or `limit` passes; false on the time limit.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Flush();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd fds[2] = {{client.Fd(), POLLIN, 0}, {peer.Fd(), POLLIN, 0}};
      ::poll(fds, 2, 20);
      Bytes d;
      AddrPort from;
      while (client.Receive(d, from)) {
        if (from != server) continue;
        if (auto m = stun::Message::Parse(d);
            m && m->ErrorCode() && m->ErrorCode()->code == stun::error::kStaleNonce) {
          ++staleNonces;
        }
        fromServer.push_back(d);
        turn.Input(d, Now());
      }
      while (peer.Receive(d, from)) atPeer.emplace_back(from, d);
      if (auto deadline = turn.NextDeadline(); deadline && Now() >= *deadline) turn.Tick(Now());
      Flush();
    }
    return true;
  }

  size_t DataEvents() const {
    size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<turn::Data>(e) ? 1 : 0;
    return n;
  }
};

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool IsChannelData(const Bytes& d) { return !d.empty() && (d[0] & 0xC0) == 0x40; }
bool IsSendIndication(const Bytes& d) {
  auto m = stun::Message::Parse(d);
  return m && m->Method() == stun::method::kSend && m->Class() == stun::Class::kIndication;
}

int Fail(const std::string& what, const Rig& rig) {
  std::cerr << "FALHA: " << what << " (estado " << static_cast<int>(rig.turn.GetState())
            << ", descartes: " << wm::packet::FormatDrops(rig.turn.Drops()) << ")\n";
  for (const auto& e : rig.events) {
    if (const auto* f = std::get_if<turn::Failed>(&e))
      std::cerr << "  " << f->error.Message() << "\n";
  }
  return 1;
}

// One datagram each way: from the client through the relay to the peer, and back. `viaChannel`
// says how the client's datagram must have gone and how the answer must have come.
bool RoundTrip(Rig& rig, const std::string& tag, bool viaChannel, std::string& why) {
  const AddrPort peerAddr = rig.peer.Local();
  const AddrPort relayed = *rig.turn.RelayedAddress();
  rig.toServer.clear();
  rig.atPeer.clear();
  rig.fromServer.clear();
  const Bytes out = B("para o par " + tag);
  rig.turn.SendTo(peerAddr, out, rig.Now());
  if (!rig.Pump([&] { return !rig.atPeer.empty(); }, 3000ms)) {
    why = tag + ": o par não recebeu nada";
    return false;
  }
  if (rig.atPeer[0].first != relayed || rig.atPeer[0].second != out) {
    why = tag + ": o par recebeu outra coisa ou de outro endereço";
    return false;
  }
  bool sawWanted = false;
  for (const auto& d : rig.toServer) {
    if (viaChannel ? IsChannelData(d) : IsSendIndication(d)) sawWanted = true;
  }
  if (!sawWanted) {
    why = tag + (viaChannel ? ": não saiu por ChannelData" : ": não saiu por indicação Send");
    return false;
  }

  const Bytes back = B("do par " + tag);
  const size_t before = rig.DataEvents();
  rig.peer.SendTo(relayed, back);
  if (!rig.Pump([&] { return rig.DataEvents() > before; }, 3000ms)) {
    why = tag + ": a resposta do par não chegou";
    return false;
  }
  const auto& data = std::get<turn::Data>(rig.events.back());
  if (data.peer != peerAddr || data.bytes != back) {
    why = tag + ": a resposta do par veio errada";
    return false;
  }
  // Before our side knows the channel is bound the server may already use it: only a bound
  // channel's answer must come by ChannelData.
  bool cameByChannel = false;
  for (const auto& d : rig.fromServer) cameByChannel |= IsChannelData(d);
  if (viaChannel && !cameByChannel) {
    why = tag + ": a resposta não veio por ChannelData";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "uso: turn-rig SERVIDOR:PORTA UTILIZADOR SENHA\n";
    return 2;
  }
  auto server = AddrPort::Parse(argv[1]);
  if (!server || !server->addr.Is4()) {
    std::cerr << "endereço do servidor inválido\n";
    return 2;
  }
  Rig rig(*server, argv[2], argv[3]);
  std::string why;

  // Allocation: 401, then signed.
  rig.turn.Start(rig.Now());
  if (!rig.Pump([&] { return rig.turn.GetState() != turn::State::kAllocating; }, 5000ms) ||
      rig.turn.GetState() != turn::State::kAllocated) {
    return Fail("alocação", rig);
  }
  const auto& allocated = std::get<turn::Allocated>(rig.events.front());
  if (allocated.relayed.addr != server->addr || allocated.mapped != rig.client.Local()) {
    return Fail("endereços da alocação: " + allocated.relayed.ToString() + " " +
                    allocated.mapped.ToString(),
                rig);
  }
  std::cout << "alocado: relay " << allocated.relayed.ToString() << ", refletido "
            << allocated.mapped.ToString() << "\n";

  // First by indications (the channel is not bound yet when the first datagram goes).
  if (!RoundTrip(rig, "1", false, why)) return Fail(why, rig);
  std::cout << "indicações: ok\n";
  const AddrPort peerAddr = rig.peer.Local();
  if (!rig.Pump([&] { return rig.turn.BoundChannel(peerAddr).has_value(); }, 3000ms)) {
    return Fail("o canal não foi ligado", rig);
  }
  if (!RoundTrip(rig, "2", true, why)) return Fail(why, rig);
  // A second socket on the same IP shares the permission but has no channel: what it sends comes
  // as a Data indication.
  {
    Socket other;
    rig.fromServer.clear();
    const size_t before = rig.DataEvents();
    const Bytes hello = B("de outro porto");
    other.SendTo(*rig.turn.RelayedAddress(), hello);
    if (!rig.Pump([&] { return rig.DataEvents() > before; }, 3000ms)) {
      return Fail("a indicação Data não chegou", rig);
    }
    const auto& data = std::get<turn::Data>(rig.events.back());
    bool indication = false;
    for (const auto& d : rig.fromServer) {
      auto m = stun::Message::Parse(d);
      indication |= m && m->Method() == stun::method::kData;
    }
    if (data.peer != other.Local() || data.bytes != hello || !indication) {
      return Fail("a indicação Data veio errada", rig);
    }
    std::cout << "indicação Data: ok\n";
  }
  std::cout << "canal " << std::hex << *rig.turn.BoundChannel(peerAddr) << std::dec << ": ok\n";

  // Renewals. The server's nonces last 3 s; a renewal 3.5 s on was still accepted, one 4.5 s on
  // met a 438, so wait 5 s. Each jump of the client's clock makes one group of renewals due;
  // traffic in between keeps them in use.
  std::this_thread::sleep_for(5s);
  const struct {
    std::chrono::steady_clock::duration jump;
    const char* what;
  } steps[] = {
      {turn::kPermissionRefresh + 1s, "permissão (4 min)"},
      {turn::kPermissionRefresh, "alocação e permissão (8 min)"},
      {1min, "canal (9 min)"},
  };
  int round = 3;
  for (const auto& step : steps) {
    rig.skew += step.jump;
    rig.turn.Tick(rig.Now());
    if (!rig.Pump([&] { return rig.turn.RequestsInFlight() == 0; }, 5000ms) ||
        rig.turn.GetState() != turn::State::kAllocated) {
      return Fail(std::string("renovação: ") + step.what, rig);
    }
    if (!RoundTrip(rig, std::to_string(round++), true, why)) return Fail(why, rig);
    std::cout << "renovação " << step.what << ": ok\n";
  }
  if (rig.staleNonces == 0) return Fail("o servidor nunca respondeu 438", rig);
  std::cout << "nonce expirado (438) visto " << rig.staleNonces << " vez(es)\n";

  // Release: the server confirms the Refresh with LIFETIME 0.
  rig.fromServer.clear();
  rig.turn.Close(rig.Now());
  auto released = [&] {
    for (const auto& d : rig.fromServer) {
      auto m = stun::Message::Parse(d);
      if (m && m->Method() == stun::method::kRefresh && m->Class() == stun::Class::kSuccess) {
        return true;
      }
    }
    return false;
  };
  if (!rig.Pump(released, 3000ms)) return Fail("a libertação não foi confirmada", rig);
  std::cout << "libertada: ok\n";
  return 0;
}
