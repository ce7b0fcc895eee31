// The system's serial ports through libserialport's enumeration, as port records.
#include <libserialport.h>

#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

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

}  // namespace

PortListing systemPortListing() {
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

}  // namespace kvo
