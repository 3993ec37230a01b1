// A scripted stand-in for the agent, on a real Unix socket, for the tests of
// the pipe's clients. Each accepted connection plays one script of steps; it
// runs on a thread of its own so the client under test has its own runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pellmora_ipc::testing {

struct Step {
  enum class Kind {
    ReadLine,  // read one line from the client and remember it
    Write,     // write `text` as it is (add the line feed yourself)
    Reply,     // read one line and write what `reply` makes of it
    Close,     // close the connection
    Hold,      // keep the connection open until the client closes it
    Pause,     // wait `pause` before the next step
  };
  Kind kind;
  std::string text;
  std::function<std::string(const std::string& line)> reply;
  std::chrono::milliseconds pause{0};
};

namespace steps {
Step read_line();
Step write(std::string text);
// The welcome line: {"t":"welcome","protocol_version":V,"agent_version":"0.5.3","privileged":P}
Step welcome(unsigned version = 1, bool privileged = true);
// Reads the hello, then writes the welcome.
std::vector<Step> greet(unsigned version = 1, bool privileged = true);
// Reads one request line and answers it with `res_json` (the object under
// "res") under the request's own id.
Step answer(std::string res_json);
Step close();
Step hold();
Step pause(std::chrono::milliseconds how_long);
}  // namespace steps

class FakeAgent {
 public:
  // Connection i plays scripts[i], the last script again for any further one.
  explicit FakeAgent(std::vector<std::vector<Step>> scripts);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  const std::string& path() const;
  std::size_t connections() const;
  // Lines received on connection i so far.
  std::vector<std::string> received(std::size_t connection) const;
  // Waits (bounded) until connection i has received n lines or ended.
  bool wait_for_lines(std::size_t connection, std::size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmora_ipc::testing
