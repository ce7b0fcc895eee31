// The Serial API transaction (request, acknowledgement with bounded retries, response) and the
// synchronisation with a device's system mode built on it.
#include <chrono>
#include <thread>

#include "common/kvo_platform.hpp"
#include "common/kvo_sapi.hpp"

namespace kvo {
namespace {

// Command 8 without data restarts the device; its first data byte selects a system function.
constexpr std::uint8_t CMD_SYSTEM = 8;
constexpr std::uint8_t SYSTEM_FUNC_FREEZE = 2;
constexpr double FREEZE_READ_TIMEOUT = 0.1;  // seconds: a held device answers at once
constexpr double AFTER_FREEZE_READ_TIMEOUT = 2.0;

SerialAPIResult withRetcode(bool add_retcode, SerialAPIResult result) {
  if (add_retcode) result.insert(result.begin(), 0);
  return result;
}

}  // namespace

SerialAPIResult SerialAPICommand::sendCommandUnSz(std::uint8_t cmd, ByteView databuff, bool enabled_callback,
                                                  bool add_retcode, int retries) {
  // A stale answer or notification would be taken for this request's acknowledgement.
  if (const std::size_t waiting = _port->inWaiting(); waiting > 0) _port->Read(waiting);
  while (true) {
    sendData(cmd, databuff, enabled_callback);
    const Bytes answer = _port->Read(1);
    if (answer.empty()) {
      // The device did not take the frame at all; sending it again would not help.
      kvoLogDebug("NO ACK");
      return withRetcode(add_retcode, {RECV_NOACK});
    }
    if (answer[0] == ACK_CODE) {
      kvoLogDebug("<< ACK");
      return withRetcode(add_retcode, recvIncomingRequest());
    }
    if (answer[0] == CAN_CODE) {
      // The device sent a frame of its own at the same time: take it off the line first.
      kvoLogWarning("!!!CANCODE");
      recvIncomingRequest();
    } else if (answer[0] == NACK_CODE) {
      kvoLogDebug("<< NACK");
    }
    if (--retries <= 0) return withRetcode(add_retcode, {RECV_NOACK});
  }
}

bool SerialAPICommand::freezeSketch(int retries, const std::function<void(int)>& retry_func) {
  setReadTimeout(FREEZE_READ_TIMEOUT);
  const Bytes data{SYSTEM_FUNC_FREEZE};
  for (; retries > 0; --retries) {
    const SerialAPIResult r = sendCommandUnSz(CMD_SYSTEM, data);
    if (r.size() > 4 && r[0] == RECV_OK && r[3] == CMD_SYSTEM && r[4] == 0) {
      setReadTimeout(AFTER_FREEZE_READ_TIMEOUT);
      return true;
    }
    if (retry_func) retry_func(retries);
    std::this_thread::sleep_for(platform::retryPause());
  }
  setReadTimeout(AFTER_FREEZE_READ_TIMEOUT);
  return false;
}

std::string SerialAPICommand::simpRTryText(int rtr) {
  static constexpr const char* FRAMES[] = {"*  ", " * ", "  *", " * "};
  const int index = 3 - (((rtr % 4) + 4) % 4);
  return std::string("Synchronizing with the device. Press its RST button?") + " [" + FRAMES[index] + "]";
}

void SerialAPICommand::simpRTryFun(Reporter& reporter, int rtr) {
  reporter.stepPending("Synchronizing with the device", simpRTryText(rtr));
}

}  // namespace kvo
