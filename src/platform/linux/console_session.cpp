// The console session on Linux: logind's state files for which session is active on seat0, and
// fork/exec with the session user's identity to start a process there.
//
// The state files are what sd-login itself reads (its format is stable, documented as such for
// sd-login's sake); reading them here spares a dependency on libsystemd for three key=value files.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.hpp"
#include "platform/console_session.hpp"
#include "platform/files.hpp"
#include "platform/linux/logind.hpp"
#include "platform/linux/spawn_setup.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace wm::platform {

const Error ErrNoActiveSession("nenhuma sessão de usuário ativa na máquina");

namespace logind {
namespace {

template <class T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// logind's ids are letters and digits; anything else would make a path of the session file.
bool validId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The value of `name` in the environment of process `pid`, "" when absent or unreadable.
std::string processVariable(pid_t pid, std::string_view name) {
  auto block = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!block) return "";
  std::string_view rest(*block);
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The programs a login shell would find.
constexpr std::string_view kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// `program` as a path: as it is when it names a folder, else the first executable of that name in
// kPath (execve, unlike execvp, is safe between fork and exec).
std::string resolve(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::string_view rest = kPath;
  while (!rest.empty()) {
    const size_t end = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, end)) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::string(program);
}

struct Account {
  std::string name, home, shell;
  gid_t gid = 0;
};

Result<Account> account(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int err = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return Fail(ErrnoError("lendo o usuário " + std::to_string(uid), err));
    if (found == nullptr) return Fail("usuário " + std::to_string(uid) + " não encontrado");
    break;
  }
  Account a;
  a.name = entry.pw_name;
  a.home = entry.pw_dir != nullptr ? entry.pw_dir : "/";
  a.shell = entry.pw_shell != nullptr && entry.pw_shell[0] != '\0' ? entry.pw_shell : "/bin/sh";
  a.gid = entry.pw_gid;
  return a;
}

// What initgroups would set, looked up before the fork: NSS is not safe in the child.
std::vector<gid_t> groupsOf(const Account& a) {
  int count = 32;
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(static_cast<size_t>(count));
    const int wanted = count;
    if (::getgrouplist(a.name.c_str(), a.gid, groups.data(), &count) >= 0) break;
    if (count <= wanted) count = wanted * 2;
  }
  groups.resize(static_cast<size_t>(count));
  return groups;
}

// The children started here and not yet reaped. KillProcess signals only these: a pid that was
// reaped may already belong to another process. Never destroyed: the detached threads that reap
// the children may still use them while the process exits.
std::mutex& childrenMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<pid_t>& children() {
  static auto* pids = new std::set<pid_t>;
  return *pids;
}

