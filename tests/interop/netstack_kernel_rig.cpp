// Our TCP/IP stack against the kernel's: a TUN interface made inside another network namespace
// (the kernel client's), whose packets go through a seeded lossy link into the stack and back.
// Forwarded connections are dialled in this process's own namespace.
//
//   netstack-kernel-rig --netns /run/netns/B --tun nstun0 --addr 10.77.0.2 --addr fd00:77::2
//                       [--route 192.168.10.0/24]... [--port 7001]... [--mtu 1420]
//                       [--drop PERCENT] [--reorder PERCENT] [--seed N] [--limit S]
//   netstack-kernel-rig --netns /run/netns/B --tun nstun0 --relay-tun nsrelay0 [...]
//
// Prints "pronto <interface>" once the interface exists (down, without addresses: the caller
// configures it), and the drop counters when it ends (SIGINT, SIGTERM or the time limit).
// --reorder holds a packet back and sends it after the next one. --relay-tun puts a second TUN
// interface in this namespace in the stack's place: the kernel on both ends of the same relay, the
// benchmark's reference for what the relay itself costs.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mesh/netstack/net_stack.hpp"
#include "mesh/wg/tun_device.hpp"
#include "net/task_group.hpp"

namespace {

using namespace wm;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using packet::PacketBuffer;

struct Args {
  std::string netns;
  std::string tun = "nstun%d";
  int mtu = 1420;
  std::vector<packet::IpAddr> addresses;
  std::vector<packet::IpPrefix> routes;
  std::vector<uint16_t> ports;
  double drop = 0;
  double reorder = 0;
  uint64_t seed = 1;
  int limit = 120;
  std::string relayTun;
};

bool parseArgs(int argc, char** argv, Args& args) {
  if (argc % 2 != 1) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--netns") {
      args.netns = value;
    } else if (key == "--tun") {
      args.tun = value;
    } else if (key == "--mtu") {
      args.mtu = std::stoi(value);
    } else if (key == "--addr") {
      auto address = packet::IpAddr::Parse(value);
      if (!address) return false;
      args.addresses.push_back(*address);
    } else if (key == "--route") {
      auto prefix = packet::IpPrefix::Parse(value);
      if (!prefix) return false;
      args.routes.push_back(*prefix);
    } else if (key == "--port") {
      args.ports.push_back(static_cast<uint16_t>(std::stoi(value)));
    } else if (key == "--drop") {
      args.drop = std::stod(value) / 100;
    } else if (key == "--reorder") {
      args.reorder = std::stod(value) / 100;
    } else if (key == "--seed") {
      args.seed = std::stoull(value);
    } else if (key == "--relay-tun") {
      args.relayTun = value;
    } else if (key == "--limit") {
      args.limit = std::stoi(value);
    } else {
      return false;
    }
  }
  return !args.netns.empty() && (!args.addresses.empty() || !args.relayTun.empty());
}

// Creates the TUN interface inside the namespace at `netnsPath`: a short-lived thread enters it,
// and the descriptors it opens there keep working from any thread.
Result<std::unique_ptr<wg::TunDevice>> openTunIn(const std::string& netnsPath, Executor ex,
                                                 const std::string& name, int mtu) {
  Result<std::unique_ptr<wg::TunDevice>> result = Fail("tun: não criada");
  std::thread([&] {
    const int ns = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      result = Fail("entrando em " + netnsPath + ": " + std::strerror(errno));
    } else {
      result = wg::TunDevice::Create(ex, name, mtu);
    }
    if (ns >= 0) ::close(ns);
  }).join();
  return result;
}

// One direction of the link: drops and reorders packets by a seeded random sequence.
class LossyLink {
 public:
  LossyLink(double drop, double reorder, uint64_t seed)
      : drop_(drop), reorder_(reorder), random_(seed) {}

  // Appends to `out` what goes on now, in its order.
  void Pass(PacketBuffer packet, std::vector<PacketBuffer>& out) {
    if (drop_ > 0 && chance_(random_) < drop_) return;
    if (!held_ && reorder_ > 0 && chance_(random_) < reorder_) {
      held_ = std::move(packet);
      return;
    }
    out.push_back(std::move(packet));
    if (held_) out.push_back(std::move(held_));
  }

