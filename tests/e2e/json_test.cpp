// --json against the adapter emulator, locally and through the bridge: every line of the standard
// output is one JSON object with an "event" member, and the events of each command, on its success
// and its failure paths, equal their golden objects. What depends on the clock (durations, rates,
// time left) is checked for its type only, and a run of progress events for its first and last.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/bridge_on_loopback.hpp"
#include "support/package_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The members whose values depend on the clock: a number (or null) stands for each.
constexpr const char* TIMED[] = {"duration", "bytes_per_second", "seconds_left"};

// The events of one run as golden objects compare them: every line parsed (a line that is no JSON
// object with an "event" fails the test), timed members replaced by "<number>", runs of progress
// events cut to their first and last, and the failure records left to their own checks.
json eventsOf(const std::string& out) {
  json events = json::array();
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the last line has no line end: " << out.substr(start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    json event = json::parse(line, nullptr, false);
    EXPECT_TRUE(event.is_object() && event.contains("event")) << line;
    if (!event.is_object()) continue;
    for (const char* member : TIMED) {
      if (!event.contains(member)) continue;
      EXPECT_TRUE(event[member].is_number() || event[member].is_null()) << line;
      event[member] = "<number>";
    }
    event.erase("failure_records");
    const bool progress = event.value("event", "") == "progress";
    const bool afterProgress = !events.empty() && events.back().value("event", "") == "progress";
    const bool thirdInARun = afterProgress && events.size() >= 2 && events[events.size() - 2].value("event", "") == "progress";
    if (progress && thirdInARun) events.erase(events.size() - 1);
    events.push_back(std::move(event));
  }
  return events;
}

json step(const char* name, const char* result) {
  return {{"event", "step"}, {"step", name}, {"state", "finished"}, {"result", result}};
}

json result(const char* command, int status, const char* outcome, std::optional<std::string> reason,
            std::uint64_t bytes = 0) {
  return {{"event", "result"},      {"command", command},
          {"status", status},       {"outcome", outcome},
          {"reason", reason ? json(*reason) : json(nullptr)},
          {"security_warnings", json::array()},
          {"bytes", bytes},         {"duration", "<number>"},
          {"bytes_per_second", "<number>"}};
}

const json INFO_RECORD = json::parse(R"({
  "event": "info", "spinel": "4.3", "ncp": "KVO-OT-RCP/1.2.3; EFR32MG24; Dec  1 2026 10:00:00", "generic": false,
  "app_version": 16909060, "app_version_text": "01.02.03.04",
  "bootloader_version": 33751043, "bootloader_version_text": "02.03.00.03",
  "se_version": 327681, "se_version_text": "00.05.00.01",
  "build_time": "2023-11-14T22:13:20Z", "build_time_seconds": 1700000000,
  "build_time_seconds_text": "1700000000", "chip_uuid": "0123456789abcdef",
  "lock": 0, "lock_name": "UNLOCKED", "family": 5, "family_name": "EFR32MG24", "chip": 13,
  "chip_name": "EFR32MG24A020F1536IM40", "image_min": 262144, "image_max": 524288, "page_size": 8192,
  "crc32_key_update": 2779077210, "user_data_valid": true, "user_data_pin_valid": true})");

json version(const char* when, std::uint32_t number, const char* text) {
  return {{"event", "version"}, {"when", when}, {"kind", "application"}, {"version", number}, {"version_text", text}};
}

json progress(std::uint64_t bytes, std::uint64_t total) {
  return {{"event", "progress"},
          {"step", "Writing data"},
          {"bytes", bytes},
          {"total", total},
          {"percent", bytes == total ? 100.0 : static_cast<double>(bytes) * 100.0 / static_cast<double>(total)},
          {"bytes_per_second", "<number>"},
          {"seconds_left", "<number>"}};
}

const json OPENED = step("Openning port", "OK");
const json CLOSED = step("Close port", "OK");

