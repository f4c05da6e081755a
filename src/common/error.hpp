#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace wm {

// An error value: a message, an optional wrapped cause and an optional typed payload.
//
// Copies share identity, so a fixed error value (`ErrCanceled`) can be recognised with Is() however
// deeply it was wrapped. Typed errors (`RejectedError`, `APIError`) are recognised with As<T>().
class Error {
 public:
  explicit Error(std::string message);

  // An error whose message is `message` (already formatted by the caller) and which keeps `cause`
  // recognisable, as "%w" wrapping does.
  static Error Wrap(std::string message, const Error& cause);
  // The usual "context: cause" wrapping.
  static Error Prefix(std::string_view prefix, const Error& cause);

  // An error carrying a value of type T, found again with As<T>().
  template <class T>
  static Error Typed(T value, std::string message) {
    Error e(std::move(message));
    e.node_->payloadType = TypeTag<T>();
    e.node_->payload = std::make_shared<const T>(std::move(value));
    return e;
  }

  const std::string& Message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` (the same value, not just the same
  // text).
  bool Is(const Error& target) const;

  // The payload of the first error in the chain that carries a T, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->node_->payloadType == TypeTag<T>()) {
        return static_cast<const T*>(e->node_->payload.get());
      }
    }
    return nullptr;
  }

 private:
  // One address per payload type, without RTTI (a static mingw link trips over type_info's
  // comparison otherwise).
  template <class T>
  static const void* TypeTag() {
    static const char tag = 0;
    return &tag;
  }

  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    const void* payloadType = nullptr;
    std::shared_ptr<const void> payload;
  };
  std::shared_ptr<Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// End of a stream: returned by reads once no more data will come.
extern const Error ErrEOF;
// A read or write deadline passed.
extern const Error ErrTimeout;
// The operation was used on a connection or object that is already closed.
extern const Error ErrClosed;

}  // namespace wm
