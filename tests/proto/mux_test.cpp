// The multiplexer's driver over an in-memory transport: waiting and waking, the transport's end,
// input held back, and the relay to a local TCP connection. The protocol's rules and timers are
// tested on the core (mux_core_test.cpp).

#include "proto/mux.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/task_group.hpp"
#include "net/tcp_socket.hpp"
#include "proto/mux_test_data.hpp"
#include "proto/relay.hpp"
#include "support/memory_conn.hpp"
#include "support/run.hpp"

namespace wm::proto {
namespace {

using test::MemoryConn;
using test::RunCoroutine;
using test::Settle;
using testdata::Bytes;
using testdata::Quiet;

// The edge's end of the transport, speaking raw frames.
class EdgeEnd {
 public:
  explicit EdgeEnd(std::unique_ptr<MemoryConn> conn) : conn_(std::move(conn)) {}

  // Sends one whole frame in a single Write. The payload defaults to empty, which gives
  // header-only frames such as SYN and FIN. A failed write is only reported through EXPECT, so the
  // calling test carries on.
  Task<void> Send(MuxCmd cmd, uint32_t id, std::span<const uint8_t> payload = {}) {
    auto r = co_await conn_->Write(BuildFrame(cmd, id, payload));
    EXPECT_TRUE(r.has_value());
  }
  // Encodes the cumulative consumed count and the window into a UPD payload. In the window test,
  // the UPD with consumed 262,144 and window 1,048,576 comes after the writer has stalled, and the
  // rest of its 300,000 bytes is expected only after it.
  Task<void> SendUpd(uint32_t id, uint32_t consumed, uint32_t window) {
    auto upd = EncodeUpd({consumed, window});
    co_await Send(MuxCmd::UPD, id, upd);
  }

  // The next frame the agent wrote, skipping keepalive NOPs; std::nullopt when the transport ended.
  struct Received {
    FrameHeader header;
    std::vector<uint8_t> payload;
  };
  // Hands out frames already decoded before reading more, so one Read carrying several frames
  // gives them out one call at a time. Frames split across reads wait in decoder_ until they are
  // whole.
  Task<std::optional<Received>> Next() {
    for (;;) {
      auto frame = decoder_.Next();
      EXPECT_TRUE(frame.has_value());
      if (frame && *frame) {
        // Keepalive NOPs are skipped so that tests count only data and control frames, even when
        // keepalives are on.
        if ((*frame)->header.cmd == MuxCmd::NOP) continue;
        // The payload is copied so the returned Received owns its bytes apart from the decoder.
        co_return Received{(*frame)->header, {(*frame)->payload.begin(), (*frame)->payload.end()}};
      }
      // Room for up to 65,536 bytes is prepared, and only the n bytes actually read are committed
      // to the decoder.
      auto room = decoder_.Prepare(65536);
      auto n = co_await conn_->Read(room);
      // Any failed read, the transport's end included, ends the search with nullopt.
      if (!n) co_return std::nullopt;
      decoder_.Commit(*n);
    }
  }

  MemoryConn& conn() { return *conn_; }

 private:
  std::unique_ptr<MemoryConn> conn_;
  FrameDecoder decoder_;
};

// agentTransport still points at the agent's MemoryConn after the session owns it, so tests can
// inspect, fail or check the closing of that transport.
struct Fixture {
  std::shared_ptr<MuxSession> session;
  std::unique_ptr<EdgeEnd> edge;
  MemoryConn* agentTransport = nullptr;
};

Fixture Start(const Executor& ex, MuxSettings settings = Quiet()) {
  auto [agent, edge] = MemoryConn::Pair(ex);
  Fixture f;
  // The raw pointer is taken before the unique_ptr is moved into the session, because afterwards
  // `agent` is empty.
  f.agentTransport = agent.get();
  f.session = MuxSession::Client(std::move(agent), settings, ex);
  f.edge = std::make_unique<EdgeEnd>(std::move(edge));
  return f;
}

TEST(Mux, AProtocolErrorEndsTheSessionAndItsTransport) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    const std::vector<uint8_t> wrongVersion = {1, 3, 0, 0, 0, 0, 0, 0};
    co_await f.edge->conn().Write(wrongVersion);
    // Accept must fail rather than wait. Finished is awaited before the closed flags are checked,
    // so the teardown of the session and its transport is complete.
    auto accepted = co_await f.session->Accept();
    EXPECT_FALSE(accepted.has_value());
    co_await f.session->Finished();
    EXPECT_TRUE(f.session->IsClosed());
    EXPECT_TRUE(f.agentTransport->IsClosed());
  });
}

