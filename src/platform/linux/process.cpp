// Programs on Linux: posix_spawnp with one pipe for standard output and error, read to its end
// before the wait.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/linux/spawn_setup.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace wm::platform {
namespace {

// A descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() { CloseFd(fd); }
};

// Whatever this process blocks or ignores is not the child's business.
void defaultSignals(SpawnSetup& setup) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Result<pid_t> spawn(std::string_view program, const std::vector<std::string>& args,
                    const SpawnSetup& setup) {
  const std::string path(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (spawned != 0) return Fail(ErrnoError("iniciando o programa", spawned));
  return pid;
}

}  // namespace

Result<void> RunProgram(std::string_view program, const std::vector<std::string>& args,
                        std::string& output) {
  output.clear();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(ErrnoError("criando pipe", errno));
  Fd readEnd, writeEnd;
  readEnd.fd = ends[0];
  writeEnd.fd = ends[1];

  SpawnSetup setup;
  // The child gets an empty input and the pipe's write end as both outputs; dup2 drops the
  // close-on-exec flag on the copies, and every other descriptor of ours has it.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, STDERR_FILENO);
  defaultSignals(setup);
  const auto spawned = spawn(program, args, setup);
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  // Ours closed, the pipe ends when the child and its children have closed theirs.
  writeEnd.Close();

  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }

  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return Fail(ErrnoError("esperando o programa", errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail("sinal " + std::to_string(WTERMSIG(status)));
  return Fail("status desconhecido " + std::to_string(status));
}

Result<void> StartProgram(std::string_view program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  defaultSignals(setup);
  const auto spawned = spawn(program, args, setup);
  if (!spawned) return Fail(spawned.error());
  // Nobody waits for it, so a thread of its own reaps it when it ends.
  std::thread([pid = *spawned] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace wm::platform
