// The answering side of the browser tests: one peer connection driven by JSON lines on standard
// input (configuration, the browser's signals, "close"), reporting on standard output (our signals,
// states, the path, channels). It echoes every message back on its channel, and on "bench" it
// sends a stream of binary messages when asked to.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "webrtc/peer_connection.hpp"

using nlohmann::json;
using namespace wm::webrtc;

namespace {

// Serializes whole lines from the callbacks and the input thread, so two JSON lines never
// interleave on standard output.
std::mutex outMu;
std::mutex doneMu;
std::condition_variable doneCv;
// Set by Finish from the connection-state callback or the input thread; main waits on it under
// doneMu.
bool done = false;

// One JSON object per line, flushed at once so the test reading the pipe sees each event as it
// happens.
void Emit(const json& line) {
  std::lock_guard lock(outMu);
  std::cout << line.dump() << "\n" << std::flush;
}

// May run more than once, for example on a closed state and again when input ends; it only sets
// the flag and wakes main.
void Finish() {
  std::lock_guard lock(doneMu);
  done = true;
  doneCv.notify_all();
}

// Absent optional fields are written as JSON null rather than left out.
json CandidateJson(const IceCandidateInit& c) {
  json j = {{"candidate", c.candidate}};
  j["sdpMid"] = c.sdpMid ? json(*c.sdpMid) : json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? json(*c.sdpMLineIndex) : json(nullptr);
  j["usernameFragment"] = c.usernameFragment ? json(*c.usernameFragment) : json(nullptr);
  return j;
}

// Missing or wrongly typed fields stay unset, and a missing candidate string becomes empty.
IceCandidateInit CandidateFrom(const json& j) {
  IceCandidateInit c;
  c.candidate = j.value("candidate", "");
  if (j.contains("sdpMid") && j["sdpMid"].is_string()) c.sdpMid = j["sdpMid"].get<std::string>();
  if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number()) {
    c.sdpMLineIndex = j["sdpMLineIndex"].get<uint16_t>();
  }
  if (j.contains("usernameFragment") && j["usernameFragment"].is_string()) {
    c.usernameFragment = j["usernameFragment"].get<std::string>();
  }
  return c;
}

// Sends `remaining` bytes in messages of `size`, keeping at most 4 MiB queued; resumed by the
// buffered-amount-low event.
struct Blast {
  std::shared_ptr<DataChannel> channel;
  uint64_t remaining = 0;
  size_t size = 60000;
  // Gates Pump, so buffered-amount-low events before a blast command or after it ends send
  // nothing.
  bool active = false;

  void Pump() {
    if (!active) return;
    // One chunk is filled once, and each message is a prefix of it.
    std::vector<uint8_t> chunk(size, 0x5a);
    // Stops while 4 MiB are queued; the 1 MiB low-threshold event resumes it. For example, 150000
    // bytes at size 60000 go as 60000, 60000 and 30000.
    while (remaining > 0 && channel->BufferedAmount() < 4 * 1024 * 1024) {
      const size_t n = std::min<uint64_t>(remaining, size);
      // A failed send ends the blast without the done message.
      if (!channel->SendBinary({chunk.data(), n})) {
        active = false;
        return;
      }
      remaining -= n;
    }
    // The done text follows only once every byte is queued; its send result is ignored.
    if (remaining == 0) {
      active = false;
      (void)channel->SendText(R"({"done":true})");
    }
  }
};

// Reports the local candidate type of the first nominated or selected pair, or null if no pair or
// candidate matches.
void ReportPath(PeerConnection& pc) {
  const Stats stats = pc.GetStats();
  for (const auto& pair : stats.pairs) {
    if (!pair.nominated && !pair.selected) continue;
    for (const auto& candidate : stats.candidates) {
      if (candidate.id == pair.localCandidateId) {
        Emit({{"type", "path"}, {"candidateType", candidate.candidateType}});
        return;
      }
    }
  }
  Emit({{"type", "path"}, {"candidateType", nullptr}});
}

}  // namespace

