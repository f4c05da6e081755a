// The panel API client against the development panel: what goes on the wire (read back from the
// panel's request log), how answers and refusals come back, and the panel's canned faults for
// the answers a healthy panel never gives.

#include "agent/controlplane.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>

#include "common/base64.hpp"
#include "common/version.hpp"
#include "net/runtime.hpp"
#include "support/devserver.hpp"

namespace wm::agent {
namespace {

using namespace std::chrono_literals;

// A key from the fixed seed 0, 1, …, 31, so its signatures are the same on every run and can be
// compared with the fixed strings below.
crypto::Ed25519PrivateKey seedKey() {
  std::array<uint8_t, 32> seed;
  std::iota(seed.begin(), seed.end(), uint8_t{0});
  return *crypto::Ed25519PrivateKey::FromSeed(seed);
}

// A random key, so each test pairs a machine of its own on the shared development panel.
crypto::Ed25519PrivateKey freshKey() { return *crypto::Ed25519PrivateKey::Generate(); }

// Unpadded URL-safe base64 of the 32-byte public key, which is 43 characters long (checked in the
// enroll test).
std::string publicText(const crypto::Ed25519PrivateKey& key) {
  return Base64Encode(key.Public(), kBase64RawURL);
}

// The top-level field names only, so tests can check exactly which fields a body carries, apart
// from their values.
std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// Each case gives the message builder, the exact text it must produce for id 7 and that time, and
// the signature the fixed key must give.
TEST(SignedText, ExactBytesAndSignatures) {
  struct Case {
    std::string (*message)(int64_t, int64_t);
    const char* text;
    const char* signature;  // empty: not cross-checked
  };
  auto key = seedKey();
  for (auto c : {
           Case{SessionMessage, "wendmark-agent-session\n7\n1700000000",
                "UNtY1mSz8BPx88JWi2BsjbBJ64zUejuL2r6wTsFpTb0ZiSEy8Y9FW_eewAviOnVAtuq7genci7YlqCUR_"
                "g4qDg"},
           Case{NetworkMessage, "wendmark-agent-network\n7\n1700000000",
                "MQgOgmWqGJ3SXTUflLYjPv4rS4m_CNrfUjmHeNzs5kQpKv-"
                "V9kjA7pFxpgxqPIWlvzxbbmXWpVvS39HIwAmq"
                "Aw"},
           Case{ControlWSMessage, "wendmark-agent-ws\n7\n1700000000", ""},
       }) {
    // The text is three lines joined by "\n": a fixed prefix, the machine id, then the timestamp.
    std::string text = c.message(7, 1700000000);
    EXPECT_EQ(text, c.text);
    auto sig = SignText(key, text);
    ASSERT_TRUE(sig);
    // A 64-byte signature in unpadded base64 is 86 characters; no "+", "/" or "=" means the
    // URL-safe alphabet without padding.
    EXPECT_EQ(sig->size(), 86u);
    EXPECT_EQ(sig->find_first_of("+/="), std::string::npos) << *sig;
    // The signature is empty only for the websocket case, which is checked for length and alphabet
    // alone.
    if (*c.signature != '\0') {
      EXPECT_EQ(*sig, c.signature) << c.text;
    }
  }
  // Negative and large values stay plain decimal.
  EXPECT_EQ(SessionMessage(-1, 0), "wendmark-agent-session\n-1\n0");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact digits show the id
  // never passes through floating point.
  EXPECT_EQ(NetworkMessage(9007199254740993, 12), "wendmark-agent-network\n9007199254740993\n12");
}

// Every trailing slash goes, not only the last one: "///" leaves an empty base.
TEST(NewControlPlane, DropsEveryTrailingSlash) {
  struct Case {
    const char* in;
    const char* base;
  };
  for (auto c :
       {Case{"http://h//", "http://h"}, Case{"http://h", "http://h"},
        Case{"https://painel.example/api/", "https://painel.example/api"}, Case{"///", ""}}) {
    EXPECT_EQ(NewControlPlane(c.in).BaseURL, c.base) << c.in;
  }
}

class PanelAPI : public ::testing::Test {
 protected:
  // Start sets why_ and skip_; a null server without skip_ makes every test fail in SetUp with the
  // reason.
  static void SetUpTestSuite() { server_ = testing::DevServer::Start(why_, skip_); }
  static void TearDownTestSuite() { server_.reset(); }

