/*
 * Client-side WebSocket framing: masking, writing headers for outgoing frames, building close
 * payloads, and incrementally parsing frames from the server. SealClientFrame masks the payload
 * where it lies and then writes the header from WriteClientHeader into the buffer's headroom.
 * BuildClientFrame writes the same header into a new vector and copies the payload in masked.
 * ServerFrameReader::Next runs a state machine. ReadHeader gathers header bytes into header_, and
 * StartFrame checks the length and the message order and then picks kData or kControl. Data comes
 * out as views into the caller's buffer, while control payloads are buffered whole and turned into
 * events by ControlEvent. Fail, and any close frame, leave the reader in kDone.
 */
#include "net/core/ws_frame.hpp"

#include <algorithm>
#include <cstring>

#include "packet/endian.hpp"

namespace wm::ws {
namespace {

// The key twice over, as a word: XORing it into 8 loaded bytes masks them with the phase starting
// at the first. Built by memcpy, so it matches the byte order of the loads on any machine.
uint64_t KeyWord(MaskKey key) {
  // For key bytes k0 k1 k2 k3, the array holds k0 k1 k2 k3 k0 k1 k2 k3.
  uint8_t twice[8];
  std::memcpy(twice, key.data(), 4);
  std::memcpy(twice + 4, key.data(), 4);
  uint64_t word;
  std::memcpy(&word, twice, 8);
  return word;
}

// out and in may be the same bytes (masking in place), never partly overlapping.
void Mask(uint8_t* out, const uint8_t* in, size_t n, MaskKey key) {
  // Every 8-byte block starts at an offset that is a multiple of 8, and so a multiple of 4, which
  // means the word's phase matches key[i % 4] at the start of each block.
  const uint64_t word = KeyWord(key);
  size_t i = 0;
  // Four words at a time: independent operations the processor (or the compiler's vectorizer)
  // can run side by side.
  for (; i + 32 <= n; i += 32) {
    uint64_t v[4];
    std::memcpy(v, in + i, 32);
    v[0] ^= word;
    v[1] ^= word;
    v[2] ^= word;
    v[3] ^= word;
    std::memcpy(out + i, v, 32);
  }
  // For n = 45, the 32-byte loop covers bytes 0-31, this loop covers 32-39, and the byte loop
  // masks 40-44.
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= word;
    std::memcpy(out + i, &v, 8);
  }
  // The tail picks the key byte by i % 4, so its phase continues from wherever the word loops
  // stopped.
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ key[i % 4]);
}

// The header of a masked client frame, written into `out` (ClientHeaderSize(length) bytes).
void WriteClientHeader(uint8_t* out, Opcode op, uint64_t length, MaskKey key) {
  // FIN is set on every frame, so each client frame is a whole message; the low four bits carry
  // the opcode.
  out[0] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op));
  size_t at = 2;
  // The length uses the shortest form, and the MASK bit is set in each case. For example, length
  // 300 gives out[1] = 0x80|126, bytes 2-3 = 0x01 0x2C and the key at 4-7, which is 8 bytes as
  // ClientHeaderSize(300) says.
  if (length <= 125) {
    out[1] = static_cast<uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[1] = 0x80 | 126;
    packet::StoreBE16(out + 2, static_cast<uint16_t>(length));
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    packet::StoreBE64(out + 2, length);
    at = 10;
  }
  std::memcpy(out + at, key.data(), 4);
}

bool IsControl(Opcode op) { return static_cast<uint8_t>(op) >= 8; }

using Event = ServerFrameReader::Event;

Event MakeEvent(Event::Kind kind, std::span<const uint8_t> bytes = {}, uint16_t code = 0) {
  Event event;
  event.kind = kind;
  event.bytes = bytes;
  event.code = code;
  return event;
}

}  // namespace

void MaskInPlace(std::span<uint8_t> bytes, MaskKey key) {
  Mask(bytes.data(), bytes.data(), bytes.size(), key);
}

void CopyMasked(std::span<uint8_t> out, std::span<const uint8_t> in, MaskKey key) {
  Mask(out.data(), in.data(), std::min(out.size(), in.size()), key);
}

size_t ClientHeaderSize(uint64_t payloadLength) {
  // The base header is 2 bytes plus the 4-byte key, which makes 6; a 16-bit length adds 2 for 8,
  // and a 64-bit length adds 8 for 14.
  if (payloadLength <= 125) return 6;
  if (payloadLength <= 0xFFFF) return 8;
  return 14;
}

bool SealClientFrame(packet::PacketBuffer& frame, Opcode op, MaskKey key) {
  const uint64_t length = frame.Size();
  const size_t headerSize = ClientHeaderSize(length);
  // The headroom is checked before masking, so a false return leaves the payload bytes unmasked.
  if (frame.Headroom() < headerSize) return false;
  // The payload is masked before the header exists, so the key phase starts at the first payload
  // byte and the header stays unmasked.
  MaskInPlace(frame.Data(), key);
  auto header = frame.Prepend(headerSize);
  WriteClientHeader(header->data(), op, length, key);
  return true;
}

