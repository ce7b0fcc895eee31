// A scripted Serial API device on the in-memory line: every Port created while the peer lives
// gets a memory line over one shared state. Each write of the link is recorded; the n-th request
// frame written (a write that starts with SOF) is answered with the n-th scripted byte run
// (nothing after the last: silence). Acknowledgements the link writes get no answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/kvo_sapi.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo::test {

class SapiPeer {
 public:
  SapiPeer() : _state(std::make_shared<MemoryLineState>()) {
    kvoSetLineFactory([state = _state](const std::string&, const LineSettings& settings) {
      return makeMemoryLine(state, settings);
    });
    _state->onWrite = [this](MemoryLineState& state, ByteView data) {
      _writes.emplace_back(data.begin(), data.end());
      if (data.empty() || data[0] != SerialAPICommand::SOF_CODE) return;
      if (_onFrame) _onFrame();
      if (_next < _answers.size()) state.pushInput(_answers[_next++]);
    };
  }
  ~SapiPeer() { kvoSetLineFactory({}); }
  SapiPeer(const SapiPeer&) = delete;
  SapiPeer& operator=(const SapiPeer&) = delete;

  void answerFrames(std::vector<Bytes> answers) {
    _answers = std::move(answers);
    _next = 0;
  }
  // Called for every request frame before it is answered.
  void onFrame(std::function<void()> hook) { _onFrame = std::move(hook); }
  // Bytes the device sends before anything is asked.
  void preload(const Bytes& bytes) { _state->pushInput(bytes); }

  MemoryLineState& state() { return *_state; }
  const std::vector<Bytes>& writes() const { return _writes; }
  // The request frames among the writes.
  std::vector<Bytes> frames() const {
    std::vector<Bytes> out;
    for (const auto& w : _writes) {
      if (!w.empty() && w[0] == SerialAPICommand::SOF_CODE) out.push_back(w);
    }
    return out;
  }

 private:
  std::shared_ptr<MemoryLineState> _state;
  std::vector<Bytes> _answers;
  std::size_t _next = 0;
  std::function<void()> _onFrame;
  std::vector<Bytes> _writes;
};

// A device's frame: ACK, then a normal response frame with type RESPONSE.
inline Bytes ackAndResponse(std::uint8_t cmd, const Bytes& data) {
  Bytes out{SerialAPICommand::ACK_CODE};
  const Bytes frame = sapiNormalFrame(SerialAPICommand::RESPONSE_CODE, cmd, data);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace kvo::test
