// A scripted adapter on the in-memory line for the Thread link tests: every Port created while the
// peer lives gets a memory line over one shared state. Each frame the tool writes is decoded and
// recorded; the responder chooses the wire bytes to answer with (nothing: silence).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/kvo_serialport.hpp"
#include "open_thread/hdlc.hpp"

namespace kvo::test {

class SpinelPeer {
 public:
  // Wire bytes to send back for one request payload; nothing for silence.
  using Responder = std::function<std::optional<Bytes>(const Bytes& request)>;

  SpinelPeer() : _state(std::make_shared<MemoryLineState>()) {
    kvoSetLineFactory([state = _state](const std::string&, const LineSettings& settings) {
      return makeMemoryLine(state, settings);
    });
    _state->onWrite = [this](MemoryLineState& state, ByteView data) {
      for (std::uint8_t byte : data) {
        if (_decoder.push(byte) != HdlcDecoder::Event::Frame) continue;
        _requests.push_back(_decoder.takeFrame());
        if (!_responder) continue;
        if (auto answer = _responder(_requests.back())) state.pushInput(*answer);
      }
    };
  }
  ~SpinelPeer() { kvoSetLineFactory({}); }
  SpinelPeer(const SpinelPeer&) = delete;
  SpinelPeer& operator=(const SpinelPeer&) = delete;

  void respond(Responder responder) { _responder = std::move(responder); }
  // Answers every request with the same payload, framed.
  void answerAlways(const Bytes& payload) {
    respond([frame = hdlcEncode(payload)](const Bytes&) { return frame; });
  }
  // Answers the n-th request with the n-th payload, framed; silence after the last one.
  void answerInTurn(std::vector<Bytes> payloads) {
    respond([payloads = std::move(payloads), next = std::size_t{0}](
                const Bytes&) mutable -> std::optional<Bytes> {
      if (next >= payloads.size()) return std::nullopt;
      return hdlcEncode(payloads[next++]);
    });
  }
  void silence() { _responder = nullptr; }

  MemoryLineState& state() { return *_state; }
  const std::vector<Bytes>& requests() const { return _requests; }

 private:
  std::shared_ptr<MemoryLineState> _state;
  HdlcDecoder _decoder;
  Responder _responder;
  std::vector<Bytes> _requests;
};

}  // namespace kvo::test
