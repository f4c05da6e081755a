#include "remote/controlmsg.hpp"

#include <gtest/gtest.h>

namespace wm::remote {
namespace {

TEST(ControlMsg, EmptyFieldsAreLeftOut) {
  ControlMsg accepted;
  accepted.Type = kRemoteAccepted;
  accepted.SessionID = "s1";
  EXPECT_EQ(EncodeJson(accepted), R"({"type":"remote.accepted","session_id":"s1"})");
}

TEST(ControlMsg, DecodesStartWithIceServersAndIgnoresUnknownKeys) {
  auto msg = DecodeJson<ControlMsg>(
      R"({"type":"remote.start","session_id":"s","viewer":"Ana","org_verified":true,)"
      R"("mode":"autonomo","novo":{"x":1},"ice_servers":[{"urls":["stun:a","turn:b"],)"
      R"("username":"u","credential":"c","credentialType":"password"}]})");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->Viewer, "Ana");
  EXPECT_TRUE(msg->OrgVerified);
  ASSERT_EQ(msg->ICEServers.size(), 1u);
  EXPECT_EQ(msg->ICEServers[0].URLs, (std::vector<std::string>{"stun:a", "turn:b"}));
  EXPECT_EQ(msg->ICEServers[0].CredentialType, "password");
}

TEST(ControlMsg, IceServerUrlsMustBeAnArrayOfTexts) {
  for (const char* bad : {R"({"type":"remote.start","ice_servers":[{"urls":"stun:a"}]})",
                          R"({"type":"remote.start","ice_servers":[{"urls":[1]}]})",
                          R"({"type":"remote.start","ice_servers":{"urls":["stun:a"]}})"}) {
    EXPECT_FALSE(DecodeJson<ControlMsg>(bad).has_value()) << bad;
  }
}

TEST(ControlMsg, SignalCarriesDescriptionCandidateOrBoth) {
  auto both = DecodeJson<ControlMsg>(
      R"({"type":"signal","data":{"sdp":{"type":"offer","sdp":"v=0"},)"
      R"("candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0",)"
      R"("sdpMLineIndex":0,"usernameFragment":null}}})");
  ASSERT_TRUE(both.has_value());
  ASSERT_TRUE(both->Data && both->Data->SDP && both->Data->Candidate);
  EXPECT_EQ(both->Data->SDP->Type, "offer");
  EXPECT_EQ(both->Data->Candidate->SDPMLineIndex, 0);
  EXPECT_FALSE(both->Data->Candidate->UsernameFragment.has_value());

  ControlMsg answer;
  answer.Type = kSignal;
  answer.SessionID = "s";
  ICECandidate candidate;
  candidate.Candidate = "candidate:x";
  candidate.SDPMid = "0";
  answer.Data = Signal{std::nullopt, candidate};
  EXPECT_EQ(EncodeJson(answer),
            R"({"type":"signal","session_id":"s","data":{"candidate":{"candidate":"candidate:x",)"
            R"("sdpMid":"0","sdpMLineIndex":null,"usernameFragment":null}}})");
  EXPECT_FALSE(DecodeJson<ControlMsg>(R"({"type":"signal"})")->Data.has_value());
}

}  // namespace
}  // namespace wm::remote
