/*
 * Tests the logger's line format and behaviour. Each record is one line of key=value pairs that
 * starts with a time field, then level and msg, then attributes in the caller's order.
 * RecordingSink keeps each Write apart, so a record split across writes would show up. Also
 * covered are level filtering, loggers that drop everything, attributes added by With, float
 * formatting, the stderr sink, and swapping the process-wide default logger while another thread
 * is using it.
 */
#include "common/logger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

namespace wm {
namespace {

using namespace std::chrono_literals;

// Keeps every Write call apart, to see that a record arrives in one piece.
class RecordingSink final : public LogSink {
 public:
  void Write(std::string_view line) override {
    // The lock lets writes from several threads append without racing on the vector. Writes copies
    // the vector under the same lock.
    std::lock_guard lock(mu_);
    writes_.emplace_back(line);
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  // Mutable so that the const Writes can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// The record after its time field, once the time is checked to have the log form.
std::string withoutTime(const std::string& line) {
  // The pattern is anchored at the start and expects milliseconds, then Z or a ±hh:mm offset, then
  // one space. Only a leading time field counts, and the rest of the record is compared exactly.
  static const std::regex kTime(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )");
  std::smatch m;
  if (!std::regex_search(line, m, kTime)) {
    ADD_FAILURE() << "no time field: " << line;
    return line;
  }
  return m.suffix();
}

TEST(Logger, RecordIsOneLineWithQuotedValuesInCallerOrder) {
  auto sink = std::make_shared<RecordingSink>();
  Logger log(sink);
  log.Info("túnel ativo", {{"tunel", "app"},
                           {"local", std::string("127.0.0.1:3000")},
                           {"url", std::string_view("wss://edge/t?a=b")},
                           {"motivo", ""},
                           {"n", 3},
                           {"porta", uint16_t{40001}},
                           {"delta", int64_t{-7}},
                           {"ok", true},
                           {"err", Error("edge recusou a conexão: \"ticket\"")},
                           {"reconecta_em", 1500ms},
                           {"espera", std::chrono::minutes(2)},
                           {"texto", "linha\nnova"}});
  log.Warn("pronto");
  const auto writes = sink->Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(withoutTime(writes[0]),
            "level=INFO msg=\"túnel ativo\" tunel=app local=127.0.0.1:3000 "
            "url=\"wss://edge/t?a=b\" motivo=\"\" n=3 porta=40001 delta=-7 ok=true "
            "err=\"edge recusou a conexão: \\\"ticket\\\"\" reconecta_em=1.5s espera=2m0s "
            "texto=\"linha\\nnova\"\n");
  EXPECT_EQ(withoutTime(writes[1]), "level=WARN msg=pronto\n");
}

TEST(Logger, LevelsAndDiscard) {
  auto sink = std::make_shared<StringSink>();
  Logger info(sink, LogLevel::Info);
  EXPECT_FALSE(info.Enabled(LogLevel::Debug));
  EXPECT_TRUE(info.Enabled(LogLevel::Info));
  info.Debug("oculto");
  info.Error("falhou");
  Logger debug(sink, LogLevel::Debug);
  debug.Debug("visível");
  EXPECT_EQ(sink->Contents().find("oculto"), std::string::npos);
  EXPECT_NE(sink->Contents().find(" level=ERROR msg=falhou\n"), std::string::npos);
  EXPECT_NE(sink->Contents().find(" level=DEBUG msg=visível\n"), std::string::npos);

  // Both the Discard logger and a default-constructed one are off at every level, yet calling With
  // on them and logging through the result still works.
  for (const Logger& quiet : {Logger::Discard(), Logger()}) {
    EXPECT_FALSE(quiet.Enabled(LogLevel::Error));
    quiet.With({{"sessao", "s1"}}).Error("nada");  // must not crash
  }
}

TEST(Logger, WithPutsItsAttributesFirstAndLeavesTheParentAlone) {
  auto sink = std::make_shared<StringSink>();
  Logger base(sink);
  // With returns a new logger and leaves its receiver unchanged. The expected lines show base and
  // session gaining nothing from the loggers derived from them.
  Logger session = base.With({{"sessao", "s1"}});
  Logger tech = session.With({{"tecnico", "Ana Lima"}});
  tech.Info("iniciada", {{"modo", "view"}});
  session.Info("a");
  base.Info("b");
  std::vector<std::string> lines;
  const std::string text = sink->Contents();
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(withoutTime(text.substr(pos, nl + 1 - pos)));
  }
  // Attributes from With come right after msg, outer ones first, and the call's own attributes
  // come last.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "level=INFO msg=iniciada sessao=s1 tecnico=\"Ana Lima\" modo=view\n",
                       "level=INFO msg=a sessao=s1\n",
                       "level=INFO msg=b\n",
                   }));
}

TEST(Logger, FloatValues) {
  struct Case {
    double v;
    std::string want;
  };
  // Each value is the shortest text that reads back exactly. Large or tiny magnitudes switch to
  // exponent form: 123456 stays plain but 1e6 becomes 1e+06. The sum 0.1+0.2 needs all 17
  // significant digits.
  const Case cases[] = {
      {0, "0"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"},
      {1e100, "1e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<StringSink>();
    Logger(sink).Info("m", {{"v", c.v}});
    EXPECT_EQ(withoutTime(sink->Contents()), "level=INFO msg=m v=" + c.want + "\n");
  }
}

TEST(Logger, StderrSinkWritesTheLineAsIs) {
  testing::internal::CaptureStderr();
  Logger(NewStderrSink()).Warn("sem conexão", {{"em", 2s}});
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(withoutTime(out), "level=WARN msg=\"sem conexão\" em=2s\n");
}

TEST(Logger, DefaultLoggerCanBeReplacedWhileInUse) {
  const Logger saved = DefaultLogger();
  auto sink = std::make_shared<StringSink>();
  // The thread keeps reading the default logger while the main thread replaces it. The final check
  // expects only the Info record, so the Debug calls must reach no sink at the default level.
  std::thread user([] {
    for (int i = 0; i < 200; ++i) DefaultLogger().Debug("ignorado");
  });
  SetDefaultLogger(Logger(sink));
  DefaultLogger().Info("padrão");
  user.join();
  // Puts the original default back so that later tests are not affected.
  SetDefaultLogger(saved);
  EXPECT_EQ(withoutTime(sink->Contents()), "level=INFO msg=padrão\n");
}

}  // namespace
}  // namespace wm
