/*
 * Checks the WebSocket framing helpers against bytes built by hand: masking in place and by copy
 * against a plain XOR, sealing a client frame into a packet buffer's headroom with the shortest
 * header, and cutting a close reason to fit a control frame. Most of the file drives
 * ServerFrameReader, an incremental parser that consumes the spans it is given from the front. The
 * Read helper feeds the wire in pieces, calls Next until the reader asks for more, and joins each
 * message's data pieces into one Record, so any split of the same wire must give equal records.
 * Frame builds the server frames, including wrong or non-minimal lengths for the rejection cases.
 */
#include "net/core/ws_frame.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace wm::ws {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = ServerFrameReader::Event::Kind;

// Used for every masked frame in this file; ExpectedClientHeader and Frame append these same four
// bytes after the length.
const MaskKey kKey = {0x37, 0xFA, 0x21, 0x3D};

// Counts up from first and wraps at 256, so Pattern(3, 0xFE) is FE FF 00.
Bytes Pattern(size_t n, uint8_t first = 1) {
  Bytes out(n);
  for (auto& b : out) b = first++;
  return out;
}

// The plain rule that the helpers are compared against: byte i is XORed with key[i % 4], counting
// from the start of the span.
Bytes ReferenceMask(std::span<const uint8_t> in, MaskKey key) {
  Bytes out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = static_cast<uint8_t>(in[i] ^ key[i % 4]);
  return out;
}

TEST(WsMask, MatchesTheBytewiseRuleAtEveryLengthAndAlignment) {
  const Bytes source = Pattern(80, 0x90);
  // Every start offset within 8 bytes and every length up to 70 cover empty input, spans shorter
  // than the key and tails after many whole key periods. The expected buffer is the whole source
  // with only the slice replaced, so a write past the slice also fails.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length <= 70; ++length) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " length " + std::to_string(length));
      const auto in = std::span(source).subspan(offset, length);
      Bytes expected = source;
      const Bytes masked = ReferenceMask(in, kKey);
      std::copy(masked.begin(), masked.end(), expected.begin() + static_cast<ptrdiff_t>(offset));

      Bytes inPlace = source;
      MaskInPlace(std::span(inPlace).subspan(offset, length), kKey);
      EXPECT_EQ(inPlace, expected);
      // XOR with the same key undoes itself, so a second pass must give back the source.
      MaskInPlace(std::span(inPlace).subspan(offset, length), kKey);
      EXPECT_EQ(inPlace, source);

      Bytes copied = source;
      // Writes the masked copy of in into the same-offset slice of another buffer and leaves the
      // source untouched.
      CopyMasked(std::span(copied).subspan(offset, length), in, kKey);
      EXPECT_EQ(copied, expected);
    }
  }
}

