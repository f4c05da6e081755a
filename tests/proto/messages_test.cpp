#include "proto/messages.hpp"

#include <gtest/gtest.h>

#include "proto/message_io.hpp"
#include "support/memory_conn.hpp"
#include "support/run.hpp"

namespace wm::proto {
namespace {

Hello HelloOfSize(size_t jsonSize) {
  Hello hello;
  hello.AgentVersion = "0.2.0";
  size_t base = EncodeJson(hello).size();
  hello.Ticket.assign(jsonSize - base, 't');
  return hello;
}

TEST(Messages, SizeLimitIsCheckedBeforeWriting) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto [a, b] = test::MemoryConn::Pair(ex);
    EXPECT_TRUE((co_await WriteMsg(*a, HelloOfSize(16384))).has_value());
    EXPECT_EQ(b->Pending(), 1u);  // one write: length and body together
    auto refused = co_await WriteMsg(*a, HelloOfSize(16385));
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "mensagem de 16385 bytes excede o limite de 16384");
    }
    EXPECT_EQ(b->Pending(), 1u);
    auto back = co_await ReadMsg<Hello>(*b);
    EXPECT_EQ(back.value().Ticket.size(), HelloOfSize(16384).Ticket.size());
  });
}

TEST(Messages, BadLengthPrefixes) {
  for (auto prefix : {std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{0x40, 0x01}}) {
    test::RunCoroutine([&](Executor ex) -> Task<void> {
      auto [a, b] = test::MemoryConn::Pair(ex);
      auto bytes = prefix;
      bytes.resize(bytes.size() + 100, '{');
      co_await a->Write(bytes);
      auto r = co_await ReadMsg<Welcome>(*b);
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().Message(), "tamanho de mensagem inválido");
      }
      EXPECT_EQ(b->BytesRead(), 2u);  // nothing read past the prefix
    });
  }
}

TEST(Messages, RecordEncodingAndDecoding) {
  TunnelSpec tcp{"tcp-40001", "tcp", "", 40001};
  TunnelSpec http{"app", "http", "app", 0};
  EXPECT_EQ(EncodeJson(tcp), R"({"name":"tcp-40001","proto":"tcp","port":40001})");
  EXPECT_EQ(EncodeJson(http), R"({"name":"app","proto":"http","host":"app"})");
  EXPECT_EQ(EncodeJson(Hello{1, "tk", "0.2.0", {}}),
            R"({"version":1,"ticket":"tk","agent_version":"0.2.0","tunnels":[]})");

  auto onlyTunnels = DecodeJson<Welcome>(R"({"tunnels":[{"name":"a","url":"http://a"}],"x":1})");
  EXPECT_TRUE(onlyTunnels.has_value());
  EXPECT_TRUE(onlyTunnels->Error.empty());
  EXPECT_EQ(onlyTunnels->Tunnels.at(0).URL, "http://a");
  auto refused = DecodeJson<Welcome>(R"({"ERROR":"ticket inválido"})");  // keys ignore case
  EXPECT_EQ(refused.value().Error, "ticket inválido");
  EXPECT_TRUE(refused->Tunnels.empty());

  EXPECT_FALSE(DecodeJson<Welcome>(R"({"tunnels":"no"})").has_value());
  EXPECT_FALSE(DecodeJson<TunnelSpec>(R"({"port":1.5})").has_value());
  EXPECT_FALSE(DecodeJson<StreamHeader>("not json").has_value());
  EXPECT_EQ(DecodeJson<StreamHeader>(R"({"tunnel":null})").value().Tunnel, "");
}

}  // namespace
}  // namespace wm::proto
