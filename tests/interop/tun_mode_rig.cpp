// A mesh node in TUN mode for the namespace test: NewTUNNode with the configuration given on the
// command line, then nothing but waiting until SIGINT/SIGTERM or a time limit, and Close.
//
//   tun-mode-rig --key HEX --address IP [--name NAME] [--port N] [--mtu N] [--limit S]
//                [--peer HEX --endpoint HOST:PORT --allowed PREFIX [--allowed PREFIX ...]] ...
//
// Each --peer starts a new peer; --endpoint and --allowed belong to the last one. Prints
// "pronto" once the node runs, or the construction's error on standard error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <string>

#include "mesh/tun_mode.hpp"

namespace {

using namespace wm;
namespace asio = boost::asio;

struct Args {
  mesh::Config config;
  std::string name;
  int limit = 120;
};

bool parseArgs(int argc, char** argv, Args& args) {
  if (argc % 2 != 1) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--key") {
      args.config.PrivateKey = value;
    } else if (key == "--address") {
      auto address = packet::IpAddr::Parse(value);
      if (!address) return false;
      args.config.Addrs.push_back(*address);
    } else if (key == "--name") {
      args.name = value;
    } else if (key == "--port") {
      args.config.ListenPort = std::stoi(value);
    } else if (key == "--mtu") {
      args.config.MTU = std::stoi(value);
    } else if (key == "--limit") {
      args.limit = std::stoi(value);
    } else if (key == "--peer") {
      args.config.Peers.push_back(
          mesh::Peer{.PublicKey = value, .AllowedIPs = {}, .Endpoint = {}, .Keepalive = 0});
    } else if (key == "--endpoint" && !args.config.Peers.empty()) {
      args.config.Peers.back().Endpoint = value;
    } else if (key == "--allowed" && !args.config.Peers.empty()) {
      auto prefix = packet::IpPrefix::Parse(value);
      if (!prefix) return false;
      args.config.Peers.back().AllowedIPs.push_back(*prefix);
    } else {
      return false;
    }
  }
  return !args.config.PrivateKey.empty();
}

Task<int> run(Args args) {
  auto ex = co_await asio::this_coro::executor;
  auto node = co_await mesh::NewTUNNode(ex, args.config, args.name);
  if (!node) {
    std::cerr << "tun-mode-rig: " << node.error().Message() << "\n";
    co_return 1;
  }
  std::cout << "pronto" << std::endl;

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  asio::steady_timer limit(ex, std::chrono::seconds(args.limit));
  signals.async_wait([&](const boost::system::error_code&, int) { limit.cancel(); });
  boost::system::error_code ignored;
  co_await limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  signals.cancel();
  co_await (*node)->Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::cerr << "uso: tun-mode-rig --key HEX --address IP [--name NOME] [--port N] [--mtu N] "
                 "[--limit S] [--peer HEX [--endpoint HOST:PORTA] [--allowed PREFIXO]...]...\n";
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
