// The Linux shell: the user's login shell in a pseudo-terminal of its own, started with posix_spawn
// (no fork of this multi-threaded process) as the leader of a new session whose controlling
// terminal is the pseudo-terminal's slave.
//
// The master is non-blocking and every wait on it also watches a wake-up pipe, so Close can make a
// blocked Read or Write return; the descriptors are closed only once no call is using them.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/pty_shell.hpp"
#include "platform/linux/spawn_setup.hpp"
#include "platform/shell.hpp"

extern char** environ;

namespace wm::platform {
namespace {

// How long a hung-up shell has to end before it is killed.
constexpr int kGraceMs = 1000;

// The process groups of session `sid`, from /proc.
std::vector<pid_t> sessionGroups(pid_t sid) {
  std::vector<pid_t> groups;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return groups;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::array<char, 512> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (n <= 0) continue;
    // "pid (name) state ppid pgrp session ...": the name may hold anything but the last ')'.
    const char* rest = std::strrchr(text.data(), ')');
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (rest == nullptr ||
        std::sscanf(rest + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) {
      continue;
    }
    if (session == sid && pgrp > 0 &&
        std::find(groups.begin(), groups.end(), pgrp) == groups.end()) {
      groups.push_back(pgrp);
    }
  }
  ::closedir(dir);
  return groups;
}

class PtyShell final : public Shell {
 public:
  PtyShell(int master, int wakeRead, int wakeWrite, pid_t pid, int pidfd)
      : master_(master), wakeRead_(wakeRead), wakeWrite_(wakeWrite), pid_(pid), pidfd_(pidfd) {}
  PtyShell(const PtyShell&) = delete;
  PtyShell& operator=(const PtyShell&) = delete;
  ~PtyShell() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (!enter()) return Fail(closedError());
    Result<size_t> result = readSome(buffer);
    leave();
    if (result) return result;
    {
      // Close hangs up the shell: its end is the expected consequence, not news.
      std::lock_guard lock(mu_);
      if (closed_) return Fail(closedError());
    }
    if (ended_.load()) reap(false);
    return result;
  }

  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (!enter()) return Fail(closedError());
    // The master takes input with nobody left to read it.
    if (ended_.load()) {
      leave();
      return Fail("o shell terminou");
    }
    Result<size_t> result = writeAll(bytes);
    leave();
    return result;
  }

  Result<void> Resize(uint16_t columns, uint16_t rows) override {
    if (!enter()) return Fail(closedError());
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    const int rc = ::ioctl(master_, TIOCSWINSZ, &size);
    const int err = errno;
    leave();
    if (rc != 0) return Fail(ErrnoError("redimensionando o terminal", err));
    return {};
  }

