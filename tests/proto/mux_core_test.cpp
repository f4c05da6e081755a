#include "proto/core/mux_core.hpp"

#include <gtest/gtest.h>

#include "proto/mux_test_data.hpp"
#include "support/manual_clock.hpp"

namespace wm::proto {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using testdata::Bytes;
using testdata::Quiet;

struct Sent {
  MuxCmd cmd;
  uint32_t id;
  std::vector<uint8_t> payload;
};

// Everything the core wants written, in order, as the edge would decode it.
std::vector<Sent> Drain(MuxCore& core) {
  std::vector<Sent> out;
  while (core.HasOutput()) {
    auto frame = core.NextFrame();
    auto bytes = frame.Data();
    auto header = DecodeFrameHeader(bytes.first<kFrameHeaderSize>());
    out.push_back({header.cmd, header.streamId, {bytes.begin() + kFrameHeaderSize, bytes.end()}});
  }
  return out;
}

std::vector<std::pair<uint32_t, MuxCmd>> Order(const std::vector<Sent>& sent) {
  std::vector<std::pair<uint32_t, MuxCmd>> out;
  for (const auto& s : sent) out.emplace_back(s.id, s.cmd);
  return out;
}

void Send(MuxCore& core, MuxCmd cmd, uint32_t id, std::span<const uint8_t> payload = {}) {
  core.Input(BuildFrame(cmd, id, payload));
}

void SendUpd(MuxCore& core, uint32_t id, uint32_t consumed, uint32_t window) {
  auto upd = EncodeUpd({consumed, window});
  Send(core, MuxCmd::UPD, id, upd);
}

// A core with one stream the edge opened (id 2), a handle on it and everything sent so far drained.
struct Opened {
  ManualClock clock;
  MuxCore core;
  MuxCore::StreamPtr stream;
  int handle = 0;  // stands in for the driver's handle, so that wakes are reported

  explicit Opened(MuxSettings settings = Quiet()) : core(settings, clock.Now()) {
    Send(core, MuxCmd::SYN, 2);
    stream = core.Accept();
    stream->user = &handle;
  }
};

TEST(MuxCore, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  };
  std::vector<Case> cases = {
      {"version 1", {1, 3, 0, 0, 0, 0, 0, 0}},
      {"NOP with payload", {2, 3, 4, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"SYN with payload", {2, 0, 1, 0, 2, 0, 0, 0, 9}},
      {"FIN with payload", {2, 1, 1, 0, 2, 0, 0, 0, 9}},
      {"UPD of 4 bytes", {2, 4, 4, 0, 2, 0, 0, 0, 1, 2, 3, 4}},
      {"unknown command", {2, 9, 0, 0, 2, 0, 0, 0}},
  };
  for (auto& c : cases) {
    ManualClock clock;
    MuxCore core(Quiet(), clock.Now());
    core.Input(c.frame);
    EXPECT_TRUE(core.Dead()) << c.name;
    EXPECT_FALSE(core.WantsInput()) << c.name;
    EXPECT_FALSE(core.NextDeadline().has_value()) << c.name;
  }
}

TEST(MuxCore, DataForUnknownStreamIsDroppedAndRepeatedSynIgnored) {
  ManualClock clock;
  MuxCore core(Quiet(), clock.Now());
  auto junk = Bytes(100);
  Send(core, MuxCmd::PSH, 40, junk);
  Send(core, MuxCmd::FIN, 40);
  SendUpd(core, 40, 1, 2);
  Send(core, MuxCmd::SYN, 2);
  Send(core, MuxCmd::SYN, 2);
  auto hello = Bytes(5);
  Send(core, MuxCmd::PSH, 2, hello);
  auto stream = core.Accept();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->id, 2u);
  EXPECT_FALSE(core.Accept());
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(core.Read(*stream, buf, clock.Now()).value_or(0), 5u);
  EXPECT_FALSE(core.Dead());
  EXPECT_EQ(core.Buffered(), 0u);
}