// info, uart and ports: one run each, locally and through the bridge where it goes through one.
TEST(JsonOutput, ShortCommandsLocallyAndThroughTheBridge) {
  struct Row {
    const char* name;
    std::vector<std::string> emu;
    std::vector<std::string> tool;  // the device follows
    bool remote;
    int status;
    json events;
  };
  const json info = json::array({OPENED, INFO_RECORD, CLOSED, result("info", 0, "ok", std::nullopt)});
  const Row rows[] = {
      {"info", {}, {"info"}, false, 0, info},
      {"info through the bridge", {}, {"info"}, true, 0, info},
      {"info of a generic co-processor",
       {"--generic"},
       {"info"},
       false,
       0,
       json::array({OPENED,
                    {{"event", "info"}, {"spinel", "4.3"}, {"ncp", "KVO-OT-RCP/1.2.3; EFR32MG24; Dec  1 2026 10:00:00"}, {"generic", true}},
                    CLOSED, result("info", 0, "ok", std::nullopt)})},
      {"info of a silent adapter", {"--silent"}, {"info"}, false, 255,
       json::array({result("info", 255, "failed", "No valid answer from the adapter on DEVICE at 115200 bit/s")})},
      {"uart", {}, {"uart", "9600"}, false, 0,
       json::array({OPENED, CLOSED, OPENED, {{"event", "uart"}, {"baudrate", 9600}}, CLOSED,
                    result("uart", 0, "ok", std::nullopt)})},
      {"uart to an adapter that stays at its speed", {"--uart-stays"}, {"uart", "460800"}, true, 255,
       json::array({OPENED, CLOSED,
                    result("uart", 255, "failed", std::string("no answer from the adapter at 460800 bit/s"))})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<RemoteAdapter> remote;
    std::optional<PtyAdapter> local;
    std::string device;
    if (row.remote) {
      remote.emplace(row.emu);
      device = remote->name();
    } else {
      local.emplace(row.emu);
      device = local->device();
    }
    std::vector<std::string> args = row.tool;
    args.insert(args.end(), {"-d", device, "--json"});
    const auto r = runTool(args, seconds(20));
    EXPECT_EQ(r.status, row.status) << r.err;
    json want = row.events;
    // The reason names the device as the log does.
    for (auto& event : want) {
      if (event.contains("reason") && event["reason"].is_string()) {
        std::string reason = event["reason"];
        if (const auto at = reason.find("DEVICE"); at != std::string::npos) reason.replace(at, 6, device);
        event["reason"] = reason;
      }
    }
    EXPECT_EQ(eventsOf(r.out), want) << r.out;
  }
}

TEST(JsonOutput, PortsOfABridge) {
  BridgeOnLoopback bridge({"--no-system-ports", "--port-record", "/dev/ttyUSB7,0x10C4,0xEA60,KVO0002,Emulated adapter",
                           "--port-record", "/dev/ttyACM0,0x1915,0x520F,A1,Dongle", "--port-record",
                           "/dev/ttyACM1,0x1915,0x520F,A1,Dongle"});
  const auto r = runTool({"ports", "--host", bridge.host(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto port = [](const char* name, int vid, int pid, const char* serial, const char* description,
                       const char* alias) {
    return json{{"event", "port"}, {"name", name},       {"vid", vid},    {"pid", pid},
                {"serial_number", serial}, {"description", description}, {"alias", alias}};
  };
  // Two ports share a serial number: each is selected by its vendor and product and its index.
  EXPECT_EQ(eventsOf(r.out), json::array({port("/dev/ttyACM0", 0x1915, 0x520F, "A1", "Dongle", "vidpid:0x1915520f"),
                                          port("/dev/ttyACM1", 0x1915, 0x520F, "A1", "Dongle", "vidpid:0x1915520f#1"),
                                          port("/dev/ttyUSB7", 0x10C4, 0xEA60, "KVO0002", "Emulated adapter",
                                               "uuid:KVO0002"),
                                          result("ports", 0, "ok", std::nullopt)}))
      << r.out;
}

// update: the transfer's progress and the versions before and after on success, and each way an
// upgrade can end otherwise, with the exit statuses of the text form.
TEST(JsonOutput, UpdateOutcomes) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(3000, 7));
  const json transfer = json::array({OPENED, version("before", 0x01020304, "01.02.03.04"),
                                     step("Openning file", "OK"), progress(0, 3000), progress(3000, 3000),
                                     step("Writing data", "OK"), step("Soft update reset", "OK"),
                                     {{"event", "step"}, {"step", "Waiting for update"}, {"state", "begun"}}});
  const auto then = [&](std::initializer_list<json> tail) {
    json events = transfer;
    for (const auto& event : tail) events.push_back(event);
    return events;
  };
  struct Row {
    const char* name;
    std::vector<std::string> emu;
    bool remote;
    int status;
    json events;
  };
  const Row rows[] = {
      {"upgraded", {}, false, 0,
       then({version("after", 0x01020305, "01.02.03.05"), step("UPDATE", "OK"), CLOSED,
             result("update", 0, "ok", std::nullopt, 3000)})},
      {"upgraded through the bridge", {}, true, 0,
       then({version("after", 0x01020305, "01.02.03.05"), step("UPDATE", "OK"), CLOSED,
             result("update", 0, "ok", std::nullopt, 3000)})},
      {"the same version after the install", {"--after-install", "same"}, false, 255,
       then({version("after", 0x01020304, "01.02.03.04"), step("Waiting for update", "NOT UPDATE"),
             result("update", 255, "not-updated",
                    std::string("the adapter runs the same or an older version after the install"), 3000)})},
      {"no answer after the install", {"--after-install", "never", "--restart-ms", "0"}, false, 0,
       then({step("Waiting for update", "TIMEOUT"),
             result("update", 0, "timeout", std::string("the adapter did not answer within 30 s of the install request"), 3000)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<RemoteAdapter> remote;
    std::optional<PtyAdapter> local;
    if (row.remote) {
      remote.emplace(row.emu);
    } else {
      local.emplace(row.emu);
    }
    const std::string device = row.remote ? remote->name() : local->device();
    const auto r = runTool({"update", image, "-d", device, "--json"}, seconds(45));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(eventsOf(r.out), row.events) << r.out;
  }

  // A refused chunk: the adapter's result record, then the failure with the log's reason.
  PtyAdapter refusing({"--fail-writes-from", "10"});
  const auto r = runTool({"update", image, "-d", refusing.device(), "--json"});
  EXPECT_EQ(r.status, 255) << r.err;
  const json events = eventsOf(r.out);
  ASSERT_GE(events.size(), 2u) << r.out;
  EXPECT_EQ(events[events.size() - 2],
            json::parse(R"({"event": "adapter-result", "status": 11, "status_name": "STATUS_LAST_STATUS",
                            "raw": "81060001", "key": 0, "key_text": "0", "payload": "",
                            "status_setprop": 1, "status_setprop_text": "1"})"))
      << r.out;
  EXPECT_EQ(events.back(), result("update", 255, "failed", std::string("Chunk 10 of 32 at 0x0007E360 refused"), 864))
      << r.out;
  const json last = json::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
  ASSERT_TRUE(last["failure_records"].is_array()) << r.out;
  EXPECT_EQ(last["failure_records"].back(),
            (json{{"level", "ERROR"}, {"message", "Chunk 10 of 32 at 0x0007E360 refused"}}));
}

// A stop request ends with the "interrupted" outcome and the shell's status; Ctrl-C in the radio
// test's modem loop is its normal end, with each reception an event of its own.
TEST(JsonOutput, StopsAndReceptions) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(20000, 3));
  {
    PtyAdapter adapter({"--delay-ms", "20"});
    ChildProcess tool({toolPath(), "update", image, "-d", adapter.device(), "--json"});
    ASSERT_TRUE(tool.waitForOutput("\"event\":\"progress\"", seconds(20))) << tool.outText() << tool.errText();
    EXPECT_EQ(tool.stop(SIGINT, seconds(10)), std::optional<int>(130)) << tool.errText();
    const json events = eventsOf(tool.outText());
    ASSERT_FALSE(events.empty());
    const json& last = events.back();
    EXPECT_EQ(last["outcome"], "interrupted") << tool.outText();
    EXPECT_EQ(last["status"], 130);
    EXPECT_EQ(last["reason"], "Interrupted by the user during the image transfer; no install was requested");
  }
  {
    PtyAdapter adapter({"--sapi-notify", "rail,unknown", "--sapi-interval-ms", "10"});
    ChildProcess tool({toolPath(), "radiotest", "-d", adapter.device(), "-m", "MODEM", "--json"});
    ASSERT_TRUE(tool.waitForOutput("\"received_fail\":1", seconds(20))) << tool.outText() << tool.errText();
    EXPECT_EQ(tool.stop(SIGINT, seconds(10)), std::optional<int>(0)) << tool.errText();
    const json events = eventsOf(tool.outText());
    const json want = json::array(
        {OPENED, CLOSED, OPENED,
         {{"event", "reception"}, {"decoded", true}, {"channel_index", 10}, {"rssi_dbm", -60}, {"rssi_raw", 196},
          {"data", "01a23f"}, {"received_ok", 1}, {"received_fail", 0}},
         {{"event", "reception"}, {"decoded", false}, {"command", 0x49}, {"received_ok", 1}, {"received_fail", 1}},
         CLOSED, result("radiotest", 0, "ok", std::nullopt)});
    EXPECT_EQ(events, want) << tool.outText();
  }
}

// The last line of a --json run: its result, parsed.
json lastLine(const std::string& out) {
  const auto end = out.size() > 0 && out.back() == '\n' ? out.size() - 1 : out.size();
  const auto begin = out.rfind('\n', end == 0 ? 0 : end - 1);
  return json::parse(out.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1)),
                     nullptr, false);
}

// Every way a run can end gives a script a result as the last line: the exit status, an outcome
// that agrees with it and, on every failure, a reason.
TEST(JsonOutput, EveryRunEndsWithAResultThatSaysWhy) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(3000, 7));
  const std::string empty = dir.write("empty.bin", Bytes{});
  struct Row {
    const char* name;
    std::vector<std::string> emu;   // an emulator is started when this is not {"-"}
    std::vector<std::string> tool;  // DEVICE stands for the emulator's device
    int status;
    const char* outcome;
    std::string reason;  // the reason begins with it; empty: null
    const char* firstEvent = nullptr;  // the first line's event, when it matters
  };
  const std::vector<std::string> none{"-"};
  const Row rows[] = {
      {"a required option missing", none, {"info", "--json"}, 2, "usage",
       "the following arguments are required: -d/--device"},
      {"an unknown sub-command", none, {"bogus", "--json"}, 2, "usage", "argument {info,", "result"},
      {"--json before the sub-command", none, {"--json", "update"}, 2, "usage",
       "the following arguments are required: filename, -d/--device", "result"},
      {"a window that is no window", none, {"inspect", "x", "--window=5:4:1", "--json"}, 2, "usage",
       "argument -w/--window: invalid window value: '5:4:1'"},
      {"a page larger than the window", none, {"inspect", "x", "--window=0:4096:8192", "--json"}, 2, "usage",
       "argument -w/--window: invalid window value"},
      {"help", none, {"-h", "--json"}, 0, "ok", "", "help"},
      {"a sub-command's help", none, {"update", "-h", "--json"}, 0, "ok", "", "help"},
      {"the version", none, {"--version", "--json"}, 0, "ok", "", "version"},
      {"a log file that cannot be opened", {}, {"info", "-d", "DEVICE", "-dbgo", "/nonexistent/x", "--json"}, 255,
       "failed", "The log file /nonexistent/x cannot be opened: No such file or directory"},
      {"a log layout that is refused", {}, {"info", "-d", "DEVICE", "-dbgf", "%(bogus", "--json"}, 255, "failed",
       "The log record layout '%(bogus' is not one the log can use"},
      {"a port that does not exist", none, {"info", "-d", "/dev/ttyKVO_NONE", "--json"}, 255, "failed",
       "Cannot open /dev/ttyKVO_NONE: open: No such file or directory; kvo_open_thread ports lists the serial ports"},
      {"a board information record too short", {"--record-length", "10"}, {"update", image, "-d", "DEVICE", "--json"},
       255, "failed", "the adapter's board information could not be read; nothing was written"},
      {"an install the adapter refuses", {"--refuse-install", "--restart-ms", "0"},
       {"update", image, "-d", "DEVICE", "--json"}, 255, "not-updated",
       "the adapter refused the install request (LAST_STATUS 1); "},
      {"an empty file inspected", none, {"inspect", empty, "--json"}, 255, "failed",
       "update would refuse the file: the file is empty (0 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<PtyAdapter> adapter;
    if (row.emu != none) adapter.emplace(row.emu);
    std::vector<std::string> args = row.tool;
    for (auto& arg : args) {
      if (arg == "DEVICE") arg = adapter->device();
    }
    const auto r = runTool(args, seconds(45));
    EXPECT_EQ(r.status, row.status) << r.err;
    const json first = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    if (row.firstEvent != nullptr) {
      EXPECT_EQ(first.value("event", ""), row.firstEvent) << r.out;
    }
    const json last = lastLine(r.out);
    ASSERT_TRUE(last.is_object()) << r.out;
    EXPECT_EQ(last["event"], "result") << r.out;
    EXPECT_EQ(last["status"], row.status) << r.out;
    EXPECT_EQ(last["outcome"], row.outcome) << r.out;
    if (row.reason.empty()) {
      EXPECT_TRUE(last["reason"].is_null()) << r.out;
    } else {
      ASSERT_TRUE(last["reason"].is_string()) << r.out;
      EXPECT_EQ(last["reason"].get<std::string>().substr(0, row.reason.size()), row.reason) << r.out;
    }
    // A usage error's text stays where it was, for the person at the terminal.
    if (row.status == 2) {
      EXPECT_NE(r.err.find("usage: kvo_open_thread"), std::string::npos) << r.err;
    }
  }
}