  Result<void> Close() override {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = !closed_;
      closed_ = true;
    }
    if (first) {
      // The pipe stays readable: every wait from now on returns at once.
      const char byte = 0;
      while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
      }
    }
    reap(true);
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return users_ == 0; });
    CloseFd(master_);
    CloseFd(wakeRead_);
    CloseFd(wakeWrite_);
    return {};
  }

 private:
  static Error closedError() { return Error::Wrap("o shell foi fechado", ErrClosed); }

  bool enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }

  void leave() {
    std::lock_guard lock(mu_);
    if (--users_ == 0) idle_.notify_all();
  }

  // Waits until the master is ready for `events`; false once Close was called.
  bool waitReady(short events) {
    std::array<pollfd, 2> fds{pollfd{master_, events, 0}, pollfd{wakeRead_, POLLIN, 0}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) return true;  // the read or write that follows reports the trouble
    }
    return fds[1].revents == 0;
  }

  Result<size_t> readSome(std::span<uint8_t> buffer) {
    if (buffer.empty()) return 0;
    for (;;) {
      const ssize_t n = ::read(master_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<size_t>(n);
      const int err = n == 0 ? EIO : errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (!waitReady(POLLIN)) return Fail(closedError());
        continue;
      }
      // EIO: every descriptor of the slave is closed (the shell and all it started ended), and
      // the master gives it only once the output left in the terminal was read.
      ended_.store(true);
      if (err == EIO) return Fail("o shell terminou");
      return Fail(Error::Prefix("o shell terminou", ErrnoError("lendo do terminal", err)));
    }
  }

  Result<size_t> writeAll(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      const int err = n == 0 ? EAGAIN : errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        if (!waitReady(POLLOUT)) return Fail(closedError());
        continue;
      }
      if (err == EIO) return Fail("o shell terminou");
      return Fail(ErrnoError("escrevendo no terminal", err));
    }
    return done;
  }

  // Whether the shell ended within `ms` milliseconds; reaps it when it did.
  bool waitExit(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD: SIGCHLD is ignored in this process and the kernel reaped it.
      if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (pidfd_ >= 0) {
        pollfd fd{pidfd_, POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(left.count()));
      } else {
        const timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
      }
    }
  }

  // Every process group of the shell's session: job control gives each job a group of its own,
  // and background jobs outlive a shell that does not pass its hang-up on.
  void signalAll(int sig) {
    if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
    for (pid_t group : sessionGroups(pid_)) {
      if (group != pid_) ::kill(-group, sig);
    }
  }

  // Ends the shell and reaps it, once. `hangUp`: hang up at once (Close); otherwise the shell
  // ended by itself and gets the grace first to finish exiting.
  void reap(bool hangUp) {
    std::lock_guard lock(procMu_);
    if (reaped_) return;
    if (hangUp || !waitExit(kGraceMs)) {
      signalAll(SIGHUP);
      signalAll(SIGCONT);  // a stopped job sees its SIGHUP only once it runs
      if (!waitExit(kGraceMs)) {
        signalAll(SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    reaped_ = true;
    CloseFd(pidfd_);
  }

  int master_;
  int wakeRead_;
  int wakeWrite_;
  const pid_t pid_;
  int pidfd_;  // guarded by procMu_

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;  // calls inside Read, Write or Resize
  bool closed_ = false;
  std::atomic<bool> ended_{false};

  std::mutex procMu_;
  bool reaped_ = false;
};

std::vector<char*> cStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A new pseudo-terminal's master (non-blocking, close-on-exec) and its slave's path.
Result<std::pair<int, std::string>> openPty(uint16_t columns, uint16_t rows) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail(ErrnoError("posix_openpt", errno));
  auto fail = [&](std::string_view what) {
    const int err = errno;
    CloseFd(master);
    return Fail(ErrnoError(what, err));
  };
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0) return fail("fcntl");
  const int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
  if (::grantpt(master) != 0) return fail("grantpt");
  if (::unlockpt(master) != 0) return fail("unlockpt");
  std::array<char, 128> name{};
  if (::ptsname_r(master, name.data(), name.size()) != 0) return fail("ptsname");
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return fail("TIOCSWINSZ");
  // Erasing a character in line mode removes a whole UTF-8 sequence.
  termios modes{};
  if (::tcgetattr(master, &modes) == 0) {
    modes.c_iflag |= IUTF8;
    (void)::tcsetattr(master, TCSANOW, &modes);
  }
  return std::pair{master, std::string(name.data())};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::unique_ptr<Shell>> StartShellProgram(const ShellCommand& command, uint16_t columns,
                                                 uint16_t rows) {
  auto pty = openPty(columns, rows);
  if (!pty) return Fail(Error::Prefix("abrindo pseudo-terminal", pty.error()));
  int master = pty->first;
  const std::string& slave = pty->second;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    CloseFd(master);
    return Fail(Error::Prefix("abrindo pseudo-terminal", ErrnoError("pipe", err)));
  }

  SpawnSetup setup;
  // The child leads a new session; opening the slave there (without O_NOCTTY) makes it the
  // session's controlling terminal. Only the terminal is inherited: every other descriptor is
  // closed, whatever its close-on-exec flag.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, slave.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, STDIN_FILENO, STDERR_FILENO);
  if (!command.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.directory.c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // What this process blocks, ignores or handles is not the shell's business.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStrings = command.argv;
  if (argvStrings.empty()) argvStrings.push_back(command.path);
  auto argv = cStrings(argvStrings);
  auto envp = cStrings(command.env);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, command.path.c_str(), &setup.actions, &setup.attr,
                                argv.data(), envp.data());
  if (err != 0) {
    CloseFd(master);
    CloseFd(wake[0]);
    CloseFd(wake[1]);
    return Fail(ErrnoError("iniciando o shell " + command.path, err));
  }
  // Without a pidfd (older kernels) the grace is waited out by polling. The call, not glibc's
  // wrapper: its header lacks C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) (void)::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<PtyShell>(master, wake[0], wake[1], pid, pidfd);
}

ShellCommand LoginShellCommand() {
  std::string shell, home, user;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> strings(16384);
  if (::getpwuid_r(::geteuid(), &entry, strings.data(), strings.size(), &found) == 0 &&
      found != nullptr) {
    if (found->pw_shell != nullptr) shell = found->pw_shell;
    if (found->pw_dir != nullptr) home = found->pw_dir;
    if (found->pw_name != nullptr) user = found->pw_name;
  }
  auto fromEnv = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  if (shell.empty()) shell = fromEnv("SHELL");
  if (shell.empty()) shell = "/bin/sh";
  if (home.empty()) home = fromEnv("HOME");

  ShellCommand command;
  command.path = shell;
  const size_t slash = shell.find_last_of('/');
  command.argv.push_back("-" + (slash == std::string::npos ? shell : shell.substr(slash + 1)));
  command.directory = isDirectory(home) ? home : "/";

  std::vector<std::pair<std::string, std::string>> set{{"TERM", "xterm-256color"},
                                                       {"SHELL", shell}};
  if (!home.empty()) set.emplace_back("HOME", home);
  if (!user.empty()) {
    set.emplace_back("USER", user);
    set.emplace_back("LOGNAME", user);
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || name == key;
    if (!replaced) command.env.emplace_back(var);
  }
  for (const auto& [key, value] : set) command.env.push_back(key + "=" + value);
  return command;
}

ShellProvider SystemShellProvider() {
  return [](uint16_t columns, uint16_t rows) -> Result<std::unique_ptr<Shell>> {
    return StartShellProgram(LoginShellCommand(), columns, rows);
  };
}

}  // namespace wm::platform