  // Clears the fault queue first, so a canned answer left by an earlier test cannot answer this
  // one's calls.
  void SetUp() override {
    if (skip_) GTEST_SKIP() << why_;
    ASSERT_NE(server_, nullptr) << why_;
    ASSERT_TRUE(admin("DELETE", "fault"));
    panel_ = NewControlPlane(server_->Panel());
  }

  void TearDown() override {
    // The server log is printed only when the test failed.
    if (HasFailure() && server_) std::cerr << "devserver log:\n" << server_->Log();
  }

  static Result<Json> admin(std::string method, std::string path, const Json& body = nullptr) {
    return server_->Admin(std::move(method), std::move(path), body);
  }

  // Registers `key` as a machine's key, as pairing would; the machine's id.
  static int64_t pair(const crypto::Ed25519PrivateKey& key) {
    // The panel's id for the new machine, or 0 when the admin call failed, which each caller's
    // check for an id above 0 then stops on.
    auto machine = admin("POST", "machines", {{"public_key", publicText(key)}});
    EXPECT_TRUE(machine) << machine.error().Message();
    return machine ? (*machine)["id"].get<int64_t>() : 0;
  }

  // Queues a canned answer, for the session path unless it names another.
  static void fault(Json canned) {
    if (!canned.contains("path")) canned["path"] = "/api/agent/session";
    auto r = admin("PUT", "fault", canned);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // The last request the panel logged for `path`.
  static Json lastRequest(const std::string& path) {
    // The log lists requests oldest first, so the search from the end finds the newest one.
    auto log = admin("GET", "requests");
    EXPECT_TRUE(log) << log.error().Message();
    if (!log) return nullptr;
    for (auto it = log->rbegin(); it != log->rend(); ++it) {
      if ((*it)["path"] == path) return *it;
    }
    ADD_FAILURE() << "no request to " << path;
    return nullptr;
  }

  // Runs one client call to completion with a stop signal that never fires.
  template <class T>
  static Result<T> call(std::function<Task<Result<T>>(const Stop&)> op) {
    // This stop never fires, so the call ends only with its own result or error.
    Stop stop;
    // The lambda holds op and stop by reference; that holds because RunTask has finished the task
    // before it returns.
    return RunTask<Result<T>>([&](Executor) -> Task<Result<T>> { co_return co_await op(stop); });
  }

  // By default the session reports the edge as not connected and no tunnel statuses.
  Result<SessionResult> session(int64_t id, const crypto::Ed25519PrivateKey& key,
                                bool edgeConnected = false,
                                std::vector<proto::TunnelStatus> statuses = {}) {
    return call<SessionResult>(
        [&](const Stop& stop) { return panel_.Session(stop, id, key, edgeConnected, statuses); });
  }

  inline static std::unique_ptr<testing::DevServer> server_;
  inline static std::string why_;
  inline static bool skip_ = false;
  ControlPlane panel_;
};

TEST_F(PanelAPI, EnrollSendsTheKeyAndUsesTheTokenUp) {
  auto token = admin("POST", "tokens", {{"name", "caixa-1"}});
  ASSERT_TRUE(token) << token.error().Message();
  std::string tokenText = (*token)["token"];
  auto key = freshKey();
  // Slashes at the end of the server URL must not double up in the request path.
  auto panel = NewControlPlane(server_->Panel() + "//");
  auto enroll = [&] {
    return call<EnrollResult>(
        [&](const Stop& stop) { return panel.Enroll(stop, tokenText, key.Public()); });
  };

  auto enrolled = enroll();
  ASSERT_TRUE(enrolled) << enrolled.error().Message();
  EXPECT_GT(enrolled->MachineID, 0);
  EXPECT_EQ(enrolled->MachineNome, "caixa-1");

  Json request = lastRequest("/api/agent/enroll");
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["user_agent"], std::string("WendmarkAgent/") + Version);
  EXPECT_EQ(request["content_type"], "application/json");
  const Json& body = request["body"];
  // Exactly these five fields and no others.
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"token", "pubkey", "hostname", "os", "version"}));
  EXPECT_EQ(body["pubkey"], publicText(key));
  EXPECT_EQ(body["pubkey"].get<std::string>().size(), 43u);
  // The buffer is zero-filled and one byte is withheld, so the name stays terminated even if
  // gethostname truncates it.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(body["hostname"], std::string(host));
  EXPECT_EQ(body["version"], Version);
  // Only the shape is checked: the OS text contains a "/".
  EXPECT_NE(body["os"].get<std::string>().find('/'), std::string::npos) << body["os"];

  auto machine = admin("GET", "machines/" + std::to_string(enrolled->MachineID));
  ASSERT_TRUE(machine) << machine.error().Message();
  EXPECT_EQ((*machine)["public_key"], publicText(key));

  // The token was used up by the first enrollment: 401 INVALID_TOKEN, not permanent, with the
  // message built as "painel respondeu <status> <code>: <message>".
  auto again = enroll();
  ASSERT_FALSE(again);
  const APIError* api = again.error().As<APIError>();
  ASSERT_NE(api, nullptr) << again.error().Message();
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Code, "INVALID_TOKEN");
  EXPECT_FALSE(api->Permanent());
  EXPECT_EQ(again.error().Message(), "painel respondeu 401 INVALID_TOKEN: " + api->Message);
}