// A stop signal at any point of a command ends with a result whose status is the signal's and
// whose reason says what stopped it; nothing half-read is reported as the adapter's.
TEST(JsonOutput, StopSignalsEndWithAResult) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(20000, 3));
  const std::string package = dir.write("boot.pkkvo", writePackage([] {
                                          PackageSpec spec;
                                          spec.image = patternImage(2000, 9);
                                          spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
                                          return spec;
                                        }())
                                                             .file);
  struct Row {
    const char* name;
    std::vector<std::string> tool;  // the device follows
    const char* shown;              // the signal goes once the output shows it
    int signal;
  };
  const Row rows[] = {
      {"info while it reads the versions", {"info"}, "\"Openning port\"", SIGINT},
      {"info, stopped by the service manager", {"info"}, "\"Openning port\"", SIGTERM},
      {"uart while it probes", {"uart", "9600"}, "\"Openning port\"", SIGINT},
      {"inspect while it reads the board", {"inspect", package}, "\"Openning port\"", SIGTERM},
      {"a radio test while it sets up", {"radiotest", "-m", "PKG"}, "\"Openning port\"", SIGINT},
      {"update in the transfer", {"update", image}, "\"event\":\"progress\"", SIGTERM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every answer takes a while: the signal comes in the middle of an exchange.
    PtyAdapter adapter({"--delay-ms", "150", "--flash-dump", dir.file("flash.bin")});
    std::vector<std::string> argv{toolPath()};
    argv.insert(argv.end(), row.tool.begin(), row.tool.end());
    argv.insert(argv.end(), {"-d", adapter.device(), "--json"});
    ChildProcess tool(argv);
    ASSERT_TRUE(tool.waitForOutput(row.shown, seconds(20))) << tool.outText() << tool.errText();
    const auto status = tool.stop(row.signal, seconds(10));
    EXPECT_FALSE(tool.signaled()) << "ended by the signal itself";
    EXPECT_EQ(status, std::optional<int>(128 + row.signal)) << tool.errText();
    const json last = lastLine(tool.outText());
    EXPECT_EQ(last.value("event", ""), "result") << tool.outText();
    EXPECT_EQ(last["status"], 128 + row.signal) << tool.outText();
    EXPECT_EQ(last["outcome"], "interrupted") << tool.outText();
    EXPECT_TRUE(last["reason"].is_string()) << tool.outText();
    EXPECT_EQ(tool.outText().find("\"event\":\"info\""), std::string::npos) << "a report of what was not read";
    if (row.tool.front() == "update") {
      // What the result counts is what reached the adapter's flash.
      ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
      const Bytes dump = dir.read("flash.bin");
      const std::string head(dump.begin(), std::find(dump.begin(), dump.end(), '\n'));
      EXPECT_EQ(head.substr(head.find("length=")), "length=" + std::to_string(last["bytes"].get<std::uint64_t>()))
          << head;
    }
  }
}

