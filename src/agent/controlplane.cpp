/*
 * Client for the panel's HTTP API. It provides the builders for signed text, the timestamp and
 * signing helpers, and the Enroll, Session and Network calls. Session and Network sign a
 * "prefix\nmachineID\nts" text with the machine key and send the signature and timestamp in the
 * JSON body. All three calls go through post, which adds headers and limits and returns the raw
 * body for a status below 300; any other status becomes a typed APIError built from the error
 * body. Each call then decodes the answer text into its result type.
 */
#include "agent/controlplane.hpp"

#include <chrono>

#include "common/base64.hpp"
#include "common/version.hpp"
#include "net/http.hpp"
#include "platform/build_os.hpp"
#include "platform/host.hpp"

namespace wm::agent {

namespace {

// Each request may take up to 20 seconds, and a response body up to 1 MiB.
constexpr auto kRequestLimit = std::chrono::seconds(20);
constexpr size_t kAnswerLimit = 1024 * 1024;

// Whatever code and message the error body holds; a part that does not read is left empty, so a
// readable code survives a malformed message.
APIError ReadErrorBody(int status, std::string_view body) {
  APIError api;
  // The status is set first, so even an unreadable body yields an APIError with this status and an
  // empty code and message.
  api.Status = status;
  // Keys match without regard to case, as everywhere in the panel's answers.
  auto member = [](const Json& object, std::string_view key) -> const Json* {
    if (!object.is_object()) return nullptr;
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (jsondetail::KeyEquals(it.key(), key)) return &it.value();
    }
    return nullptr;
  };
  auto json = ParseJson(body);
  if (!json) return api;
  const Json* error = member(*json, "error");
  if (error == nullptr) return api;
  // A code or message of any type other than string stays empty.
  if (const Json* code = member(*error, "code"); code && code->is_string()) {
    api.Code = code->get<std::string>();
  }
  if (const Json* message = member(*error, "message"); message && message->is_string()) {
    api.Message = message->get<std::string>();
  }
  return api;
}

std::string SignedText(std::string_view prefix, int64_t machineID, int64_t ts) {
  // Example: prefix "p", machine 7 and ts 100 give "p\n7\n100"; the separators keep machine 1 with
  // ts 23 apart from machine 12 with ts 3.
  return std::string(prefix) + "\n" + std::to_string(machineID) + "\n" + std::to_string(ts);
}

}  // namespace

Error NewAPIError(APIError api) {
  // Example: status 403, code "x" and message "y" end the text with "403 x: y"; an empty code and
  // message leave only the separators.
  std::string message =
      "painel respondeu " + std::to_string(api.Status) + " " + api.Code + ": " + api.Message;
  // The APIError is attached as the error's typed value, alongside the text.
  return Error::Typed(std::move(api), std::move(message));
}

// Each endpoint gets its own prefix, so a signature made for one purpose does not match another's
// text.
std::string SessionMessage(int64_t machineID, int64_t ts) {
  return SignedText("wendmark-agent-session", machineID, ts);
}
std::string NetworkMessage(int64_t machineID, int64_t ts) {
  return SignedText("wendmark-agent-network", machineID, ts);
}
std::string ControlWSMessage(int64_t machineID, int64_t ts) {
  return SignedText("wendmark-agent-ws", machineID, ts);
}

int64_t UnixNow() {
  using namespace std::chrono;
  // Wall-clock seconds since the Unix epoch, truncated; this is the ts that goes into both the
  // signed text and the request.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Result<std::string> SignText(const crypto::Ed25519PrivateKey& key, std::string_view text) {
  auto signature = key.Sign(text);
  if (!signature) return Fail(signature.error());
  // Encoded as raw URL-alphabet Base64, the same form used for the public key in Enroll.
  return Base64Encode(*signature, kBase64RawURL);
}

ControlPlane NewControlPlane(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return ControlPlane{std::string(baseURL)};
}

Task<Result<std::string>> ControlPlane::post(const Stop& stop, std::string path, Json body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = BaseURL + path;
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", std::string("WendmarkAgent/") + Version}};
  request.body = DumpJson(body);
  HttpOptions options;
  options.timeout = kRequestLimit;
  options.maxBody = kAnswerLimit;
  auto response = co_await HttpDo(std::move(request), options, stop);
  if (!response) co_return Fail(response.error());
  // Statuses below 300 return the body unparsed; every other status that reaches here becomes an
  // APIError.
  if (response->status < 300) co_return std::move(response->body);
  co_return Fail(NewAPIError(ReadErrorBody(response->status, response->body)));
}

Task<Result<EnrollResult>> ControlPlane::Enroll(const Stop& stop, std::string token,
                                                crypto::Ed25519PublicKey publicKey) const {
  Json body = Json::object();
  body["token"] = token;
  body["pubkey"] = Base64Encode(publicKey, kBase64RawURL);
  // If the hostname lookup fails, an empty string is sent and enrollment goes ahead.
  body["hostname"] = platform::Hostname().value_or("");
  body["os"] = std::string(platform::kSystem) + "/" + platform::kBuildArch;
  body["version"] = Version;
  auto answer = co_await post(stop, "/api/agent/enroll", std::move(body));
  if (!answer) co_return Fail(answer.error());
  co_return DecodeJson<EnrollResult>(*answer);
}

Task<Result<SessionResult>> ControlPlane::Session(const Stop& stop, int64_t machineID,
                                                  crypto::Ed25519PrivateKey key, bool edgeConnected,
                                                  std::vector<proto::TunnelStatus> tunnels) const {
  int64_t ts = UnixNow();
  // The signature covers only the prefix, machineID and ts, not the rest of the body.
  auto sig = SignText(key, SessionMessage(machineID, ts));
  if (!sig) co_return Fail(sig.error());
  Json body = Json::object();
  body["machine_id"] = machineID;
  body["ts"] = ts;
  body["sig"] = *sig;
  body["version"] = Version;
  body["edge_connected"] = edgeConnected;
  body["tunnels"] = ToJson(tunnels);
  auto answer = co_await post(stop, "/api/agent/session", std::move(body));
  if (!answer) co_return Fail(answer.error());
  co_return DecodeJson<SessionResult>(*answer);
}

Task<Result<NetworkResult>> ControlPlane::Network(const Stop& stop, int64_t machineID,
                                                  crypto::Ed25519PrivateKey key,
                                                  std::string wgPublicKey, int listenPort,
                                                  std::string endpoint) const {
  int64_t ts = UnixNow();
  auto sig = SignText(key, NetworkMessage(machineID, ts));
  if (!sig) co_return Fail(sig.error());
  Json body = Json::object();
  body["machine_id"] = machineID;
  body["ts"] = ts;
  body["sig"] = *sig;
  // An empty key, a port of 0 or less, or an empty endpoint is left out of the body rather than
  // sent.
  if (!wgPublicKey.empty()) body["wg_pubkey"] = wgPublicKey;
  if (listenPort > 0) body["listen_port"] = listenPort;
  if (!endpoint.empty()) body["endpoint"] = endpoint;
  auto answer = co_await post(stop, "/api/agent/network", std::move(body));
  if (!answer) co_return Fail(answer.error());
  co_return DecodeJson<NetworkResult>(*answer);
}

}  // namespace wm::agent
