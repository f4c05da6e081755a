// The shared datagram socket on loopback: exchange on both families, stopping one operation
// without disturbing the others, Close for everyone, and datagrams too large for the buffer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/event.hpp"
#include "net/loopback.hpp"
#include "net/udp.hpp"
#include "support/bytes.hpp"
#include "support/run.hpp"

namespace wm {
namespace {

using testing::BytesOf;

std::string text(std::span<const uint8_t> b, size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// Lets every coroutine that is ready run until it suspends.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A receive running on its own, whose result can be awaited later.
struct PendingReceive {
  explicit PendingReceive(Executor ex) : done(ex) {}
  std::array<uint8_t, 64> buffer{};
  std::optional<Result<Datagram>> result;
  Event done;

  Task<Result<Datagram>> Get() {
    while (!result) co_await done.Wait();
    co_return *result;
  }
};

std::shared_ptr<PendingReceive> startReceive(UdpSocket& socket, Stop stop) {
  auto pending = std::make_shared<PendingReceive>(socket.GetExecutor());
  test::Detach(socket.GetExecutor(),
               [](UdpSocket& socket, Stop stop, std::shared_ptr<PendingReceive> p) -> Task<void> {
                 p->result = co_await socket.ReceiveFrom(p->buffer, stop);
                 p->done.Notify();
               }(socket, std::move(stop), pending));
  return pending;
}

UdpEndpoint local(const UdpSocket& socket) { return socket.LocalEndpoint().value(); }

TEST(Udp, ExchangesOnBothFamilies) {
  for (std::string address : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    asio::io_context probe;
    if (auto s = UdpSocket::Bind(probe.get_executor(), address); !s) {
      std::cout << "sem " << address << " nesta máquina: " << s.error().Message() << "\n";
      EXPECT_EQ(address.front(), '[');
      continue;
    }
    test::RunCoroutine([&](Executor ex) -> Task<void> {
      auto a = UdpSocket::Bind(ex, address);
      CO_ASSERT_TRUE(a);
      auto b = UdpSocket::Bind(ex, address);
      CO_ASSERT_TRUE(b);
      EXPECT_NE(local(*a).port(), 0);

      EXPECT_TRUE(co_await a->SendTo(BytesOf("olá"), local(*b), Stop()));
      std::array<uint8_t, 32> buffer;
      auto got = co_await b->ReceiveFrom(buffer, Stop());
      CO_ASSERT_TRUE(got);
      EXPECT_EQ(text(buffer, got->size), "olá");
      EXPECT_EQ(got->from, local(*a));

      // The answer without suspending, to whoever sent.
      EXPECT_EQ(b->TrySendTo(BytesOf("oi"), got->from), SendOutcome::kSent);
      auto back = co_await a->ReceiveFrom(buffer, Stop());
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(text(buffer, back->size), "oi");
      EXPECT_EQ(back->from, local(*b));

      // An empty datagram is a datagram.
      EXPECT_TRUE(co_await a->SendTo({}, local(*b), Stop()));
      auto empty = co_await b->ReceiveFrom(buffer, Stop());
      CO_ASSERT_TRUE(empty);
      EXPECT_EQ(empty->size, 0u);
    });
  }
}

TEST(Udp, BindRejectsWhatIsNotALocalAddress) {
  asio::io_context io;
  for (const char* address : {"localhost:0", "127.0.0.1", "127.0.0.1:70000", "[::1:0", "1.2.3:0"}) {
    SCOPED_TRACE(address);
    auto socket = UdpSocket::Bind(io.get_executor(), std::string_view(address));
    ASSERT_FALSE(socket);
    EXPECT_TRUE(socket.error().Message().starts_with("udp: ")) << socket.error().Message();
  }
}

TEST(Udp, StoppingOneReaderLeavesTheOthers) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto socket = UdpSocket::Bind(ex, "127.0.0.1:0");
    auto peer = UdpSocket::Bind(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(socket && peer);
    Stop stopFirst;
    auto first = startReceive(*socket, stopFirst);
    auto second = startReceive(*socket, Stop());
    co_await yield();

    // Fired from another thread, as a service's stop usually is.
    std::thread([stopFirst] { stopFirst.Fire(); }).join();
    auto stopped = co_await first->Get();
    EXPECT_TRUE(!stopped && stopped.error().Is(ErrCanceled));
    EXPECT_TRUE(socket->IsOpen());
    EXPECT_FALSE(second->result.has_value());

    // The socket still sends and the other reader still receives.
    EXPECT_TRUE(co_await socket->SendTo(BytesOf("a si mesmo"), local(*socket), Stop()));
    auto got = co_await second->Get();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(text(second->buffer, got->size), "a si mesmo");

    // A new reader with a fresh stop works after the stopped one.
    EXPECT_EQ(peer->TrySendTo(BytesOf("de novo"), local(*socket)), SendOutcome::kSent);
    std::array<uint8_t, 16> buffer;
    auto again = co_await socket->ReceiveFrom(buffer, Stop());
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(text(buffer, again->size), "de novo");
  });
}

TEST(Udp, StopFiredBeforeTheCall) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto socket = UdpSocket::Bind(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(socket);
    Stop canceled;
    canceled.Fire();
    const struct {
      const char* name;
      Stop stop;
      const Error& want;
    } cases[] = {
        {"canceled", canceled, ErrCanceled},
        {"deadline passed", Stop().WithDeadline(Stop::Clock::now() - std::chrono::seconds(1)),
         ErrDeadlineExceeded},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::array<uint8_t, 8> buffer;
      auto got = co_await socket->ReceiveFrom(buffer, c.stop);
      EXPECT_TRUE(!got && got.error().Is(c.want));
      auto sent = co_await socket->SendTo(BytesOf("x"), local(*socket), c.stop);
      EXPECT_TRUE(!sent && sent.error().Is(c.want));
    }
    EXPECT_TRUE(socket->IsOpen());
    // Nothing was sent by the stopped SendTo.
    EXPECT_EQ(socket->TrySendTo(BytesOf("y"), local(*socket)), SendOutcome::kSent);
    std::array<uint8_t, 8> buffer;
    auto got = co_await socket->ReceiveFrom(buffer, Stop());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(text(buffer, got->size), "y");
  });
}

