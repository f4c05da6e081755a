// Our WireGuard device on a real TUN interface and UDP, for the interop test against another
// implementation: configured by a set text from a file, its get text written to a status file
// twice a second, stopped by SIGINT/SIGTERM or after a time limit.
//
//   wg-interop-peer --name wgu0 --config set.txt --status get.txt [--rekey-after 8]
//                   [--mtu 1420] [--limit 300]
//
// Prints "pronto <interface>" once the device is up, so that the caller can address the interface.
// --rekey-after shortens the initiator's rekey time, so a test sees a second handshake quickly.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "mesh/wg/device.hpp"
#include "mesh/wg/tun_device.hpp"
#include "mesh/wg/udp_transport.hpp"

namespace {

using namespace wm;
namespace asio = boost::asio;

struct Args {
  std::string name = "wgu%d";
  std::string config;
  std::string status;
  int rekeyAfter = 0;
  int mtu = 1420;
  int limit = 300;
};

bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--name") {
      args.name = value;
    } else if (key == "--config") {
      args.config = value;
    } else if (key == "--status") {
      args.status = value;
    } else if (key == "--rekey-after") {
      args.rekeyAfter = std::stoi(value);
    } else if (key == "--mtu") {
      args.mtu = std::stoi(value);
    } else if (key == "--limit") {
      args.limit = std::stoi(value);
    } else {
      return false;
    }
  }
  return !args.config.empty() && !args.status.empty() && argc % 2 == 1;
}

void writeStatus(const std::string& path, const std::string& text) {
  const std::string partial = path + ".part";
  std::ofstream(partial) << text;
  std::filesystem::rename(partial, path);
}

Task<int> run(Args args) {
  auto failed = [](const Error& error) {
    std::cerr << "wg-interop-peer: " << error.Message() << "\n";
    return 1;
  };
  auto ex = co_await asio::this_coro::executor;
  auto tun = wg::TunDevice::Create(ex, args.name, args.mtu);
  if (!tun) co_return failed(tun.error());
  auto name = (*tun)->Name();
  wg::DeviceOptions options;
  if (args.rekeyAfter > 0)
    options.core.limits.rekeyAfterTime = std::chrono::seconds(args.rekeyAfter);
  wg::Device device(ex, std::shared_ptr<wg::InterfaceDevice>(std::move(*tun)),
                    std::make_shared<wg::UdpTransport>(ex), DefaultLogger(), "wg-interop-peer",
                    std::move(options));
  std::stringstream config;
  config << std::ifstream(args.config).rdbuf();
  if (auto set = device.IpcSet(config.str()); !set) co_return failed(set.error());
  if (auto up = device.Up(); !up) co_return failed(up.error());
  std::cout << "pronto " << (name ? *name : "?") << std::endl;

  asio::signal_set signals(ex, SIGINT, SIGTERM);
  bool stop = false;
  signals.async_wait([&](const boost::system::error_code&, int) { stop = true; });
  asio::steady_timer tick(ex);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(args.limit);
  while (!stop && std::chrono::steady_clock::now() < end) {
    writeStatus(args.status, device.IpcGet());
    tick.expires_after(std::chrono::milliseconds(500));
    co_await tick.async_wait(asio::use_awaitable);
  }
  writeStatus(args.status, device.IpcGet());
  signals.cancel();
  co_await device.Close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::cerr << "uso: wg-interop-peer --config ARQUIVO --status ARQUIVO [--name NOME] "
                 "[--rekey-after S] [--mtu N] [--limit S]\n";
    return 2;
  }
  asio::io_context io;
  int code = 1;
  asio::co_spawn(io, run(args), [&](std::exception_ptr e, int result) {
    code = e ? 1 : result;
    io.stop();
  });
  io.run();
  return code;
}
