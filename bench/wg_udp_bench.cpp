// The WireGuard UDP transport over loopback, next to a plain Asio socket that moves one datagram
// per call (what a transport without batching does): every round sends 64 datagrams of 1452 bytes
// (a full-size WireGuard message for a 1420-byte tunnel MTU) from one socket to another and
// receives them. items_per_second is datagrams per second; the ratio of the two is the gain of
// recvmmsg/sendmmsg and UDP GSO.
//   WgUdpTransport        UdpTransport::Send of the batch, the receive function until all came
//   AsioOneDatagramPerCall  async_send_to and async_receive_from once per datagram
//   AsioBlockingOneDatagramPerCall  send_to and receive_from once per datagram, no coroutine: the
//                                   floor of one system call per datagram

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "mesh/wg/udp_transport.hpp"

namespace {

using namespace wm;
namespace asio = boost::asio;
using Udp = asio::ip::udp;

constexpr size_t kDatagram = 1452;
constexpr size_t kRound = 64;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Runs `body` as a coroutine on a fresh io_context until it ends.
template <class Body>
void runOnIo(Body body) {
  asio::io_context io;
  asio::co_spawn(io, body(io.get_executor()), asio::detached);
  io.run();
}

void BM_WgUdpTransport(benchmark::State& state) {
  runOnIo([&state](Executor ex) -> Task<void> {
    wg::UdpTransport sender(ex), receiver(ex);
    auto opened = receiver.Open(0);
    if (!opened || !sender.Open(0)) {
      state.SkipWithError("open");
      co_return;
    }
    auto to = sender.ParseEndpoint("127.0.0.1:" + std::to_string(opened->port)).value();
    auto receive = opened->receivers[0];
    packet::PacketPool pool;
    std::vector<packet::PacketBuffer> out(kRound), in(receiver.BatchSize());
    std::vector<wg::EndpointPtr> from(receiver.BatchSize());
    for (auto& p : out) {
      p = pool.Acquire();
      (void)p.Resize(kDatagram);
      std::fill(p.Data().begin(), p.Data().end(), uint8_t{0x5a});
    }
    for (auto _ : state) {
      if (!co_await sender.Send(out, to)) {
        state.SkipWithError("send");
        break;
      }
      for (size_t got = 0; got < kRound;) {
        for (auto& p : in) p = pool.Acquire();
        auto n = co_await receive(in, from);
        if (!n) {
          state.SkipWithError("receive");
          co_return;
        }
        got += *n;
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRound));
  });
}
BENCHMARK(BM_WgUdpTransport)->UseRealTime();

void BM_AsioOneDatagramPerCall(benchmark::State& state) {
  runOnIo([&state](Executor ex) -> Task<void> {
    const Udp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
    Udp::socket sender(ex, any), receiver(ex, any);
    // The same room as the transport asks for, so that neither loses datagrams to a full buffer.
    receiver.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    const auto to = receiver.local_endpoint();
    std::vector<uint8_t> out(kDatagram, 0x5a), in(packet::kSlotSize);
    Udp::endpoint from;
    for (auto _ : state) {
      for (size_t i = 0; i < kRound; ++i) {
        auto [ec, n] = co_await sender.async_send_to(asio::buffer(out), to, kAwait);
        if (ec) {
          state.SkipWithError("send");
          co_return;
        }
      }
      for (size_t i = 0; i < kRound; ++i) {
        auto [ec, n] = co_await receiver.async_receive_from(asio::buffer(in), from, kAwait);
        if (ec) {
          state.SkipWithError("receive");
          co_return;
        }
      }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRound));
  });
}
BENCHMARK(BM_AsioOneDatagramPerCall)->UseRealTime();
void BM_AsioBlockingOneDatagramPerCall(benchmark::State& state) {
  asio::io_context io;
  const Udp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  Udp::socket sender(io, any), receiver(io, any);
  receiver.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  const auto to = receiver.local_endpoint();
  std::vector<uint8_t> out(kDatagram, 0x5a), in(packet::kSlotSize);
  Udp::endpoint from;
  for (auto _ : state) {
    for (size_t i = 0; i < kRound; ++i) sender.send_to(asio::buffer(out), to);
    for (size_t i = 0; i < kRound; ++i) receiver.receive_from(asio::buffer(in), from);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRound));
}
BENCHMARK(BM_AsioBlockingOneDatagramPerCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
