/*
 * Tests SctpTransport by wiring two of them back to back on one io_context: each one's sendPacket
 * posts the packet to the other's Input, and every callback writes into a Seen. usrsctp runs its
 * own timers and threads, so the loop runs in real time. Every call on a transport goes through
 * OnLoop, and RunUntil pumps the loop until a condition holds or a limit passes. Connect starts
 * both sides, and OpenChannel opens a channel from A and waits for B to report it. Tests then
 * cover message kinds, ordering, partial reliability, buffered amounts, send errors, junk input,
 * channel close, and closing or destroying a transport mid-transfer.
 */
#include "webrtc/sctp_transport.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wm::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::Bytes;

// What one side saw through its callbacks.
struct Seen {
  bool connected = false;
  std::optional<std::string> closed;
  std::vector<ChannelInfo> opened;
  struct Received {
    ChannelId id;
    bool binary;
    std::vector<uint8_t> data;
  };
  std::vector<Received> messages;
  std::vector<ChannelId> channelsClosed;
  std::vector<uint64_t> buffered;
  // Counts every callback call. onMessage adds two, one before and one after afterMessage, so
  // tests can tell whether anything ran after a close.
  int callbacks = 0;
  std::function<void()> afterMessage;  // runs inside onMessage
};

// Two transports on one io_context, the packets of each posted to the other's Input. usrsctp
// keeps real time, so the loop runs for real, bounded by a deadline.
class SctpPair : public ::testing::Test {
 protected:
  // Resets both transports on the loop, where they live. The extra 50 ms lets posts already queued
  // run and find null pointers.
  void TearDown() override {
    OnLoop([&] {
      a_.reset();
      b_.reset();
    });
    // Whatever is still posted finds the transports gone.
    io_.run_for(50ms);
  }

  std::unique_ptr<SctpTransport> Make(Seen& seen, std::unique_ptr<SctpTransport>& peer,
                                      SctpTransport::Options options = {}) {
    SctpTransport::Callbacks callbacks;
    // The lambda holds a reference to the peer's unique_ptr, not the transport. A is made while B
    // is still null, and a packet posted after a reset finds null and is dropped.
    callbacks.sendPacket = [this, &peer](std::vector<uint8_t> packet) {
      // While linkUp_ is false, packets are dropped before they are posted.
      if (!linkUp_) return;
      asio::post(io_, [&peer, packet = std::move(packet)] {
        if (peer) peer->Input(packet);
      });
    };
    callbacks.onConnected = [&seen] {
      ++seen.callbacks;
      seen.connected = true;
    };
    callbacks.onClosed = [&seen](const Error& e) {
      ++seen.callbacks;
      seen.closed = e.Message();
    };
    callbacks.onChannelOpened = [&seen](const ChannelInfo& info) {
      ++seen.callbacks;
      seen.opened.push_back(info);
    };
    callbacks.onMessage = [&seen](ChannelId id, bool binary, std::vector<uint8_t> data) {
      ++seen.callbacks;
      seen.messages.push_back({id, binary, std::move(data)});
      if (seen.afterMessage) seen.afterMessage();
      ++seen.callbacks;  // still in the callback after it may have closed the transport
    };
    callbacks.onChannelClosed = [&seen](ChannelId id) {
      ++seen.callbacks;
      seen.channelsClosed.push_back(id);
    };
    callbacks.onBufferedAmount = [&seen](ChannelId, uint64_t amount) {
      ++seen.callbacks;
      seen.buffered.push_back(amount);
    };
    auto transport = SctpTransport::New(io_.get_executor(), options, std::move(callbacks));
    EXPECT_TRUE(transport) << transport.error().Message();
    // Returns null on failure, after marking the test failed.
    return transport ? std::move(*transport) : nullptr;
  }

