// The HTTP client against a loopback server that answers every request with a canned text.

#include "net/http.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/event.hpp"
#include "net/loopback.hpp"
#include "net/runtime.hpp"

namespace wm {
namespace {

using testing::kAwait;

// Answers one request with `answer`, then closes.
Task<void> answerOnce(asio::ip::tcp::acceptor acceptor, std::string answer) {
  auto [ec, socket] = co_await acceptor.async_accept(kAwait);
  if (ec) co_return;
  std::string request;
  auto [rec, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", kAwait);
  if (rec) co_return;
  co_await asio::async_write(socket, asio::buffer(answer), kAwait);
}

std::string answerWithHead(size_t padding) {
  std::string answer = "HTTP/1.1 200 OK\r\n";
  for (size_t i = 0; i * 8000 < padding; ++i) {
    answer += "X-Preenchimento-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
  }
  return answer + "Content-Length: 2\r\n\r\nok";
}

TEST(Http, AnswerHeadersUpToOneMiB) {
  struct Case {
    size_t padding;
    bool accepted;
  };
  for (auto c : {Case{100 * 1024, true}, Case{1100 * 1024, false}}) {
    SCOPED_TRACE(c.padding);
    RunTask<void>([&](Executor ex) -> Task<void> {
      auto acceptor = testing::ListenLoopback(ex);
      HttpRequest request;
      request.method = "GET";
      request.url = "http://" + testing::LoopbackAddress(testing::PortOf(acceptor)) + "/";
      test::Detach(ex, answerOnce(std::move(acceptor), answerWithHead(c.padding)));
      HttpOptions options;
      options.timeout = std::chrono::seconds(10);
      auto response = co_await HttpDo(request, options, Stop());
      if (c.accepted) {
        CO_ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "ok");
      } else {
        CO_ASSERT_TRUE(!response);
        EXPECT_EQ(response.error().Message(), "lendo resposta http: cabeçalhos maiores que 1 MiB");
      }
    });
  }
}

}  // namespace
}  // namespace wm
