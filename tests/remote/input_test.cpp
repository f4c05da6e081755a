#include "remote/input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace wm::remote {
namespace {

using platform::winInput;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A record as one line, so that tables and failures read alike.
std::string Describe(const winInput& r) {
  char text[96];
  if (r.type == platform::kInputMouse) {
    std::snprintf(text, sizeof text, "mouse dx=%d dy=%d data=%d flags=0x%04x", r.mi.dx, r.mi.dy,
                  static_cast<int32_t>(r.mi.mouseData), r.mi.flags);
  } else if (r.type == platform::kInputKeyboard) {
    std::snprintf(text, sizeof text, "key vk=0x%02x scan=0x%02x flags=0x%04x", r.ki.vk, r.ki.scan,
                  r.ki.flags);
  } else {
    std::snprintf(text, sizeof text, "type %u", r.type);
  }
  return text;
}

InputEvent Type(const char* t) {
  InputEvent e;
  e.T = t;
  return e;
}
InputEvent Move(int64_t x, int64_t y) {
  InputEvent e = Type("mm");
  e.X = x;
  e.Y = y;
  return e;
}
InputEvent Button(const char* t, int64_t b) {
  InputEvent e = Type(t);
  e.B = b;
  return e;
}
InputEvent Wheel(int64_t dx, int64_t dy) {
  InputEvent e = Type("wh");
  e.DX = dx;
  e.DY = dy;
  return e;
}
InputEvent Key(const char* t, const char* code) {
  InputEvent e = Type(t);
  e.Code = code;
  return e;
}

TEST(InputTranslation, Records) {
  struct Case {
    InputEvent event;
    const char* want;
  };
  const Case cases[] = {
      {Move(100, 200), "mouse dx=100 dy=200 data=0 flags=0x8001"},
      {Move(-5, 70000), "mouse dx=0 dy=65535 data=0 flags=0x8001"},
      {Move(INT64_MAX, INT64_MIN), "mouse dx=65535 dy=0 data=0 flags=0x8001"},
      {Button("md", 0), "mouse dx=0 dy=0 data=0 flags=0x0002"},
      {Button("md", 1), "mouse dx=0 dy=0 data=0 flags=0x0020"},
      {Button("md", 2), "mouse dx=0 dy=0 data=0 flags=0x0008"},
      {Button("mu", 0), "mouse dx=0 dy=0 data=0 flags=0x0004"},
      {Button("mu", 1), "mouse dx=0 dy=0 data=0 flags=0x0040"},
      {Button("mu", 2), "mouse dx=0 dy=0 data=0 flags=0x0010"},
      // No amount at all is still a vertical turn of 0.
      {Wheel(0, 0), "mouse dx=0 dy=0 data=0 flags=0x0800"},
      {Wheel(0, -240), "mouse dx=0 dy=0 data=-240 flags=0x0800"},
      // Both axes: only the horizontal one is sent.
      {Wheel(-120, 120), "mouse dx=0 dy=0 data=-120 flags=0x1000"},
      {Key("kd", "KeyA"), "key vk=0x00 scan=0x1e flags=0x0008"},
      {Key("ku", "KeyA"), "key vk=0x00 scan=0x1e flags=0x000a"},
      {Key("kd", "ArrowUp"), "key vk=0x00 scan=0x48 flags=0x0009"},
      {Key("ku", "ArrowUp"), "key vk=0x00 scan=0x48 flags=0x000b"},
      {Key("kd", "Pause"), "key vk=0x13 scan=0x00 flags=0x0000"},
      {Key("ku", "Pause"), "key vk=0x13 scan=0x00 flags=0x0002"},
      {Key("ku", "NumLock"), "key vk=0x90 scan=0x00 flags=0x0002"},
  };
  for (const Case& c : cases) {
    auto record = toWinInput(c.event);
    ASSERT_TRUE(record.has_value()) << c.want << ": " << record.error().Message();
    EXPECT_EQ(Describe(*record), c.want);
    if (record->type == platform::kInputMouse) {
      EXPECT_EQ(record->mi.time, 0u);
      EXPECT_EQ(record->mi.extraInfo, 0u);
    } else {
      EXPECT_EQ(record->ki.time, 0u);
      EXPECT_EQ(record->ki.extraInfo, 0u);
    }
  }
}

TEST(InputTranslation, Errors) {
  struct Case {
    InputEvent event;
    const char* want;
  };
  const Case cases[] = {
      {Type("kf"), R"(evento "kf" desconhecido)"},
      {Type("rel"), R"(evento "rel" desconhecido)"},
      {Type(""), R"(evento "" desconhecido)"},
      {Type("x\n"), R"(evento "x\n" desconhecido)"},
      {Button("md", 3), "botão 3 desconhecido"},
      {Button("mu", -1), "botão -1 desconhecido"},
      {Key("kd", "MediaPlayPause"), R"(tecla "MediaPlayPause" desconhecida)"},
      {Key("ku", ""), R"(tecla "" desconhecida)"},
      // Key codes match exactly.
      {Key("kd", "keya"), R"(tecla "keya" desconhecida)"},
  };
  for (const Case& c : cases) {
    auto record = toWinInput(c.event);
    ASSERT_FALSE(record.has_value()) << c.want;
    EXPECT_EQ(record.error().Message(), c.want);
  }
}

TEST(InputKeyMap, Entries) {
  EXPECT_EQ(keyMap.size(), 119u);
  struct Case {
    const char* code;
    uint16_t scan;
    bool extended;
    uint16_t vk;
  };
  const Case cases[] = {
      {"Escape", 0x01, false, 0},      {"Digit0", 0x0B, false, 0},
      {"KeyM", 0x32, false, 0},        {"NumpadMultiply", 0x37, false, 0},
      {"ScrollLock", 0x46, false, 0},  {"IntlBackslash", 0x56, false, 0},
      {"F13", 0x64, false, 0},         {"F23", 0x6E, false, 0},
      {"F24", 0x76, false, 0},         {"IntlRo", 0x73, false, 0},
      {"NumpadComma", 0x7E, false, 0}, {"NumpadEnter", 0x1C, true, 0},
      {"PrintScreen", 0x37, true, 0},  {"Delete", 0x53, true, 0},
      {"ContextMenu", 0x5D, true, 0},  {"Pause", 0, false, 0x13},
      {"NumLock", 0, false, 0x90},
  };
  for (const Case& c : cases) {
    auto it = keyMap.find(c.code);
    ASSERT_NE(it, keyMap.end()) << c.code;
    EXPECT_EQ(it->second.code, c.scan) << c.code;
    EXPECT_EQ(it->second.extended, c.extended) << c.code;
    EXPECT_EQ(it->second.vk, c.vk) << c.code;
  }
  size_t extended = 0;
  size_t byVk = 0;
  for (const auto& [code, key] : keyMap) {
    if (key.extended) ++extended;
    if (key.vk != 0) {
      ++byVk;
      EXPECT_EQ(key.code, 0) << code;
      EXPECT_FALSE(key.extended) << code;
    }
  }
  EXPECT_EQ(extended, 18u);
  EXPECT_EQ(byVk, 2u);
}

TEST(InputDecode, ObjectsOnly) {
  auto event = DecodeInputEvent(R"({"t":"mm","x":-5,"y":70000,"novo":[1,{"a":2}],"code":"KeyA"})");
  ASSERT_TRUE(event.has_value()) << event.error().Message();
  EXPECT_EQ(event->T, "mm");
  EXPECT_EQ(event->X, -5);
  EXPECT_EQ(event->Y, 70000);
  EXPECT_EQ(event->Code, "KeyA");

  for (const char* bad : {"null", "[]", R"("mm")", "1", "", "{", R"({"t":1})", R"({"x":"1"})",
                          R"({"dy":1.5})", R"({"code":null,"b":true})"}) {
    EXPECT_FALSE(DecodeInputEvent(bad).has_value()) << bad;
  }
}

// An injector whose records are kept instead of sent.
class InjectorTest : public ::testing::Test {
 protected:
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const winInput& r : sent_) out.push_back(Describe(r));
    sent_.clear();
    return out;
  }

  std::vector<winInput> sent_;
  Result<void> sendResult_;
  WindowsInjector injector_{[this](const winInput& r) -> Result<void> {
    sent_.push_back(r);
    return sendResult_;
  }};
};

