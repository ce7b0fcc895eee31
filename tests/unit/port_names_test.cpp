// Port names, aliases and discovery over an injected listing: the system's enumeration and the
// bridge's info answer are replaced by fixed records, so every case is exact. The real bridge's
// side is covered end to end (remote_test).
#include <gtest/gtest.h>

#include <atomic>

#include "common/kvo_serialport.hpp"
#include "support/log_capture.hpp"

namespace kvo {
namespace {

using test::LogCapture;

// Enumeration order, deliberately unsorted.
const PortListing LOCAL = {
    {"/dev/ttyUSB2", 0x10C4, 0xEA60, "0001A", "CP2102N USB to UART"},
    {"/dev/ttyUSB0", 0x10C4, 0xEA60, "0001b", "CP2102N USB to UART"},
    {"/dev/ttyUSB1", 0x10C4, 0xEA60, "0001A", "CP2102N USB to UART"},
    {"COM9", 0x1915, 0x520F, "00FF", "nRF"},
    {"COM10", 0x1915, 0x520F, "ff", "nRF"},
    {"/dev/ttyS1", 0, 0, "-", ""},
    {"/dev/ttyS0", 0, 0, "-", ""},
    {"/dev/ttyACM0", 0x2341, 0x0043, std::nullopt, "Arduino"},
};

// What the bridge at "hostA" reports; "hostB" does not answer.
const PortListing HOST_A = {
    {"COM9", 0x1915, 0x520F, "ff", "nRF"},  // an integer 255 in the bridge's answer
    {"COM10", 0x1915, 0x520F, "abc", "nRF"},
    {"COM3", std::nullopt, std::nullopt, "abc", std::nullopt},  // no vid/pid: never passes a filter
};

// Each test gets a fresh fixture, so both counters start at 0 and show exactly how many listings
// that test caused. The tests use them to prove which names are resolved without asking the system
// or a bridge.
class PortNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvoSetPortEnumerator([this] {
      ++localListings;
      return LOCAL;
    });
    kvoSetHostInfoSource([this](const std::string& host) -> std::optional<PortListing> {
      ++remoteListings;
      // A host other than hostA yields no value, meaning no answer, which differs from a bridge
      // that answers with an empty list.
      if (host == "hostA") return HOST_A;
      return std::nullopt;
    });
  }
  void TearDown() override {
    // Both hooks captured this fixture's address. They have to be emptied before it is destroyed,
    // or a later lookup would call into a dead object.
    kvoSetPortEnumerator({});
    kvoSetHostInfoSource({});
  }
  std::atomic<int> localListings{0};
  std::atomic<int> remoteListings{0};
};

