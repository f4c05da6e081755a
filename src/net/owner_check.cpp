#include "net/owner_check.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace wm {
namespace {

// The executor itself or a strand over it.
template <class Candidate>
bool tryAs(const Executor& executor, std::optional<bool>& out) {
  if (const auto* ex = executor.target<Candidate>()) {
    out = ex->running_in_this_thread();
    return true;
  }
  if (const auto* ex = executor.target<asio::strand<Candidate>>()) {
    out = ex->running_in_this_thread();
    return true;
  }
  return false;
}

// Executors differ in type by their properties (blocking.never, relationship.continuation,
// outstanding_work.tracked: three bits), and any_io_executor only hands out the exact type, so
// every combination is tried.
template <template <class, uintptr_t> class Basic, size_t... kBits>
bool tryBits(const Executor& executor, std::optional<bool>& out, std::index_sequence<kBits...>) {
  return (tryAs<Basic<std::allocator<void>, kBits>>(executor, out) || ...);
}

// The two executor templates differ in the type of their bits; one shape for both.
template <class Allocator, uintptr_t kBits>
using ContextExecutor = asio::io_context::basic_executor_type<Allocator, kBits>;
template <class Allocator, uintptr_t kBits>
using PoolExecutor =
    asio::thread_pool::basic_executor_type<Allocator, static_cast<unsigned int>(kBits)>;

}  // namespace

std::optional<bool> RunningInThisThread(const Executor& executor) {
  std::optional<bool> out;
  constexpr auto kAllBits = std::make_index_sequence<8>();
  if (tryBits<ContextExecutor>(executor, out, kAllBits) ||
      tryBits<PoolExecutor>(executor, out, kAllBits)) {
    return out;
  }
  // A strand made from an any_io_executor.
  if (const auto* ex = executor.target<asio::strand<Executor>>()) {
    return ex->running_in_this_thread();
  }
  return std::nullopt;
}

namespace detail {

void OwnerViolation(const char* what) {
  std::fprintf(stderr,
               "wendmark: erro interno: %s%sobjeto usado fora da thread do seu executor dono\n",
               what, *what ? ": " : "");
  std::fflush(stderr);
  std::abort();
}

void OwnerUnknownExecutor() {
  std::fprintf(stderr,
               "wendmark: erro interno: executor dono de tipo desconhecido; use um io_context, "
               "um thread_pool ou uma strand sobre eles\n");
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail
}  // namespace wm