std::vector<uint8_t> BuildClientFrame(Opcode op, std::span<const uint8_t> payload, MaskKey key) {
  const size_t headerSize = ClientHeaderSize(payload.size());
  std::vector<uint8_t> out(headerSize + payload.size());
  WriteClientHeader(out.data(), op, payload.size(), key);
  // The payload is masked into the vector's tail right after the header; the caller's payload is
  // left unmasked.
  CopyMasked(std::span(out).subspan(headerSize), payload, key);
  return out;
}

std::vector<uint8_t> ClosePayload(uint16_t code, std::string_view reason) {
  // At most 123 reason bytes are kept, so the 2-byte code plus the reason fit in 125. If the first
  // dropped byte is a continuation byte, the cut moves back to the lead byte of that character, so
  // the whole character is left out.
  size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Never half a character: back off over UTF-8 continuation bytes (10xxxxxx) at the cut.
  if (keep < reason.size()) {
    while (keep > 0 && (static_cast<uint8_t>(reason[keep]) & 0xC0) == 0x80) --keep;
  }
  std::vector<uint8_t> out(2 + keep);
  // The code takes the first two bytes, big-endian.
  packet::StoreBE16(out.data(), code);
  std::copy_n(reason.data(), keep, out.data() + 2);
  return out;
}

bool IsValidCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

ServerFrameReader::ServerFrameReader(uint64_t maxMessage) : maxMessage_(maxMessage) {}

// The loop lets one call go straight from a finished header into that frame's payload.
ServerFrameReader::Event ServerFrameReader::Next(std::span<const uint8_t>& in) {
  for (;;) {
    switch (state_) {
      case State::kDone:
        // The reader consumes nothing once done, and each call gives a fresh kFail.
        return Fail(1002, "websocket: leitura depois do fim");

      case State::kHeader: {
        Event event = ReadHeader(in);
        // kNeedMore with the state still kHeader means the input ran out mid-header. kNeedMore
        // with the state changed means a header just completed, so the payload is read in the same
        // call. kFail comes back directly.
        if (event.kind != Event::kNeedMore || state_ == State::kHeader) return event;
        continue;  // a payload follows
      }

      case State::kData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
        // Payload is still owed but no input is left. An empty frame (remaining_ 0) goes on so
        // that it can end its message.
        if (n == 0 && remaining_ != 0) return {};
        // This is a view into the caller's buffer; nothing is copied.
        const auto bytes = in.first(n);
        in = in.subspan(n);
        remaining_ -= n;
        const bool end = remaining_ == 0 && fin_;
        if (remaining_ == 0) {
          state_ = State::kHeader;
          // The message closes only when the payload of its FIN frame is fully read.
          if (fin_) messageOpen_ = false;
        }
        // An empty frame that ends a message still says so; one that does not says nothing.
        if (n == 0 && !end) continue;
        Event event = MakeEvent(Event::kData, bytes);
        event.messageEnd = end;
        return event;
      }

      case State::kControl: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
        // This stays within control_ because ReadHeader rejects control lengths over 125 and
        // StartFrame resets controlLength_.
        std::copy_n(in.data(), n, control_.data() + controlLength_);
        controlLength_ += n;
        in = in.subspan(n);
        remaining_ -= n;
        if (remaining_ != 0) return {};
        state_ = State::kHeader;
        // The state is reset before ControlEvent, which sets kDone for a close.
        return ControlEvent();
      }
    }
  }
}