TEST(Mux, AWriterWaitsForTheWindowAndAReaderForData) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    // The SYN for this stream is the first frame the edge sees. The UPD and PSH below address the
    // stream as id 3.
    auto stream = std::move(*f.session->Open());
    TaskGroup writers(ex);
    bool done = false;
    auto data = Bytes(300'000);
    // The coroutine lambda captures nothing and takes its inputs as parameters, which live in the
    // coroutine frame. Captures would die with the temporary lambda. `data` and `done` outlive the
    // task because writers.Wait() comes before the scope ends.
    writers.Spawn([](Conn& s, std::span<const uint8_t> d, bool& done) -> Task<void> {
      EXPECT_TRUE((co_await s.Write(d)).has_value());
      done = true;
    }(*stream, data, done));

    // 262,144 bytes may be in flight before the edge's first UPD.
    EXPECT_EQ((co_await f.edge->Next())->header.cmd, MuxCmd::SYN);
    // The loop counts payload bytes up to the 262,144 in flight. Settle then lets any further
    // frames surface. `received` staying at exactly 262,144 with `done` still false shows the
    // writer is blocked with 37,856 bytes left.
    size_t received = 0;
    while (received < 262'144) received += (co_await f.edge->Next())->payload.size();
    co_await Settle();
    EXPECT_EQ(received, 262'144u);
    EXPECT_FALSE(done);
    co_await f.edge->SendUpd(3, 262'144, 1'048'576);
    while (received < data.size()) received += (co_await f.edge->Next())->payload.size();
    co_await writers.Wait();
    EXPECT_TRUE(done);

    // A reader waits for the edge's data, then sees its FIN as the end.
    std::vector<uint8_t> buf(100);
    TaskGroup readers(ex);
    size_t got = 0;
    // A failed read leaves `got` at 0 through value_or, the same value as still waiting.
    readers.Spawn([](Conn& s, std::span<uint8_t> b, size_t& got) -> Task<void> {
      got = (co_await s.Read(b)).value_or(0);
    }(*stream, buf, got));
    // Settle lets the reader reach its wait. `got` still being 0 shows it is blocked, not
    // finished.
    co_await Settle();
    EXPECT_EQ(got, 0u);
    auto hello = Bytes(7);
    co_await f.edge->Send(MuxCmd::PSH, 3, hello);
    co_await f.edge->Send(MuxCmd::FIN, 3);
    co_await readers.Wait();
    EXPECT_EQ(got, 7u);
    // Once the 7 bytes have been read, the FIN that followed them shows up as an ErrEOF error, not
    // as a zero-length success.
    auto end = co_await stream->Read(buf);
    EXPECT_TRUE(!end && end.error().Is(ErrEOF));
  });
}

TEST(Mux, FullReceiveBufferHoldsBackReadingTheTransport) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto settings = Quiet();
    // Eight chunks of 30,000 make 240,000 bytes, well past this 100,000-byte limit.
    settings.maxReceiveBuffer = 100'000;
    auto f = Start(ex, settings);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    auto chunk = Bytes(30'000);
    for (int i = 0; i < 8; ++i) co_await f.edge->Send(MuxCmd::PSH, 2, chunk);
    co_await Settle();
    // The session stopped reading at 100,000 unread bytes.
    EXPECT_GE(f.session->Buffered(), 100'000u);
    EXPECT_LT(f.agentTransport->BytesRead(), 8u * 30'000);
    std::vector<uint8_t> buf(300'000);
    size_t got = 0;
    while (got < 240'000) got += (co_await stream->Read(std::span(buf).subspan(got))).value_or(0);
    EXPECT_EQ(got, 240'000u);
    EXPECT_EQ(f.session->Buffered(), 0u);
  });
}

TEST(Mux, ADeadlineEndsAWaitingRead) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    std::vector<uint8_t> buf(10);
    std::optional<Result<size_t>> result;
    TaskGroup readers(ex);
    readers.Spawn([](Conn& s, std::span<uint8_t> b, auto& result) -> Task<void> {
      result = co_await s.Read(b);
    }(*stream, buf, result));
    co_await Settle();
    EXPECT_FALSE(result.has_value());
    // A deadline of now is already due, so the read that is already waiting must be woken, not
    // just later reads.
    stream->SetReadDeadline(std::chrono::steady_clock::now());
    co_await readers.Wait();
    EXPECT_TRUE(result && !*result && result->error().Is(ErrTimeout));
    // The timeout ends only this read; the session stays open.
    EXPECT_FALSE(f.session->IsClosed());
  });
}

TEST(Mux, EndOfTransportFailsStreamsAndAccept) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    // Ending the edge's writing makes the agent's transport reads hit the end, which fails the
    // session with ErrEOF.
    f.edge->conn().CloseWrite();
    std::vector<uint8_t> buf(10);
    EXPECT_FALSE((co_await stream->Read(buf)).has_value());
    auto data = Bytes(10);
    EXPECT_FALSE((co_await stream->Write(data)).has_value());
    EXPECT_FALSE((co_await f.session->Accept()).has_value());
    EXPECT_TRUE(f.session->CloseReason().Is(ErrEOF));
    co_await f.session->Finished();
  });
}

