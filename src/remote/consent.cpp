#include "remote/consent.hpp"

#include <utility>

namespace wm::remote {

void barHandle::set(std::function<void()> hide) {
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    if (!ended) hide_ = hide;
  }
  if (ended && hide) hide();
}

void barHandle::close() {
  std::function<void()> hide;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    hide = std::move(hide_);
    hide_ = nullptr;
  }
  if (hide) hide();
}

}  // namespace wm::remote