// The members of each event as docs/json.md lists them: the first column of the table under
// each "### `event`" heading, every name in backticks ("a.b" for a member of an object member).
std::map<std::string, std::set<std::string>> documentedMembers() {
  std::ifstream doc(std::string(KVO_DOCS_DIR) + "/json.md");
  EXPECT_TRUE(doc.good()) << "cannot read " << KVO_DOCS_DIR << "/json.md";
  std::map<std::string, std::set<std::string>> members;
  std::string line, event;
  static const std::regex heading(R"(^### `([a-z-]+)`)");
  static const std::regex name("`([a-z_.0-9]+)`");
  while (std::getline(doc, line)) {
    std::smatch m;
    if (std::regex_search(line, m, heading)) {
      event = m[1];
      members[event];
    } else if (line.starts_with("## ")) {
      event.clear();
    } else if (!event.empty() && line.starts_with("| `")) {
      const std::string first = line.substr(1, line.find('|', 1) - 1);
      for (auto it = std::sregex_iterator(first.begin(), first.end(), name); it != std::sregex_iterator(); ++it) {
        members[event].insert((*it)[1]);
      }
    }
  }
  return members;
}

// The members the events of a run carry; members of the object members that have their own rows
// in the document as "a.b".
void collectMembers(const std::string& out, std::map<std::string, std::set<std::string>>& members) {
  static const std::set<std::string> described = {"envelope", "header", "placement"};
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const json event = json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object() && event.contains("event")) << line;
    auto& names = members[event["event"].get<std::string>()];
    for (const auto& [key, value] : event.items()) {
      if (key == "event") continue;
      names.insert(key);
      if (!described.contains(key) || !value.is_object()) continue;
      for (const auto& [inner, unused] : value.items()) names.insert(key + "." + inner);
    }
  }
}