TEST_F(PanelAPI, SessionIsSignedAndItsAnswerDecoded) {
  auto key = freshKey();
  int64_t id = pair(key);
  ASSERT_GT(id, 0);
  // Fields a tunnel lacks decode as zero or empty: the http tunnel has no port and the tcp one no
  // host.
  auto set =
      admin("PUT", "machines/" + std::to_string(id) + "/tunnels",
            Json::parse(R"([{"name":"app","proto":"http","host":"app","local":"127.0.0.1:8080"},
                                   {"name":"db","proto":"tcp","port":15432,"local":"127.0.0.1:5432"}])"));
  ASSERT_TRUE(set) << set.error().Message();

  // The signed timestamp must fall between these two readings.
  int64_t before = UnixNow();
  auto answer = session(id, key);
  int64_t after = UnixNow();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->EdgeURL, server_->Edge());
  EXPECT_FALSE(answer->Ticket.empty());
  EXPECT_EQ(answer->PollSeconds, 30);
  ASSERT_EQ(answer->Tunnels.size(), 2u);
  EXPECT_EQ(answer->Tunnels[0].Name, "app");
  EXPECT_EQ(answer->Tunnels[0].Proto, "http");
  EXPECT_EQ(answer->Tunnels[0].Host, "app");
  EXPECT_EQ(answer->Tunnels[0].Port, 0);
  EXPECT_EQ(answer->Tunnels[0].Local, "127.0.0.1:8080");
  EXPECT_EQ(answer->Tunnels[1].Proto, "tcp");
  EXPECT_EQ(answer->Tunnels[1].Port, 15432);
  EXPECT_EQ(answer->Tunnels[1].Host, "");

  Json request = lastRequest("/api/agent/session");
  EXPECT_EQ(request["user_agent"], std::string("WendmarkAgent/") + Version);
  EXPECT_EQ(request["content_type"], "application/json");
  Json body = request["body"];
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"machine_id", "ts", "sig", "version",
                                                 "edge_connected", "tunnels"}));
  EXPECT_EQ(body["machine_id"], id);
  int64_t ts = body["ts"];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // Ed25519 signatures are deterministic: the one sent must be that of the text with this ts.
  EXPECT_EQ(body["sig"], *SignText(key, SessionMessage(id, ts)));
  EXPECT_EQ(body["version"], Version);
  EXPECT_EQ(body["edge_connected"], false);
  // With no statuses the tunnels field is still sent, as an empty array.
  EXPECT_EQ(body["tunnels"], Json::array()) << body["tunnels"];

  // Each status is a name, a URL and an error; empty members are left out of the JSON, so app
  // carries only its url and db only its error.
  auto reported =
      session(id, key, true,
              {{"app", "http://app.localhost:8080", ""}, {"db", "", "porta 15432 indisponível"}});
  ASSERT_TRUE(reported) << reported.error().Message();
  body = lastRequest("/api/agent/session")["body"];
  EXPECT_EQ(body["edge_connected"], true);
  EXPECT_EQ(body["tunnels"], Json::parse(R"([{"name":"app","url":"http://app.localhost:8080"},
                                             {"name":"db","error":"porta 15432 indisponível"}])"));
}

