// The configuration file on Windows: its default places under ProgramData, and the protected
// access lists that a save by an administrator leaves on the folder and the file.

#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config.hpp"
#include "agent/rotating_file.hpp"
#include "agent/status.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"
#include "support/temp_dir.hpp"
#include "support/win32_dacl.hpp"

namespace wm::agent {
namespace {

using wm::testing::DaclSddl;
using wm::testing::TempDir;

// Sets or removes environment variables for one test, and puts the old values back afterwards.
class EnvGuard {
 public:
  // Only the first Set of a name records its old value, so setting one variable twice in a test
  // still restores what it held before the test; a null value removes the variable instead of
  // setting it.
  void Set(const char* name, const char* value) {
    if (std::none_of(saved_.begin(), saved_.end(), [&](auto& s) { return s.first == name; })) {
      saved_.emplace_back(name, platform::LookupEnv(name));
    }
    if (value == nullptr) {
      ASSERT_TRUE(platform::Unsetenv(name));
    } else {
      ASSERT_TRUE(platform::Setenv(name, value));
    }
  }
  // Each name appears once in saved_, so the order of restoring does not matter; failures are
  // ignored because a destructor has no test result to report them to.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)platform::Setenv(name, *value);
      } else {
        (void)platform::Unsetenv(name);
      }
    }
  }

 private:
  // Each name paired with its value before the first Set; nullopt means the variable did not exist
  // and is removed again on restore.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An empty ProgramData counts as unset and falls back to AppData, where config, logs and status
// share one folder; with neither set, the paths are relative to the current directory.
TEST(WindowsDefaultPaths, FollowProgramDataThenAppData) {
  struct Case {
    const char* programData;
    const char* appData;
    std::string config;
    std::string status;
  };
  const Case cases[] = {
      {"C:\\ProgramData", "C:\\Users\\u\\AppData\\Roaming", "C:\\ProgramData\\Wendmark\\",
       "C:\\ProgramData\\WendmarkStatus\\"},
      {"", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\wendmark\\",
       "C:\\Users\\u\\AppData\\Roaming\\wendmark\\"},
      {nullptr, "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\wendmark\\",
       "C:\\Users\\u\\AppData\\Roaming\\wendmark\\"},
      {nullptr, nullptr, ".\\wendmark\\", ".\\wendmark\\"},
  };
  for (const auto& c : cases) {
    // A guard per case, so every case starts from the environment the test began with.
    EnvGuard env;
    env.Set("ProgramData", c.programData);
    env.Set("AppData", c.appData);
    // For the first case the log path is the config folder plus "logs\agent.log" and the status
    // file sits in its own folder, unlike the fallback cases.
    EXPECT_EQ(DefaultConfigPath(), c.config + "agent.json");
    EXPECT_EQ(DefaultLogPath(), c.config + "logs\\agent.log");
    EXPECT_EQ(DefaultStatusPath(), c.status + "status.json");
  }
}

TEST(WindowsSaveConfig, ElevatedSaveProtectsFolderAndFile) {
  if (!platform::IsElevated()) GTEST_SKIP() << "a save without elevation changes no access list";
  TempDir dir;
  const std::string folder = dir.Path("Wendmark");
  const std::string path = platform::JoinPath({folder, "agent.json"});
  FileConfig config;
  config.Server = "https://painel.example";
  config.MachineID = 42;
  ASSERT_TRUE(SaveConfig(path, config));
  // The lists are read right after the first save but compared only after the Wine check, so under
  // Wine they still show in the skip message.
  const std::string folderList = DaclSddl(folder), fileList = DaclSddl(path);
  // The save leaves no temporary file next to the target.
  EXPECT_FALSE(platform::ReadFile(path + ".tmp"));
  EXPECT_EQ(LoadConfig(path).value().MachineID, 42);

  // A second save replaces the protected file.
  config.MachineID = 43;
  // The elevated process can still replace a file whose access list it protected on the first
  // save.
  ASSERT_TRUE(SaveConfig(path, config));
  EXPECT_EQ(LoadConfig(path).value().MachineID, 43);

  // The skip comes after the round-trip checks, so those still run under Wine.
  if (wm::testing::UnderWine()) {
    GTEST_SKIP() << "Wine keeps no access lists on files; it reads back " << folderList
                 << " for the folder and " << fileList << " for the file";
  }
  EXPECT_EQ(folderList, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(fileList, "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  // Read again after the second save: the replacing file carries the same protected list as the
  // first.
  EXPECT_EQ(DaclSddl(path), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

}  // namespace
}  // namespace wm::agent

#endif  // _WIN32
