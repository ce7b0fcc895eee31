// The line of a device behind the serial bridge, over the bridge client (kvo_bridge/client.hpp):
// its open, write and close are request exchanges with the bridge, its input is what the bridge
// reported. A lost connection is the failure of the operation it interrupts ("Write", "Read",
// "inWaiting"), which Port raises under its policy.
#include <exception>
#include <string_view>

#include "common/kvo_bridge/client.hpp"
#include "common/kvo_bridge/log_text.hpp"
#include "common/kvo_bridge/protocol.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

// The bridge says why it refused an open in words only; these are the ones it uses for what a user
// can act on (tools/serial_bridge: the device's open and the served names).
OpenFailureKind refusalKind(std::string_view error) {
  if (error == "no such device" || error == "No such file or directory") return OpenFailureKind::NO_DEVICE;
  if (error == "device is in use by another process" || error == "a terminal in use by a session") {
    return OpenFailureKind::IN_USE;
  }
  if (error == "Permission denied") return OpenFailureKind::NO_PERMISSION;
  return OpenFailureKind::OTHER;
}

class RemoteLine final : public SerialLine {
 public:
  RemoteLine(std::string device, std::string host, const LineSettings& settings)
      : _remote(std::move(device), std::move(host)), _settings(settings) {}

  void open() override { openDevice(false); }
  void openTakingOver() override { openDevice(true); }

  bool close() override {
    if (!_remote.hasWorker()) return false;
    if (_opened && _remote.connected()) _remote.send_ws_request(bridge::closeRequest(_remote.device()), _respTimeout);
    _opened = false;
    _remote._stopWSThread();
    return true;
  }

  bool isOpen() const override { return _opened && _remote.connected(); }
  bool linkUp() const override { return _remote.connected(); }
  bool wholeReads() const override { return true; }
  bool hasWorker() const override { return _remote.hasWorker(); }
  void setResponseTimeout(double seconds) override { _respTimeout = seconds; }

  Bytes read(std::size_t n, double timeoutSeconds, const StopSource&) override {
    auto data = _remote.takeInput(n, timeoutSeconds);
    return data ? std::move(*data) : Bytes{};
  }

  bool write(ByteView data) override {
    return _remote.send_ws_request(bridge::writeRequest(_remote.device(), data), _respTimeout).done;
  }

  std::size_t bytesWaiting() override { return _remote.inputSize(); }
  void drain() override {}
  // The speed and the parity travel with the next open request.
  void setBaudrate(int baudrate) override { _settings.baudrate = baudrate; }
  void setEvenParity(bool even) override { _settings.evenParity = even; }

 private:
  void openDevice(bool takeOver) {
    if (!_remote.hasWorker()) {
      try {
        _remote._createWSThread();
      } catch (const std::exception&) {
        _remote._stopWSThread();
        throw;
      }
    }
    const auto answer = _remote.send_ws_request(
        bridge::openRequest(_remote.device(), _settings.baudrate, takeOver, _settings.evenParity), _respTimeout);
    if (answer.done) {
      _opened = true;
      return;
    }
    // Refused or unanswered: the worker goes; nothing was opened, so no close request is sent.
    _remote._stopWSThread();
    throw refusal(answer);
  }

  LineRefusal refusal(const bridge::BridgeClient::Answer& answer) const {
    if (!answer.response) {
      const std::string& host = _remote.host();
      const bool schemed = host.starts_with("ws://") || host.starts_with("wss://");
      return LineRefusal("no answer from the bridge at " + std::string(schemed ? "" : "ws://") + bridge::hostForLog(host));
    }
    if (const auto error = answer.response->find("error"); error != answer.response->end() && error->is_string()) {
      const std::string& text = error->get_ref<const std::string&>();
      return LineRefusal("refused by the bridge: " + bridge::escapedForLog(text), refusalKind(text));
    }
    return LineRefusal("refused by the bridge");
  }

  bridge::BridgeClient _remote;
  LineSettings _settings;
  double _respTimeout = 2.0;
  bool _opened = false;
};

}  // namespace

std::unique_ptr<SerialLine> makeRemoteLine(std::string device, std::string host, const LineSettings& settings) {
  return std::make_unique<RemoteLine>(std::move(device), std::move(host), settings);
}

}  // namespace kvo