TEST_F(PanelAPI, NetworkSendsOnlyWhatIsSet) {
  auto key = freshKey();
  int64_t id = pair(key);
  ASSERT_GT(id, 0);
  auto network = [&](std::string wg, int port, std::string endpoint) {
    return call<NetworkResult>(
        [&](const Stop& stop) { return panel_.Network(stop, id, key, wg, port, endpoint); });
  };

  // Empty key, port 0 and empty endpoint send only the signed fields, and the panel answers with
  // the network disabled.
  auto off = network("", 0, "");
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->Enabled);
  Json body = lastRequest("/api/agent/network")["body"];
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"machine_id", "ts", "sig"})) << body;
  EXPECT_EQ(body["machine_id"], id);
  EXPECT_EQ(body["sig"], *SignText(key, NetworkMessage(id, body["ts"].get<int64_t>())));

  // The network configured on the panel side, which the answer must decode field by field.
  auto set = admin("PUT", "machines/" + std::to_string(id) + "/network", Json::parse(R"({
      "enabled": true, "ip": "100.96.0.2", "cidr": "100.96.0.0/24", "keepalive": 25,
      "peers": [{"public_key": "pk", "endpoint": "127.0.0.1:51821", "allowed_ips": ["100.96.0.3/32"]}],
      "stun": ["127.0.0.1:3478"], "gateway": true})"));
  ASSERT_TRUE(set) << set.error().Message();
  std::string wg(64, 'a');
  auto on = network(wg, 51820, "127.0.0.1:40000");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->Enabled);
  EXPECT_EQ(on->IP, "100.96.0.2");
  EXPECT_EQ(on->CIDR, "100.96.0.0/24");
  EXPECT_EQ(on->Keepalive, 25);
  ASSERT_EQ(on->Peers.size(), 1u);
  EXPECT_EQ(on->Peers[0].PublicKey, "pk");
  EXPECT_EQ(on->Peers[0].Endpoint, "127.0.0.1:51821");
  EXPECT_EQ(on->Peers[0].AllowedIPs, std::vector<std::string>{"100.96.0.3/32"});
  EXPECT_EQ(on->Stun, std::vector<std::string>{"127.0.0.1:3478"});
  EXPECT_TRUE(on->Gateway);
  body = lastRequest("/api/agent/network")["body"];
  // The key text is passed through unchanged.
  EXPECT_EQ(body["wg_pubkey"], wg);
  EXPECT_EQ(body["listen_port"], 51820);
  EXPECT_EQ(body["endpoint"], "127.0.0.1:40000");
}

