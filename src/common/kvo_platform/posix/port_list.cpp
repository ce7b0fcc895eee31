// The system's serial ports through libserialport's enumeration.
#include <libserialport.h>

#include "common/kvo_platform/serial_line.hpp"

namespace kvo::platform {
namespace {

PortRecord infoOf(sp_port* port) {
  std::string name = sp_get_port_name(port);
  int vid = 0, pid = 0;
  // A port without a USB vendor identifier has no USB data at all, whatever else is reported.
  if (sp_get_port_transport(port) != SP_TRANSPORT_USB || sp_get_port_usb_vid_pid(port, &vid, &pid) != SP_OK) {
    return {std::move(name), 0, 0, "-", ""};
  }
  PortRecord info{std::move(name), vid, pid, std::nullopt, ""};
  if (const char* serial = sp_get_port_usb_serial(port)) info.uuid = serial;
  const char* description = sp_get_port_description(port);
  info.description = description ? description : "";
  return info;
}

}  // namespace

PortListing serialPorts() {
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) return {};
  PortListing infos;
  try {
    for (sp_port** p = ports; *p; ++p) infos.push_back(infoOf(*p));
  } catch (...) {
    sp_free_port_list(ports);
    throw;
  }
  sp_free_port_list(ports);
  return infos;
}

}  // namespace kvo::platform
