/*
 * Checks version reading, version ordering and the command texts, first as plain strings and then
 * by running the commands through /bin/sh. writeBundle makes bundles inside temporary folders, and
 * runShell hands the scripts a substitute machine root through EMULATED_MACHINE_ROOT. The last
 * test copies the real scripts from VELMO_SCRIPTS_DIR and takes one bundle through install,
 * upgrade and removal, so its steps depend on their order.
 */
#include "driver_control/DriverInstaller.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/wait.h>
#include <Foundation/FileSystem.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmo::DriverInstaller {
namespace {

namespace fs = std::filesystem;

using platform::TemporaryFolder;

/// Writes a bundle whose Info.plist holds `value` under CFBundleShortVersionString.
void writeBundle(const fs::path& bundle, plist_t value, bool binary) {
  // An existing folder is accepted, so a second call on the same bundle just rewrites its
  // Info.plist.
  fs::create_directories(bundle / "Contents");
  plist_t dictionary = plist_new_dict();
  plist_dict_set_item(dictionary, "CFBundleIdentifier", plist_new_string("com.zentari.audioengine"));
  // The dictionary takes ownership of the value, and plist_free below releases both; callers must
  // not free what they pass. A null value leaves the key out.
  if (value != nullptr) plist_dict_set_item(dictionary, "CFBundleShortVersionString", value);
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) {
    plist_to_bin(dictionary, &data, &length);
  } else {
    plist_to_xml(dictionary, &data, &length);
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // test reads it.
  std::ofstream(bundle / "Contents" / "Info.plist", std::ios::binary).write(data, length);
  free(data);  // NOLINT(cppcoreguidelines-no-malloc): libplist's buffer
  plist_free(dictionary);
}

TEST(DriverInstaller, ReadsTheBundleVersionInEitherFormat) {
  const TemporaryFolder folder;
  writeBundle(folder.path() / "xml.driver", plist_new_string("1.4.2"), false);
  writeBundle(folder.path() / "binary.driver", plist_new_string("2.0"), true);
  // The key is present here but holds a number, which must not be turned into text.
  writeBundle(folder.path() / "number.driver", plist_new_uint(3), false);
  writeBundle(folder.path() / "none.driver", nullptr, false);
  fs::create_directories(folder.path() / "broken.driver/Contents");
  std::ofstream(folder.path() / "broken.driver/Contents/Info.plist") << "<plist><dict><key>";
  fs::create_directories(folder.path() / "array.driver/Contents");
  // This is a well-formed property list whose root is an array, so it parses and is refused by the
  // root type check.
  std::ofstream(folder.path() / "array.driver/Contents/Info.plist")
      << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array><string>1.0</string></array></plist>)";

  EXPECT_EQ(bundleVersion(folder.path() / "xml.driver"), "1.4.2");
  EXPECT_EQ(bundleVersion(folder.path() / "binary.driver"), "2.0");
  EXPECT_EQ(bundleVersion(folder.path() / "number.driver"), std::nullopt);
  EXPECT_EQ(bundleVersion(folder.path() / "none.driver"), std::nullopt);
  EXPECT_EQ(bundleVersion(folder.path() / "broken.driver"), std::nullopt);
  EXPECT_EQ(bundleVersion(folder.path() / "array.driver"), std::nullopt);
  EXPECT_EQ(bundleVersion(folder.path() / "missing.driver"), std::nullopt);
}

