// The service on Linux: a systemd unit managed through systemctl, and the agent's work run under
// systemd (readiness and stop reported through $NOTIFY_SOCKET, the stop asked for by SIGTERM).

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/linux/desktop_module.hpp"
#include "platform/linux/spawn_setup.hpp"
#include "platform/process.hpp"
#include "service/linux/systemd.hpp"
#include "service/service.hpp"

namespace wm::service {

const Error ErrNotInstalled("serviço Wendmark Agent não está instalado");

namespace systemd {
namespace {

constexpr std::string_view kConnecting =
    "conectando ao gerenciador de serviços (rode como Administrador)";

// A character that systemd's word splitter would take for something else than itself.
bool needsQuotes(unsigned char c) {
  return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == ';';
}

// One word as systemd reads it back: "%" is a specifier and "$" a variable everywhere, so both are
// doubled; words with blanks, quotes, backslashes, control characters or ";" (a lone one separates
// commands) go in double quotes with C escapes, and so does an empty word.
std::string quoteWord(std::string_view word, bool variables) {
  bool quote = word.empty();
  for (unsigned char c : word) quote = quote || needsQuotes(c);
  std::string out;
  if (quote) out += '"';
  for (unsigned char c : word) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && variables) {
      out += "$$";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < ' ' || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (quote) out += '"';
  return out;
}

std::string unitPath(const Places& places) {
  return platform::JoinPath({places.unitDir, kUnitName});
}

// Whether `program` can be run: a path as it is, a bare name through PATH.
bool findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const std::string path = platform::Getenv("PATH");
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// What Windows gets from opening the service manager: systemd running and systemctl at hand.
Result<void> connect(const Places& places) {
  if (!platform::Exists(places.bootedMarker)) {
    return Fail(Error::Prefix(kConnecting, Error("o systemd não está em execução")));
  }
  if (!findProgram(places.systemctl)) {
    return Fail(Error::Prefix(kConnecting, Error(places.systemctl + " não encontrado")));
  }
  return {};
}

// Runs systemctl; a failure says what was asked and what systemctl answered.
Result<std::string> systemctl(const Places& places, const std::vector<std::string>& args) {
  std::string output;
  auto ran = platform::RunProgram(places.systemctl, args, output);
  output = TrimSpace(output);
  if (ran) return output;
  std::string message = "systemctl";
  for (const auto& arg : args) message += " " + arg;
  message += ": ";
  message += output.empty() ? ran.error().Message() : output + " (" + ran.error().Message() + ")";
  return Fail(Error::Wrap(std::move(message), ran.error()));
}

Result<void> unitCommand(const Places& places, std::string_view command) {
  auto ran = systemctl(places, {std::string(command), std::string(kUnitName)});
  if (!ran) return Fail(ran.error());
  return {};
}

// Root's home, where the agent's default paths (the log and status files beside the default
// configuration) are when it runs as root from a terminal.
std::string rootHome() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(0, &entry, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/root";
}

Result<void> writeUnit(const Places& places, const std::string& text) {
  const std::string path = unitPath(places);
  const std::string tmp = path + ".new";
  // systemd reads unit files as they are; readers see the old unit or the new one, never half.
  if (auto written = platform::WritePublicFile(tmp, text); !written) return written;
  return platform::RenameReplacing(tmp, path);
}

}  // namespace

std::string UnitText(std::string_view program, std::string_view configPath, std::string_view home) {
  std::string text;
  text += "# Escrito por \"wendmark-agent install\"; reescrito a cada instalação.\n";
  text += "[Unit]\n";
  text += "Description=";
  text += kDescription;
  text += "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  // Restarted however often it fails, like the Windows recovery actions whose last one repeats
  // forever. systemd 252 has no RestartSteps= to grow the delay (5 s, 15 s, 60 s on Windows): every
  // restart waits RestartSec.
  text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + QuoteCmd(program, {"run", "-config", std::string(configPath)}) + "\n";
  // A system service gets no HOME from systemd, and the agent's default paths hang from it.
  text += "Environment=" + quoteWord("HOME=" + std::string(home), false) + "\n";
  // A non-zero exit status is a failure (the work failed); a stop asked for exits with 0.
  text += "Restart=on-failure\n";
  text += "RestartSec=5s\n";
  // Past it systemd kills what is left; the helper processes in the user's session belong to the
  // unit's control group and end with it.
  text += "TimeoutStopSec=20\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

Result<void> Install(const Places& places, const InstallOptions& options) {
  if (auto connected = connect(places); !connected) return connected;
  // The program file is about to be replaced: the running service lets go of it first.
  if (platform::Exists(unitPath(places))) (void)unitCommand(places, "stop");
  auto program = InstallBinary(places.binaryPath);
  if (!program) return Fail(program.error());
  if (places.desktopModule) {
    const auto dir = platform::FsPath(*program).parent_path();
    const std::string dest = platform::PathText(platform::desktop::ModuleCandidates(dir).back());
    if (auto copied = InstallFile(*places.desktopModule, dest); !copied) {
      return Fail(copied.error());
    }
  }
  const std::string text = UnitText(*program, options.ConfigPath, rootHome());
  if (auto written = writeUnit(places, text); !written) {
    return Fail(Error::Prefix("criando serviço", written.error()));
  }
  if (auto reloaded = systemctl(places, {"daemon-reload"}); !reloaded) {
    return Fail(Error::Prefix("criando serviço", reloaded.error()));
  }
  if (auto enabled = unitCommand(places, "enable"); !enabled) {
    return Fail(Error::Prefix("criando serviço", enabled.error()));
  }
  return unitCommand(places, "start");
}

// Without the unit file there is no service, whether or not systemd runs here.
Result<void> Uninstall(const Places& places) {
  const std::string path = unitPath(places);
  if (!platform::Exists(path)) return Fail(ErrNotInstalled);
  if (auto connected = connect(places); !connected) return connected;
  (void)unitCommand(places, "stop");
  if (auto disabled = unitCommand(places, "disable"); !disabled) return disabled;
  if (auto removed = platform::RemoveFile(path); !removed) return removed;
  if (auto reloaded = systemctl(places, {"daemon-reload"}); !reloaded) {
    return Fail(reloaded.error());
  }
  // A unit that had failed stays listed as failed, without its file, until this.
  (void)unitCommand(places, "reset-failed");
  return {};
}

Result<Status> Query(const Places& places) {
  if (!platform::Exists(unitPath(places))) return Status(kNotInstalled);
  if (auto connected = connect(places); !connected) return Fail(connected.error());
  auto shown =
      systemctl(places, {"show", "--property=LoadState,ActiveState", std::string(kUnitName)});
  if (!shown) return Fail(shown.error());
  const std::string load = KeyValue(*shown, "LoadState");
  const std::string active = KeyValue(*shown, "ActiveState");
  if (load == "not-found") return Status(kNotInstalled);
  if (active == "active") return Status(kRunning);
  if (active == "inactive" || active == "failed") return Status(kStopped);
  return Status(kInTransition);
}

// Both wait for the job: systemctl stop returns once the unit is down (systemd kills what is left
// after TimeoutStopSec), and its failure text is the error.
Result<void> Start(const Places& places) {
  if (!platform::Exists(unitPath(places))) return Fail(ErrNotInstalled);
  if (auto connected = connect(places); !connected) return connected;
  return unitCommand(places, "start");
}

Result<void> Stop(const Places& places) {
  if (!platform::Exists(unitPath(places))) return Fail(ErrNotInstalled);
  if (auto connected = connect(places); !connected) return connected;
  return unitCommand(places, "stop");
}

}  // namespace systemd

std::string QuoteCmd(std::string_view program, const std::vector<std::string>& args) {
  std::string line = systemd::quoteWord(program, true);
  for (const auto& arg : args) line += " " + systemd::quoteWord(arg, true);
  return line;
}

std::string BinaryPath() { return systemd::Places{}.binaryPath; }

Result<void> Install(const InstallOptions& options) {
  systemd::Places places;
  places.desktopModule = platform::desktop::FindModule();
  return systemd::Install(places, options);
}
Result<void> Uninstall() { return systemd::Uninstall({}); }
Result<Status> Query() { return systemd::Query({}); }
Result<void> Start() { return systemd::Start({}); }
Result<void> Stop() { return systemd::Stop({}); }

// systemd puts INVOCATION_ID (the run's id) in the environment of every process it starts for a
// unit, and nothing else sets it. It is inherited, though: a shell in a terminal that a user unit
// started has it too. SYSTEMD_EXEC_PID names the process systemd started itself, which for the
// service is this very process (ExecStart runs the program directly) and for that shell is not.
bool IsService() {
  if (platform::Getenv("INVOCATION_ID").empty()) return false;
  const std::string execPid = platform::Getenv("SYSTEMD_EXEC_PID");
  return !execPid.empty() && execPid == std::to_string(::getpid());
}

namespace {

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET, a path or, starting with "@", an
// abstract name. Not started by systemd (no variable): nothing to tell.
void notifySystemd(std::string_view state) {
  const std::string socketName = platform::Getenv("NOTIFY_SOCKET");
  if (socketName.empty() || (socketName[0] != '/' && socketName[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketName.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  const bool abstract = socketName[0] == '@';
  if (abstract) addr.sun_path[0] = '\0';
  // An abstract name is exactly its bytes; a path is ended by its NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                             (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 length);
  ::close(fd);
}

// The write end of the pipe that the signal handler writes to; -1 outside Run.
std::atomic<int> signalPipe{-1};

void onStopSignal(int) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

// SIGTERM (systemd's stop) and SIGINT caught for the life of Run. A handler, not a blocked mask
// and sigwait: a mask holds only in the threads started after it is set, and a thread started
// earlier would still take the signal's default action and end the process.
class StopSignals {
 public:
  StopSignals() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      error_ = platform::ErrnoError("criando pipe", errno);
      return;
    }
    read_ = ends[0];
    write_ = ends[1];
    signalPipe.store(write_);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Blocking calls of the other threads go on as if nothing happened.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGINT, &action, &oldInt_);
    installed_ = true;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    if (installed_) {
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      ::sigaction(SIGINT, &oldInt_, nullptr);
    }
    signalPipe.store(-1);
    platform::CloseFd(read_);
    platform::CloseFd(write_);
  }

  const std::optional<Error>& Failed() const { return error_; }
  int ReadFd() const { return read_; }
  // Wakes the watcher without a signal (the work ended by itself).
  void Wake() const {
    const char byte = 0;
    (void)::write(write_, &byte, 1);
  }

 private:
  std::optional<Error> error_;
  int read_ = -1;
  int write_ = -1;
  bool installed_ = false;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

// The work's result, handed from its thread to Run's.
struct Outcome {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Result<void>> result;
  bool stopAsked = false;
};

}  // namespace

Result<void> Run(Work work) {
  StopSignals signals;
  if (signals.Failed()) return Fail(*signals.Failed());

  wm::Stop stop;
  // Shared with the work's thread, which may outlive Run when it ignores the stop.
  auto outcome = std::make_shared<Outcome>();
  std::thread worker([work = std::move(work), stop, outcome] {
    auto result = work(stop);
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(result);
    outcome->changed.notify_all();
  });
  notifySystemd("READY=1");

  // Byte 1 is a signal (a stop asked for), byte 0 the wake-up at the end.
  std::thread watcher([&signals, stop, outcome] {
    for (;;) {
      pollfd fd{signals.ReadFd(), POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
      char byte = 0;
      while (::read(signals.ReadFd(), &byte, 1) == 1) {
        if (byte == 0) return;
        if (!stop.Fired()) {
          notifySystemd("STOPPING=1");
          stop.Fire();
          std::lock_guard lock(outcome->mu);
          outcome->stopAsked = true;
          outcome->changed.notify_all();
        }
      }
    }
  });

  bool finished = false;
  {
    std::unique_lock lock(outcome->mu);
    outcome->changed.wait(lock, [&] { return outcome->result || outcome->stopAsked; });
    // After a stop the work gets 15 seconds; systemd's own limit (TimeoutStopSec) is longer.
    finished = outcome->changed.wait_for(lock, std::chrono::seconds(15),
                                         [&] { return outcome->result.has_value(); });
  }
  signals.Wake();
  watcher.join();
  if (!finished) {
    // Abandoned: the process ends here, as asked, without unwinding what the work still uses.
    std::_Exit(0);
  }
  worker.join();
  return *outcome->result;
}

}  // namespace wm::service