// Every event and member the tool writes is in the document, and everything the document lists is
// written by one of these runs: the two cannot drift apart.
TEST(JsonOutput, TheDocumentListsExactlyWhatTheToolWrites) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(3000, 7));
  PackageSpec spec;
  spec.image = patternImage(2000, 9);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  const std::string package = dir.write("boot.pkkvo", writePackage(spec).file);
  std::map<std::string, std::set<std::string>> written;
  const auto run = [&](const std::vector<std::string>& emu, std::vector<std::string> args) {
    std::optional<PtyAdapter> adapter;
    if (!emu.empty() && emu.front() != "-") adapter.emplace(emu);
    if (emu.empty()) adapter.emplace();
    for (auto& arg : args) {
      if (arg == "DEVICE") arg = adapter->device();
    }
    args.push_back("--json");
    collectMembers(runTool(args, seconds(45)).out, written);
  };
  const std::vector<std::string> none{"-"};
  run({}, {"info", "-d", "DEVICE"});
  run({"--generic"}, {"info", "-d", "DEVICE"});
  run({"--record-length", "10"}, {"info", "-d", "DEVICE"});
  run({"--restart-ms", "0"}, {"update", image, "-d", "DEVICE"});
  run({"--fail-writes-from", "2"}, {"update", image, "-d", "DEVICE"});
  run({}, {"uart", "9600", "-d", "DEVICE"});
  run({}, {"inspect", package, "-d", "DEVICE"});
  run(none, {"inspect", image});
  run(none, {"-h"});
  run(none, {"--version"});
  {
    BridgeOnLoopback bridge({"--no-system-ports", "--port-record", "/dev/ttyUSB7,0x10C4,0xEA60,KVO0002,Emulated adapter"});
    run(none, {"ports", "--host", bridge.host()});
  }
  {
    PtyAdapter adapter({"--sapi-notify", "rail,unknown", "--sapi-interval-ms", "10"});
    ChildProcess tool({toolPath(), "radiotest", "-d", adapter.device(), "-m", "MODEM", "--json"});
    ASSERT_TRUE(tool.waitForOutput("\"received_fail\":1", seconds(20))) << tool.outText() << tool.errText();
    EXPECT_EQ(tool.stop(SIGINT, seconds(10)), std::optional<int>(0)) << tool.errText();
    collectMembers(tool.outText(), written);
  }
  const auto documented = documentedMembers();
  for (const auto& [event, names] : written) {
    SCOPED_TRACE("event " + event);
    ASSERT_TRUE(documented.contains(event)) << "the document has no section for it";
    for (const auto& name : names) EXPECT_TRUE(documented.at(event).contains(name)) << name << " is not documented";
  }
  for (const auto& [event, names] : documented) {
    SCOPED_TRACE("event " + event);
    ASSERT_TRUE(written.contains(event)) << "documented, never written";
    for (const auto& name : names) EXPECT_TRUE(written.at(event).contains(name)) << name << " is documented, never written";
  }
}

}  // namespace
}  // namespace kvo::test