TEST_F(InjectorTest, ReleaseEventLetsGoOfAButton) {
  ASSERT_TRUE(injector_.Inject(Button("md", 1)).has_value());
  EXPECT_THAT(Sent(), ElementsAre("mouse dx=0 dy=0 data=0 flags=0x0020"));
  ASSERT_TRUE(injector_.Inject(Type("rel")).has_value());
  EXPECT_THAT(Sent(), ElementsAre("mouse dx=0 dy=0 data=0 flags=0x0040"));
  injector_.ReleaseAll();
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(InjectorTest, ReleaseAllSendsKeyUpsForHeldKeysOnly) {
  ASSERT_TRUE(injector_.Inject(Key("kd", "ShiftLeft")).has_value());
  ASSERT_TRUE(injector_.Inject(Key("kd", "KeyA")).has_value());
  ASSERT_TRUE(injector_.Inject(Move(1, 2)).has_value());
  Sent();
  injector_.ReleaseAll();
  EXPECT_THAT(Sent(), UnorderedElementsAre("key vk=0x00 scan=0x2a flags=0x000a",
                                           "key vk=0x00 scan=0x1e flags=0x000a"));
  injector_.ReleaseAll();
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(InjectorTest, RejectedEventsSendAndRecordNothing) {
  for (const InputEvent& bad : {Key("kd", "MediaPlayPause"), Button("md", 3), Type("kf")}) {
    EXPECT_FALSE(injector_.Inject(bad).has_value());
  }
  injector_.ReleaseAll();
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(InjectorTest, KeyReleasedTwiceSendsTwoKeyUps) {
  ASSERT_TRUE(injector_.Inject(Key("kd", "KeyA")).has_value());
  ASSERT_TRUE(injector_.Inject(Key("ku", "KeyA")).has_value());
  ASSERT_TRUE(injector_.Inject(Key("ku", "KeyA")).has_value());
  EXPECT_THAT(Sent(), ElementsAre("key vk=0x00 scan=0x1e flags=0x0008",
                                  "key vk=0x00 scan=0x1e flags=0x000a",
                                  "key vk=0x00 scan=0x1e flags=0x000a"));
  injector_.ReleaseAll();
  EXPECT_THAT(Sent(), IsEmpty());
}

TEST_F(InjectorTest, PressStandsWhenSendingFails) {
  sendResult_ = Fail("SendInput: acesso negado");
  auto result = injector_.Inject(Button("md", 2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "SendInput: acesso negado");
  Sent();
  // Release errors are ignored: every held button and key is still tried.
  ASSERT_FALSE(injector_.Inject(Key("kd", "ControlLeft")).has_value());
  Sent();
  injector_.ReleaseAll();
  EXPECT_THAT(Sent(), ElementsAre("key vk=0x00 scan=0x1d flags=0x000a",
                                  "mouse dx=0 dy=0 data=0 flags=0x0010"));
}

}  // namespace
}  // namespace wm::remote