TEST(DriverInstaller, ComparesVersions) {
  EXPECT_EQ(versionComponents("1.2b3"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(versionComponents("10.x"), (std::vector<std::int64_t>{10, 0}));
  // The empty piece between the dots counts as 0, which keeps the 2 in third place.
  EXPECT_EQ(versionComponents("1..2"), (std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_EQ(versionComponents(""), (std::vector<std::int64_t>{0}));
  // Twenty digits exceed 64 bits, so the first piece becomes 0 while the next one is still read.
  EXPECT_EQ(versionComponents("99999999999999999999.1"), (std::vector<std::int64_t>{0, 1}));
  // A sign is not a digit, so neither piece has leading digits and both give 0.
  EXPECT_EQ(versionComponents("-1.+2"), (std::vector<std::int64_t>{0, 0}));

  // Pairs that differ only in trailing zeros appear in both directions, since neither side may be
  // older. "1.2b3" and "1.2" both reduce to 1, 2 and are equal; the empty text gives a single 0
  // and loses to "0.0.1" at the third component.
  const struct {
    const char* a;
    const char* b;
    bool older;
  } cases[] = {
      {"1.9", "1.10", true},   {"1.10", "1.9", false},  {"2.0", "1.99", false},
      {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.2", "1.2.1", true},
      {"1.2b3", "1.2", false}, {"", "0.0.1", true},     {"1.0", "1.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOlderVersion(c.a, c.b), c.older) << c.a << " vs " << c.b;

  EXPECT_FALSE(isOlderKnownVersion(std::nullopt, "1.0"));
  EXPECT_FALSE(isOlderKnownVersion("1.0", std::nullopt));
  EXPECT_TRUE(isOlderKnownVersion("1.0", "1.1"));
}

TEST(DriverInstaller, BuildsCommandTexts) {
  EXPECT_EQ(shellQuote("plain"), "'plain'");
  EXPECT_EQ(shellQuote("/Users/o'neil/App/Resources"), "'/Users/o'\\''neil/App/Resources'");
  EXPECT_EQ(installCommand("/Applications/Velmo.app/Contents/Resources"),
            "/bin/sh '/Applications/Velmo.app/Contents/Resources/install-audio-drivers.sh' velmo "
            "'/Applications/Velmo.app/Contents/Resources'");
  EXPECT_EQ(uninstallCommand("/R"), "/bin/sh '/R/uninstall-driver.sh'");
  // The double quote and the backslash each gain a backslash; the shell's single quotes mean
  // nothing to AppleScript and stay as they are.
  EXPECT_EQ(privilegedScript(R"(/bin/sh 'a"b\c')"),
            R"(do shell script "/bin/sh 'a\"b\\c'" with administrator privileges)");
  // The input is a backslash followed by a quote. Each is escaped once, giving four characters,
  // and the added backslashes are not escaped again.
  EXPECT_EQ(privilegedScript(R"(\")"), R"(do shell script "\\\"" with administrator privileges)");
}

/// Runs a command text through /bin/sh the way the privileged runner does; gives its status.
int runShell(const std::string& command, const fs::path& root) {
  // The command is quoted a second time to be one word after -c. The shell started by std::system
  // removes that layer, so the inner shell sees the command text unchanged.
  const std::string line = "EMULATED_MACHINE_ROOT=" + shellQuote(root.string()) + " /bin/sh -c " + shellQuote(command);
  const int status = std::system(line.c_str());  // NOLINT(cert-env33-c): running the built command is the point
  // Exit statuses are never negative, so -1 cannot be confused with one that a script returned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DriverInstaller, QuotedCommandsReachTheScriptsExactly) {
  const TemporaryFolder folder;
  // The folder name combines what a shell would otherwise act on: a single quote, both forms of
  // command substitution, double quotes, a backslash and a newline.
  const std::string hostile = "Res o'neil $(touch pwned) `touch pwned2` \"q\" \\ \n new line";
  const fs::path resources = folder.path() / hostile;
  fs::create_directories(resources);
  // Scripts that record the arguments they received, one per NUL-terminated record.
  const fs::path record = folder.path() / "arguments";
  for (const char* script : {installScriptName, uninstallScriptName}) {
    // The redirection empties the record on each run, even when there are no arguments and the
    // loop prints nothing.
    std::ofstream(resources / script) << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > "
                                      << shellQuote(record.string()) << "\n";
  }
  // Splitting at NUL rather than at line ends matters because the folder name itself contains a
  // newline.
  const auto received = [&] {
    std::ifstream file(record, std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(file, argument, '\0')) arguments.push_back(argument);
    return arguments;
  };

  ASSERT_EQ(runShell(installCommand(resources), folder.path()), 0);
  EXPECT_EQ(received(), (std::vector<std::string>{"velmo", resources.string()}));
  ASSERT_EQ(runShell(uninstallCommand(resources), folder.path()), 0);
  // The record still held the install arguments before this run, so an empty list shows that the
  // uninstall script ran and received none.
  EXPECT_EQ(received(), std::vector<std::string>{});
  // The shells inherit the test's working directory, so a substitution that was carried out would
  // leave its file here.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_FALSE(fs::exists(resources / "pwned"));
}

TEST(DriverInstaller, ShippedScriptsInstallAndRemoveTheBundle) {
  const TemporaryFolder folder;
  // The apostrophe makes the real scripts depend on the quoting as well.
  const fs::path resources = folder.path() / "Velmo's Resources";
  fs::create_directories(resources);
  for (const char* script : {installScriptName, uninstallScriptName}) {
    fs::copy_file(fs::path(VELMO_SCRIPTS_DIR) / script, resources / script);
  }
  writeBundle(resources / bundleName, plist_new_string("1.2.0"), false);
  // The test does not create this folder; the first install has to succeed without it.
  const fs::path root = folder.path() / "machine";
  const fs::path installed = root / "Library/Audio/Plug-Ins/HAL" / bundleName;

  ASSERT_EQ(runShell(installCommand(resources), root), 0);
  EXPECT_EQ(bundleVersion(installed), "1.2.0");
  EXPECT_TRUE(isOlderKnownVersion(bundleVersion(installed), "1.3"));

  // An upgrade replaces the installed bundle whole.
  writeBundle(resources / bundleName, plist_new_string("1.3.0"), true);
  // The extra file is put into the installed copy, not the source. Copying the new bundle over the
  // old one would leave it behind.
  std::ofstream(installed / "Contents" / "stale-file") << "x";
  ASSERT_EQ(runShell(installCommand(resources), root), 0);
  EXPECT_EQ(bundleVersion(installed), "1.3.0");
  EXPECT_FALSE(fs::exists(installed / "Contents" / "stale-file"));
  // Exactly one entry may remain beside the plug-in, so no temporary or backup copy is left after
  // the upgrade.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);

  ASSERT_EQ(runShell(uninstallCommand(resources), root), 0);
  EXPECT_FALSE(fs::exists(installed));
  ASSERT_EQ(runShell(uninstallCommand(resources), root), 0);  // nothing left to remove is fine

  // Wrong arguments and a missing bundle are refused without touching the machine.
  EXPECT_EQ(runShell("/bin/sh " + shellQuote((resources / installScriptName).string()) + " other x", root), 2);
  fs::remove_all(resources / bundleName);
  // Status 1 stands for the missing bundle, as opposed to 2 for wrong arguments above.
  EXPECT_EQ(runShell(installCommand(resources), root), 1);
  // The bundle was uninstalled earlier, so its absence shows that neither refused call installed
  // anything.
  EXPECT_FALSE(fs::exists(installed));
}

}  // namespace
}  // namespace velmo::DriverInstaller
