// A serial bridge played by the test: a WebSocket server on a loopback port, on a thread of its
// own, that answers each message by a script and lets the test push messages, drop the connection
// or close it with the closing handshake. For the remote port's unit tests, where every message
// and every failure must be under the test's control.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvo::test {

class ScriptedBridge {
 public:
  // The texts to send back for one received message, in order (none: no answer).
  using Script = std::function<std::vector<std::string>(const nlohmann::json& message)>;

  // Answers open, write and close with {"response": <action>, "done": done}, info with an empty
  // listing, anything else with nothing.
  static Script answerAll(bool done = true);

  explicit ScriptedBridge(Script script = answerAll());
  ~ScriptedBridge();
  ScriptedBridge(const ScriptedBridge&) = delete;
  ScriptedBridge& operator=(const ScriptedBridge&) = delete;

  // "127.0.0.1:<port>"
  const std::string& host() const { return _host; }

  // These act on the newest connection, from the test's thread, and return once done.
  void send(const std::string& text);
  void drop();           // closes the socket without a closing handshake
  // Drops the newest connection once delay has passed (returns at once): a connection that goes
  // away while the port waits for something.
  void dropAfter(std::chrono::milliseconds delay);
  void closeNormally();  // closing handshake started by the bridge

  // Texts received so far on every connection, in order.
  std::vector<std::string> received() const;
  bool waitReceived(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;
  // Connections accepted so far, and whether every one of them has ended.
  int accepted() const;
  bool waitAllEnded(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> _state;
  std::string _host;
};

}  // namespace kvo::test
