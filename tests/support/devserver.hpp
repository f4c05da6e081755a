#pragma once

// The development server (tools/devserver) as a child process of a test: started with its panel on
// loopback, its addresses read from the ready line, stopped when the object goes away. It also
// dies with the test process, because it exits when its standard input closes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "net/http.hpp"
#include "net/runtime.hpp"

extern char** environ;

namespace wm::testing {

class DevServer {
 public:
  // Starts the server with the panel on 127.0.0.1 and an OS-chosen port, plus `extraArgs`. On
  // failure returns nullptr with the reason in `why`; `skip` is set when the reason is that there
  // is no node to run it with.
  static std::unique_ptr<DevServer> Start(std::string& why, bool& skip,
                                          std::vector<std::string> extraArgs = {}) {
    skip = false;
    std::string node = findNode();
    if (node.empty()) {
      why = "node não encontrado no PATH";
      skip = true;
      return nullptr;
    }
    std::unique_ptr<DevServer> server(new DevServer);
    if (!server->spawn(node, extraArgs, why)) return nullptr;
    if (!server->readReady(why)) return nullptr;
    return server;
  }

  ~DevServer() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!reap(std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        reap(std::chrono::seconds(5));
      }
    }
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (logFd_ >= 0) close(logFd_);
  }

  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // The panel's base URL (http://127.0.0.1:PORT) and the edge's.
  const std::string& Panel() const { return panel_; }
  const std::string& Edge() const { return edge_; }

  // What the server has logged so far, for failure messages.
  std::string Log() const {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (logFd_ >= 0 && (n = pread(logFd_, buffer, sizeof buffer, text.size())) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  // One request to the panel's /_admin/ API (`path` without that prefix); the answer's JSON, or
  // an error naming the status and body when the panel refuses.
  Result<Json> Admin(std::string method, std::string path, const Json& body = nullptr) const {
    HttpRequest request;
    request.method = std::move(method);
    request.url = panel_ + "/_admin/" + path;
    if (!body.is_null()) {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = DumpJson(body);
    }
    HttpOptions options;
    options.timeout = std::chrono::seconds(10);
    options.maxBody = 64 * 1024 * 1024;
    auto response = RunTask<Result<HttpResponse>>([&](Executor) -> Task<Result<HttpResponse>> {
      co_return co_await HttpDo(request, options, Stop());
    });
    if (!response) return Fail(response.error());
    if (response->status >= 300) {
      return Fail("admin " + request.method + " " + path + ": " + std::to_string(response->status) +
                  " " + response->body);
    }
    return ParseJson(response->body);
  }

 private:
  DevServer() = default;

  static std::string sourceDir() {
#ifdef WM_SOURCE_DIR
    return WM_SOURCE_DIR;
#else
    // tests/support/devserver.hpp
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
#endif
  }

  static std::string findNode() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      std::string candidate = dir + "/node";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
  }

  bool spawn(const std::string& node, const std::vector<std::string>& extraArgs, std::string& why) {
    std::string script = sourceDir() + "/tools/devserver/src/main.js";
    if (!std::filesystem::exists(script)) {
      why = script + " não existe";
      return false;
    }
    // The log goes to a file nobody else can find: unlinked at once, read through our descriptor.
    char logTemplate[] = "/tmp/wm-devserver-XXXXXX";
    logFd_ = mkostemp(logTemplate, O_CLOEXEC);
    if (logFd_ < 0) {
      why = "mkstemp falhou";
      return false;
    }
    unlink(logTemplate);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      why = "pipe falhou";
      return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      why = "pipe falhou";
      return false;
    }

    std::vector<std::string> args = {node, script, "--panel-listen", "127.0.0.1:0",
                                     "--exit-with-stdin"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, logFd_, STDERR_FILENO);
    int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      why = "posix_spawn " + node + ": " + std::to_string(rc);
      return false;
    }
    return true;
  }

  // Reads stdout up to the first line break, for at most 20 s, and takes the addresses from it.
  bool readReady(std::string& why) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        why = "o devserver não ficou pronto em 20 s\n" + Log();
        return false;
      }
      pollfd p{stdoutFd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
      if (n <= 0) {
        why = "o devserver terminou antes de ficar pronto\n" + Log();
        return false;
      }
      line.append(buffer, static_cast<size_t>(n));
      if (auto end = line.find('\n'); end != std::string::npos) {
        line.resize(end);
        break;
      }
    }
    auto ready = ParseJson(line);
    if (!ready || !ready->is_object() || !ready->contains("panel") || !ready->contains("edge")) {
      why = "linha de pronto inesperada: " + line;
      return false;
    }
    panel_ = (*ready)["panel"].get<std::string>();
    edge_ = (*ready)["edge"].get<std::string>();
    return true;
  }

  bool reap(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || r < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int logFd_ = -1;
  std::string panel_;
  std::string edge_;
};

}  // namespace wm::testing
