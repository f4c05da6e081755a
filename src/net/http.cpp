/*
 * An HTTP client that sends one request per connection. HttpDo loops over redirects. RoundTrip
 * dials through the proxy, adds TLS for https, and hooks the stop signal to close the socket.
 * Exchange writes the request and reads the head and up to maxBody bytes of body. One bounded Stop
 * covers every attempt, and failure() turns errors into the stop or timeout error when those
 * fired.
 */
#include "net/http.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/tcp_socket.hpp"
#include "net/tls_stream.hpp"
#include "net/url.hpp"

namespace wm {

namespace {

namespace http = boost::beast::http;

// Other statuses, such as 304, are returned to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Answer {
  HttpResponse response;
  std::string location;
};

template <class Stream>
Task<Result<Answer>> Exchange(Stream& stream, const Url& url, const HttpRequest& request,
                              size_t maxBody) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(url.target);
  message.version(11);
  message.set(http::field::host, url.HostHeader());
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.set(http::field::connection, "close");
  // A POST or PUT with an empty body still gets a payload prepared, so Content-Length: 0 is sent.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    message.body() = request.body;
    message.prepare_payload();
  }
  auto [writeError, written] = co_await http::async_write(stream, message, kAwait);
  (void)written;
  if (writeError) co_return Fail("enviando requisição http: " + writeError.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The parser has no body limit of its own; the loop below enforces maxBody through the room it
  // offers.
  parser.body_limit(boost::none);
  parser.header_limit(kMaxResponseHead);
  auto [headerError, headerBytes] =
      co_await http::async_read_header(stream, buffer, parser, kAwait);
  (void)headerBytes;
  if (headerError == http::error::header_limit) {
    co_return Fail("lendo resposta http: cabeçalhos maiores que 1 MiB");
  }
  if (headerError) co_return Fail("lendo resposta http: " + headerError.message());

  Answer answer;
  answer.response.status = static_cast<int>(parser.get().result_int());
  if (auto location = parser.get().find(http::field::location); location != parser.get().end()) {
    answer.location = std::string(location->value());
  }
  std::string& body = answer.response.body;
  std::vector<char> chunk(16 * 1024);
  // With buffer_body, the parser writes into chunk and shrinks body().size by what it wrote. For
  // example, room 16384 with 1000 bytes written leaves 15384, so 1000 are appended. need_buffer
  // means the chunk filled up.
  while (!parser.is_done() && body.size() < maxBody) {
    // The last read is capped so the body never exceeds maxBody. For example, with maxBody 20000
    // after 16384 bytes, room is 3616.
    size_t room = std::min(chunk.size(), maxBody - body.size());
    parser.get().body().data = chunk.data();
    parser.get().body().size = room;
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    (void)n;
    body.append(chunk.data(), room - parser.get().body().size);
    if (readError == http::error::need_buffer) continue;
    if (readError) co_return Fail("lendo resposta http: " + readError.message());
  }
  co_return answer;
}

Task<Result<Answer>> RoundTrip(const Url& url, const HttpRequest& request, const ProxyConfig& proxy,
                               const HttpOptions& options, const Stop& stop) {
  auto socket = co_await DialUrlSocket(url, proxy, options.timeout, stop);
  if (!socket) co_return Fail(socket.error());
  if (url.scheme == "http") {
    // The hook lives through Exchange; closing the socket makes a pending read or write fail.
    StopHook hook(stop, socket->get_executor(), [&socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    co_return co_await Exchange(*socket, url, request, options.maxBody);
  }
  auto context = NewClientTlsContext();
  if (!context) co_return Fail(context.error());
  TlsStream stream(std::move(*socket), **context);
  if (auto shaken = co_await TlsHandshake(stream, url.host, stop); !shaken) {
    co_return Fail(shaken.error());
  }
  StopHook hook(stop, stream.get_executor(), [&stream] {
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  });
  co_return co_await Exchange(stream, url, request, options.maxBody);
}

}  // namespace

std::string ResolveReference(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  auto schemeEnd = base.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(location);
  if (location.starts_with("//"))
    return std::string(base.substr(0, schemeEnd + 1)) + std::string(location);
  auto pathStart = base.find('/', schemeEnd + 3);
  std::string origin(base.substr(0, pathStart));
  if (location.starts_with("/")) return origin + std::string(location);
  std::string path =
      pathStart == std::string_view::npos ? "/" : std::string(base.substr(pathStart));
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

Task<Result<HttpResponse>> HttpDo(HttpRequest request, HttpOptions options, const Stop& stopIn) {
  // Held by value in the coroutine frame, so the reference parameter need not stay valid across
  // suspensions.
  const Stop stop = stopIn;
  // One time limit spans the connections, requests and redirects together.
  const Stop bounded = stop.WithTimeout(options.timeout);
  const ProxyConfig proxy = options.proxy ? *options.proxy : ProxyConfig::FromEnvironment();
  auto failure = [&](const Error& error) {
    if (stop.Fired()) return Fail(stop.Err());
    if (bounded.Fired()) return Fail(Error::Prefix("requisição http", ErrTimeout));
    return Fail(error);
  };

  for (int redirects = 0;; ++redirects) {
    auto url = ParseUrl(request.url);
    if (!url) co_return Fail(url.error());
    if (url->scheme != "http" && url->scheme != "https") {
      co_return Fail("http: esquema de URL não suportado: " + url->scheme);
    }
    auto answer = co_await RoundTrip(*url, request, proxy, options, bounded);
    if (!answer) co_return failure(answer.error());
    if (!IsRedirect(answer->response.status) || answer->location.empty()) {
      co_return std::move(answer->response);
    }
    // With maxRedirects 10, ten redirects are followed and the eleventh redirect answer fails.
    if (redirects == options.maxRedirects) {
      co_return Fail("http: redirecionamentos demais a partir de " + request.url);
    }
    int status = answer->response.status;
    request.url = ResolveReference(request.url, answer->location);
    // 307 and 308 skip this step and resend the method, body and headers unchanged.
    if (status == 301 || status == 302 || status == 303) {
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& header) {
        return header.first == "Content-Type" || header.first == "Content-Length";
      });
    }
  }
}

}  // namespace wm
