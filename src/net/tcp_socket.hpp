#pragma once

// The asio-level side of TCP connections, for code that already works with asio sockets (the TLS
// and WebSocket layers, servers in tests, the tunnel client's local side). Other code uses tcp.hpp.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string_view>

#include "net/tcp.hpp"

namespace wm {

using TcpSocket = asio::ip::tcp::socket;

// An IP address written as a literal: IPv4 as four decimal parts, IPv6 without brackets (a "%zone"
// suffix allowed), as Linux's inet_pton reads them. Asio leaves this to the system, and Windows'
// parser also takes "1.2.3.4:80", "[::1]:80", "127.1" and octal or hexadecimal parts.
std::optional<asio::ip::address> ParseIPLiteral(std::string_view text);

// A connected TCP socket as a Conn. Read ends with ErrEOF at the end of the stream; after Close
// (which is idempotent) pending and later operations fail with ErrClosed.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(TcpSocket socket);
  ~TcpConn() override;

  Task<Result<size_t>> Read(std::span<uint8_t> buffer) override;
  Task<Result<void>> Write(std::span<const uint8_t> data) override;
  bool CanCloseWrite() const override { return true; }
  void CloseWrite() override;
  void Close() override;
  bool CanWaitReadable() const override { return true; }
  Task<Result<void>> WaitReadable() override;
  Result<size_t> ReadNow(std::span<uint8_t> buffer) override;
  size_t Available() const override;
  Task<Result<void>> WriteGather(std::span<const std::span<const uint8_t>> parts) override;

  // Hands the socket over (to run TLS on it, for instance); the TcpConn counts as closed after.
  Result<TcpSocket> TakeSocket();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::unique_ptr<Conn> WrapTcpSocket(TcpSocket socket);

// DialTCP without the Conn wrapper.
Task<Result<TcpSocket>> DialTcpSocket(std::string_view hostPort,
                                      std::chrono::steady_clock::duration timeout,
                                      const Stop& stop);

struct Url;
struct ProxyConfig;

// DialTCPForURL without the Conn wrapper.
Task<Result<TcpSocket>> DialUrlSocket(const Url& target, const ProxyConfig& proxy,
                                      std::chrono::steady_clock::duration timeout,
                                      const Stop& stop);

// "prefix: <system message>".
Error SystemError(std::string_view prefix, const boost::system::error_code& ec);

}  // namespace wm