int main() {
  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  // Parsing without exceptions yields a discarded value on bad input, which is not an object and
  // so exits with code 2.
  const json config = json::parse(line, nullptr, false);
  if (!config.is_object() || config.value("type", "") != "config") {
    std::cerr << "rig: a primeira linha deve ser a configuração\n";
    return 2;
  }
  Configuration cfg;
  // Each server's urls may be a single string or an array of strings.
  for (const auto& server : config.value("iceServers", json::array())) {
    IceServer s;
    const auto& urls = server["urls"];
    if (urls.is_string()) {
      s.urls.push_back(urls.get<std::string>());
    } else {
      for (const auto& u : urls) s.urls.push_back(u.get<std::string>());
    }
    s.username = server.value("username", "");
    s.credential = server.value("credential", "");
    cfg.iceServers.push_back(s);
  }
  // Only the exact value "relay" changes the policy; anything else keeps the default.
  if (config.value("iceTransportPolicy", "all") == "relay") cfg.policy = IceTransportPolicy::kRelay;
  // connectTimeout is taken in milliseconds.
  if (config.contains("connectTimeout")) {
    cfg.connectTimeout = std::chrono::milliseconds(config["connectTimeout"].get<int64_t>());
  }

  auto api = NewApi();
  auto created = (*api)->NewPeerConnection(cfg);
  if (!created) {
    Emit({{"type", "error"}, {"message", created.error().Message()}});
    return 1;
  }
  std::shared_ptr<PeerConnection> pc = *created;
  // The state callback holds only a weak reference, so the connection does not keep itself alive
  // through its own callback.
  std::weak_ptr<PeerConnection> weakPc = pc;
  auto blast = std::make_shared<Blast>();

  // A null candidate, which carries no candidate, is not forwarded.
  pc->OnIceCandidate([](std::optional<IceCandidateInit> c) {
    if (c) Emit({{"type", "signal"}, {"data", {{"candidate", CandidateJson(*c)}}}});
  });
  pc->OnConnectionStateChange([weakPc](PeerConnectionState state) {
    Emit({{"type", "state"}, {"state", StateName(state)}});
    if (state == PeerConnectionState::kConnected) {
      if (auto p = weakPc.lock()) ReportPath(*p);
    }
    // Closed or failed ends the run, just as the end of input does.
    if (state == PeerConnectionState::kClosed || state == PeerConnectionState::kFailed) Finish();
  });
  pc->OnDataChannel([blast](std::shared_ptr<DataChannel> channel) {
    const std::string label = channel->Label();
    Emit({{"type", "channel"}, {"label", label}});
    // The message callback holds the channel weakly for the same reason as weakPc.
    std::weak_ptr<DataChannel> weak = channel;
    channel->OnClose([label] { Emit({{"type", "channel-closed"}, {"label", label}}); });
    // Only the channel labelled bench gets the blast; its 1 MiB threshold is what drives Pump
    // between bursts.
    if (label == "bench") {
      blast->channel = channel;
      channel->SetBufferedAmountLowThreshold(1024 * 1024);
      channel->OnBufferedAmountLow([blast] { blast->Pump(); });
    }
    channel->OnMessage([weak, blast, label](Message m) {
      auto ch = weak.lock();
      if (!ch) return;
      // A text message on bench is first tried as a command; text that is not a blast command
      // falls through to the echo.
      if (label == "bench" && !m.binary) {
        const json cmd = json::parse(m.data.begin(), m.data.end(), nullptr, false);
        if (cmd.is_object() && cmd.value("cmd", "") == "blast") {
          // Missing bytes means nothing is sent except the done message; size defaults to 60000.
          blast->remaining = cmd.value("bytes", uint64_t{0});
          blast->size = cmd.value("size", size_t{60000});
          blast->active = true;
          blast->Pump();
          return;
        }
      }
      // The echo keeps the message's kind: binary back as binary, text as text.
      auto sent = m.binary
                      ? ch->SendBinary(m.data)
                      : ch->SendText({reinterpret_cast<const char*>(m.data.data()), m.data.size()});
      if (!sent) Emit({{"type", "error"}, {"message", sent.error().Message()}});
    });
  });

  // The reader holds its own shared pointer to the connection and stops on "close" or end of
  // input, then calls Finish.
  std::thread input([pc] {
    std::string text;
    while (std::getline(std::cin, text)) {
      const json msg = json::parse(text, nullptr, false);
      if (!msg.is_object()) continue;
      const std::string type = msg.value("type", "");
      if (type == "close") break;
      if (type != "signal" || !msg.contains("data")) continue;
      const json& data = msg["data"];
      // An sdp is taken as the browser's offer: applied, then answered and sent back. In a message
      // carrying both an sdp and a candidate, the sdp is handled first.
      if (data.contains("sdp")) {
        SessionDescription offer{data["sdp"].value("type", ""), data["sdp"].value("sdp", "")};
        auto applied = pc->SetRemoteDescription(offer);
        if (!applied) {
          Emit({{"type", "error"}, {"message", applied.error().Message()}});
          continue;
        }
        auto answer = pc->CreateAnswer();
        if (!answer || !pc->SetLocalDescription(*answer)) {
          Emit({{"type", "error"}, {"message", "resposta não criada"}});
          continue;
        }
        Emit({{"type", "signal"},
              {"data", {{"sdp", {{"type", answer->type}, {"sdp", answer->sdp}}}}}});
      }
      if (data.contains("candidate") && data["candidate"].is_object()) {
        auto added = pc->AddIceCandidate(CandidateFrom(data["candidate"]));
        if (!added) Emit({{"type", "error"}, {"message", added.error().Message()}});
      }
    }
    Finish();
  });

  {
    std::unique_lock lock(doneMu);
    // Main blocks here until Finish has run.
    doneCv.wait(lock, [] { return done; });
  }
  pc->Close();
  // The last state line comes after Close, so the reader sees the final state even when no
  // callback reports it.
  Emit({{"type", "state"}, {"state", StateName(pc->ConnectionState())}});
  // Standard input may still be open: leave the reader behind.
  input.detach();
  // _Exit ends the process without joining the detached reader, which may still be blocked in
  // getline; each Emit already flushed its output.
  std::_Exit(0);
}
