// The system's serial ports through libserialport's enumeration, as port records; a test or a
// fuzzer may put its own listing in place.
#include <libserialport.h>

#include <mutex>

#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

std::mutex g_enumeratorMutex;
PortEnumerator g_enumerator;

PortRecord recordOf(sp_port* port) {
  PortRecord record;
  record.name = sp_get_port_name(port);
  int vid = 0, pid = 0;
  // A port without a USB vendor identifier has no USB data at all, whatever else is reported.
  if (sp_get_port_transport(port) != SP_TRANSPORT_USB || sp_get_port_usb_vid_pid(port, &vid, &pid) != SP_OK) {
    record.vid = 0;
    record.pid = 0;
    record.uuid = "-";
    record.description = "";
    return record;
  }
  record.vid = vid;
  record.pid = pid;
  if (const char* serial = sp_get_port_usb_serial(port)) record.uuid = serial;
  const char* description = sp_get_port_description(port);
  record.description = description ? description : "";
  return record;
}

PortListing systemPorts() {
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) return {};
  PortListing records;
  try {
    for (sp_port** p = ports; *p; ++p) records.push_back(recordOf(*p));
  } catch (...) {
    sp_free_port_list(ports);
    throw;
  }
  sp_free_port_list(ports);
  return records;
}

}  // namespace

void kvoSetPortEnumerator(PortEnumerator enumerator) {
  std::lock_guard guard(g_enumeratorMutex);
  g_enumerator = std::move(enumerator);
}

PortListing localPortListing() {
  PortEnumerator enumerator;
  {
    std::lock_guard guard(g_enumeratorMutex);
    enumerator = g_enumerator;
  }
  return enumerator ? enumerator() : systemPorts();
}

}  // namespace kvo
