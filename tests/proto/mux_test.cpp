#include "proto/mux.hpp"

#include <gtest/gtest.h>

#include "net/async.hpp"
#include "support/memory_conn.hpp"
#include "support/run.hpp"

namespace wm::proto {
namespace {

using namespace std::chrono_literals;
using test::MemoryConn;
using test::RunCoroutine;

// The edge's end of the transport, speaking raw frames.
class EdgeEnd {
 public:
  explicit EdgeEnd(std::unique_ptr<MemoryConn> conn) : conn_(std::move(conn)) {}

  Task<void> Send(MuxCmd cmd, uint32_t id, std::span<const uint8_t> payload = {}) {
    auto r = co_await conn_->Write(BuildFrame(cmd, id, payload));
    EXPECT_TRUE(r.has_value());
  }
  Task<void> SendRaw(std::vector<uint8_t> bytes) { co_await conn_->Write(bytes); }
  Task<void> SendUpd(uint32_t id, uint32_t consumed, uint32_t window) {
    auto upd = EncodeUpd({consumed, window});
    co_await Send(MuxCmd::UPD, id, upd);
  }

  // The next frame the agent wrote, skipping keepalive NOPs; std::nullopt when the transport ended.
  struct Received {
    FrameHeader header;
    std::vector<uint8_t> payload;
  };
  Task<std::optional<Received>> Next() {
    for (;;) {
      auto frame = decoder_.Next();
      EXPECT_TRUE(frame.has_value());
      if (frame && *frame) {
        if ((*frame)->header.cmd == MuxCmd::NOP) continue;
        co_return Received{(*frame)->header,
                           {(*frame)->payload.begin(), (*frame)->payload.end()}};
      }
      auto room = decoder_.Prepare(65536);
      auto n = co_await conn_->Read(room);
      if (!n) co_return std::nullopt;
      decoder_.Commit(*n);
    }
  }

  MemoryConn& conn() { return *conn_; }

 private:
  std::unique_ptr<MemoryConn> conn_;
  FrameDecoder decoder_;
};

// A coroutine of its own for a write that the test watches from outside.
Task<void> WriteAll(Conn& conn, std::span<const uint8_t> data, bool* done = nullptr) {
  EXPECT_TRUE((co_await conn.Write(data)).has_value());
  if (done) *done = true;
}

MuxSettings Quiet() {
  auto s = MuxConfig();
  s.keepAlive = false;
  return s;
}

struct Fixture {
  std::shared_ptr<MuxSession> session;
  std::unique_ptr<EdgeEnd> edge;
  MemoryConn* agentTransport = nullptr;
};

Fixture Start(const Executor& ex, MuxSettings settings = Quiet()) {
  auto [agent, edge] = MemoryConn::Pair(ex);
  Fixture f;
  f.agentTransport = agent.get();
  f.session = MuxSession::Client(std::move(agent), settings, ex);
  f.edge = std::make_unique<EdgeEnd>(std::move(edge));
  return f;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(Mux, ProtocolErrorsEndTheSession) {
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
    RunCoroutine([&](Executor ex) -> Task<void> {
      auto f = Start(ex);
      co_await f.edge->SendRaw(c.frame);
      auto accepted = co_await f.session->Accept();
      EXPECT_FALSE(accepted.has_value()) << c.name;
      EXPECT_TRUE(f.session->IsClosed()) << c.name;
      EXPECT_TRUE(f.agentTransport->IsClosed()) << c.name;
    });
  }
}

TEST(Mux, DataForUnknownStreamIsDroppedAndSessionGoesOn) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    auto junk = Bytes(100);
    co_await f.edge->Send(MuxCmd::PSH, 40, junk);
    co_await f.edge->Send(MuxCmd::FIN, 40);
    co_await f.edge->SendUpd(40, 1, 2);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    co_await f.edge->Send(MuxCmd::SYN, 2);  // a repeated SYN is ignored
    auto hello = Bytes(5);
    co_await f.edge->Send(MuxCmd::PSH, 2, hello);
    auto stream = co_await f.session->Accept();
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return;
    EXPECT_EQ((*stream)->Id(), 2u);
    std::vector<uint8_t> buf(16);
    auto n = co_await (*stream)->Read(buf);
    EXPECT_EQ(n.value_or(0), 5u);
    EXPECT_FALSE(f.session->IsClosed());
  });
}

