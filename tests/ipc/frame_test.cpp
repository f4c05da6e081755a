// The helper channel's frames and token, without a connection.

#include "ipc/core/frame.hpp"

#include <gtest/gtest.h>

namespace wm::ipc {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Two calls give different tokens. Each token has exactly kTokenChars characters, all lowercase
// hex.
TEST(IpcFrame, TokensAreFreshHexAndComparedWhole) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& token : {*a, *b}) {
    EXPECT_EQ(token.size(), kTokenChars);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  std::string lastDiffers = *a;
  lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
  EXPECT_TRUE(TokenMatches(Bytes(*a), *a));
  EXPECT_FALSE(TokenMatches(Bytes(lastDiffers), *a));
  // A token cut to its first 47 characters does not match, so a prefix of the token is not enough.
  EXPECT_FALSE(TokenMatches(Bytes(a->substr(0, 47)), *a));
}

TEST(IpcFrame, SizeLimits) {
  const std::string largest(kMaxMessage, 'x');
  auto frame = FrameMessage(largest);
  ASSERT_TRUE(frame);
  // A frame is a 4-byte big-endian length followed by the body. For kMaxMessage the prefix is 00
  // 04 00 00, which is 262144 bytes.
  EXPECT_EQ(frame->size(), 4 + kMaxMessage);
  EXPECT_EQ((std::vector<uint8_t>(frame->begin(), frame->begin() + 4)),
            (std::vector<uint8_t>{0x00, 0x04, 0x00, 0x00}));
  auto tooBig = FrameMessage(largest + "x");
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().Is(ErrMessageTooBig));
  EXPECT_EQ(tooBig.error().Message(), "mensagem IPC grande demais");

  struct Case {
    std::array<uint8_t, 4> prefix;
    bool valid;
  };
  // Valid lengths run from 1 to kMaxMessage. Zero, kMaxMessage + 1 (00 04 00 01) and the all-ones
  // prefix are refused.
  for (const auto& c : std::vector<Case>{{{0, 0, 0, 0}, false},
                                         {{0, 0, 0, 1}, true},
                                         {{0, 4, 0, 0}, true},
                                         {{0, 4, 0, 1}, false},
                                         {{0xff, 0xff, 0xff, 0xff}, false}}) {
    auto length = BodyLength(c.prefix);
    EXPECT_EQ(length.has_value(), c.valid);
    if (!length) {
      EXPECT_EQ(length.error().Message(), "tamanho de mensagem IPC inválido");
    }
  }
}

TEST(IpcFrame, ReaderGivesTheSameBodiesWhereverTheStreamIsCut) {
  std::vector<uint8_t> wire;
  for (std::string_view body : {R"({"tipo":"a"})", "[1,2,3]", R"("texto")"}) {
    auto frame = FrameMessage(body);
    wire.insert(wire.end(), frame->begin(), frame->end());
  }
  // Next advances `piece` past the bytes it consumed. A success carrying no body means the frame
  // is not yet complete, so each piece is fed until it is used up.
  auto readAll = [](std::vector<std::span<const uint8_t>> pieces) {
    FrameReader reader;
    std::vector<std::string> bodies;
    for (auto piece : pieces) {
      while (!piece.empty()) {
        auto body = reader.Next(piece);
        EXPECT_TRUE(body.has_value());
        if (body && *body) bodies.push_back(**body);
      }
    }
    // Once every byte has been fed, no frame may be left half-read.
    EXPECT_FALSE(reader.InsideFrame());
    return bodies;
  };
  const std::span<const uint8_t> all = wire;
  const std::vector<std::string> expected = {R"({"tipo":"a"})", "[1,2,3]", R"("texto")"};
  // Cuts run from 0 through wire.size(), so either piece can be empty, and every split inside a
  // length prefix or a body is tried.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    EXPECT_EQ(readAll({all.first(cut), all.subspan(cut)}), expected) << "cut at " << cut;
  }

  // A bad length fails as soon as it is complete, before any body arrives.
  FrameReader reader;
  // The '{' after the zero length is never reached: the error comes as soon as the four length
  // bytes are in.
  std::vector<uint8_t> zero = {0, 0, 0, 0, '{'};
  std::span<const uint8_t> in = zero;
  auto body = reader.Next(in);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(body.error().Is(ErrBadMessageSize));
}

}  // namespace
}  // namespace wm::ipc