  // Runs `fn` on the loop (the transports' owner) and waits for it.
  void OnLoop(const std::function<void()>& fn) {
    // The posted handler refers to fn and done. They stay valid because OnLoop waits for done
    // before returning. An ASSERT inside fn only returns from fn.
    bool done = false;
    asio::post(io_, [&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }));
  }

  bool RunUntil(const std::function<bool()>& ready, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      // Runs one handler at a time, at most 10 ms each, so the condition is checked often, and
      // returns false once limit has passed.
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(10ms);
    }
    return true;
  }

  // Both sides up, and a channel that A opened (as a browser does) known to B.
  void Connect(SctpTransport::Options optionsA = {}, SctpTransport::Options optionsB = {}) {
    a_ = Make(seenA_, b_, optionsA);
    b_ = Make(seenB_, a_, optionsB);
    ASSERT_TRUE(a_ && b_);
    // B starts late: A's INIT waits for it.
    OnLoop([&] { a_->Start(); });
    // A runs alone for 20 ms of real time before B's Start.
    io_.run_for(20ms);
    OnLoop([&] { b_->Start(); });
    // Waits up to 10 s for both onConnected callbacks.
    ASSERT_TRUE(RunUntil([&] { return seenA_.connected && seenB_.connected; }));
  }

  void OpenChannel(ChannelId id, const std::string& label,
                   dcep::ChannelType type = dcep::ChannelType::kReliable,
                   uint32_t reliability = 0) {
    // B's openings are counted first, so the wait ends on this channel's report and not an earlier
    // one.
    const size_t before = seenB_.opened.size();
    OnLoop([&] { ASSERT_TRUE(a_->OpenChannel(id, label, "proto", type, reliability)); });
    ASSERT_TRUE(RunUntil([&] { return seenB_.opened.size() > before; }));
    EXPECT_EQ(seenB_.opened.back().id, id);
    EXPECT_EQ(seenB_.opened.back().label, label);
    EXPECT_EQ(seenB_.opened.back().protocol, "proto");
    // Ordered must follow from the channel type.
    EXPECT_EQ(seenB_.opened.back().ordered, dcep::IsOrdered(type));
  }

  asio::io_context io_;
  // The loop waits for usrsctp's posts even when nothing else is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  bool linkUp_ = true;
  Seen seenA_, seenB_;
  std::unique_ptr<SctpTransport> a_, b_;
};

TEST_F(SctpPair, EveryKindOfMessageBothWays) {
  SctpTransport::Options options;
  // Both sides accept 262144 bytes, the size of the largest case.
  options.remoteMaxMessageSize = 262144;
  Connect(options, options);
  OpenChannel(1, "screen");

  std::vector<uint8_t> big(262144);
  // Byte i holds i·7 mod 256, so a shifted or reordered fragment changes the data.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // Text and binary, non-empty and empty, and one message exactly at the limit; each must arrive
  // with its type and bytes intact.
  const Seen::Received cases[] = {
      {1, false, Bytes("olá")}, {1, true, {0, 1, 2, 255}}, {1, false, {}}, {1, true, {}},
      {1, true, big},
  };
  struct Direction {
    std::unique_ptr<SctpTransport>* from;
    Seen* to;
  };
  for (const auto& [from, to] : {Direction{&a_, &seenB_}, Direction{&b_, &seenA_}}) {
    // Clears the receiver, so the second direction is checked on its own.
    to->messages.clear();
    OnLoop([&] {
      for (const auto& c : cases) {
        ASSERT_TRUE((*from)->Send(c.id, c.binary, c.data));
      }
    });
    ASSERT_TRUE(RunUntil([&] { return to->messages.size() == std::size(cases); }));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(to->messages[i].id, cases[i].id) << i;
      EXPECT_EQ(to->messages[i].binary, cases[i].binary) << i;
      EXPECT_EQ(to->messages[i].data, cases[i].data) << i;
    }
  }
  // Neither side counted a dropped packet during the exchange.
  EXPECT_EQ(a_->Drops().Total(), 0u);
  EXPECT_EQ(b_->Drops().Total(), 0u);
}

TEST_F(SctpPair, ManySmallMessagesArriveInOrder) {
  Connect();
  OpenChannel(3, "input");
  // Each message carries its index as text, so message i must equal the string of i.
  constexpr int kCount = 2000;
  OnLoop([&] {
    for (int i = 0; i < kCount; ++i) {
      ASSERT_TRUE(b_->Send(3, false, Bytes(std::to_string(i))));
    }
  });
  ASSERT_TRUE(RunUntil([&] { return seenA_.messages.size() == kCount; }));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(seenA_.messages[static_cast<size_t>(i)].data, Bytes(std::to_string(i)));
  }
}

