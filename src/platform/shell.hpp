#pragma once

// A shell for the remote terminal: the system's own, in a terminal of its own (a pseudo-terminal
// on Linux). Windows has none: the provider is empty there.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/error.hpp"

namespace wm::platform {

class Shell {
 public:
  virtual ~Shell() = default;
  // Blocks until the shell writes something; returns how much was read. Fails once the shell has
  // ended and its last output was read (or after Close).
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // Writes all of `bytes` to the shell's input (keystrokes, pasted text); returns the count.
  virtual Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
  virtual Result<void> Resize(uint16_t columns, uint16_t rows) = 0;
  // Ends the shell (and what runs in it) and waits for it; a blocked Read returns. Safe to call
  // more than once.
  virtual Result<void> Close() = 0;
};

using ShellProvider =
    std::function<Result<std::unique_ptr<Shell>>(uint16_t columns, uint16_t rows)>;

// The system's shell provider, or an empty function where there is none (Windows).
ShellProvider SystemShellProvider();

}  // namespace wm::platform