// What a core made of one wire shows: the stream's bytes, whether the peer finished, the window the
// peer announced (read back as how much one frame may carry).
struct Outcome {
  std::vector<uint8_t> data;
  bool peerFin = false;
  size_t room = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Feed(const std::vector<std::span<const uint8_t>>& pieces) {
  ManualClock clock;
  MuxCore core(Quiet(), clock.Now());
  for (auto piece : pieces) core.Input(piece);
  Outcome out;
  auto stream = core.Accept();
  if (!stream || core.Dead()) return out;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = core.Read(*stream, buf, clock.Now());
    if (!n || *n == 0) {
      out.peerFin = !n && n.error().Is(ErrEOF);
      break;
    }
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  out.room = core.WriteRoom(*stream, clock.Now()).value_or(0);
  return out;
}

TEST(MuxCore, InputCutAnywhereGivesTheSameStream) {
  // Every command, a payload longer than one read, and frames back to back.
  std::vector<uint8_t> wire;
  auto add = [&](MuxCmd cmd, uint32_t id, std::span<const uint8_t> payload = {}) {
    auto frame = BuildFrame(cmd, id, payload);
    wire.insert(wire.end(), frame.begin(), frame.end());
  };
  auto big = Bytes(5000);
  auto small = Bytes(3, 9);
  auto upd = EncodeUpd({0, 1000});
  add(MuxCmd::SYN, 2);
  add(MuxCmd::PSH, 2, big);
  add(MuxCmd::NOP, 0);
  add(MuxCmd::UPD, 2, upd);
  add(MuxCmd::PSH, 2, small);
  add(MuxCmd::FIN, 2);

  const std::span<const uint8_t> all = wire;
  const Outcome whole = Feed({all});
  std::vector<uint8_t> expected(big);
  expected.insert(expected.end(), small.begin(), small.end());
  ASSERT_EQ(whole.data, expected);
  EXPECT_TRUE(whole.peerFin);
  EXPECT_EQ(whole.room, 1000u);

  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    ASSERT_EQ(Feed({all.first(cut), all.subspan(cut)}), whole) << "cut at " << cut;
  }
  std::vector<std::span<const uint8_t>> bytes;
  for (size_t i = 0; i < wire.size(); ++i) bytes.push_back(all.subspan(i, 1));
  EXPECT_EQ(Feed(bytes), whole);
}