TEST_F(SctpPair, PartiallyReliableAndUnorderedChannels) {
  Connect();
  // Channel 5 is unordered with zero retransmissions; channel 7 is ordered with a time limit of
  // 3000.
  OpenChannel(5, "input", dcep::ChannelType::kPartialReliableRexmitUnordered, 0);
  OpenChannel(7, "timed", dcep::ChannelType::kPartialReliableTimed, 3000);
  constexpr int kEach = 100;
  OnLoop([&] {
    for (int i = 0; i < kEach; ++i) {
      for (ChannelId id : {ChannelId{5}, ChannelId{7}}) {
        ASSERT_TRUE(a_->Send(id, true, Bytes(std::to_string(i))));
        ASSERT_TRUE(b_->Send(id, true, Bytes(std::to_string(i))));
      }
    }
  });
  // Nothing is lost on this link, so everything arrives, if not in order on the unordered one.
  ASSERT_TRUE(RunUntil(
      [&] { return seenA_.messages.size() == 2 * kEach && seenB_.messages.size() == 2 * kEach; }));
  // Only the ordered, timed channel 7 is checked for order; channel 5 counts only toward the
  // totals.
  for (const Seen* seen : {&seenA_, &seenB_}) {
    std::vector<std::vector<uint8_t>> timed;
    for (const auto& m : seen->messages) {
      if (m.id == 7) timed.push_back(m.data);
    }
    ASSERT_EQ(timed.size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(timed[static_cast<size_t>(i)], Bytes(std::to_string(i)));
  }
}

TEST_F(SctpPair, BufferedAmountRisesAndFalls) {
  Connect();
  OpenChannel(1, "screen");
  constexpr int kCount = 64;
  // 64 × 60000 = 3 840 000 bytes in all; byte 0 holds the index, so arrival order can be checked.
  std::vector<uint8_t> chunk(60000);
  uint64_t peak = 0;
  OnLoop([&] {
    for (int i = 0; i < kCount; ++i) {
      chunk[0] = static_cast<uint8_t>(i);
      ASSERT_TRUE(b_->Send(1, true, chunk));
    }
    // Read in the same handler as the sends.
    peak = b_->BufferedAmount(1);
  });
  // Far more than usrsctp's send buffer: the rest waits in ours.
  EXPECT_GT(peak, 0u);
  ASSERT_TRUE(RunUntil([&] { return seenA_.messages.size() == kCount; }));
  ASSERT_FALSE(seenB_.buffered.empty());
  // The reports end at 0 and never rise: read backwards, they are sorted ascending. Even the first
  // one is already below the peak.
  EXPECT_EQ(seenB_.buffered.back(), 0u);
  EXPECT_TRUE(std::is_sorted(seenB_.buffered.rbegin(), seenB_.buffered.rend()));
  EXPECT_LT(seenB_.buffered.front(), peak);
  OnLoop([&] { EXPECT_EQ(b_->BufferedAmount(1), 0u); });
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(seenA_.messages[static_cast<size_t>(i)].data[0], i);
  }
}

TEST_F(SctpPair, SendErrors) {
  SctpTransport::Options small;
  small.remoteMaxMessageSize = 1024;
  // B is told that A takes at most 1024 bytes, so the limit applies only to B's sends.
  Connect({}, small);
  OpenChannel(1, "terminal");
  OnLoop([&] {
    std::vector<uint8_t> data(1025);
    auto tooBig = b_->Send(1, true, data);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error().Message(), "mensagem maior que o limite do canal (1024 bytes)");
    EXPECT_TRUE(b_->Send(1, true, std::span(data).first(1024)));
    // Channel 2 was never opened, and A cannot open id 1 again while it is in use.
    EXPECT_FALSE(b_->Send(2, true, data));  // no such channel
    EXPECT_FALSE(a_->OpenChannel(1, "again"));
  });
  // Only the 1024-byte message reaches A.
  ASSERT_TRUE(RunUntil([&] { return seenA_.messages.size() == 1; }));
  EXPECT_EQ(seenA_.messages[0].data.size(), 1024u);
}

TEST_F(SctpPair, GarbageFromDtlsIsIgnored) {
  Connect();
  OpenChannel(1, "screen");
  OnLoop([&] {
    std::vector<uint8_t> garbage(300);
    // Byte i holds i·31 + 7 mod 256.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 7);
    // A common header with our ports but a wrong checksum, a short one, and noise.
    const std::vector<uint8_t> packets[] = {
        {0x13, 0x88, 0x13, 0x88, 1, 2, 3, 4, 0, 0, 0, 0, 0, 3, 0, 4},
        {0x13},
        garbage,
    };
    for (const auto& packet : packets) a_->Input(packet);
  });
  // After the junk, A still receives from B and has not reported the association closed.
  OnLoop([&] { ASSERT_TRUE(b_->Send(1, false, Bytes("ainda vivo"))); });
  ASSERT_TRUE(RunUntil([&] { return !seenA_.messages.empty(); }));
  EXPECT_EQ(seenA_.messages[0].data, Bytes("ainda vivo"));
  EXPECT_FALSE(seenA_.closed.has_value());
}

