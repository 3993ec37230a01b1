// A scripted monitoring cloud for tests: a real HTTPS server on loopback
// ports (test_cloud.py) with a CA and certificates the script makes afresh
// for each cloud. The agent trusts the CA through SSL_CERT_FILE. Besides the
// trusted listener it offers one with an untrusted certificate, one whose
// certificate names another host, and a plain-HTTP one.
//
// It serves commands signed with its own Ed25519 key over its own canonical
// text, and keeps each one waiting until its acknowledgement is accepted.
//
// Answers can be scripted per path (status, body, delay, a dropped
// connection, an oversized body); every request is recorded. Every request
// is checked as a real cloud checks it; one that breaks the API's rules is
// answered 400 and kept as a breach (take_breaches).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pellmora_agent::client::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                            // with its query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string listener;  // "https", "untrusted", "wronghost", "http"
};

inline const std::vector<std::string> NO_BREACHES;

// How the cloud hands commands over: again with every fetch until each one's
// acknowledgement is accepted, or by one fetch only.
enum class CommandServing { UntilAcknowledged, Once };

class TestCloud {
 public:
  TestCloud();
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  // "https://127.0.0.1:<port>" of a listener ("https", "untrusted",
  // "wronghost"), or "http://127.0.0.1:<port>" for "http".
  std::string url(std::string_view listener = "https") const;
  // The CA that signed the trusted and wrong-host certificates.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  // Replaces the script: a JSON object from path to a list of answers.
  void script(std::string_view json_object) const;
  std::vector<RecordedRequest> requests() const;
  // Replaces the commands waiting for the agent: a JSON array of unsigned
  // commands, signed by the cloud when served (see test_cloud.py).
  void commands(std::string_view json_array, CommandServing serving = CommandServing::UntilAcknowledged) const;
  // Keys laid over the built-in settings answer (GET /v1/config), whose
  // config_version the heartbeat and ingest answers report as well.
  void settings(std::string_view json_object) const;
  // Ingest verdicts laid over the built-in ones (accepted, then duplicate):
  // {"devices": {uid: {"status": 3, "reason": "..."}}, "keys": {key: {...}}},
  // and {"refuse": {key: 400}}: a batch holding that key is refused as a
  // whole with that HTTP status (a cloud that cannot take one item).
  void verdicts(std::string_view json_object) const;
  // Outages of the trusted listener, in force when this returns: "refuse"
  // (nothing listens on its port), "503" (every request answered 503),
  // "slow" (every answer `delay_s` late), "none" (the cloud is back, on the
  // same port).
  void outage(std::string_view mode, double delay_s = 0) const;
  // The largest request body the cloud reads; a larger one is answered 413.
  // `bytes` 0: back to the default of 1 MiB.
  void max_body(std::size_t bytes) const;
  // The cloud's command-signing public key, standard Base64.
  std::string signing_public_key() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  // The requests the cloud refused with 400 because they break the API's
  // rules, as "METHOD path: why", and forgets them. A test that talks to
  // the cloud ends with EXPECT_EQ(cloud.take_breaches(), NO_BREACHES).
  std::vector<std::string> take_breaches() const;

  // A loopback port nothing listens on, for as long as the test program runs:
  // the port stays bound, so no server a test starts meanwhile can take it.
  static int closed_port();

 private:
  void start();
  void stop();

  std::filesystem::path dir_;
  std::map<std::string, int, std::less<>> ports_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// Sets SSL_CERT_FILE to the cloud's CA for the life of the object.
class TrustTestCa {
 public:
  explicit TrustTestCa(const TestCloud& cloud);
  ~TrustTestCa();

 private:
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace pellmora_agent::client::testing