TEST(Udp, CloseEndsEveryone) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto socket = UdpSocket::Bind(ex, "[::]:0");
    if (!socket) socket = UdpSocket::Bind(ex, "0.0.0.0:0");
    CO_ASSERT_TRUE(socket);
    const UdpEndpoint self = local(*socket);
    auto first = startReceive(*socket, Stop());
    auto second = startReceive(*socket, Stop());
    co_await yield();
    socket->Close();
    socket->Close();
    for (auto* pending : {first.get(), second.get()}) {
      auto got = co_await pending->Get();
      EXPECT_TRUE(!got && got.error().Is(ErrClosed));
    }
    std::array<uint8_t, 8> buffer;
    auto got = co_await socket->ReceiveFrom(buffer, Stop());
    EXPECT_TRUE(!got && got.error().Is(ErrClosed));
    auto sent = co_await socket->SendTo(BytesOf("x"), self, Stop());
    EXPECT_TRUE(!sent && sent.error().Is(ErrClosed));
    EXPECT_EQ(socket->TrySendTo(BytesOf("x"), self), SendOutcome::kClosed);
    EXPECT_FALSE(socket->LocalEndpoint());
  });
}

// A datagram larger than the buffer is dropped whole and counted; the receive waits for the next.
TEST(Udp, TooLargeDatagramsAreDroppedAndCounted) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto socket = UdpSocket::Bind(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(socket);
    const UdpEndpoint self = local(*socket);
    for (size_t size : {9, 1000, 8}) {
      EXPECT_EQ(socket->TrySendTo(std::vector<uint8_t>(size, 'z'), self), SendOutcome::kSent);
    }
    std::array<uint8_t, 8> buffer;
    auto got = co_await socket->ReceiveFrom(buffer, Stop());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 8u);  // exactly the buffer's size fits
    EXPECT_EQ(socket->Drops().truncated, 2u);
  });
}

}  // namespace
}  // namespace wm