TEST_F(PanelAPI, RefusalsBecomeAPIErrors) {
  auto key = freshKey();
  int64_t id = pair(key);
  ASSERT_GT(id, 0);
  auto gone = freshKey();
  // Paired and then deleted, so its id and key are real but no longer paired.
  int64_t goneID = pair(gone);
  ASSERT_TRUE(admin("DELETE", "machines/" + std::to_string(goneID)));

  struct Case {
    const char* name;
    Json fault;  // null: the panel's own answer
    int64_t id;
    const crypto::Ed25519PrivateKey* key;
    int status;
    std::string code;
    std::string message;
    bool permanent;
  };
  auto other = freshKey();
  // Permanent depends on the code alone: BAD_SIGNATURE and AGENT_NOT_PAIRED are permanent even
  // with status 500, and a missing code never is.
  std::vector<Case> cases = {
      {"wrong key", nullptr, id, &other, 401, "BAD_SIGNATURE", "assinatura inválida", true},
      {"unpaired", nullptr, goneID, &gone, 401, "AGENT_NOT_PAIRED",
       "máquina " + std::to_string(goneID) + " não está pareada com o painel", true},
      {"other code",
       {{"status", 403}, {"body", {{"error", {{"code", "FORBIDDEN"}, {"message", "x"}}}}}},
       id,
       &key,
       403,
       "FORBIDDEN",
       "x",
       false},
      {"status plays no part",
       {{"status", 500}, {"body", {{"error", {{"code", "BAD_SIGNATURE"}, {"message", "y"}}}}}},
       id,
       &key,
       500,
       "BAD_SIGNATURE",
       "y",
       true},
      {"html body",
       {{"status", 500}, {"body", "<h1>erro</h1>"}, {"content_type", "text/html"}},
       id,
       &key,
       500,
       "",
       "",
       false},
      {"empty body", {{"status", 502}}, id, &key, 502, "", "", false},
      {"error of the wrong shape",
       {{"status", 400}, {"body", {{"error", "BAD_REQUEST"}}}},
       id,
       &key,
       400,
       "",
       "",
       false},
      // The code is still read when the message has the wrong type.
      {"message of the wrong type",
       {{"status", 401}, {"body", {{"error", {{"code", "AGENT_NOT_PAIRED"}, {"message", 42}}}}}},
       id,
       &key,
       401,
       "AGENT_NOT_PAIRED",
       "",
       true},
      // Not followed without a Location: the answer itself is the refusal.
      {"redirect without Location",
       {{"status", 301}, {"body", {{"error", {{"code", "MOVED"}, {"message", "m"}}}}}},
       id,
       &key,
       301,
       "MOVED",
       "m",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null fault lets the panel give its own answer to the signed request.
    if (!c.fault.is_null()) fault(c.fault);
    auto r = session(c.id, *c.key);
    ASSERT_FALSE(r);
    // The refusal must come back as an APIError, apart from network or decoding errors.
    const APIError* api = r.error().As<APIError>();
    ASSERT_NE(api, nullptr) << r.error().Message();
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(api->Permanent(), c.permanent);
    // With no code and no message the text still keeps its separators, e.g. "painel respondeu 502
    // : " for the empty body.
    EXPECT_EQ(r.error().Message(),
              "painel respondeu " + std::to_string(c.status) + " " + c.code + ": " + c.message);
  }
}

TEST_F(PanelAPI, AnswersThatDoNotDecodeAreErrors) {
  auto key = freshKey();
  int64_t id = pair(key);
  ASSERT_GT(id, 0);
  struct Case {
    const char* name;
    Json fault;
  };
  // The size case repeats "x" 2 MiB times, past the 1 MiB limit; drop closes the connection
  // without an answer.
  std::vector<Case> cases = {
      {"poll_seconds as text", {{"status", 200}, {"body", {{"poll_seconds", "x"}}}}},
      {"tunnels as an object", {{"status", 200}, {"body", {{"tunnels", Json::object()}}}}},
      {"204 without a body", {{"status", 204}}},
      {"200 with an empty body", {{"status", 200}}},
      {"over 1 MiB", {{"status", 200}, {"body", "x"}, {"repeat", 2 * 1024 * 1024}}},
      {"closed without an answer", {{"drop", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.fault);
    auto r = session(id, key);
    ASSERT_FALSE(r);
    // Answers that fail to decode are errors, but not APIErrors.
    EXPECT_EQ(r.error().As<APIError>(), nullptr) << r.error().Message();
  }
  // Nothing left queued: every case above reached the panel.
  auto queue = admin("GET", "fault");
  ASSERT_TRUE(queue);
  EXPECT_TRUE(queue->empty()) << *queue;
}

TEST_F(PanelAPI, AnswerIsCutAtOneMiB) {
  auto key = freshKey();
  int64_t id = pair(key);
  ASSERT_GT(id, 0);
  // A valid answer padded to `size` bytes.
  auto padded = [](size_t size) {
    // The head is 25 characters and the tail 2, so the padding is size − 27 letters "a".
    std::string head = R"({"poll_seconds":5,"pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  constexpr size_t kMiB = 1024 * 1024;

  // Exactly 1048576 bytes is still read whole and decoded.
  fault({{"status", 200}, {"body", padded(kMiB)}});
  auto whole = session(id, key);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->PollSeconds, 5);

  // One byte more, 1048577, fails, and not as an APIError.
  fault({{"status", 200}, {"body", padded(kMiB + 1)}});
  auto cut = session(id, key);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().As<APIError>(), nullptr) << cut.error().Message();
}

TEST_F(PanelAPI, StopEndsASlowCallPromptly) {
  auto key = freshKey();
  int64_t id = pair(key);
  ASSERT_GT(id, 0);
  struct Case {
    const char* name;
    std::function<Stop(const Executor&)> make;
    const Error& expected;
  };
  std::vector<Case> cases = {
      {"fired",
       [](const Executor& ex) {
         Stop stop;
         asio::co_spawn(
             ex,
             [stop]() -> Task<void> {
               (void)co_await SleepFor(300ms, Stop());
               // The expected ErrCanceled shows that firing this captured copy reaches the stop
               // the call waits on.
               stop.Fire();
             },
             asio::detached);
         return stop;
       },
       ErrCanceled},
      {"deadline", [](const Executor&) { return Stop().WithTimeout(300ms); }, ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued again for each case, since each session call consumes one fault; the 10 s delay is
    // far past the 3 s bound checked below.
    fault({{"status", 200}, {"body", Json::object()}, {"delay_ms", 10000}});
    auto start = std::chrono::steady_clock::now();
    auto r = RunTask<Result<SessionResult>>([&](Executor ex) -> Task<Result<SessionResult>> {
      Stop stop = c.make(ex);
      co_return co_await panel_.Session(stop, id, key, false, {});
    });
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.expected)) << r.error().Message();
    EXPECT_LT(elapsed, 3s);
    // The logged request was answered by the delayed fault, so the error comes from the stop and
    // not from an earlier failure.
    EXPECT_EQ(lastRequest("/api/agent/session")["fault"], true);
  }
}

}  // namespace
}  // namespace wm::agent