// The header a client frame of this length must carry, key included.
Bytes ExpectedClientHeader(uint8_t b0, uint64_t length) {
  // The mask bit is set in the second byte for every length: 0x80|length up to 125, then 0xFE or
  // 0xFF, which are the 126 and 127 markers with the mask bit. Length 300 gives b0, FE, 01, 2C and
  // the key, 8 bytes in all.
  Bytes h = {b0};
  if (length <= 125) {
    h.push_back(static_cast<uint8_t>(0x80 | length));
  } else if (length <= 0xFFFF) {
    h.insert(h.end(), {0xFE, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  } else {
    h.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<uint8_t>(length >> shift));
  }
  h.insert(h.end(), kKey.begin(), kKey.end());
  return h;
}

TEST(WsClientFrame, SealMasksInPlaceAndPrependsTheShortestHeader) {
  struct Case {
    size_t length;
    Opcode op;
    size_t headroom;
    bool fits;
  };
  // A header needs 6 bytes up to length 125, 8 up to 65535 and 14 above that. Each false case has
  // one byte less headroom than its length needs, while 65536 with 14 and 125 with 6 fit exactly.
  const Case cases[] = {
      {0, Opcode::kPong, 16, true},          {125, Opcode::kBinary, 16, true},
      {126, Opcode::kBinary, 16, true},      {65535, Opcode::kBinary, 16, true},
      {65536, Opcode::kBinary, 14, true},    {0, Opcode::kBinary, 5, false},
      {126, Opcode::kBinary, 7, false},      {65536, Opcode::kBinary, 13, false},
      {125, Opcode::kContinuation, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + " headroom " + std::to_string(c.headroom));
    // 70000 bytes hold the largest payload, 65536, with room to spare.
    packet::PacketPool pool({.slotSize = 70000, .headroom = c.headroom, .chunkSlots = 1});
    auto frame = pool.Acquire();
    const Bytes payload = Pattern(c.length);
    auto room = frame.Append(c.length);
    ASSERT_TRUE(room);
    std::copy(payload.begin(), payload.end(), room->begin());

    ASSERT_EQ(SealClientFrame(frame, c.op, kKey), c.fits);
    // A seal that does not fit must leave both the headroom and the unmasked payload as they were.
    if (!c.fits) {
      EXPECT_EQ(frame.Headroom(), c.headroom);
      EXPECT_EQ(testing::Bytes(frame.Data()), payload);
      continue;
    }
    // FIN is always set: 0x80 plus the opcode.
    const Bytes header = ExpectedClientHeader(0x80 | static_cast<uint8_t>(c.op), c.length);
    EXPECT_EQ(ClientHeaderSize(c.length), header.size());
    ASSERT_EQ(frame.Size(), header.size() + c.length);
    EXPECT_EQ(testing::Bytes(frame.Data().first(header.size())), header);
    auto body = frame.Data().subspan(header.size());
    // Unmasks the body to compare it with the payload, then masks it again so the frame matches
    // what BuildClientFrame builds from the same inputs.
    MaskInPlace(body, kKey);
    EXPECT_EQ(testing::Bytes(body), payload);
    MaskInPlace(body, kKey);
    EXPECT_EQ(BuildClientFrame(c.op, payload, kKey), testing::Bytes(frame.Data()));
  }
}

TEST(WsClientFrame, ClosePayloadCutsTheReasonAtACharacterBoundary) {
  // The code goes first, big-endian, so 4001 becomes 0x0FA1. The whole payload is capped at 125
  // bytes, so a 200-character reason keeps 123.
  EXPECT_EQ(ClosePayload(1000, ""), (Bytes{0x03, 0xE8}));
  EXPECT_EQ(ClosePayload(4001, "tchau"), (Bytes{0x0F, 0xA1, 't', 'c', 'h', 'a', 'u'}));
  EXPECT_EQ(ClosePayload(1000, std::string(200, 'a')).size(), 125u);
  // "é" is two bytes; at 122 + 2 it would end past 123 and is left out whole.
  const auto cut = ClosePayload(1000, std::string(122, 'a') + "é");
  // The result is two code bytes plus the 122 'a's; cutting inside the two-byte character would
  // have left half a character at the end.
  EXPECT_EQ(cut.size(), 124u);
  EXPECT_EQ(cut.back(), 'a');
}

// A server frame. `length` overrides the encoded length (a wrong or non-minimal one); `extended`
// forces the 16-bit (126) or 64-bit (127) form.
struct FrameSpec {
  uint8_t b0;
  Bytes payload;
  bool masked = false;
  std::optional<uint64_t> length = {};
  uint8_t extended = 0;
};

// Picks the shortest length form unless extended forces one. For example, extended 126 with "abc"
// writes 126, 00, 03, a length that would fit in 7 bits. With masked set the key is added, but the
// payload is appended as given.
Bytes Frame(const FrameSpec& f) {
  const uint64_t length = f.length.value_or(f.payload.size());
  const uint8_t maskBit = f.masked ? 0x80 : 0;
  uint8_t form = f.extended;
  if (form == 0) form = length <= 125 ? 0 : length <= 0xFFFF ? 126 : 127;
  Bytes out = {f.b0};
  if (form == 0) {
    out.push_back(static_cast<uint8_t>(maskBit | length));
  } else {
    out.push_back(static_cast<uint8_t>(maskBit | form));
    for (int shift = form == 126 ? 8 : 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<uint8_t>(length >> shift));
    }
  }
  if (f.masked) out.insert(out.end(), kKey.begin(), kKey.end());
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Close(uint16_t code, std::string_view reason) {
  // 0x88 is a close frame with FIN set.
  return Frame({0x88, ClosePayload(code, reason)});
}

// What the reader said, with a message's data pieces joined.
struct Record {
  Kind kind;
  Bytes bytes;
  uint16_t code = 0;
  // Whether the last data piece joined into this record ended its message.
  bool end = false;
  // Defaulted so ASSERT_EQ can compare whole lists of records.
  bool operator==(const Record&) const = default;
};

// Lets gtest print a Record on failure with its byte count instead of every byte.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{kind " << r.kind << ", " << r.bytes.size() << " bytes, code " << r.code << ", end "
      << r.end << "}";
}