void reapLater(pid_t pid) {
  std::thread([pid] {
    // Waits without reaping, forgets the pid, then reaps: while the pid is in the set it cannot
    // have been handed to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard lock(childrenMutex());
      children().erase(pid);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The child's steps, reported through the error pipe when one fails.
enum Step : int { kSetsid, kDevNull, kSetgroups, kSetgid, kSetuid, kExec };

constexpr std::string_view stepText(int step) {
  switch (step) {
    case kSetsid:
      return "criando a sessão do processo";
    case kDevNull:
      return "abrindo /dev/null";
    case kSetgroups:
      return "definindo os grupos do usuário";
    case kSetgid:
      return "definindo o grupo do usuário";
    case kSetuid:
      return "definindo o usuário";
    default:
      return "iniciando o programa";
  }
}

}  // namespace

uint32_t SessionNumber(std::string_view id) {
  uint32_t number = 0;
  if (parseNumber(id, number)) return number;
  // FNV-1a: the same id gives the same number in every process and every run.
  uint32_t hash = 2166136261u;
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash | 0x80000000u;
}

Result<Session> ActiveSession(const std::string& root) {
  auto seat = ReadFile(JoinPath({root, "seats", "seat0"}));
  if (!seat) return Fail(ErrNoActiveSession);
  const std::string id = KeyValue(*seat, "ACTIVE");
  if (!validId(id)) return Fail(ErrNoActiveSession);
  auto file = ReadFile(JoinPath({root, "sessions", id}));
  if (!file) return Fail(ErrNoActiveSession);

  Session s;
  s.id = id;
  s.number = SessionNumber(id);
  if (!parseNumber(KeyValue(*file, "UID"), s.uid)) {
    return Fail("sessão " + id + " sem usuário (UID) no arquivo de estado do logind");
  }
  s.user = KeyValue(*file, "USER");
  s.display = KeyValue(*file, "DISPLAY");
  s.type = KeyValue(*file, "TYPE");
  s.state = KeyValue(*file, "STATE");
  if (!parseNumber(KeyValue(*file, "LEADER"), s.leader)) s.leader = 0;
  return s;
}

Result<uint32_t> LaunchAs(const Session& session, std::string_view program,
                          const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  bool nul = hasNul(program);
  for (const auto& arg : args) nul = nul || hasNul(arg);
  for (const auto& [name, value] : extra) nul = nul || hasNul(name) || hasNul(value);
  if (nul) return Fail("caractere nulo no programa, nos argumentos ou no ambiente");

  auto user = account(session.uid);
  if (!user) return Fail(user.error());

  // The user's login variables and the session's display; extra ones replace a name given here.
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HOME", user->home},   {"USER", user->name},         {"LOGNAME", user->name},
      {"SHELL", user->shell}, {"PATH", std::string(kPath)},
  };
  if (!session.display.empty()) vars.emplace_back("DISPLAY", session.display);
  // The X server's cookie file, when the login manager told the session where it is.
  if (session.leader > 0) {
    if (std::string xauth = processVariable(session.leader, "XAUTHORITY"); !xauth.empty()) {
      vars.emplace_back("XAUTHORITY", xauth);
    }
  }
  const std::string runtimeDir = "/run/user/" + std::to_string(session.uid);
  if (isDirectory(runtimeDir)) vars.emplace_back("XDG_RUNTIME_DIR", runtimeDir);
  for (const auto& [name, value] : extra) {
    std::erase_if(vars, [&](const auto& v) { return v.first == name; });
    vars.emplace_back(name, value);
  }
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : vars) envTexts.push_back(name + "=" + value);

  const std::string path = resolve(program);
  const std::string argv0(program);
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& text : envTexts) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);

  const bool switchUser = session.uid != ::geteuid();
  std::vector<gid_t> groups;
  if (switchUser) groups = groupsOf(*user);
  const gid_t gid = user->gid;
  const uid_t uid = session.uid;

  // The child tells why it did not reach exec through this pipe; closed by a successful exec.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(ErrnoError("criando pipe", errno));
  int readEnd = ends[0], writeEnd = ends[1];

  // Every signal blocked across the fork, so that no handler of ours runs in the child before it
  // has put the defaults back.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    auto fail = [writeEnd](int step) {
      const int report[2] = {step, errno};
      (void)!::write(writeEnd, report, sizeof report);
      ::_exit(127);
    };
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setsid() < 0) fail(kSetsid);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(kDevNull);
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(null, fd) < 0) fail(kDevNull);
    }
    if (null > 2) ::close(null);
    if (switchUser) {
      if (::setgroups(groups.size(), groups.data()) != 0) fail(kSetgroups);
      if (::setgid(gid) != 0) fail(kSetgid);
      if (::setuid(uid) != 0) fail(kSetuid);
    }
    // Descriptors of ours that were opened without close-on-exec stay behind (the error pipe's
    // own end has it already). Older kernels lack the call: nothing to do then.
    (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), argv.data(), envp.data());
    fail(kExec);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  CloseFd(writeEnd);
  if (pid < 0) {
    CloseFd(readEnd);
    return Fail(ErrnoError("iniciando o programa", forkErr));
  }

  int report[2] = {0, 0};
  ssize_t got = 0;
  for (;;) {
    got = ::read(readEnd, report, sizeof report);
    if (got >= 0 || errno != EINTR) break;
  }
  CloseFd(readEnd);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoError(stepText(report[0]), report[1]));
  }
  {
    std::lock_guard lock(childrenMutex());
    children().insert(pid);
  }
  reapLater(pid);
  return static_cast<uint32_t>(pid);
}

}  // namespace logind

Result<uint32_t> ActiveSessionId() {
  auto session = logind::ActiveSession("/run/systemd");
  if (!session) return Fail(session.error());
  return session->number;
}

Result<uint32_t> LaunchInSession(std::string_view program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra) {
  auto session = logind::ActiveSession("/run/systemd");
  if (!session) return Fail(session.error());
  return logind::LaunchAs(*session, program, args, extra);
}

void KillProcess(uint32_t pid) {
  std::lock_guard lock(logind::childrenMutex());
  const auto id = static_cast<pid_t>(pid);
  if (logind::children().contains(id)) ::kill(id, SIGKILL);
}

}  // namespace wm::platform