TEST_F(SctpPair, ClosingAChannelReachesTheOtherSide) {
  Connect();
  OpenChannel(1, "screen");
  OpenChannel(3, "terminal");
  struct Case {
    ChannelId id;
    bool closedByA;
  };
  // A closes channel 1 and B closes channel 3, so both directions are covered.
  for (const auto& c : {Case{1, true}, Case{3, false}}) {
    SCOPED_TRACE(c.id);
    OnLoop([&] {
      auto& closer = c.closedByA ? a_ : b_;
      // What was sent before the close still arrives.
      ASSERT_TRUE(closer->Send(c.id, false, Bytes("fim")));
      closer->CloseChannel(c.id);
      // On the closing side, a send on the closed channel fails at once.
      EXPECT_FALSE(closer->Send(c.id, false, Bytes("tarde")));
    });
    auto closedOn = [&](const Seen& seen) {
      return std::find(seen.channelsClosed.begin(), seen.channelsClosed.end(), c.id) !=
             seen.channelsClosed.end();
    };
    // The close must be reported on both sides, not only where it started.
    ASSERT_TRUE(RunUntil([&] { return closedOn(seenA_) && closedOn(seenB_); }));
    const auto& receiver = c.closedByA ? seenB_ : seenA_;
    ASSERT_FALSE(receiver.messages.empty());
    EXPECT_EQ(receiver.messages.back().data, Bytes("fim"));
    // In both cases B can no longer send on the channel.
    OnLoop([&] { EXPECT_FALSE(b_->Send(c.id, false, Bytes("x"))); });
  }
  // The stream can carry a new channel afterwards.
  OpenChannel(1, "screen2");
  // Once reopened, id 1 carries messages again.
  OnLoop([&] { ASSERT_TRUE(b_->Send(1, false, Bytes("de novo"))); });
  ASSERT_TRUE(RunUntil([&] { return seenA_.messages.back().data == Bytes("de novo"); }));
}

TEST_F(SctpPair, CloseWithTrafficInFlight) {
  Connect();
  OpenChannel(1, "screen");
  std::vector<uint8_t> chunk(50000, 0x5a);
  // Stays -1 until it is set on the loop.
  int callbacksAtClose = -1;
  OnLoop([&] {
    // 40 × 50000 bytes from B plus one chunk from A, so both directions are busy.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(b_->Send(1, true, chunk));
    ASSERT_TRUE(a_->Send(1, true, chunk));
  });
  // Some of it moves, then B goes away mid-transfer.
  io_.run_for(5ms);
  OnLoop([&] {
    b_->Close();
    // Read right after Close in the same handler. The check below shows B made no callback after
    // it, not even onClosed.
    callbacksAtClose = seenB_.callbacks;
    b_->Close();  // again: nothing
    EXPECT_FALSE(b_->Send(1, true, chunk));
    // After Close, B's buffered amount for the channel is 0.
    EXPECT_EQ(b_->BufferedAmount(1), 0u);
  });
  // B's ABORT reaches A, which reports the association gone.
  ASSERT_TRUE(RunUntil([&] { return seenA_.closed.has_value(); }));
  // B is destroyed only after A saw it go.
  OnLoop([&] { b_.reset(); });
  io_.run_for(200ms);
  EXPECT_EQ(seenB_.callbacks, callbacksAtClose);
  EXPECT_FALSE(seenB_.closed.has_value());
  // A refuses sends once the association is gone.
  OnLoop([&] { EXPECT_FALSE(a_->Send(1, true, chunk)); });
}

TEST_F(SctpPair, CloseFromInsideACallback) {
  Connect();
  OpenChannel(1, "terminal");
  // Runs inside B's first onMessage and closes the transport that is still delivering.
  seenB_.afterMessage = [&] { b_->Close(); };
  OnLoop([&] {
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(a_->Send(1, false, Bytes("x")));
  });
  ASSERT_TRUE(RunUntil([&] { return seenA_.closed.has_value(); }));
  io_.run_for(50ms);
  // Only the first of the ten messages is delivered, and B is not told of a close it made itself.
  EXPECT_EQ(seenB_.messages.size(), 1u);
  EXPECT_FALSE(seenB_.closed.has_value());
}

TEST_F(SctpPair, DestroyedMidTransferWithoutClose) {
  Connect();
  OpenChannel(1, "screen");
  std::vector<uint8_t> chunk(50000, 0x11);
  OnLoop([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(a_->Send(1, true, chunk));
  });
  io_.run_for(5ms);
  // Destroying is closing: the posts that usrsctp's threads still make find nobody. Counted in
  // the same handler, as posts already queued may call back before it.
  int callbacksA = 0;
  OnLoop([&] {
    callbacksA = seenA_.callbacks;
    a_.reset();
  });
  // B reports the association closed.
  ASSERT_TRUE(RunUntil([&] { return seenB_.closed.has_value(); }));
  io_.run_for(200ms);
  // No callback of A ran after the reset.
  EXPECT_EQ(seenA_.callbacks, callbacksA);
}

TEST(SctpTransport, RejectsPortZero) {
  asio::io_context io;
  SctpTransport::Options options;
  options.localPort = 0;
  // Port 0 is refused at creation, even with empty callbacks.
  EXPECT_FALSE(SctpTransport::New(io.get_executor(), options, {}));
}

}  // namespace
}  // namespace wm::webrtc
