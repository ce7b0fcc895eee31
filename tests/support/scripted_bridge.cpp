/*
 * Serves WebSocket connections from one thread that runs the io_context, while the test calls in
 * from another. Each accepted socket becomes a Session that loops over read, record, ask the
 * script, queue the answers. The test's commands reach a session through onNewest, which posts
 * them to the io thread, so session data needs no lock. What the test reads back, the received
 * texts and the two connection counters, is guarded by the mutex, and its changes are signalled
 * through the condition variable.
 */
#include "support/scripted_bridge.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace kvo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace

struct ScriptedBridge::State {
  // Declared first, hence destroyed last: the acceptor and the sessions' sockets go before the
  // context they use.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Script script;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  int accepted = 0;
  int ended = 0;

  // Handlers hold a shared_ptr to their session, so it outlives its pending operations. The queue
  // and both flags belong to the io thread.
  struct Session : std::enable_shared_from_this<Session> {
    struct Out {
      bool close = false;
      std::string text;
    };
    Session(State& state, tcp::socket socket) : state(state), ws(std::move(socket)) {}
    State& state;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer incoming;
    std::deque<Out> out;
    bool writing = false;
    bool ended = false;

    void start() {
      ErrorCode ignored;
      ws.next_layer().set_option(tcp::no_delay(true), ignored);
      ws.text(true);
      ws.async_accept([self = shared_from_this()](ErrorCode ec) {
        if (ec) return self->end();
        self->read();
      });
    }
    void read() {
      ws.async_read(incoming, [self = shared_from_this()](ErrorCode ec, std::size_t) {
        if (ec) return self->end();
        std::string text = beast::buffers_to_string(self->incoming.data());
        self->incoming.consume(self->incoming.size());
        {
          // Recorded before the script runs, so a test woken by waitReceived may look before the
          // answer has been sent.
          std::lock_guard guard(self->state.mutex);
          self->state.received.push_back(text);
        }
        self->state.changed.notify_all();
        // With exceptions off, text that is not JSON gives a discarded value, which the script
        // still receives.
        const auto message = nlohmann::json::parse(text, nullptr, false);
        for (auto& reply : self->state.script(message)) self->queue({false, std::move(reply)});
        self->read();
      });
    }
    void queue(Out item) {
      out.push_back(std::move(item));
      if (!writing) writeNext();
    }
    // Sends one item at a time, because a WebSocket stream allows a single pending write. The
    // front item stays in the deque until its write completes, since the buffer points into its
    // text; push_back on a deque does not move it.
    void writeNext() {
      if (out.empty() || ended) {
        writing = false;
        return;
      }
      writing = true;
      if (out.front().close) {
        // writing stays true during the closing handshake, so nothing starts behind it, and texts
        // queued after the close are discarded.
        ws.async_close(websocket::close_code::normal, [self = shared_from_this()](ErrorCode) {
          self->out.clear();
          self->writing = false;
        });
        return;
      }
      ws.async_write(asio::buffer(out.front().text), [self = shared_from_this()](ErrorCode ec, std::size_t) {
        self->out.pop_front();
        if (ec) {
          self->writing = false;
          return;
        }
        self->writeNext();
      });
    }
    // Does not count the end itself: the pending read or handshake fails and its handler calls
    // end().
    void drop() {
      ErrorCode ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws.next_layer().close(ignored);
    }
    void end() {
      if (ended) return;
      ended = true;
      {
        std::lock_guard guard(state.mutex);
        ++state.ended;
      }
      state.changed.notify_all();
    }
  };
  // Ended sessions stay in the list, so back() is the newest connection even when it is already
  // gone.
  std::vector<std::shared_ptr<Session>> sessions;  // io thread only

  void accept() {
    acceptor.async_accept([this](ErrorCode ec, tcp::socket socket) {
      if (ec) return;
      auto session = std::make_shared<Session>(*this, std::move(socket));
      sessions.push_back(session);
      {
        std::lock_guard guard(mutex);
        // Counted before start(), so ended cannot get ahead of accepted, and a failed WebSocket
        // handshake still counts as a connection.
        ++accepted;
      }
      changed.notify_all();
      session->start();
      accept();
    });
  }

  // Runs fn on the io thread with the newest session and waits for it.
  void onNewest(const std::function<void(Session&)>& fn) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      if (!sessions.empty()) fn(*sessions.back());
      done.set_value();
    });
    done.get_future().wait();
  }
};

ScriptedBridge::Script ScriptedBridge::answerAll(bool done) {
  return [done](const nlohmann::json& message) -> std::vector<std::string> {
    if (!message.is_object() || !message.contains("action")) return {};
    const auto action = message["action"].get<std::string>();
    if (action == "info") return {R"({"info": []})"};
    // With done true, {"action": "open"} gets {"response": "open", "done": true}.
    return {std::string(R"({"response": ")") + action + R"(", "done": )" + (done ? "true" : "false") + "}"};
  };
}

ScriptedBridge::ScriptedBridge(Script script) : _state(std::make_shared<State>()) {
  _state->script = std::move(script);
  // Port 0 lets the system choose a free port, which can be read back only after bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  _state->acceptor.open(endpoint.protocol());
  _state->acceptor.set_option(asio::socket_base::reuse_address(true));
  _state->acceptor.bind(endpoint);
  _state->acceptor.listen();
  _host = "127.0.0.1:" + std::to_string(_state->acceptor.local_endpoint().port());
  // Queued before the thread starts, as run() returns at once when it has no work.
  _state->accept();
  _state->thread = std::thread([state = _state] { state->ioc.run(); });
}

ScriptedBridge::~ScriptedBridge() {
  asio::post(_state->ioc, [state = _state] {
    ErrorCode ignored;
    state->acceptor.close(ignored);
    for (auto& session : state->sessions) session->drop();
  });
  // With the acceptor and every socket closed, nothing is left to run.
  _state->thread.join();
}

void ScriptedBridge::send(const std::string& text) {
  _state->onNewest([&](State::Session& s) { s.queue({false, text}); });
}

void ScriptedBridge::drop() {
  _state->onNewest([](State::Session& s) { s.drop(); });
}

void ScriptedBridge::dropAfter(std::chrono::milliseconds delay) {
  _state->onNewest([&](State::Session& s) {
    // The handler holds the timer itself; otherwise its destruction would cancel the wait and drop
    // the connection at once. It also holds this session, so a newer connection is not hit.
    auto timer = std::make_shared<asio::steady_timer>(_state->ioc, delay);
    timer->async_wait([timer, session = s.shared_from_this()](ErrorCode) { session->drop(); });
  });
}

void ScriptedBridge::closeNormally() {
  // The close takes its place in the queue, so texts sent earlier still go out first.
  _state->onNewest([](State::Session& s) { s.queue({true, {}}); });
}

std::vector<std::string> ScriptedBridge::received() const {
  std::lock_guard guard(_state->mutex);
  return _state->received;
}

bool ScriptedBridge::waitReceived(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock guard(_state->mutex);
  return _state->changed.wait_for(guard, deadline, [&] { return _state->received.size() >= count; });
}

int ScriptedBridge::accepted() const {
  std::lock_guard guard(_state->mutex);
  return _state->accepted;
}

bool ScriptedBridge::waitAllEnded(std::chrono::milliseconds deadline) const {
  std::unique_lock guard(_state->mutex);
  // Also true before the first connection, when both counters are 0.
  return _state->changed.wait_for(guard, deadline, [&] { return _state->ended == _state->accepted; });
}

}  // namespace kvo::test