TEST_F(PortNamesTest, LocalNamesAndAliasesResolve) {
  struct Case {
    const char* name;
    std::optional<std::string> device;
  };
  const std::optional<std::string> NONE;
  // An alias selects the matching records, sorts them by name and takes the one at the index after
  // "#", 0 by default. The number is vid * 65536 + pid, so 281340512 equals 0x10C4EA60. Of its
  // three ports, #-1 is ttyUSB2 and #-3 is ttyUSB0, while 3 and -4 are out of range. Serial
  // numbers are compared as text without regard to case: "ff" finds COM10 and not COM9, whose
  // number is "00FF".
  const Case cases[] = {
      {"vidpid:0x10C4EA60", "/dev/ttyUSB0"},
      {"vidpid:0x10c4ea60#1", "/dev/ttyUSB1"},
      {"vidpid:281340512#2", "/dev/ttyUSB2"},
      {"vidpid:0x10C4EA60#3", NONE},
      {"vidpid:0x10C4EA60#-1", "/dev/ttyUSB2"},
      {"vidpid:0x10C4EA60#-3", "/dev/ttyUSB0"},
      {"vidpid:0x10C4EA60#-4", NONE},
      {"vidpid:0x10C4EA60# 0x1 ", "/dev/ttyUSB1"},
      {"vidpid:0x10C4EA60#+0b1", "/dev/ttyUSB1"},
      {"vidpid:0x10C4EA60#0O2", "/dev/ttyUSB2"},
      {"vidpid:0x10C4EA60#01", NONE},
      {"vidpid:0x10C4EA60#", NONE},
      {"vidpid:0x10C4EA60#one", NONE},
      {"vidpid: 0X10C4EA60 ", "/dev/ttyUSB0"},
      {"vidpid:0x1915520F", "COM10"},  // COM10 sorts before COM9
      {"vidpid:0x1915520F#1", "COM9"},
      {"vidpid:0", "/dev/ttyS0"},
      {"vidpid:0#1", "/dev/ttyS1"},
      {"vidpid:0x23410043", "/dev/ttyACM0"},
      {"vidpid:zz", NONE},
      {"vidpid:", NONE},
      {"vidpid:-0x10C4EA60", NONE},
      {"uuid:0001a", "/dev/ttyUSB1"},
      {"uuid:0001a#1", "/dev/ttyUSB2"},
      {"uuid:0x0001A", "/dev/ttyUSB1"},
      {"uuid:0X0001A#-1", "/dev/ttyUSB2"},
      {"uuid:0001B", "/dev/ttyUSB0"},
      {"uuid:-", "/dev/ttyS0"},
      {"uuid:-#1", "/dev/ttyS1"},
      {"uuid:ff", "COM10"},
      {"uuid:nothing", NONE},
      {"uuid:", NONE},
      {"UUID:0001a", "UUID:0001a"},  // the prefixes are matched with exact case
      {"Vidpid:0", "Vidpid:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePortName(c.name).device, c.device) << c.name;
    // Without an "@" the host is absent, even when the alias itself finds no device.
    EXPECT_EQ(resolvePortName(c.name).host, std::nullopt) << c.name;
  }
  EXPECT_EQ(remoteListings, 0);
}

// A plain name is taken as it stands, whether or not such a port exists. An index after it is
// checked and then dropped: "#2" and "#-7" change nothing, but "#x" is no number and leaves the
// name without a device.
TEST_F(PortNamesTest, PlainNamesNeedNoListing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/ttyUSB0#2", "/dev/ttyUSB0"},
      {"COM3#-7", "COM3"},
      {"0xABCD", "0xABCD"},  // a bare serial number is a device name
      {"/dev/ttyUSB0#x", std::nullopt},
  };
  for (const auto& [name, device] : cases) EXPECT_EQ(resolvePortName(name).device, device) << name;
  EXPECT_EQ(localListings, 0);
  EXPECT_EQ(remoteListings, 0);
}

TEST_F(PortNamesTest, RemoteNamesSplitAtTheFirstAt) {
  struct Case {
    const char* name;
    std::optional<std::string> device, host;
  };
  // The host is the text between the first "@" and the next; "COM3@" gives an empty host, which is
  // not the same as none. Aliases are looked up in the bridge's listing: "abc" matches COM10 and
  // COM3, sorted in that order, so #1 is COM3. A plain device name needs no answer, so COM3@hostB
  // still resolves.
  const Case cases[] = {
      {"COM3@hostA", "COM3", "hostA"},
      {"COM3@hostA@ignored", "COM3", "hostA"},
      {"COM3@", "COM3", ""},
      {"vidpid:0x1915520F@hostA", "COM10", "hostA"},
      {"vidpid:0x1915520F#-1@hostA", "COM9", "hostA"},
      {"uuid:FF@hostA", "COM9", "hostA"},  // the bridge's integer 255
      {"uuid:0xabc#1@hostA", "COM3", "hostA"},
      {"vidpid:0x1915520F#2@hostA", std::nullopt, "hostA"},
      {"vidpid:0x1915520F@hostB", std::nullopt, "hostB"},  // no answer: every alias stays unresolved
      {"COM3@hostB", "COM3", "hostB"},
  };
  for (const auto& c : cases) {
    const auto [device, host] = Port::_extractWebSerialAddr(c.name);
    EXPECT_EQ(device, c.device) << c.name;
    EXPECT_EQ(host, c.host) << c.name;
  }
  EXPECT_EQ(localListings, 0);
}