TEST(Mux, WritesAreCutIntoFramesAndStopAtTheInitialWindow) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    auto opened = f.session->Open();
    EXPECT_TRUE(opened.has_value());
    auto& stream = **opened;
    EXPECT_EQ(stream.Id(), 3u);
    auto data = Bytes(100'000);
    EXPECT_TRUE((co_await stream.Write(data)).has_value());
    auto syn = co_await f.edge->Next();
    EXPECT_EQ(syn->header.cmd, MuxCmd::SYN);
    std::vector<size_t> sizes;
    for (int i = 0; i < 4; ++i) sizes.push_back((co_await f.edge->Next())->payload.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));

    // A further 200,000 bytes: only 262,144 may be in flight before the edge's first UPD.
    bool done = false;
    auto more = Bytes(200'000, 5);
    Spawn(ex, WriteAll(stream, more, &done));
    size_t received = 0;
    while (received < 262'144 - 100'000) received += (co_await f.edge->Next())->payload.size();
    EXPECT_EQ(received, 162'144u);
    co_await SleepFor(50ms, Stop());
    EXPECT_FALSE(done);
    co_await f.edge->SendUpd(3, 262'144, 1'048'576);
    while (received < 200'000) received += (co_await f.edge->Next())->payload.size();
    co_await SleepFor(10ms, Stop());
    EXPECT_TRUE(done);
  });
}

TEST(Mux, OverAcknowledgedWriteFails) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    auto stream = std::move(*f.session->Open());
    co_await f.edge->SendUpd(3, 10, 1'048'576);  // consumed 10 of 0 sent
    co_await SleepFor(10ms, Stop());
    auto data = Bytes(4);
    EXPECT_FALSE((co_await stream->Write(data)).has_value());
  });
}

TEST(Mux, ReadsSendWindowUpdates) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    auto chunk = Bytes(32768);
    for (int i = 0; i < 20; ++i) co_await f.edge->Send(MuxCmd::PSH, 2, chunk);  // 655,360 bytes
    std::vector<uint8_t> one(1);
    EXPECT_EQ((co_await stream->Read(one)).value_or(0), 1u);
    auto upd = co_await f.edge->Next();
    EXPECT_EQ(upd->header.cmd, MuxCmd::UPD);
    auto first = DecodeUpd(std::span<const uint8_t, 8>(upd->payload.data(), 8));
    EXPECT_EQ(first.consumed, 1u);
    EXPECT_EQ(first.window, 1'048'576u);

    // The next update comes once 524,288 more bytes were read.
    std::vector<uint8_t> buf(524'287);
    size_t got = 0;
    while (got < buf.size()) {
      got += (co_await stream->Read(std::span(buf).subspan(got))).value_or(0);
    }
    co_await SleepFor(10ms, Stop());
    EXPECT_EQ(f.edge->conn().Pending(), 0u);
    EXPECT_EQ((co_await stream->Read(one)).value_or(0), 1u);
    auto second = co_await f.edge->Next();
    EXPECT_EQ(second->header.cmd, MuxCmd::UPD);
    EXPECT_EQ(DecodeUpd(std::span<const uint8_t, 8>(second->payload.data(), 8)).consumed,
              524'289u);
  });
}

TEST(Mux, ControlFramesGoFirstAndStreamsTakeTurns) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    auto a = std::move(*f.session->Open());  // 3
    auto b = std::move(*f.session->Open());  // 5
    auto data = Bytes(32768 * 2);
    // Both writes queue before the writer runs: a's SYN and data, then b's.
    Spawn(ex, WriteAll(*a, data));
    Spawn(ex, WriteAll(*b, data));
    std::vector<std::pair<uint32_t, MuxCmd>> order;
    for (int i = 0; i < 6; ++i) {
      auto frame = co_await f.edge->Next();
      order.emplace_back(frame->header.streamId, frame->header.cmd);
    }
    std::vector<std::pair<uint32_t, MuxCmd>> expected = {
        {3, MuxCmd::SYN}, {5, MuxCmd::SYN}, {3, MuxCmd::PSH},
        {5, MuxCmd::PSH}, {3, MuxCmd::PSH}, {5, MuxCmd::PSH}};
    EXPECT_EQ(order, expected);

    // A FIN never overtakes the data written before it.
    auto tail = Bytes(10);
    co_await a->Write(tail);
    a->CloseWrite();
    EXPECT_EQ((co_await f.edge->Next())->header.cmd, MuxCmd::PSH);
    EXPECT_EQ((co_await f.edge->Next())->header.cmd, MuxCmd::FIN);
  });
}

