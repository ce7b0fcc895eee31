// Command line of the serial bridge: a table of options, each writing one field.
#include <charconv>
#include <functional>

#include "bridge_server.hpp"

namespace kvo::serial_bridge {
namespace {

// Integer in decimal or with a 0x prefix, within [0, max].
std::optional<std::int64_t> parseNumber(std::string_view s, std::int64_t max) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// NAME,VID,PID,UUID,DESCRIPTION; an empty UUID means a USB device without a serial number, and the
// description is everything after the fourth comma.
std::optional<PortRecord> parseRecord(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() < 4) {
    const auto comma = text.find(',', start);
    if (comma == std::string::npos) return std::nullopt;
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(text.substr(start));
  const auto vid = parseNumber(fields[1], 0xFFFF);
  const auto pid = parseNumber(fields[2], 0xFFFF);
  if (fields[0].empty() || !vid || !pid) return std::nullopt;
  PortRecord record{fields[0], *vid, *pid, std::nullopt, fields[4]};
  if (!fields[3].empty()) record.uuid = fields[3];
  return record;
}

struct Option {
  const char* name;
  const char* value;  // nullptr: a switch
  const char* help;
  std::function<bool(BridgeOptions&, const std::string&)> apply;
};

// An option that sets an int field to a number from 0 to max.
std::function<bool(BridgeOptions&, const std::string&)> intField(int BridgeOptions::*field, std::int64_t max) {
  return [field, max](BridgeOptions& o, const std::string& v) {
    const auto n = parseNumber(v, max);
    if (n) o.*field = static_cast<int>(*n);
    return n.has_value();
  };
}

const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"--listen", "ADDR", "address to listen on (default 127.0.0.1; another one exposes this host's devices)",
       [](BridgeOptions& o, const std::string& v) {
         o.listen = v;
         return !v.empty();
       }},
      {"--port", "N", "TCP port (default 8765; 0: any free port)",
       [](BridgeOptions& o, const std::string& v) {
         const auto n = parseNumber(v, 65535);
         if (n) o.port = static_cast<unsigned short>(*n);
         return n.has_value();
       }},
      {"--port-record", "NAME,VID,PID,UUID,DESCRIPTION",
       "list a port with these USB data too (repeatable; a device without USB data, such as a pseudo-terminal)",
       [](BridgeOptions& o, const std::string& v) {
         const auto record = parseRecord(v);
         if (record) o.records.push_back(*record);
         return record.has_value();
       }},
      {"--no-system-ports", nullptr, "list only the ports given with --port-record",
       [](BridgeOptions& o, const std::string&) {
         o.systemPorts = false;
         return true;
       }},
      {"--log-level", "LEVEL", "ERROR (default), WARNING, INFO (connections and requests) or DEBUG (and input)",
       [](BridgeOptions& o, const std::string& v) {
         const auto level = kvoLevelByName(v);
         if (level) o.logLevel = *level;
         return level.has_value();
       }},
      {"--max-message", "BYTES", "largest message accepted from a client (default 1048576)",
       [](BridgeOptions& o, const std::string& v) {
         const auto n = parseNumber(v, std::int64_t{1} << 30);
         if (n && *n > 0) o.maxMessage = static_cast<std::size_t>(*n);
         return n && *n > 0;
       }},
      {"--omit-done", nullptr, "answer requests without \"done\" (to test clients)",
       [](BridgeOptions& o, const std::string&) {
         o.omitDone = true;
         return true;
       }},
      {"--drop-after-writes", "N", "drop a client's connection, unanswered, at its N-th write request (to test clients)",
       intField(&BridgeOptions::dropAfterWrites, 1 << 30)},
      {"--answer-delay-ms", "MS", "hold every response back this long (to test clients)",
       intField(&BridgeOptions::answerDelayMs, 600000)},
      {"--not-json-at-write", "N", "answer a client's N-th write request with a text that is no JSON (to test clients)",
       intField(&BridgeOptions::notJsonAtWrite, 1 << 30)},
      {"--huge-at-write", "N", "answer a client's N-th write request with a 2 MiB message (to test clients)",
       intField(&BridgeOptions::hugeAtWrite, 1 << 30)},
  };
  return table;
}

std::string usage() {
  std::string text = "usage: kvo_serial_bridge [options]\n\n"
                     "Serves this host's serial devices to kvo_open_thread over WebSocket (ws://ADDR:PORT).\n"
                     "The first line on the standard output is the bound address. Stops on SIGINT or SIGTERM\n"
                     "and when its standard input, if a pipe, closes.\n\noptions:\n  -h, --help\n";
  for (const auto& o : options()) {
    text += std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "") + "\n      " + o.help + "\n";
  }
  return text;
}

}  // namespace

ParsedOptions parseBridgeOptions(const std::vector<std::string>& args) {
  BridgeOptions result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return {std::nullopt, 0, usage(), ""};
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* option = nullptr;
    for (const auto& o : options()) {
      if (name == o.name) option = &o;
    }
    if (!option) return {std::nullopt, 2, "", usage() + "kvo_serial_bridge: error: unknown option " + args[i] + "\n"};
    if (option->value && !value) {
      if (i + 1 >= args.size()) return {std::nullopt, 2, "", "kvo_serial_bridge: error: " + name + " needs a value\n"};
      value = args[++i];
    }
    if (!option->apply(result, value.value_or(""))) {
      return {std::nullopt, 2, "", "kvo_serial_bridge: error: bad value for " + name + ": " + value.value_or("") + "\n"};
    }
  }
  return {result, 0, "", ""};
}

}  // namespace kvo::serial_bridge