// Feeds `wire` cut at `cuts` (ascending) and records the events until a close or a failure.
std::vector<Record> Read(std::span<const uint8_t> wire, const std::vector<size_t>& cuts,
                         uint64_t maxMessage = 1 << 20) {
  // maxMessage limits the total size of one message across all its fragments.
  ServerFrameReader reader(maxMessage);
  std::vector<Record> out;
  size_t from = 0;
  // Runs one more pass than there are cuts, so the last piece runs from the final cut to the end
  // of the wire. A cut at 0 or at the end gives an empty piece.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : wire.size();
    const auto piece = wire.subspan(from, to - from);
    from = to;
    auto in = piece;
    for (;;) {
      // Next consumes from the front of in. kNeedMore must come only once the piece is used up, so
      // the reader has to carry a partly read header over to the next piece itself.
      const auto event = reader.Next(in);
      if (event.kind == Kind::kNeedMore) {
        EXPECT_TRUE(in.empty());
        break;
      }
      if (event.kind == Kind::kData) {
        // Never copied: a view into the very piece just given, ending where the reader stopped.
        EXPECT_TRUE(event.bytes.data() >= piece.data() && event.bytes.data() <= in.data());
        EXPECT_EQ(event.bytes.data() + event.bytes.size(), in.data());
        // A new record starts unless the previous one is unfinished data. A message's pieces
        // therefore join across cuts, while a ping between fragments still splits them into two
        // records.
        if (out.empty() || out.back().kind != Kind::kData || out.back().end) {
          out.push_back({Kind::kData, {}});
        }
        out.back().bytes.insert(out.back().bytes.end(), event.bytes.begin(), event.bytes.end());
        out.back().end = event.messageEnd;
        continue;
      }
      // Control events have their bytes copied, because the piece they point into is not kept.
      out.push_back({event.kind, testing::Bytes(event.bytes), event.code});
      if (event.kind == Kind::kClose || event.kind == Kind::kFail) {
        EXPECT_EQ(reader.Next(in).kind, Kind::kFail);  // done for good
        return out;
      }
    }
  }
  // Reached when the wire ends with no close and no failure.
  return out;
}