TEST(Mux, HalfCloseKeepsTheStreamReadableUntilThePeersFin) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    stream->CloseWrite();
    EXPECT_EQ((co_await f.edge->Next())->header.cmd, MuxCmd::FIN);
    auto late = Bytes(300);
    co_await f.edge->Send(MuxCmd::PSH, 2, late);
    co_await f.edge->Send(MuxCmd::FIN, 2);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ((co_await stream->Read(buf)).value_or(0), 300u);
    auto end = co_await stream->Read(buf);
    EXPECT_TRUE(!end && end.error().Is(ErrEOF));
    // Released after both FINs: neither reading nor closing sends anything more.
    stream->Close();
    co_await SleepFor(10ms, Stop());
    EXPECT_EQ(f.edge->conn().Pending(), 0u);
  });
}

TEST(Mux, CloseAfterHalfCloseSendsASecondFinAndDropsLateData) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    stream->CloseWrite();
    stream->Close();
    EXPECT_EQ((co_await f.edge->Next())->header.cmd, MuxCmd::FIN);
    EXPECT_EQ((co_await f.edge->Next())->header.cmd, MuxCmd::FIN);
    auto late = Bytes(300);
    co_await f.edge->Send(MuxCmd::PSH, 2, late);
    co_await SleepFor(10ms, Stop());
    EXPECT_EQ(f.session->Buffered(), 0u);
    EXPECT_FALSE(f.session->IsClosed());
  });
}

TEST(Mux, FullReceiveBufferHoldsBackReading) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto settings = Quiet();
    settings.maxReceiveBuffer = 100'000;
    auto f = Start(ex, settings);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    auto chunk = Bytes(30'000);
    for (int i = 0; i < 8; ++i) co_await f.edge->Send(MuxCmd::PSH, 2, chunk);
    co_await SleepFor(20ms, Stop());
    // The session stopped reading at 100,000 unread bytes (one read chunk may be decoded already).
    EXPECT_GE(f.session->Buffered(), 100'000u);
    EXPECT_LT(f.agentTransport->BytesRead(), 8u * 30'000);
    std::vector<uint8_t> buf(300'000);
    size_t got = 0;
    while (got < 240'000) got += (co_await stream->Read(std::span(buf).subspan(got))).value_or(0);
    EXPECT_EQ(got, 240'000u);
    EXPECT_EQ(f.session->Buffered(), 0u);
  });
}

TEST(Mux, ReadDeadlineGivesTimeout) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    stream->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    std::vector<uint8_t> buf(10);
    auto r = co_await stream->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout));
    EXPECT_FALSE(f.session->IsClosed());
  });
}

TEST(Mux, SilentEdgeIsDroppedAtTheKeepaliveCheck) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto settings = MuxConfig();
    settings.keepAliveInterval = 20ms;
    settings.keepAliveTimeout = 70ms;
    auto f = Start(ex, settings);
    // Frames keep it alive...
    for (int i = 0; i < 6; ++i) {
      co_await f.edge->Send(MuxCmd::NOP, 0);
      co_await SleepFor(30ms, Stop());
    }
    EXPECT_FALSE(f.session->IsClosed());
    // ...silence ends it at the first check at least one timeout after the last frame.
    auto silentSince = std::chrono::steady_clock::now();
    auto accepted = co_await f.session->Accept();
    EXPECT_FALSE(accepted.has_value());
    auto waited = std::chrono::steady_clock::now() - silentSince;
    EXPECT_GE(waited, 70ms);
    EXPECT_LT(waited, 300ms);
    EXPECT_GT(f.edge->conn().Pending(), 0u);  // the agent's own NOPs
  });
}

TEST(Mux, EndOfTransportFailsStreamsAndAccept) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    f.edge->conn().CloseWrite();
    std::vector<uint8_t> buf(10);
    EXPECT_FALSE((co_await stream->Read(buf)).has_value());
    auto data = Bytes(10);
    EXPECT_FALSE((co_await stream->Write(data)).has_value());
    EXPECT_FALSE((co_await f.session->Accept()).has_value());
    EXPECT_TRUE(f.session->CloseReason().Is(ErrEOF));
  });
}

}  // namespace
}  // namespace wm::proto
