// Command line of the serial bridge: a table of options, each writing one field.
#include "bridge_server.hpp"
#include "command_line.hpp"

namespace kvo::bridge {
namespace {

using tools::parseNumber;
using tools::setNumber;
using Option = tools::Option<BridgeOptions>;

// NAME,VID,PID,UUID,DESCRIPTION; an empty UUID means a USB device without a serial number, and the
// description is everything after the fourth comma.
std::optional<PortRecord> parseRecord(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Stops at four fields so that later commas stay in the description: "A,1,2,,x,y" gives "A",
  // "1", "2" and "", and leaves "x,y". With fewer than four commas the whole record is refused.
  while (fields.size() < 4) {
    const auto comma = text.find(',', start);
    if (comma == std::string::npos) return std::nullopt;
    fields.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  // When the fourth comma ends the text, start equals its size, which substr accepts: the
  // description is then empty, and that is allowed.
  fields.push_back(text.substr(start));
  const auto vid = parseNumber(fields[1], 0xFFFF);
  const auto pid = parseNumber(fields[2], 0xFFFF);
  if (fields[0].empty() || !vid || !pid) return std::nullopt;
  PortRecord record{fields[0], static_cast<std::int64_t>(*vid), static_cast<std::int64_t>(*pid), std::nullopt,
                    fields[4]};
  // Without a serial number the field stays unset, which is different from holding an empty
  // string.
  if (!fields[3].empty()) record.uuid = fields[3];
  return record;
}

// An option that sets an int field to a number from min to max.
std::function<bool(BridgeOptions&, const std::string&)> intField(int BridgeOptions::*field, std::uint64_t min,
                                                                 std::uint64_t max) {
  // setNumber takes the maximum before the minimum, the reverse of this function's parameters. The
  // bounds are 64 bits wide but the field is an int, so a row's maximum has to fit an int.
  return [field, min, max](BridgeOptions& o, const std::string& v) { return setNumber(o.*field, v, max, min); };
}

// The same for a field of the fault plan.
std::function<bool(BridgeOptions&, const std::string&)> faultField(int FaultPlan::*field, std::uint64_t max) {
  // The field is a member of the plan inside the options, hence the two steps to reach it. Zero is
  // the plan's value for a fault that is off.
  return [field, max](BridgeOptions& o, const std::string& v) { return setNumber(o.faults.*field, v, max); };
}

// An option that adds its value to a list.
std::function<bool(BridgeOptions&, const std::string&)> listField(std::vector<std::string> BridgeOptions::*field) {
  return [field](BridgeOptions& o, const std::string& v) {
    (o.*field).push_back(v);
    // The value is stored before it is judged, so after a false the list holds the empty string
    // too; the return value alone tells that it was refused.
    return !v.empty();
  };
}

// The table is built at the first call and shared by the parser and the help text, so a row added
// here appears in both. Rows without a value name have setters that ignore their argument, and a
// last element of true marks a fault.
const std::vector<Option>& options() {
  static const std::vector<Option> table = {
      {"--listen", "ADDR", "address or host name to listen on (default 127.0.0.1; one that is not loopback needs --tls)",
       [](BridgeOptions& o, const std::string& v) {
         // Only an empty text is refused here; whether the address resolves and is loopback is
         // found out in prepare, once all options are known.
         o.listen = v;
         return !v.empty();
       }},
      {"--port", "N", "TCP port (default 8765; 0: any free port)",
       [](BridgeOptions& o, const std::string& v) { return setNumber(o.port, v, 65535); }},
      {"--device", "PATH",
       "serve exactly this device (repeatable; a symbolic link is followed at each open); without it the listed "
       "ports are served",
       listField(&BridgeOptions::devices)},
      {"--port-record", "NAME,VID,PID,UUID,DESCRIPTION",
       "list and serve a port with these USB data too (repeatable; a device without USB data, such as a "
       "pseudo-terminal)",
       [](BridgeOptions& o, const std::string& v) {
         const auto record = parseRecord(v);
         // A record that does not parse adds nothing to the list.
         if (record) o.records.push_back(*record);
         return record.has_value();
       }},
      {"--no-system-ports", nullptr, "list only the ports given with --port-record",
       [](BridgeOptions& o, const std::string&) {
         o.systemPorts = false;
         return true;
       }},
      {"--token-file", "FILE",
       "the access secret is the first line of FILE (16 to 256 of A-Z a-z 0-9 - . _ ~; FILE is the bridge's user's "
       "or root's, not a symbolic link, nobody but the owner may change it, others may not read it); without it, "
       "the one in the state directory (made at the first start, readable by the dialout group)",
       [](BridgeOptions& o, const std::string& v) {
         o.tokenFile = v;
         return !v.empty();
       }},
      {"--state-dir", "DIR",
       "where the bridge keeps what it makes (default $STATE_DIRECTORY, else $XDG_STATE_HOME/kvo-serial-bridge or "
       "~/.local/state/kvo-serial-bridge); the bridge's user's or root's, and nobody else may write to it",
       [](BridgeOptions& o, const std::string& v) {
         // A directory given here keeps prepareState from looking for the default one, which it
         // does only while this field is empty.
         o.stateDir = v;
         return !v.empty();
       }},
      {"--tls", nullptr,
       "speak TLS (wss://): with --tls-cert and --tls-key, or a self-signed pair made in the state dir at the "
       "first start; its fingerprint is logged at every start",
       [](BridgeOptions& o, const std::string&) {
         // On its own this selects the self-signed pair: setUpTls takes an empty tlsCert as the
         // sign to use the state directory.
         o.tls = true;
         return true;
       }},
      {"--tls-cert", "FILE", "the certificate (chain) for --tls, PEM",
       [](BridgeOptions& o, const std::string& v) {
         // Whether the key and --tls are there too is checked after the whole line is read, so the
         // three may come in any order.
         o.tlsCert = v;
         return !v.empty();
       }},
      {"--tls-key", "FILE", "the key of --tls-cert, PEM (the bridge's user's or root's, not readable by others)",
       [](BridgeOptions& o, const std::string& v) {
         o.tlsKey = v;
         return !v.empty();
       }},
      {"--insecure-plain-text", nullptr,
       "allow --listen on an address that is not loopback without --tls: the secret and the devices' data cross "
       "the network in clear",
       [](BridgeOptions& o, const std::string&) {
         // In prepare this counts only for an address that is not loopback and only without --tls;
         // otherwise it changes nothing there.
         o.insecurePlainText = true;
         return true;
       }},
      {"--allow-origin", "ORIGIN",
       "accept handshakes from web pages of this origin (repeatable; by default any handshake with an Origin "
       "header is refused)",
       listField(&BridgeOptions::allowOrigins)},
      {"--max-clients", "N", "clients served at once (default 8; more are refused with HTTP 503)",
       intField(&BridgeOptions::maxClients, 1, 1024)},
      {"--message-time-limit-ms", "MS", "time a message may take to arrive once begun (default 10000)",
       intField(&BridgeOptions::messageLimitMs, 1, 600000)},
      {"--log-level", "LEVEL",
       "ERROR, WARNING (refusals), INFO (default: connections, opens and closes) or DEBUG (and every message)",
       [](BridgeOptions& o, const std::string& v) {
         const auto level = kvoLevelByName(v);
         // An unknown name leaves the level as it was.
         if (level) o.logLevel = *level;
         return level.has_value();
       }},
      {"--max-message", "BYTES", "largest message accepted from a client (default 1048576)",
       [](BridgeOptions& o, const std::string& v) { return setNumber(o.maxMessage, v, 1u << 30, 1); }},
      {"--omit-done", nullptr, "answer requests without \"done\"",
       [](BridgeOptions& o, const std::string&) {
         // Any fault set makes FaultPlan::empty false, and main then says on the standard error
         // that faults are on.
         o.faults.omitDone = true;
         return true;
       },
       true},
      {"--drop-after-writes", "N", "drop a client's connection, unanswered, at its N-th write request",
       faultField(&FaultPlan::dropAfterWrites, 1 << 30), true},
      {"--answer-delay-ms", "MS", "hold every response back this long", faultField(&FaultPlan::answerDelayMs, 600000),
       true},
      {"--not-json-at-write", "N", "answer a client's N-th write request with a text that is no JSON",
       faultField(&FaultPlan::notJsonAtWrite, 1 << 30), true},
      {"--huge-at-write", "N", "answer a client's N-th write request with a 2 MiB message",
       faultField(&FaultPlan::hugeAtWrite, 1 << 30), true},
  };
  return table;
}

std::string usage() {
  std::string text = "usage: kvo_serial_bridge [options]\n\n"
                     "Serves this host's serial devices to kvo_open_thread over WebSocket (ws://ADDR:PORT, wss:// with --tls).\n"
                     "The first line on the standard output is the bound address. Stops on SIGINT or SIGTERM\n"
                     "and when its standard input, if a pipe, closes.\n\noptions:\n  -h, --help\n  --version\n";
  // Faults are collected apart and appended under their own heading, so their rows may stand
  // anywhere in the table; within each part the help keeps the table's order.
  std::string faults;
  for (const auto& o : options()) {
    (o.fault ? faults : text) +=
        std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "") + "\n      " + o.help + "\n";
  }
  return text + "\nfaults, for testing clients (never on a bridge in service):\n" + faults;
}

}  // namespace

// Fills the options from the table, then has them turned into either options to run with or texts
// and an exit status. The caller prints both texts in any case and goes on only when options is
// set.
ParsedOptions parseBridgeOptions(const std::vector<std::string>& args) {
  BridgeOptions result;
  const auto read = tools::readCommandLine(options(), args, result, true);
  auto parsed = tools::parsedCommandLine(read, std::move(result), {"kvo_serial_bridge", usage(), true});
  // Without options there is nothing to check, and parsed is returned as it is. A certificate
  // without a key, or a key without a certificate, fails the first comparison; both without --tls
  // fail the second. Neither of them passes, with or without --tls.
  if (parsed.options && (parsed.options->tlsCert.empty() != parsed.options->tlsKey.empty() ||
                         (!parsed.options->tlsCert.empty() && !parsed.options->tls))) {
    // The options are left out on purpose: main prints the error and ends with status 2 because
    // they are missing.
    return {std::nullopt, 2, "", "kvo_serial_bridge: error: --tls-cert and --tls-key go together, with --tls\n"};
  }
  return parsed;
}

}  // namespace kvo::bridge
