// Starting a process in the console session with the service's identity (Windows).
#ifdef _WIN32
#include "platform/console_session.hpp"
#include "platform/win32/session.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace wm::platform::win32 {
namespace {

TEST(SessionLaunch, EnvironmentBlocksKeepTheirOrderAndRefuseNul) {
  auto block = Utf16DoubleNull({"PATH=C:\\Windows", "NOME=José", "A=1"});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, std::wstring(L"PATH=C:\\Windows\0NOME=Jos\u00e9\0A=1\0\0", 31));
  EXPECT_EQ(ParseEnvBlock(block->c_str()),
            (std::vector<std::string>{"PATH=C:\\Windows", "NOME=José", "A=1"}));
  EXPECT_FALSE(Utf16DoubleNull({std::string("A=1\0B", 5)}));
  EXPECT_EQ(*Utf16DoubleNull({}), std::wstring(1, L'\0'));
}

TEST(SessionLaunch, StartsWithTheAccountsEnvironmentAndTheExtraVariables) {
  auto session = ActiveSessionId();
  ASSERT_TRUE(session) << session.error().Message();
  wm::testing::TempDir dir;
  const std::string out = dir.Path("env.txt");
  auto pid = LaunchInSession("cmd", {"/c", "echo %WM_TEST_EXTRA% %SystemRoot%> " + out},
                             {{"WM_TEST_EXTRA", "valor-extra"}});
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_GT(*pid, 0u);
  std::string line;
  EXPECT_TRUE(wm::testing::PollUntil([&] {
    std::ifstream in(out);
    return std::getline(in, line) && !line.empty();
  })) << "the process wrote nothing";
  EXPECT_EQ(line.rfind("valor-extra ", 0), 0u) << line;
  EXPECT_EQ(line.find("%SystemRoot%"), std::string::npos) << line;

  KillProcess(0xFFFFFFF0);  // no such process: nothing happens
}

}  // namespace
}  // namespace wm::platform::win32
#endif  // _WIN32