TEST(Mux, FramesCutIntoPiecesAreReassembledAndAFailedWriteEndsTheSession) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    // From here on, the edge's writes reach the agent in pieces, so frame headers and payloads
    // arrive split across reads.
    f.edge->conn().SplitWrites(3);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto hello = Bytes(1000);
    co_await f.edge->Send(MuxCmd::PSH, 2, hello);
    auto stream = std::move(*co_await f.session->Accept());
    std::vector<uint8_t> buf(2000);
    size_t got = 0;
    // The loop is needed because the 1,000 bytes may come out over several reads.
    while (got < hello.size())
      got += (co_await stream->Read(std::span(buf).subspan(got))).value_or(0);
    EXPECT_TRUE(std::equal(hello.begin(), hello.end(), buf.begin()));

    // The transport's next write (the UPD the read above queued may be it) fails.
    const Error broken("transporte quebrado");
    f.agentTransport->FailOperation(1, broken);
    auto data = Bytes(10);
    // The Write's result is ignored; only the session's close reason is checked, since which
    // transport write meets the failure depends on ordering.
    co_await stream->Write(data);
    co_await f.session->Finished();
    EXPECT_TRUE(f.session->CloseReason().Is(broken));
  });
}

TEST(Mux, ClosingTheSessionWakesEveryWaiter) {
  RunCoroutine([](Executor ex) -> Task<void> {
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());
    TaskGroup waiters(ex);
    int failed = 0;
    std::vector<uint8_t> buf(10);
    waiters.Spawn([](Conn& s, std::span<uint8_t> b, int& failed) -> Task<void> {
      if (!co_await s.Read(b)) ++failed;
    }(*stream, buf, failed));
    waiters.Spawn([](MuxSession& session, int& failed) -> Task<void> {
      if (!co_await session.Accept()) ++failed;
    }(*f.session, failed));
    // Settle parks both waiters before Close, so the test checks that they are woken and not that
    // new calls fail on a closed session.
    co_await Settle();
    f.session->Close();
    co_await waiters.Wait();
    EXPECT_EQ(failed, 2);
    co_await f.session->Finished();
    EXPECT_TRUE(f.agentTransport->IsClosed());
  });
}

TEST(Mux, TheRelayCarriesAMebibyteWrittenAtOnceInWholeFramesInOrder) {
  RunCoroutine([](Executor ex) -> Task<void> {
    // as_tuple makes Asio awaits return the error code with the result instead of throwing.
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
    auto f = Start(ex);
    co_await f.edge->Send(MuxCmd::SYN, 2);
    auto stream = std::move(*co_await f.session->Accept());

    // The application's connection, and the agent's end of it.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    TcpSocket app(ex);
    co_await app.async_connect(acceptor.local_endpoint(), kAwait);
    auto [aec, agentSide] = co_await acceptor.async_accept(kAwait);
    CO_ASSERT_TRUE(!aec);
    auto local = WrapTcpSocket(std::move(agentSide));
    TaskGroup relay(ex);
    relay.Spawn(RelayStream(*stream, *local, Stop()));

    const auto data = Bytes(1024 * 1024, 5);
    auto [wec, written] = co_await asio::async_write(app, asio::buffer(data), kAwait);
    CO_ASSERT_TRUE(!wec);
    // Shutting down the app's sending side after the whole mebibyte gives the relay an end of
    // input, which shows up at the edge as the stream's FIN ending the loop below.
    app.shutdown(TcpSocket::shutdown_send);

    // The edge takes it all, acknowledging as it goes, until the stream's FIN.
    std::vector<uint8_t> got;
    size_t acked = 0;
    for (;;) {
      auto frame = co_await f.edge->Next();
      CO_ASSERT_TRUE(frame);
      EXPECT_EQ(frame->header.streamId, 2u);
      if (frame->header.cmd == MuxCmd::FIN) break;
      EXPECT_EQ(frame->header.cmd, MuxCmd::PSH);
      EXPECT_LE(frame->payload.size(), 32768u);
      got.insert(got.end(), frame->payload.begin(), frame->payload.end());
      // A UPD is sent each time at least 131,072 new bytes have arrived. Its consumed value is the
      // running total, for example 131,072 after four full 32,768-byte frames. Without it the
      // sender would stall at the initial 262,144-byte window.
      if (got.size() - acked >= 128 * 1024) {
        acked = got.size();
        co_await f.edge->SendUpd(2, static_cast<uint32_t>(acked), 262'144);
      }
    }
    EXPECT_TRUE(got == data);
    // The edge's FIN ends the other direction of the stream before the test waits for the relay.
    co_await f.edge->Send(MuxCmd::FIN, 2);
    co_await relay.Wait();
  });
}

}  // namespace
}  // namespace wm::proto