TEST(MuxCore, BuffersGoToTheRelayAndAnIdleStreamHoldsNone) {
  Opened o;
  // Received bytes come out as the buffers they were copied into, in order.
  auto first = Bytes(6000, 1);
  auto second = Bytes(100, 2);
  Send(o.core, MuxCmd::PSH, 2, first);
  Send(o.core, MuxCmd::PSH, 2, second);
  std::array<packet::PacketBuffer, 16> chunks;
  auto count = o.core.TakeChunks(*o.stream, chunks, o.clock.Now());
  ASSERT_TRUE(count.has_value());
  std::vector<uint8_t> got;
  for (size_t i = 0; i < *count; ++i)
    got.insert(got.end(), chunks[i].Data().begin(), chunks[i].Data().end());
  std::vector<uint8_t> sent(first);
  sent.insert(sent.end(), second.begin(), second.end());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(o.core.Buffered(), 0u);
  EXPECT_EQ(o.stream->received.Size(), 0u);
  EXPECT_EQ(o.core.TakeChunks(*o.stream, chunks, o.clock.Now()).value_or(99), 0u);
  // The read sent the first window update.
  EXPECT_EQ(Order(Drain(o.core)), (std::vector<std::pair<uint32_t, MuxCmd>>{{2, MuxCmd::UPD}}));

  // A frame filled in place: no more room than asked for, the window or the frame size allow.
  auto frame = o.core.PrepareFrame(*o.stream, 100'000, o.clock.Now());
  ASSERT_TRUE(frame.has_value() && *frame);
  EXPECT_EQ(frame->Size(), 32768u);
  auto hello = Bytes(5, 3);
  std::copy(hello.begin(), hello.end(), frame->Data().begin());
  ASSERT_TRUE(frame->Resize(hello.size()));
  ASSERT_TRUE(o.core.CommitFrame(*o.stream, std::move(*frame)));
  // An empty frame is dropped.
  auto empty = o.core.PrepareFrame(*o.stream, 10, o.clock.Now());
  ASSERT_TRUE(empty.has_value() && *empty);
  EXPECT_EQ(empty->Size(), 10u);
  ASSERT_TRUE(empty->Resize(0));
  ASSERT_TRUE(o.core.CommitFrame(*o.stream, std::move(*empty)));
  auto sentFrames = Drain(o.core);
  ASSERT_EQ(sentFrames.size(), 1u);
  EXPECT_EQ(sentFrames[0].cmd, MuxCmd::PSH);
  EXPECT_EQ(sentFrames[0].payload, hello);

  // Half-closed, the stream takes no more frames.
  o.core.CloseWrite(*o.stream);
  EXPECT_FALSE(o.core.PrepareFrame(*o.stream, 10, o.clock.Now()).has_value());
}

TEST(MuxCore, WritesAreCutIntoFramesAndStopAtTheWindow) {
  ManualClock clock;
  MuxCore core(Quiet(), clock.Now());
  auto stream = *core.Open();
  EXPECT_EQ(stream->id, 3u);
  EXPECT_EQ((*core.Open())->id, 5u);
  auto data = Bytes(300'000);
  std::span<const uint8_t> rest = data;
  std::vector<size_t> sizes;
  // Queue and write until the core asks the caller to wait.
  for (;;) {
    auto n = core.Write(*stream, rest, clock.Now());
    ASSERT_TRUE(n.has_value());
    if (*n == 0) {
      if (!core.HasOutput()) break;
      for (auto& f : Drain(core)) {
        if (f.cmd == MuxCmd::PSH) sizes.push_back(f.payload.size());
      }
      continue;
    }
    rest = rest.subspan(*n);
  }
  // 262,144 bytes may be in flight before the edge's first UPD, in frames of at most 32 KiB.
  EXPECT_EQ(sizes, std::vector<size_t>(8, 32768));
  EXPECT_EQ(rest.size(), 300'000u - 262'144u);

  SendUpd(core, 3, 262'144, 1'048'576);
  EXPECT_EQ(core.Write(*stream, rest, clock.Now()).value_or(0), 32768u);

  // An edge that acknowledges more than was sent breaks the stream's accounting.
  SendUpd(core, 3, 400'000, 1'048'576);
  EXPECT_FALSE(core.Write(*stream, rest, clock.Now()).has_value());
}

TEST(MuxCore, QueuedDataFramesArePerStreamBounded) {
  ManualClock clock;
  MuxCore core(Quiet(), clock.Now());
  auto stream = *core.Open();
  auto data = Bytes(100'000);
  std::span<const uint8_t> rest = data;
  size_t queued = 0;
  while (auto n = core.Write(*stream, rest, clock.Now()).value_or(0)) {
    rest = rest.subspan(n);
    ++queued;
  }
  EXPECT_EQ(queued, MuxCore::kMaxQueuedDataFrames);
}

TEST(MuxCore, ReadsSendWindowUpdates) {
  Opened o;
  auto chunk = Bytes(32768);
  for (int i = 0; i < 20; ++i) Send(o.core, MuxCmd::PSH, 2, chunk);  // 655,360 bytes
  std::vector<uint8_t> one(1);
  EXPECT_EQ(o.core.Read(*o.stream, one, o.clock.Now()).value_or(0), 1u);
  auto first = Drain(o.core);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].cmd, MuxCmd::UPD);
  auto upd = DecodeUpd(std::span<const uint8_t, 8>(first[0].payload.data(), 8));
  EXPECT_EQ(upd.consumed, 1u);
  EXPECT_EQ(upd.window, 1'048'576u);

  // The next update comes once 524,288 more bytes were read.
  std::vector<uint8_t> buf(524'287);
  size_t got = 0;
  while (got < buf.size()) {
    got += o.core.Read(*o.stream, std::span(buf).subspan(got), o.clock.Now()).value_or(0);
  }
  EXPECT_TRUE(Drain(o.core).empty());
  EXPECT_EQ(o.core.Read(*o.stream, one, o.clock.Now()).value_or(0), 1u);
  auto second = Drain(o.core);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(DecodeUpd(std::span<const uint8_t, 8>(second[0].payload.data(), 8)).consumed, 524'289u);
}

TEST(MuxCore, ControlFramesGoFirstAndStreamsTakeTurns) {
  ManualClock clock;
  MuxCore core(Quiet(), clock.Now());
  auto a = *core.Open();
  auto b = *core.Open();
  auto data = Bytes(32768 * 2);
  for (auto* s : {&a, &b}) {
    std::span<const uint8_t> rest = data;
    while (auto n = core.Write(**s, rest, clock.Now()).value_or(0)) rest = rest.subspan(n);
  }
  std::vector<std::pair<uint32_t, MuxCmd>> expected = {{3, MuxCmd::SYN}, {5, MuxCmd::SYN},
                                                       {3, MuxCmd::PSH}, {5, MuxCmd::PSH},
                                                       {3, MuxCmd::PSH}, {5, MuxCmd::PSH}};
  EXPECT_EQ(Order(Drain(core)), expected);

  // A FIN never overtakes the data written before it.
  auto tail = Bytes(10);
  EXPECT_EQ(core.Write(*a, tail, clock.Now()).value_or(0), 10u);
  core.CloseWrite(*a);
  EXPECT_EQ(Order(Drain(core)),
            (std::vector<std::pair<uint32_t, MuxCmd>>{{3, MuxCmd::PSH}, {3, MuxCmd::FIN}}));
}

TEST(MuxCore, HalfCloseAndClose) {
  {
    // Half-closed, the stream stays readable until the peer's FIN; then it is released and
    // closing it sends nothing more.
    Opened o;
    o.core.CloseWrite(*o.stream);
    EXPECT_EQ(Order(Drain(o.core)), (std::vector<std::pair<uint32_t, MuxCmd>>{{2, MuxCmd::FIN}}));
    auto late = Bytes(300);
    Send(o.core, MuxCmd::PSH, 2, late);
    Send(o.core, MuxCmd::FIN, 2);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(o.core.Read(*o.stream, buf, o.clock.Now()).value_or(0), 300u);
    auto end = o.core.Read(*o.stream, buf, o.clock.Now());
    EXPECT_TRUE(!end && end.error().Is(ErrEOF));
    o.core.Close(*o.stream);
    EXPECT_TRUE(Drain(o.core).empty());
  }
  {
    // Closing after a half-close sends a second FIN; data arriving later is dropped.
    Opened o;
    o.core.CloseWrite(*o.stream);
    o.core.Close(*o.stream);
    EXPECT_EQ(Order(Drain(o.core)),
              (std::vector<std::pair<uint32_t, MuxCmd>>{{2, MuxCmd::FIN}, {2, MuxCmd::FIN}}));
    auto late = Bytes(300);
    Send(o.core, MuxCmd::PSH, 2, late);
    EXPECT_EQ(o.core.Buffered(), 0u);
    EXPECT_FALSE(o.core.Dead());
    std::vector<uint8_t> buf(10);
    EXPECT_TRUE(o.core.Read(*o.stream, buf, o.clock.Now()).error().Is(ErrStreamClosed));
  }
}

TEST(MuxCore, FullReceiveBufferAndFullBacklogHoldBackInput) {
  auto settings = Quiet();
  settings.maxReceiveBuffer = 100'000;
  settings.acceptBacklog = 1;
  Opened o(settings);
  auto chunk = Bytes(60'000);
  Send(o.core, MuxCmd::PSH, 2, chunk);
  EXPECT_TRUE(o.core.WantsInput());
  Send(o.core, MuxCmd::PSH, 2, chunk);
  EXPECT_FALSE(o.core.WantsInput());
  std::vector<uint8_t> buf(120'000);
  EXPECT_EQ(o.core.Read(*o.stream, buf, o.clock.Now()).value_or(0), 120'000u);
  EXPECT_TRUE(o.core.WantsInput());

  // A SYN beyond the backlog stops the input, frames behind it included, until an Accept.
  Send(o.core, MuxCmd::SYN, 4);
  auto hello = Bytes(3);
  std::vector<uint8_t> wire = BuildFrame(MuxCmd::SYN, 6);
  auto psh = BuildFrame(MuxCmd::PSH, 6, hello);
  wire.insert(wire.end(), psh.begin(), psh.end());
  o.core.Input(wire);
  EXPECT_FALSE(o.core.WantsInput());
  EXPECT_EQ(o.core.Accept()->id, 4u);
  EXPECT_TRUE(o.core.WantsInput());
  auto six = o.core.Accept();
  ASSERT_TRUE(six);
  EXPECT_EQ(six->id, 6u);
  EXPECT_EQ(o.core.Read(*six, buf, o.clock.Now()).value_or(0), 3u);
}

TEST(MuxCore, KeepaliveSendsNopsAndDropsASilentPeer) {
  auto settings = MuxConfig();
  settings.keepAliveInterval = 10s;
  settings.keepAliveTimeout = 35s;
  ManualClock clock;
  MuxCore core(settings, clock.Now());
  const auto start = clock.Now();
  EXPECT_EQ(core.NextDeadline(), start + 10s);

  // A NOP every interval; a peer that talks stays.
  for (int i = 1; i <= 10; ++i) {
    clock.Set(*core.NextDeadline());
    core.Tick(clock.Now());
    if (core.HasOutput()) {
      EXPECT_EQ(Drain(core)[0].cmd, MuxCmd::NOP);
    }
    Send(core, MuxCmd::NOP, 0);
  }
  EXPECT_FALSE(core.Dead());

  // Silence ends the session at the first check at least one timeout after the last frame.
  const auto silentSince = clock.Now();
  while (!core.Dead()) {
    auto next = core.NextDeadline();
    ASSERT_TRUE(next.has_value());
    clock.Set(*next);
    core.Tick(clock.Now());
    Drain(core);
  }
  EXPECT_TRUE(core.CloseReason().Is(ErrSilentPeer));
  EXPECT_GE(clock.Now() - silentSince, 35s);
  EXPECT_LE(clock.Now() - silentSince, 70s);
}

TEST(MuxCore, APeerHeldBackByUsIsNotSilent) {
  auto settings = MuxConfig();
  settings.keepAliveTimeout = 35s;
  settings.maxReceiveBuffer = 10;
  Opened o(settings);
  auto data = Bytes(20);
  Send(o.core, MuxCmd::PSH, 2, data);
  ASSERT_FALSE(o.core.WantsInput());
  for (int i = 0; i < 5; ++i) {
    o.clock.Advance(35s);
    o.core.Tick(o.clock.Now());
  }
  EXPECT_FALSE(o.core.Dead());
}

TEST(MuxCore, DeadlinesWakeWaitersAndFailTheirOperation) {
  Opened o;
  const auto start = o.clock.Now();
  std::vector<uint8_t> buf(10);
  o.core.SetReadDeadline(*o.stream, start + 5s);
  o.core.TakeWoken();
  EXPECT_EQ(o.core.NextDeadline(), start + 5s);
  EXPECT_EQ(o.core.Read(*o.stream, buf, o.clock.Now()).value_or(99), 0u);

  // A later deadline replaces the earlier one; clearing it leaves nothing to wait for.
  o.core.SetReadDeadline(*o.stream, start + 8s);
  EXPECT_EQ(o.core.NextDeadline(), start + 8s);
  o.core.SetReadDeadline(*o.stream, std::nullopt);
  EXPECT_FALSE(o.core.NextDeadline().has_value());

  o.core.SetReadDeadline(*o.stream, start + 5s);
  o.core.SetWriteDeadline(*o.stream, start + 7s);
  o.core.TakeWoken();
  o.clock.Set(start + 5s);
  o.core.Tick(o.clock.Now());
  auto woken = o.core.TakeWoken();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].stream, o.stream);
  auto read = o.core.Read(*o.stream, buf, o.clock.Now());
  EXPECT_TRUE(!read && read.error().Is(ErrTimeout));
  EXPECT_FALSE(o.core.Dead());

  // The write deadline still stands on its own; a writer with no window fails at it.
  EXPECT_EQ(o.core.NextDeadline(), start + 7s);
  SendUpd(o.core, 2, 0, 0);
  auto data = Bytes(4);
  EXPECT_EQ(o.core.Write(*o.stream, data, o.clock.Now()).value_or(99), 0u);
  o.clock.Set(start + 7s);
  o.core.Tick(o.clock.Now());
  auto write = o.core.Write(*o.stream, data, o.clock.Now());
  EXPECT_TRUE(!write && write.error().Is(ErrTimeout));
}

TEST(MuxCore, TerminateFailsEveryStreamAndDropsQueuedAccepts) {
  Opened o;
  Send(o.core, MuxCmd::SYN, 4);
  o.core.Terminate(ErrEOF);
  EXPECT_FALSE(o.core.Accept());
  EXPECT_FALSE(o.core.HasOutput());
  std::vector<uint8_t> buf(10);
  EXPECT_TRUE(o.core.Read(*o.stream, buf, o.clock.Now()).error().Is(ErrEOF));
  EXPECT_TRUE(o.core.Write(*o.stream, buf, o.clock.Now()).error().Is(ErrEOF));
  EXPECT_FALSE(o.core.Open().has_value());
  auto woken = o.core.TakeWoken();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].sides, MuxCore::kWakeReader | MuxCore::kWakeWriter);
}

}  // namespace
}  // namespace wm::proto
