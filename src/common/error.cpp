/*
 * Error values share one heap node among copies, so identity survives copying: Wrap chains a
 * cause, Prefix writes "prefix: cause" and wraps it, and Is walks the cause chain comparing node
 * pointers rather than text.
 */
#include "common/error.hpp"

namespace wm {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::Wrap(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.Message();
  return Wrap(std::move(message), cause);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error ErrEOF("EOF");
const Error ErrTimeout("tempo esgotado");
const Error ErrClosed("conexão fechada");

}  // namespace wm
