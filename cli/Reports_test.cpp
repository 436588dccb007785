/*
 * Tests the reports at two levels. The formatting helpers are called directly with literal input,
 * while the command actions go through run(), which captures their output as text. An action test
 * keeps a TestMachine alive during the call, because the reports ask the HAL and the driver for
 * their data, and it looks up object IDs there instead of fixing them. Expected table rows are
 * built by pad and line, which work out the padding separately from printTable.
 */
#include "Reports.hpp"

#include <ZentariAudioEngine/DriverContract.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "Commands.hpp"
#include "TestMachine.hpp"
#include "hal/HAL.hpp"
#include "hal/HALListener.hpp"

namespace velmo::cli {
namespace {

using velmo::test_support::TestMachine;

TEST(PrintTable, PadsEveryCellToItsColumnInUserPerceivedCharacters) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    std::string printed;
  };
  // The combining accent and the skin-tone modifier add bytes but no width: "Cafe" with its accent
  // fills the 4-wide column, and the thumbs-up gets 3 spaces of padding plus the 2-space
  // separator. In the last case, three blank cells of width 1 and two separators make 7 spaces.
  const std::vector<Case> cases{
      {"no rows", {}, ""},
      {"header only", {{"ID", "NAME"}}, "ID  NAME\n"},
      {"a long cell widens its column, header included",
       {{"ID", "NAME", "UID"}, {"1", "A much longer name", "u"}, {"22", "B", "uid-2"}},
       "ID  NAME                UID  \n"
       "1   A much longer name  u    \n"
       "22  B                   uid-2\n"},
      {"combining and wide characters count as one each",
       {{"NAME", "X"},
        {"Cafe\xCC\x81", "1"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "2"},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "3"}},
       "NAME  X\n"
       "Cafe\xCC\x81  1\n"
       "\xE6\x97\xA5\xE6\x9C\xAC    2\n"
       "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD     3\n"},
      {"empty cells", {{"A", "B", "C"}, {"", "", ""}}, "A  B  C\n       \n"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::ostringstream out;
    printTable(testCase.rows, out);
    EXPECT_EQ(out.str(), testCase.printed);
  }
}

TEST(ReportLines, PublishedDevicesAndDriverListRates) {
  struct Case {
    std::optional<double> rate;
    std::string status;      // after " ch @ "
    std::string driverList;  // the fourth field
  };
  // The two formats differ on purpose: the status line rounds, so 0.1 becomes "0 Hz", while the
  // driver list keeps the full value and adds ".0" to whole numbers.
  const Case cases[] = {
      {std::nullopt, "?", ""},
      {48000.0, "48000 Hz", "48000.0"},
      {44100.4, "44100 Hz", "44100.4"},
      {44100.6, "44101 Hz", "44100.6"},
      {100000.0, "100000 Hz", "100000.0"},
      {0.1, "0 Hz", "0.1"},
      {1e22, "10000000000000000000000 Hz", "10000000000000000000000.0"},
  };
  for (const auto& testCase : cases) {
    const DriverDeviceSpec spec{"com.zentari.audio.device.x", "Mix", 6, testCase.rate};
    EXPECT_EQ(publishedDeviceLine(spec), "  Mix [com.zentari.audio.device.x] 6 ch @ " + testCase.status);
    EXPECT_EQ(driverListLine(spec), "com.zentari.audio.device.x\tMix\t6\t" + testCase.driverList);
  }
}

