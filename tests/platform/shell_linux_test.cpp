#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/pty_shell.hpp"

namespace wm::platform {
namespace {

using namespace std::chrono_literals;

// Reads the shell's output on a thread of its own until Read fails; the test waits for text with
// a deadline. Commands quote a word ('ok' typed as o''k) so that the terminal's echo of the
// command line never matches the text waited for.
class Output {
 public:
  explicit Output(Shell& shell) : shell_(shell), thread_([this] { run(); }) {}
  ~Output() {
    (void)shell_.Close();
    thread_.join();
  }

  bool WaitFor(std::string_view text, std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(text) != std::string::npos; });
  }
  // The error that ended the reads, once they ended within `timeout`.
  std::optional<Error> WaitEnd(std::chrono::seconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return end_.has_value(); });
    return end_;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void run() {
    std::array<uint8_t, 4096> buffer{};
    for (;;) {
      auto n = shell_.Read(buffer);
      std::lock_guard lock(mu_);
      if (!n) {
        end_ = n.error();
        cv_.notify_all();
        return;
      }
      // Lines end in "\r\n" on a terminal; the tests compare plain lines.
      for (size_t i = 0; i < *n; ++i) {
        if (buffer[i] != '\r') text_.push_back(static_cast<char>(buffer[i]));
      }
      cv_.notify_all();
    }
  }

  Shell& shell_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::optional<Error> end_;
  std::thread thread_;
};

void Type(Shell& shell, std::string_view text) {
  auto n = shell.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, text.size());
}

std::unique_ptr<Shell> StartSh(uint16_t columns = 80, uint16_t rows = 24) {
  ShellCommand command = LoginShellCommand();
  command.path = "/bin/sh";
  command.argv = {"sh"};
  auto shell = StartShellProgram(command, columns, rows);
  EXPECT_TRUE(shell) << shell.error().Message();
  return shell ? std::move(*shell) : nullptr;
}

// The shell's process id, as it reports it.
pid_t ShellPid(Shell& shell, Output& out) {
  Type(shell, "echo \"p\"\"id=[$$]\"\n");
  EXPECT_TRUE(out.WaitFor("pid=[")) << out.Text();
  EXPECT_TRUE(out.WaitFor("]\n")) << out.Text();
  const std::string text = out.Text();
  const size_t at = text.find("pid=[") + 5;
  return static_cast<pid_t>(std::stol(text.substr(at, text.find(']', at) - at)));
}

// Gone from the process table: reaped, not a zombie.
bool Reaped(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid)) &&
         ::waitpid(pid, nullptr, WNOHANG) < 0;
}