TEST(WsServerFrameReader, GivesTheSameEventsWhereverTheWireIsCut) {
  const Bytes big = Pattern(65536, 7);
  const std::vector<Bytes> frames = {
      Frame({0x02, testing::Bytes("hello, ")}),        // binary, not FIN
      Frame({0x89, testing::Bytes("are you there")}),  // a ping between the fragments
      Frame({0x00, Pattern(300)}),                     // continuation, 16-bit length
      Frame({0x8A, {}}),                               // an empty pong
      Frame({0x80, testing::Bytes("world")}),          // the FIN continuation
      Frame({0x82, {}}),                               // an empty message
      Frame({0x02, {}}),                               // an empty first fragment: no event
      Frame({0x80, big}),                              // 64-bit length
      Close(1001, "indo embora"),
  };
  Bytes wire;
  // The start offset of each frame, used to pick cuts that split a header.
  std::vector<size_t> boundaries;
  for (const auto& f : frames) {
    boundaries.push_back(wire.size());
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // "hello, " and the 300 bytes stay separate because the ping record lies between them. The empty
  // first fragment and the big continuation form a single record.
  const std::vector<Record> expected = {
      {Kind::kData, testing::Bytes("hello, ")},
      {Kind::kPing, testing::Bytes("are you there")},
      {Kind::kData, Pattern(300)},
      {Kind::kPong, {}},
      {Kind::kData, testing::Bytes("world"), 0, true},
      {Kind::kData, {}, 0, true},
      {Kind::kData, big, 0, true},
      {Kind::kClose, testing::Bytes("indo embora"), 1001},
  };
  const auto whole = Read(wire, {});
  ASSERT_EQ(whole, expected);

  // Every cut near a frame's start (all of its header) and a sample inside the long payload.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    // Sixteen bytes past each start cover every header byte, since the longest unmasked server
    // header is 10 bytes. Elsewhere, every 4099th offset samples the 64 KiB payload, and the end
    // gives one whole piece.
    const bool nearStart = std::any_of(boundaries.begin(), boundaries.end(),
                                       [&](size_t b) { return cut >= b && cut <= b + 16; });
    if (!nearStart && cut % 4099 != 0 && cut != wire.size()) continue;
    ASSERT_EQ(Read(wire, {cut}), expected) << "cut at " << cut;
  }
  std::vector<size_t> everyByte(wire.size());
  // Cuts at 1 through the size of the wire feed one byte per piece, with the last piece empty.
  for (size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = i + 1;
  EXPECT_EQ(Read(wire, everyByte), expected);
}

TEST(WsServerFrameReader, RejectsWhatAServerMustNotSend) {
  const Bytes open = Frame({0x02, testing::Bytes("abc")});  // a message left open
  auto close = [](uint16_t code) { return Close(code, "x"); };
  // 1002 is the protocol-error code, 1003 is for data of a kind the endpoint does not accept, 1009
  // is for a message that is too big, and 1005 is reported when a close carries no code. Each of
  // 0xC2, 0xA2 and 0x92 sets FIN plus one reserved bit.
  struct Case {
    const char* name;
    Bytes wire;
    Kind kind;
    uint16_t code;
    // With a limit of 10, fragments of 6 and 5 bytes fail, while 6 and 4 pass and the next 10-byte
    // message starts its own count.
    uint64_t maxMessage = 1 << 20;
  };
  const Case cases[] = {
      {"masked", Frame({0x82, testing::Bytes("abc"), true}), Kind::kFail, 1002},
      {"rsv1", Frame({0xC2, {}}), Kind::kFail, 1002},
      {"rsv2", Frame({0xA2, {}}), Kind::kFail, 1002},
      {"rsv3", Frame({0x92, {}}), Kind::kFail, 1002},
      {"opcode 3", Frame({0x83, {}}), Kind::kFail, 1002},
      {"opcode 11", Frame({0x8B, {}}), Kind::kFail, 1002},
      {"ping without fin", Frame({0x09, {}}), Kind::kFail, 1002},
      {"ping of 126 bytes", Frame({0x89, Pattern(126)}), Kind::kFail, 1002},
      {"continuation with no message", Frame({0x80, testing::Bytes("abc")}), Kind::kFail, 1002},
      {"binary inside a message", Join({open, Frame({0x82, {}})}), Kind::kFail, 1002},
      {"text inside a message", Join({open, Frame({0x81, {}})}), Kind::kFail, 1002},
      {"top bit of a 64-bit length", Frame({0x82, {}, false, uint64_t{1} << 63}), Kind::kFail,
       1002},
      {"16-bit length under 126", Frame({0x82, testing::Bytes("abc"), false, {}, 126}), Kind::kFail,
       1002},
      {"64-bit length under 65536", Frame({0x82, testing::Bytes("abc"), false, {}, 127}),
       Kind::kFail, 1002},
      {"close of one byte", Frame({0x88, {0x03}}), Kind::kFail, 1002},
      {"close 999", close(999), Kind::kFail, 1002},
      {"close 1004", close(1004), Kind::kFail, 1002},
      {"close 1005", close(1005), Kind::kFail, 1002},
      {"close 1006", close(1006), Kind::kFail, 1002},
      {"close 1015", close(1015), Kind::kFail, 1002},
      {"close 2999", close(2999), Kind::kFail, 1002},
      {"close 5000", close(5000), Kind::kFail, 1002},
      {"close 1000", close(1000), Kind::kClose, 1000},
      {"close 1003", close(1003), Kind::kClose, 1003},
      {"close 1012 (server restarting)", close(1012), Kind::kClose, 1012},
      {"close 1007", close(1007), Kind::kClose, 1007},
      {"close 1011", close(1011), Kind::kClose, 1011},
      {"close 3000", close(3000), Kind::kClose, 3000},
      {"close 4999", close(4999), Kind::kClose, 4999},
      {"close without payload", Frame({0x88, {}}), Kind::kClose, 1005},
      {"text", Frame({0x81, testing::Bytes("oi")}), Kind::kFail, 1003},
      {"text in fragments", Frame({0x01, testing::Bytes("oi")}), Kind::kFail, 1003},
      {"one frame over the limit", Frame({0x82, Pattern(11)}), Kind::kFail, 1009, 10},
      {"fragments over the limit", Join({Frame({0x02, Pattern(6)}), Frame({0x80, Pattern(5)})}),
       Kind::kFail, 1009, 10},
      {"fragments at the limit",
       Join({Frame({0x02, Pattern(6)}), Frame({0x80, Pattern(4)}), Frame({0x82, Pattern(10)}),
             close(1000)}),
       Kind::kClose, 1000, 10},
  };
  // Only the last record is checked: the event the reader ended on and its code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = Read(c.wire, {}, c.maxMessage);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, c.kind);
    EXPECT_EQ(records.back().code, c.code);
  }

  // The texts the connection's error carries.
  std::span<const uint8_t> in;
  // Each frame buffer lives until the check after it, since in is only a view into it, and the
  // reason texts are compared exactly.
  const Bytes text = Frame({0x81, {}});
  in = text;
  EXPECT_EQ(ServerFrameReader().Next(in).reason, "websocket: mensagem de texto num fluxo binário");
  const Bytes big = Frame({0x82, Pattern(11)});
  in = big;
  EXPECT_EQ(ServerFrameReader(10).Next(in).reason,
            "lendo do websocket: mensagem maior que o limite");
  const Bytes masked = Frame({0x82, {}, true});
  in = masked;
  EXPECT_EQ(ServerFrameReader().Next(in).reason, "websocket: quadro do servidor mascarado");
}

}  // namespace
}  // namespace wm::ws