TEST_F(PortNamesTest, ListingsFilterAndMatchSerialNumbers) {
  EXPECT_EQ(Port::portList(), LOCAL);  // enumeration order, unsorted
  // Zero is a real filter that selects ports with vid and pid 0; only an absent filter returns the
  // whole listing.
  EXPECT_EQ(Port::portList(std::nullopt, 0),
            (PortListing{{"/dev/ttyS1", 0, 0, "-", ""}, {"/dev/ttyS0", 0, 0, "-", ""}}));
  EXPECT_EQ(Port::portList(std::string("hostA")), HOST_A);
  EXPECT_EQ(Port::portList(std::string("hostA"), 0x1915520F), (PortListing{HOST_A[0], HOST_A[1]}));
  // Here a bridge that does not answer looks the same as one without ports.
  EXPECT_EQ(Port::portList(std::string("hostB")), PortListing{});

  using Names = std::vector<std::string>;
  // The result is sorted by name, although the listing has ttyUSB2 before ttyUSB1. The single
  // lookup below agrees with the first name of this list.
  EXPECT_EQ(Port::portListByUUID("0x0001A", std::nullopt), (Names{"/dev/ttyUSB1", "/dev/ttyUSB2"}));
  EXPECT_EQ(Port::portListByUUID("ABC", std::string("hostA")), (Names{"COM10", "COM3"}));
  EXPECT_EQ(Port::portListByUUID("nothing", std::nullopt), Names{});

  EXPECT_EQ(Port::portByUUID("0001A", std::nullopt), std::optional<std::string>("/dev/ttyUSB1"));
  EXPECT_EQ(Port::portByUUID("0x0001b", std::nullopt), std::optional<std::string>("/dev/ttyUSB0"));
  EXPECT_EQ(Port::portByUUID("ff", std::string("hostA")), std::optional<std::string>("COM9"));
  EXPECT_EQ(Port::portByUUID("0XFF", std::nullopt), std::nullopt);  // "0x" is put in front: 0x0XFF
  EXPECT_EQ(Port::portByUUID("1234", std::nullopt), std::nullopt);
}

TEST_F(PortNamesTest, MetadataOfNamedPorts) {
  EXPECT_EQ(Port::portMetadata("/dev/ttyUSB1"), std::optional<PortRecord>(LOCAL[2]));
  // Index 2 counts in the sorted matches, which gives ttyUSB2, the record at position 0 of the
  // unsorted listing.
  EXPECT_EQ(Port::portMetadata("vidpid:0x10C4EA60#2"), std::optional<PortRecord>(LOCAL[0]));
  EXPECT_EQ(Port::portMetadata("/dev/ttyACM0"), std::optional<PortRecord>(LOCAL[7]));
  EXPECT_EQ(Port::portMetadata("COM10@hostA"), std::optional<PortRecord>(HOST_A[1]));
  const int listingsBefore = localListings;
  for (const char* nothing : {"", "   ", "/dev/nothing", "uuid:nothing", "COM10@hostB"}) {
    EXPECT_EQ(Port::portMetadata(nothing), std::nullopt) << nothing;
  }
  // The two listings belong to "/dev/nothing" and "uuid:nothing", one each: an alias that finds
  // nothing is not looked up again. COM10@hostB does not touch the local listing.
  EXPECT_EQ(localListings, listingsBefore + 2);  // blank names list nothing
}

TEST_F(PortNamesTest, PortResolvesOnceAtCreation) {
  // The capture has to exist before the ports, since the constructors write the records compared
  // at the end.
  LogCapture log;
  Port port("vidpid:0x10C4EA60#1", 9600);
  EXPECT_EQ(port.deviceName(), std::optional<std::string>("/dev/ttyUSB1"));
  EXPECT_EQ(port.host(), std::nullopt);
  // Reading the device name and the host caused no further listing; both come from the lookup made
  // in the constructor.
  EXPECT_EQ(localListings, 1);
  Port unresolved("uuid:nothing");
  // A port whose alias found nothing can still be constructed; opening it returns false and adds
  // no log record of its own.
  EXPECT_FALSE(unresolved.Open());
  EXPECT_EQ(log.records(), (std::vector<std::string>{"DEBUG:Port: Init serial:/dev/ttyUSB1 baud:9600",
                                                     "DEBUG:Port: Init serial:None baud:115200"}));
}

// This test does without the fixture, so the system's own enumeration runs and not the fixed
// records. A machine without ports passes, as the loop has nothing to check.
TEST(PortNamesSystem, SystemEnumerationGivesCompleteRecords) {
  // Whatever this machine has: every record carries every member, and ports without USB data
  // carry the defaults.
  for (const auto& port : Port::portList()) {
    SCOPED_TRACE(port.name);
    EXPECT_FALSE(port.name.empty());
    // Stops before the values are dereferenced below. The serial number is not required here, as a
    // USB device may have none, like the Arduino record above.
    ASSERT_TRUE(port.vid && port.pid && port.description);
    if (*port.vid == 0) {
      EXPECT_EQ(port.uuid, std::optional<std::string>("-"));
      EXPECT_EQ(*port.description, "");
    }
  }
}

}  // namespace
}  // namespace kvo
