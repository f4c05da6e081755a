#include "agent/status.hpp"

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace wm::agent {

std::string DefaultStatusPath() {
  if (std::string programData = platform::Getenv("ProgramData"); !programData.empty()) {
    return platform::JoinPath({programData, "WendmarkStatus", "status.json"});
  }
  auto dir = platform::UserConfigDir();
  return platform::JoinPath({dir ? *dir : std::string("."), "wendmark", "status.json"});
}

Result<void> WriteStatus(const std::string& path, const Status& status) {
  if (auto made = platform::MakeDirs(platform::DirName(path)); !made) return made;
  const std::string tmp = path + ".tmp";
  // Readable by others: the tray runs as the desktop user, the agent often as root or a service,
  // and the record holds no secret.
  auto written = platform::WritePublicFile(tmp, DumpJsonIndented(ToJson(status), 2));
  if (!written) return written;
  return platform::RenameReplacing(tmp, path);
}

Result<Status> ReadStatus(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error());
  return DecodeJson<Status>(*text);
}

}  // namespace wm::agent