TEST(ShellLinux, RunsInATerminalOfItsOwn) {
  // A descriptor without close-on-exec must not reach the shell.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  auto shell = StartSh(80, 24);
  ASSERT_TRUE(shell);
  Output out(*shell);

  Type(*shell, "echo hel''lo\n");
  EXPECT_TRUE(out.WaitFor("hello\n")) << out.Text();
  Type(*shell, "stty size; echo siz''e-done\n");
  EXPECT_TRUE(out.WaitFor("24 80\nsize-done")) << out.Text();
  ASSERT_TRUE(shell->Resize(120, 40));
  Type(*shell, "stty size; echo resiz''ed\n");
  EXPECT_TRUE(out.WaitFor("40 120\nresized")) << out.Text();
  // /dev/tty opens only in a process with a controlling terminal.
  Type(*shell, "(: </dev/tty) && echo ctty-o''k\n");
  EXPECT_TRUE(out.WaitFor("ctty-ok")) << out.Text();
  Type(*shell, "[ -e /proc/$$/fd/" + std::to_string(leaked[1]) +
                   " ] && echo fd-lea''ked || echo fd-close''d\n");
  EXPECT_TRUE(out.WaitFor("fd-closed")) << out.Text();
  EXPECT_EQ(out.Text().find("fd-leaked"), std::string::npos);
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST(ShellLinux, InputArrivesWholeAndInOrder) {
  auto shell = StartSh();
  ASSERT_TRUE(shell);
  Output out(*shell);
  Type(*shell, "stty -echo; echo rea''dy; cat; echo ca''t-done\n");
  ASSERT_TRUE(out.WaitFor("ready\n")) << out.Text();
  // More than the terminal buffers at once, in one Write: the rest waits for cat to read.
  std::string input;
  for (int i = 0; i < 1200; ++i) input += "line " + std::to_string(i) + "\n";
  ASSERT_GT(input.size(), 8000u);
  Type(*shell, input + "\x04");
  EXPECT_TRUE(out.WaitFor("cat-done")) << out.Text().size();
  const std::string text = out.Text();
  EXPECT_NE(text.find("ready\n" + input + "cat-done"), std::string::npos);
}

TEST(ShellLinux, ExitGivesTheLastOutputThenAnErrorAndReaps) {
  auto shell = StartSh();
  ASSERT_TRUE(shell);
  Output out(*shell);
  const pid_t pid = ShellPid(*shell, out);
  Type(*shell, "seq 1 20000; exit\n");
  auto end = out.WaitEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Message(), "o shell terminou");
  const std::string text = out.Text();
  EXPECT_NE(text.find("\n19999\n20000\n"), std::string::npos) << text.substr(text.size() - 200);
  EXPECT_TRUE(Reaped(pid));
  // Later reads and writes fail too.
  std::array<uint8_t, 16> buffer{};
  EXPECT_FALSE(shell->Read(buffer));
  EXPECT_FALSE(shell->Write(buffer));
}

TEST(ShellLinux, CloseEndsABlockedReadAndTheShell) {
  struct Case {
    const char* name;
    const char* setup;  // run in the shell before Close
  };
  const Case cases[] = {
      {"plain", ""},
      // Killed after the grace.
      {"ignores hang-up", "trap '' HUP; "},
      // A foreground job in a group of its own.
      {"job running", "sleep 60; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = StartSh();
    ASSERT_TRUE(shell);
    Output out(*shell);
    const pid_t pid = ShellPid(*shell, out);
    Type(*shell, std::string(c.setup) + "echo se''t\n");
    if (std::string_view(c.setup).find("sleep") == std::string_view::npos) {
      ASSERT_TRUE(out.WaitFor("set\n")) << out.Text();
    }
    ASSERT_TRUE(shell->Close());
    auto end = out.WaitEnd(5s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->Is(ErrClosed)) << end->Message();
    EXPECT_TRUE(Reaped(pid));
    EXPECT_TRUE(shell->Close());
    std::array<uint8_t, 4> bytes{'l', 's', '\n', 0};
    EXPECT_FALSE(shell->Write(bytes));
    EXPECT_FALSE(shell->Resize(10, 10));
  }
}

TEST(ShellLinux, AMissingProgramFailsToStart) {
  ShellCommand command = LoginShellCommand();
  command.path = "/nonexistent/shell";
  command.argv = {"-shell"};
  auto shell = StartShellProgram(command, 80, 24);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().Message().rfind("iniciando o shell /nonexistent/shell: ", 0), 0u)
      << shell.error().Message();
}

TEST(ShellLinux, TheProviderStartsTheUsersLoginShell) {
  const ShellCommand command = LoginShellCommand();
  ASSERT_FALSE(command.argv.empty());
  EXPECT_EQ(command.argv[0][0], '-');
  EXPECT_EQ(std::count(command.env.begin(), command.env.end(), "TERM=xterm-256color"), 1);

  auto shell = SystemShellProvider()(80, 24);
  ASSERT_TRUE(shell) << shell.error().Message();
  Output out(**shell);
  const std::string expected = "[" + command.argv[0] + "|xterm-256color|" + command.directory + "]";
  Type(**shell, "echo \"[$0|$TERM|$PWD]\"\n");
  EXPECT_TRUE(out.WaitFor(expected)) << out.Text();
}

}  // namespace
}  // namespace wm::platform