// Gathers the header: the first two bytes, then the extended length they announce. Checks what it
// can as soon as the bytes are there, so a bad frame fails without waiting for the rest.
ServerFrameReader::Event ServerFrameReader::ReadHeader(std::span<const uint8_t>& in) {
  for (;;) {
    size_t want = 2;
    if (headerLength_ >= 2) {
      const uint8_t length7 = header_[1] & 0x7F;
      // Once the first two bytes are in, a 7-bit length of 126 needs 4 header bytes and 127 needs
      // 10.
      want = length7 == 127 ? 10 : length7 == 126 ? 4 : 2;
    }
    // Only the bytes still missing from the header are taken, so payload bytes stay in `in`.
    const size_t n = std::min(want - headerLength_, in.size());
    std::copy_n(in.data(), n, header_.data() + headerLength_);
    headerLength_ += n;
    in = in.subspan(n);
    // A partial header stays in header_ until the next call.
    if (headerLength_ < want) return {};

    // The first two bytes are checked only in the pass where they arrive; later passes have want 4
    // or 10 and skip this.
    if (want == 2) {
      const uint8_t b0 = header_[0];
      const uint8_t b1 = header_[1];
      // The RSV1-3 bits must be zero.
      if ((b0 & 0x70) != 0) return Fail(1002, "websocket: bits reservados no quadro");
      if ((b1 & 0x80) != 0) return Fail(1002, "websocket: quadro do servidor mascarado");
      const uint8_t op = b0 & 0x0F;
      // The accepted opcodes are 0, 1, 2, 8, 9 and 10.
      if (op > 2 && (op < 8 || op > 10)) return Fail(1002, "websocket: opcode desconhecido");
      if (op >= 8) {
        if ((b0 & 0x80) == 0) return Fail(1002, "websocket: quadro de controle fragmentado");
        // This limit also rules out the 126 and 127 length markers for control frames.
        if ((b1 & 0x7F) > kMaxControlPayload) {
          return Fail(1002, "websocket: quadro de controle maior que 125 bytes");
        }
      }
      if ((b1 & 0x7F) >= 126) continue;  // the extended length comes next
    }
    return StartFrame();
  }
}

ServerFrameReader::Event ServerFrameReader::StartFrame() {
  const uint8_t length7 = header_[1] & 0x7F;
  uint64_t length = length7;
  // The length must use its shortest form. For example, 100 sent as 126 followed by 0x0064 fails
  // here.
  if (length7 == 126) {
    length = packet::LoadBE16(header_.data() + 2);
    if (length < 126) return Fail(1002, "websocket: comprimento de quadro não mínimo");
  } else if (length7 == 127) {
    length = packet::LoadBE64(header_.data() + 2);
    // The top bit of a 64-bit length must be clear.
    if ((length >> 63) != 0) return Fail(1002, "websocket: comprimento de quadro inválido");
    if (length <= 0xFFFF) return Fail(1002, "websocket: comprimento de quadro não mínimo");
  }
  headerLength_ = 0;
  opcode_ = static_cast<Opcode>(header_[0] & 0x0F);
  fin_ = (header_[0] & 0x80) != 0;
  remaining_ = length;

  // Control frames may come between fragments, and they leave messageOpen_ and messageSize_ as
  // they are.
  if (IsControl(opcode_)) {
    controlLength_ = 0;
    state_ = State::kControl;
    // kNeedMore with a new state tells Next to read the payload.
    return {};
  }
  switch (opcode_) {
    case Opcode::kText:
      if (messageOpen_) return Fail(1002, "websocket: nova mensagem antes do fim da anterior");
      return Fail(1003, "websocket: mensagem de texto num fluxo binário");
    case Opcode::kBinary:
      if (messageOpen_) return Fail(1002, "websocket: nova mensagem antes do fim da anterior");
      messageOpen_ = true;
      messageSize_ = 0;
      break;
    default:  // a continuation
      if (!messageOpen_) return Fail(1002, "websocket: continuação sem mensagem aberta");
      break;
  }
  // messageSize_ <= maxMessage_ always, so this cannot wrap.
  if (length > maxMessage_ - messageSize_) {
    return Fail(1009, "lendo do websocket: mensagem maior que o limite");
  }
  // The size is counted when the header arrives, so an oversized message fails before its payload
  // is read. For example, with 10 bytes of room left, an 11-byte frame fails with 1009.
  messageSize_ += length;
  state_ = State::kData;
  return {};
}

ServerFrameReader::Event ServerFrameReader::ControlEvent() {
  // control_ is overwritten by the next control frame, so this view lasts only until the next
  // call.
  const auto payload = std::span<const uint8_t>(control_.data(), controlLength_);
  switch (opcode_) {
    case Opcode::kPing:
      return MakeEvent(Event::kPing, payload);
    case Opcode::kPong:
      return MakeEvent(Event::kPong, payload);
    default:
      break;
  }
  if (payload.empty()) {
    state_ = State::kDone;
    // A close without a payload is reported with 1005.
    return MakeEvent(Event::kClose, {}, 1005);
  }
  if (payload.size() == 1) return Fail(1002, "websocket: quadro de fechamento com 1 byte");
  // The code comes from the first two payload bytes, big-endian; the remaining bytes are the
  // reason.
  const uint16_t code = packet::LoadBE16(payload.data());
  if (!IsValidCloseCode(code)) return Fail(1002, "websocket: código de fechamento inválido");
  state_ = State::kDone;
  return MakeEvent(Event::kClose, payload.subspan(2), code);
}

ServerFrameReader::Event ServerFrameReader::Fail(uint16_t code, std::string_view reason) {
  // Fail makes the reader terminal, so every later Next call fails too.
  state_ = State::kDone;
  Event event = MakeEvent(Event::kFail, {}, code);
  event.reason = reason;
  return event;
}

}  // namespace wm::ws
