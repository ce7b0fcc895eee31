// The remote kind's side of Port's operations: each runs a request exchange or takes from the
// input buffer, then checks the connection inside its own failure handling, so a lost connection
// reaches the caller as the operation's failure ("Write", "Read", "inWaiting"), never as
// "Sock closed". The not-open checks and the traffic log are Port's, shared with the local kind.
#include <exception>

#include "common/kvo_serialport.hpp"
#include "common/kvo_serialport/bridge_protocol.hpp"
#include "common/kvo_serialport/remote_line.hpp"

namespace kvo {

void Port::_checkSockStatus() const {
  if (_raise_exception && !(_remote && _remote->connected())) throw KVOSerialPortException("Sock closed");
}

bool Port::remoteOpen(bool bForce) {
  _port_opened = false;
  if (!_dev_name) {
    noteOpenFailure(unresolvedName());
    return false;
  }
  if (!_remote) return false;
  if (!_remote->hasWorker()) {
    try {
      _remote->_createWSThread();
    } catch (const std::exception&) {
      kvoProcessException("Port.Open");
      _remote->_stopWSThread();
      if (_raise_exception) raise("Can't open port");
      return false;
    }
  }
  const auto answer = _remote->send_ws_request(bridge::openRequest(*_dev_name, _baudrate, bForce, _b9b), _resp_timeout);
  _port_opened = answer.done;
  if (!_port_opened) {
    if (!answer.response) {
      noteOpenFailure("no answer from the bridge at ws://" + bridge::hostForLog(*_host));
    } else if (const auto error = answer.response->find("error");
               error != answer.response->end() && error->is_string()) {
      noteOpenFailure("refused by the bridge: " + bridge::escapedForLog(error->get_ref<const std::string&>()));
    } else {
      noteOpenFailure("refused by the bridge");
    }
  }
  // Refused or unanswered: the worker goes; nothing was opened, so no close request is sent.
  if (!_port_opened) remoteClose(true);
  return _port_opened;
}

bool Port::remoteWrite(ByteView buf) {
  try {
    const auto answer = _remote->send_ws_request(bridge::writeRequest(*_dev_name, buf), _resp_timeout);
    _checkSockStatus();
    return answer.done;
  } catch (const std::exception&) {
    kvoProcessException("Port.Write");
    if (_raise_exception) raise("Write");
    return false;
  }
}

Bytes Port::remoteRead(std::size_t size) {
  std::optional<Bytes> data;
  try {
    data = _remote->takeInput(size, _timeout);
    _checkSockStatus();
  } catch (const std::exception&) {
    kvoProcessException("Port.Read");
    if (_raise_exception) raise("Read");
    return {};
  }
  if (!data) {
    kvoLogInfo("timeout read from port:{}", nameForLog());
    data.emplace();
  }
  if (kvoLogEnabled(LOG_INFO)) {
    kvoLogWrite(LOG_INFO, fmt::format("SerialPort.Read({}):{}", nameForLog(), splitHexBuff(*data)));
  }
  return std::move(*data);
}

std::size_t Port::remoteInWaiting() {
  try {
    const std::size_t count = _remote->inputSize();
    _checkSockStatus();
    return count;
  } catch (const std::exception&) {
    kvoProcessException("Port.inWaiting");
    if (_raise_exception) raise("inWaiting");
    return 0;
  }
}

void Port::remoteClose(bool b_silent) {
  if (!_remote || !_remote->hasWorker()) return;
  try {
    if (_port_opened && _remote->connected()) {
      const auto answer = _remote->send_ws_request(bridge::closeRequest(*_dev_name), _resp_timeout);
      if (answer.done) _port_opened = false;
    }
    _remote->_stopWSThread();
  } catch (const std::exception&) {
    if (!b_silent) kvoProcessException("Port.Close");
    if (_raise_exception) raise("Close");
    return;
  }
  if (!b_silent) kvoLogInfo("Port {} has been closed!", nameForLog());
}

}  // namespace kvo
