// Points one remote exchange passes on its way from the caller's thread through the worker, the
// socket, the serial bridge and the device, and back. The latency benchmark installs a recorder
// to see where the time goes; without one, a mark costs one relaxed atomic load.
#pragma once

#include <atomic>

namespace kvo {

enum class Hop : unsigned {
  RequestQueued,   // caller: the request text is in the request buffer
  RequestSent,     // worker: the request is handed to the socket
  BridgeRequest,   // bridge: the request has arrived whole
  DeviceWritten,   // bridge: its bytes are written to the device
  ResponseSent,    // bridge: the response is handed to the socket
  WorkerResponse,  // worker: the response is in the response buffer
  CallerResponse,  // caller: the response is taken
  DeviceInput,     // bridge: bytes read from the device
  InputSent,       // bridge: their input notification is handed to the socket
  WorkerInput,     // worker: the input bytes are in the input buffer
  CallerInput,     // caller: input bytes are taken
  Count
};

using HopRecorder = void (*)(Hop);

inline std::atomic<HopRecorder> g_kvoHopRecorder{nullptr};

inline void kvoHopMark(Hop hop) {
  if (const HopRecorder record = g_kvoHopRecorder.load(std::memory_order_relaxed)) record(hop);
}

// nullptr removes the recorder.
inline void kvoSetHopRecorder(HopRecorder record) { g_kvoHopRecorder.store(record); }

}  // namespace kvo