/// Runs one report with a store at `/tmp/velmo-reports/configuration.json`.
std::string run(CommandAction action, const std::vector<std::string>& arguments) {
  const ConfigStore store(std::filesystem::path("/tmp/velmo-reports/configuration.json"));
  std::ostringstream out;
  // The context only holds references, so the store, the stream and the arguments must outlive the
  // action; here they last for the whole call.
  action(CommandContext{arguments, store, out});
  return out.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

TEST(StatusReport, ShowsThePublishedDevicesOnlyWhenTheDriverAnswers) {
  const std::string configuration = "configuration:    /tmp/velmo-reports/configuration.json";
  {
    // The inner scope destroys this machine, which has no driver, before the next one is created.
    TestMachine machine;
    const auto printed = lines(run(statusReport, {"status"}));
    ASSERT_EQ(printed.size(), 3U);
    // Only the label is compared, because the rest depends on whether the driver is installed
    // where the test runs.
    EXPECT_TRUE(printed[0].starts_with("driver on disk:   ")) << printed[0];
    EXPECT_EQ(printed[1], "driver loaded:    no");
    EXPECT_EQ(printed[2], configuration);
  }
  TestMachine machine({.driver = true});
  // The optional is dereferenced without a check, which relies on the machine having been created
  // with the driver.
  const AudioObjectID plugin = *HAL::pluginForBundleID(std::string(zentari::bundleID));
  const std::string loaded = "driver loaded:    yes (plug-in object " + std::to_string(plugin) + ")";

  // The driver refuses the list query: the section is left out and the report succeeds.
  machine.service().faults().failNextCalls(plugin, zentari::deviceListSelector, kAudioHardwareUnspecifiedError);
  // The extra word also shows that the report ignores further arguments.
  auto printed = lines(run(statusReport, {"status", "extra"}));
  ASSERT_EQ(printed.size(), 3U);
  EXPECT_EQ(printed[1], loaded);
  EXPECT_EQ(printed[2], configuration);

  // The injected failure was used up by the previous run, so this query is answered and the device
  // section appears.
  printed = lines(run(statusReport, {"status"}));
  // The first line is skipped because it depends on the installation.
  EXPECT_EQ(std::vector(printed.begin() + 1, printed.end()),
            (std::vector<std::string>{loaded, configuration, "published devices:",
                                      "  Velmo Audio [com.zentari.audio.device.default] 2 ch @ 48000 Hz"}));

  // An empty list is an answer, not a failure, so the heading stays with nothing below it.
  DriverClient::setDeviceList({});
  printed = lines(run(statusReport, {"status"}));
  EXPECT_EQ(std::vector(printed.begin() + 1, printed.end()),
            (std::vector<std::string>{loaded, configuration, "published devices:"}));
}

std::string pad(const std::string& text, std::size_t width) {
  // Counts bytes, which equals characters only for ASCII. Text already wider than the column gets
  // no padding, and the comparison keeps the unsigned subtraction from wrapping.
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

/// A line of cells padded to `widths` (ASCII cells), joined by two spaces.
std::string line(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string result;
  for (std::size_t index = 0; index < cells.size(); ++index) {
    if (index > 0) result += "  ";
    result += pad(cells[index], widths[index]);
  }
  return result;
}

TEST(DevicesTable, MarksTheDriversDevicesAndSumsStreams) {
  auto description = TestMachine::emptyMachine();
  // Two input streams of 2 and 6 channels must be reported as 8, and the single output stream as
  // 2.
  description.devices = {{"usb-1", "Studio Interface Deluxe", "m", 'usb ', {2, 6}, {2}, 48000.0}};
  TestMachine machine({.machine = description, .driver = true});
  const auto usb = std::to_string(*machine.service().inspection().deviceWithUID("usb-1"));
  const auto velmo = std::to_string(*machine.service().inspection().deviceWithUID("com.zentari.audio.device.default"));
  // Widths come from the longest cell: "IN" gives 2, "OUT" 3, "Studio Interface Deluxe" 23 and the
  // driver's device UID 32. The ID column depends on the numbers assigned at run time, but is at
  // least as wide as its header.
  const std::vector<std::size_t> widths{std::max<std::size_t>({2, usb.size(), velmo.size()}), 2, 3, 23, 32};

  const auto printed = lines(run(devicesTable, {"devices"}));
  ASSERT_EQ(printed.size(), 3U);
  EXPECT_EQ(printed[0], line({"ID", "IN", "OUT", "NAME", "UID"}, widths));
  const auto usbRow = line({usb, "8", "2", "Studio Interface Deluxe", "usb-1"}, widths);
  const auto velmoRow = line({velmo, "2", "2", "Velmo Audio (Velmo)", "com.zentari.audio.device.default"}, widths);
  // Either order passes, because devicesTable keeps the order of the HAL's list and this test does
  // not fix it.
  EXPECT_TRUE((printed[1] == usbRow && printed[2] == velmoRow) || (printed[1] == velmoRow && printed[2] == usbRow))
      << printed[1] << "\n"
      << printed[2];
}

TEST(ProcessesTable, SortsByBundleIDKeepingTheInventoryOrderOfEqualIDs) {
  auto description = TestMachine::emptyMachine();
  // Deliberately out of order. The two helper entries share a bundle ID, so 5000001 must stay
  // ahead of 5000004, and "Upper" must come before "app" because an uppercase U has a smaller byte
  // value than a lowercase a.
  description.processes = {
      {5000003, "com.example.zeta", 1, false, false}, {5000001, "com.example.helper", 5000002, true, false},
      {5000002, "com.example.app", 1, false, false},  {5000004, "com.example.helper", 5000002, false, false},
      {5000005, "com.example.Upper", 1, true, false},
  };
  description.applications = {{5000002, "com.example.app"}};
  TestMachine machine({.machine = description});
  const auto object = [&](pid_t pid) { return std::to_string(*machine.service().inspection().processWithPID(pid)); };
  const auto self = ::getpid();
  // The first two columns grow with this process's own object ID and PID, which vary between runs.
  // The others are set by "PLAYING" at 7, "com.example.helper" at 18 and "com.example.app" at 15.
  const std::vector<std::size_t> widths{std::max<std::size_t>(6, object(self).size()),
                                        std::max<std::size_t>(7, std::to_string(self).size()), 7, 18, 15};
  const auto row = [&](pid_t pid, const std::string& playing, const std::string& bundleID, const std::string& owner) {
    return line({object(pid), std::to_string(pid), playing, bundleID, owner}, widths);
  };

  // This process is a client of the HAL too, without a bundle ID: it sorts first.
  EXPECT_EQ(lines(run(processesTable, {"processes"})),
            (std::vector<std::string>{
                line({"OBJECT", "PID", "PLAYING", "BUNDLE ID", "PLAYS FOR"}, widths),
                row(self, "", "", ""),
                row(5000005, "yes", "com.example.Upper", ""),
                row(5000002, "", "com.example.app", ""),
                row(5000001, "yes", "com.example.helper", "com.example.app"),
                row(5000004, "", "com.example.helper", "com.example.app"),
                row(5000003, "", "com.example.zeta", ""),
            }));
}

}  // namespace
}  // namespace velmo::cli
