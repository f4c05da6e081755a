// The helper channel on loopback: the token handshake, frames both ways, and its failures.

#include "ipc/channel.hpp"

#include <gtest/gtest.h>

#include "net/task_group.hpp"
#include "net/tcp.hpp"
#include "support/run.hpp"

namespace wm::ipc {
namespace {

using namespace std::chrono_literals;
using test::RunCoroutine;

// Views the characters of `text` as bytes without copying, so the span is only good while the
// string it came from lives; here those strings are the coroutine's by-value parameters.
std::span<const uint8_t> Raw(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Keeps the listener next to both ends of the connection. A pointer is left empty when its side
// failed to connect, and the tests check for that before they use it.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Channel> service;
  std::unique_ptr<Channel> helper;
};

// The dial runs as a spawned task because Accept waits for the helper's connection and token.
// Waiting on `dial` before `co_return` makes sure the dialing coroutine, which writes `p.helper`
// through a reference, has finished before `p` is moved out.
Task<Pair> Connect(Executor ex) {
  Pair p;
  p.listener = std::move(*Listener::Listen(ex));
  TaskGroup dial(ex);
  dial.Spawn([](Pair& p) -> Task<void> {
    auto helper = co_await Dial(p.listener->Addr(), p.listener->Token(), Stop());
    if (helper) p.helper = std::move(*helper);
  }(p));
  auto service = co_await p.listener->Accept(5s);
  co_await dial.Wait();
  if (service) p.service = std::move(*service);
  co_return p;
}

TEST(IpcChannel, FramesGoBothWaysWholeEvenWhenWrittenAtOnce) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto p = co_await Connect(ex);
    CO_ASSERT_TRUE(p.service && p.helper);
    EXPECT_TRUE(p.listener->Addr().starts_with("127.0.0.1:"));

    CO_ASSERT_TRUE(co_await p.helper->WriteBody(R"({"type":"hello"})"));
    auto got = co_await p.service->ReadBody();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, R"({"type":"hello"})");

    // Three large frames written at once arrive whole, one after the other.
    TaskGroup writers(ex);
    // Three writers share the same channel at once. Each body is a single repeated letter, so a
    // body mixing letters would show interleaved frames. The order in which the frames arrive is
    // not fixed, which is why `seen` is sorted before it is compared.
    for (char c : {'a', 'b', 'c'}) {
      writers.Spawn([](Channel& channel, char c) -> Task<void> {
        EXPECT_TRUE(co_await channel.WriteBody(std::string(kMaxMessage, c)));
      }(*p.service, c));
    }
    std::string seen;
    for (int i = 0; i < 3; ++i) {
      auto body = co_await p.helper->ReadBody();
      CO_ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), kMaxMessage);
      EXPECT_EQ(body->find_first_not_of(body->front()), std::string::npos);
      seen += body->front();
    }
    // The writers are awaited only after all three bodies are read, so a writer held up by the
    // reader not draining the socket can still finish.
    co_await writers.Wait();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "abc");

    // One byte over kMaxMessage is refused by the writer itself with ErrMessageTooBig.
    auto tooBig = co_await p.helper->WriteBody(std::string(kMaxMessage + 1, 'x'));
    EXPECT_TRUE(!tooBig && tooBig.error().Is(ErrMessageTooBig));

    // Closing ends the other side's pending read.
    TaskGroup reader(ex);
    // The outer optional tells "the read never returned" apart from "the read returned an error",
    // which is the inner Result.
    std::optional<Result<std::string>> pending;
    reader.Spawn([](Channel& channel, auto& pending) -> Task<void> {
      pending = co_await channel.ReadBody();
    }(*p.service, pending));
    p.helper->Close();
    co_await reader.Wait();
    CO_ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(pending->has_value());
  });
}

TEST(IpcChannel, AcceptRefusesWhatIsNotTheHelper) {
  struct Case {
    const char* name;
    bool connect;
    bool lastCharDiffers;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"nobody", false, false, "o auxiliar não conectou a tempo"},
           {"wrong token", true, true, "token do auxiliar inválido"},
       }) {
    SCOPED_TRACE(c.name);
    RunCoroutine([&c](Executor ex) -> Task<void> {
      auto listener = std::move(*Listener::Listen(ex));
      std::string token = listener->Token();
      // A final '0' becomes '1' and any other character becomes '0'. The token therefore always
      // differs in exactly one place, its last, which shows that Accept compares the whole token.
      if (c.lastCharDiffers) token.back() = token.back() == '0' ? '1' : '0';
      TaskGroup dial(ex);
      std::optional<Result<size_t>> afterRefusal;
      if (c.connect) {
        dial.Spawn([](std::string addr, std::string token, auto& afterRefusal) -> Task<void> {
          auto conn = co_await DialTCP(addr, 5s, Stop());
          if (!conn) co_return;
          co_await (*conn)->Write(Raw(token));
          std::array<uint8_t, 1> byte;
          afterRefusal = co_await (*conn)->Read(byte);  // no answer: the connection just ends
        }(listener->Addr(), token, afterRefusal));
      }
      // With nobody dialing, 100 ms is enough to reach the timeout error and keeps the test short.
      auto accepted = co_await listener->Accept(c.connect ? 5s : 100ms);
      CO_ASSERT_TRUE(!accepted);
      EXPECT_EQ(accepted.error().Message(), c.error);
      co_await dial.Wait();
      if (c.connect) {
        // The read must have returned, and it must hold an error: the listener closed the
        // connection without writing anything back.
        CO_ASSERT_TRUE(afterRefusal.has_value());
        EXPECT_FALSE(afterRefusal->has_value());
      }
    });
  }
}

TEST(IpcChannel, ABadLengthEndsTheRead) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto listener = std::move(*Listener::Listen(ex));
    TaskGroup dial(ex);
    dial.Spawn([](std::string addr, std::string token) -> Task<void> {
      auto conn = co_await DialTCP(addr, 5s, Stop());
      if (!conn) co_return;
      co_await (*conn)->Write(Raw(token));
      const std::array<uint8_t, 4> zero{};
      // A zero length prefix is invalid (see IpcFrame.SizeLimits), so ReadBody fails before any
      // body is read.
      co_await (*conn)->Write(zero);
      std::array<uint8_t, 1> byte;
      co_await (*conn)->Read(byte);  // held open until the service closes
    }(listener->Addr(), listener->Token()));
    auto service = co_await listener->Accept(5s);
    CO_ASSERT_TRUE(service);
    auto body = co_await (*service)->ReadBody();
    CO_ASSERT_TRUE(!body);
    EXPECT_EQ(body.error().Message(), "tamanho de mensagem IPC inválido");
    (*service)->Close();
    co_await dial.Wait();
  });
}

}  // namespace
}  // namespace wm::ipc
