#pragma once

// A scripted shell for the remote terminal's tests, beside the WebRTC stand-ins.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "support/fake_webrtc.hpp"

namespace wm::test {

// What the fake shells of a test have in common: output to give, input taken, sizes asked for.
struct ShellScript {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> output;
  bool exited = false;  // Read fails once the output is drained
  bool closed = false;
  bool failWrite = false;
  std::string input;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;
  int starts = 0;

  void Print(std::string bytes) {
    std::lock_guard lock(mu);
    output.push_back(std::move(bytes));
    changed.notify_all();
  }
  void Exit() {
    std::lock_guard lock(mu);
    exited = true;
    changed.notify_all();
  }
};

class FakeShell final : public platform::Shell {
 public:
  explicit FakeShell(std::shared_ptr<ShellScript> script) : s_(std::move(script)) {}

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(s_->mu);
    s_->changed.wait(lock, [&] { return s_->closed || !s_->output.empty() || s_->exited; });
    if (s_->closed || s_->output.empty()) return Fail(ErrEOF);
    auto& front = s_->output.front();
    size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(0, n);
    if (front.empty()) s_->output.pop_front();
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(s_->mu);
    if (s_->failWrite) return Fail("entrada fechada");
    s_->input.append(bytes.begin(), bytes.end());
    return bytes.size();
  }
  Result<void> Resize(uint16_t columns, uint16_t rows) override {
    std::lock_guard lock(s_->mu);
    s_->sizes.emplace_back(columns, rows);
    return Fail("tamanho recusado");  // ignored by the terminal
  }
  Result<void> Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<ShellScript> s_;
};

// A provider handing out shells of `script`, or failing with `error` when it is not empty.
inline platform::ShellProvider FakeShellProvider(std::shared_ptr<ShellScript> script,
                                                 std::string error = "") {
  return
      [script, error](uint16_t columns, uint16_t rows) -> Result<std::unique_ptr<platform::Shell>> {
        if (!error.empty()) return Fail(error);
        {
          std::lock_guard lock(script->mu);
          ++script->starts;
          script->sizes.emplace_back(columns, rows);
        }
        return std::make_unique<FakeShell>(script);
      };
}

}  // namespace wm::test