 private:
  double drop_;
  double reorder_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> chance_{0.0, 1.0};
  PacketBuffer held_;
};

// Copies packets from one interface to the other through a link, in the reader's batches.
Task<void> pump(std::shared_ptr<wg::InterfaceDevice> from, std::shared_ptr<wg::InterfaceDevice> to,
                std::shared_ptr<packet::PacketPool> pool, LossyLink link) {
  std::vector<PacketBuffer> packets(from->BatchSize());
  std::vector<PacketBuffer> out;
  for (;;) {
    size_t ready = 0;
    while (ready < packets.size() && (packets[ready] || (packets[ready] = pool->Acquire()))) {
      ++ready;
    }
    if (ready == 0) {
      co_await SleepFor(10ms, Stop());
      continue;
    }
    auto got = co_await from->Read(std::span(packets).first(ready));
    if (!got) co_return;
    for (size_t i = 0; i < *got; ++i) link.Pass(std::move(packets[i]), out);
    if (!out.empty() && !co_await to->Write(out)) co_return;
    out.clear();
  }
}

Task<int> run(Args args) {
  auto failed = [](const Error& error) {
    std::cerr << "netstack-kernel-rig: " << error.Message() << "\n";
    return 1;
  };
  auto ex = co_await asio::this_coro::executor;
  auto opened = openTunIn(args.netns, ex, args.tun, args.mtu);
  if (!opened) co_return failed(opened.error());
  std::shared_ptr<wg::TunDevice> tun = std::move(*opened);
  // The other side: our stack, or (for a reference figure) a second TUN interface here, so that
  // the kernel talks to itself through the same relay.
  std::shared_ptr<wg::InterfaceDevice> other;
  std::shared_ptr<netstack::Net> net;
  std::shared_ptr<wg::TunDevice> relay;
  if (args.relayTun.empty()) {
    auto made = netstack::newNetStack(ex, args.addresses, args.mtu);
    if (!made) co_return failed(made.error());
    made->net->SetLocalPorts(args.ports);
    made->net->SetSubnetRouter(args.routes);
    other = made->device;
    net = made->net;
  } else {
    auto local = wg::TunDevice::Create(ex, args.relayTun, args.mtu);
    if (!local) co_return failed(local.error());
    relay = std::move(*local);
    other = relay;
  }
  const auto name = tun->Name();
  std::cout << "pronto " << (name ? *name : "?") << std::endl;

  auto pool = std::make_shared<packet::PacketPool>();
  TaskGroup group(ex);
  group.Spawn(pump(tun, other, pool, LossyLink(args.drop, args.reorder, args.seed)));
  group.Spawn(pump(other, tun, pool, LossyLink(args.drop, args.reorder, args.seed + 1)));

  Stop stop;
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([stop](const boost::system::error_code& ec, int) {
    if (!ec) stop.Fire();
  });
  (void)co_await SleepFor(std::chrono::seconds(args.limit), stop);
  signals.cancel();

  (void)other->Close();
  (void)tun->Close();
  co_await group.Shutdown(1s);
  if (net) {
    std::cout << "descartes: driver [" << packet::FormatDrops(net->Drops()) << "] núcleo ["
              << packet::FormatDrops(net->CoreDrops()) << "] tun ["
              << packet::FormatDrops(tun->Drops()) << "]" << std::endl;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::cerr << "uso: netstack-kernel-rig --netns CAMINHO (--addr ENDEREÇO... | --relay-tun NOME) "
                 "[--tun NOME] [--route PREFIXO]... [--port N]... [--mtu N] [--drop %] "
                 "[--reorder %] [--seed N] [--limit S]\n";
    return 2;
  }
  asio::io_context io;
  int code = 1;
  asio::co_spawn(io, run(std::move(args)), [&](std::exception_ptr e, int result) {
    code = e ? 1 : result;
    io.stop();
  });
  io.run();
  return code;
}
