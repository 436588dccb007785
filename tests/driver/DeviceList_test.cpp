// The device-list property: what a write keeps, renames, re-creates and removes, with which IDs
// and notifications; rejected lists; capacity with devices pending removal; storage and restore.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "CoreFoundation/CFStandIn.h"
#include "DriverHarness.hpp"

namespace driver_test {
namespace {

// Writes device lists to the plug-in through DriverHarness and checks the resulting devices,
// object IDs, stored list and notifications against expected values. Each test builds its own
// harness, so IDs start again at 2. A device takes three IDs in a row, its own and those of its
// two streams, which is why the expected IDs step by three. takeNotifications drains the queue and
// clears the record, so what it returns covers the time since the previous call. Tests that look
// at one write's announcements must first take those of the setup writes.
const Device kDefaultDevice = {std::string(zentari::defaultDeviceUID), std::string(zentari::defaultDeviceName), 2,
                               48000};

// One batch of announcements, reduced to what the tests compare: whether the plug-in object
// reported its list, and which devices reported a new name, in the order announced.
struct Notifications {
  bool listChanged = false;
  std::vector<AudioObjectID> renamed;
};

// What the plug-in announced since the last call, after waiting for the queue.
Notifications takeNotifications(DriverHarness& harness) {
  // Announcements arrive through a queue, so reading the record before it is drained could miss
  // those of the latest write.
  harness.drain();
  Notifications result;
  for (const auto& change : harness.plugIn().propertiesChanged()) {
    EXPECT_FALSE(change.fromHost);
    if (change.objectID == kAudioObjectPlugInObject) {
      EXPECT_FALSE(result.listChanged) << "one list notification per write";
      result.listChanged = true;
      EXPECT_EQ(change.addresses.size(), 3U);
      // EXPECT does not stop the function, so this skip keeps the indexing below inside the vector
      // after a size mismatch.
      if (change.addresses.size() != 3U) continue;
      EXPECT_EQ(change.addresses[0].mSelector, 'dev#');
      EXPECT_EQ(change.addresses[1].mSelector, 'ownd');
      EXPECT_EQ(change.addresses[2].mSelector, kDeviceList);
      for (const auto& a : change.addresses) {
        EXPECT_EQ(a.mScope, kAudioObjectPropertyScopeGlobal);
        EXPECT_EQ(a.mElement, 0U);
      }
    } else {
      EXPECT_EQ(change.addresses.size(), 1U);
      if (change.addresses.size() != 1U) continue;
      EXPECT_EQ(change.addresses[0].mSelector, 'lnam');
      result.renamed.push_back(change.objectID);
    }
  }
  // Without this the next call would see the same changes again and report a second list
  // notification.
  harness.plugIn().clearPropertiesChanged();
  return result;
}

TEST(DeviceList, StartsWithTheDefaultDeviceWhenNothingIsStored) {
  DriverHarness harness;
  EXPECT_EQ(harness.devices(), std::vector<Device>{kDefaultDevice});
  EXPECT_EQ(harness.deviceIDs(), std::vector<AudioObjectID>{2});
  // The default device is 2, so its streams are 3 and 4. Direction 1 is input and 0 is output.
  EXPECT_EQ(harness.u32(3, 'sdir'), 1U);
  EXPECT_EQ(harness.u32(4, 'sdir'), 0U);
  // Nothing is stored and nothing announced at start-up.
  EXPECT_FALSE(harness.storedDevices());
  EXPECT_FALSE(takeNotifications(harness).listChanged);
}

TEST(DeviceList, WritesKeepRenameRecreateAndRemoveDevicesWithTheRightIDs) {
  DriverHarness harness;
  struct Step {
    std::vector<Spec> write;
    std::vector<Device> expected;            // in slot order
    std::vector<AudioObjectID> expectedIDs;  // 'dev#', slot order
    bool listChanged;
    std::vector<AudioObjectID> renamed;
  };
  // The steps form one sequence: each starts from the devices and the next free ID left by the
  // step before. IDs go out in write order, so in the third step D gets 14 and B gets 17, and 20
  // is next for A. Reordering or inserting a step changes the expected IDs of those after it.
  const std::vector<Step> steps = {
      // The default device leaves; three new devices take IDs 5, 8, 11.
      {{{"A", "Alpha", 2, 44100}, {"B", "Beta", 4, std::nullopt}, {"C", std::nullopt, std::nullopt, 22050}},
       {{"A", "Alpha", 2, 44100}, {"B", "Beta", 4, 48000}, {"C", "C", 2, 48000}},
       {5, 8, 11},
       true,
       {}},
      // Only a rename: same ID, a name notification, no list notification; the rate in the
      // list does not change a kept device.
      {{{"A", "Alpha 2", 2, 96000}, {"B", "Beta", 4, std::nullopt}, {"C", std::nullopt, std::nullopt, std::nullopt}},
       {{"A", "Alpha 2", 2, 44100}, {"B", "Beta", 4, 48000}, {"C", "C", 2, 48000}},
       {5, 8, 11},
       false,
       {5}},
      // B changes its channel count: a new device with the next ID, in the first free slot
      // (its own old slot, freed first). C leaves; D is new.
      {{{"D"}, {"B", "Beta", 2, std::nullopt}, {"A", "Alpha 2", 2, std::nullopt}},
       {{"A", "Alpha 2", 2, 44100}, {"D", "D", 2, 48000}, {"B", "Beta", 2, 48000}},
       {5, 14, 17},
       true,
       {}},
      // Writing back what a read returned changes nothing.
      {{{"A", "Alpha 2", 2, 44100}, {"D", "D", 2, 48000}, {"B", "Beta", 2, 48000}},
       {{"A", "Alpha 2", 2, 44100}, {"D", "D", 2, 48000}, {"B", "Beta", 2, 48000}},
       {5, 14, 17},
       false,
       {}},
      // A removed device that comes back gets a new ID, never its old one.
      {{{"B", "Beta", 2, std::nullopt}}, {{"B", "Beta", 2, 48000}}, {17}, true, {}},
      {{{"B", "Beta", 2, std::nullopt}, {"A"}}, {{"A", "A", 2, 48000}, {"B", "Beta", 2, 48000}}, {20, 17}, true, {}},
      // An empty list removes everything; no default device comes back.
      {{}, {}, {}, true, {}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto& step = steps[i];
    // A failed write would make every later step start from the wrong list, so the test stops
    // here.
    ASSERT_EQ(harness.writeList(step.write), 0);
    EXPECT_EQ(harness.devices(), step.expected);
    // Slot order is not ID order: in the step that brings A back, A takes a slot before B but has
    // the newer ID, giving 20, 17.
    EXPECT_EQ(harness.deviceIDs(), step.expectedIDs);
    EXPECT_EQ(harness.storedDevices(), step.expected);
    auto notifications = takeNotifications(harness);
    EXPECT_EQ(notifications.listChanged, step.listChanged);
    EXPECT_EQ(notifications.renamed, step.renamed);
    // Ties the views of a device together: looking up its UID gives the ID at the same position in
    // 'dev#', that ID carries the name, and the first stream after it names it as owner.
    for (size_t d = 0; d < step.expected.size(); ++d) {
      AudioObjectID id = harness.idOf(step.expected[d].uid);
      EXPECT_EQ(id, step.expectedIDs[d]);
      EXPECT_EQ(harness.string(id, 'lnam'), step.expected[d].name);
      EXPECT_EQ(harness.u32(id + 1, 'stdv'), id);
    }
  }
}

TEST(DeviceList, EntriesFallBackToDefaultsAndIgnoreOtherKeys) {
  DriverHarness harness;
  cf::Ref<> list = makeList({{"plain"}, {"rated", "Rated", 1, 88200}});
  // A name that is a number, a rate that is text, an extra key.
  CFMutableDictionaryRef odd =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  int32_t seven = 7;
  cf::Ref<> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven));
  // A channel count held as a floating-point number is accepted when it is a whole number, so 3.0
  // gives three channels.
  double channels = 3.0;
  cf::Ref<> floatChannels(CFNumberCreate(nullptr, kCFNumberFloat64Type, &channels));
  CFDictionarySetValue(odd, CFSTR(ZENTARI_KEY_UID), CFSTR("odd"));
  CFDictionarySetValue(odd, CFSTR(ZENTARI_KEY_NAME), number.get());
  CFDictionarySetValue(odd, CFSTR(ZENTARI_KEY_CHANNELS), floatChannels.get());
  CFDictionarySetValue(odd, CFSTR(ZENTARI_KEY_SAMPLE_RATE), CFSTR("96000"));
  CFDictionarySetValue(odd, CFSTR("colour"), CFSTR("blue"));
  // The append needs a mutable array, so this depends on makeList building its list as one.
  CFArrayAppendValue(const_cast<CFMutableArrayRef>(list.as<CFArrayRef>()), odd);
  CFRelease(odd);
  ASSERT_EQ(harness.writeList(list.get()), 0);
  // The odd entry shows each fallback apart: the numeric name becomes the UID, the text rate
  // becomes 48000, and the extra key leaves no trace.
  EXPECT_EQ(
      harness.devices(),
      (std::vector<Device>{{"plain", "plain", 2, 48000}, {"rated", "Rated", 1, 88200}, {"odd", "odd", 3, 48000}}));
}

TEST(DeviceList, RejectedListsChangeNothingStoreNothingAndAnnounceNothing) {
  DriverHarness harness;
  ASSERT_EQ(harness.writeList({{"keep", "Keep", 2, std::nullopt}}), 0);
  // Discards the setup write's notifications, so that the check at the end sees only what the
  // rejected writes caused.
  takeNotifications(harness);
  const auto before = harness.devices();
  const auto idsBefore = harness.deviceIDs();
  // The write count also catches a rejected list that rewrites the same contents, which comparing
  // the stored devices would not show.
  const uint64_t writesBefore = harness.plugIn().storageWriteCount();

  std::vector<Spec> tooMany;
  // The inclusive bound makes one device more than the limit, 33 for a limit of 32.
  for (int i = 0; i <= zentari::maxDevices; ++i) tooMany.push_back({"dev" + std::to_string(i)});
  // Pairs a usable UID with one other value, so that value alone can be the cause of a rejection.
  auto entryWith = [](const void* key, CFTypeRef value) {
    const void* keys[] = {CFSTR(ZENTARI_KEY_UID), key};
    const void* values[] = {CFSTR("x"), value};
    return cf::Ref<>(
        CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  };
  auto arrayOf = [](std::vector<CFTypeRef> items) {
    return cf::Ref<>(CFArrayCreate(nullptr, const_cast<const void**>(items.data()), static_cast<CFIndex>(items.size()),
                                   &kCFTypeArrayCallBacks));
  };
  int32_t zero = 0;
  // Together with zero this sits just outside the accepted channel range, 1 to 64.
  int32_t big = zentari::maxChannels + 1;
  cf::Ref<> zeroNumber(CFNumberCreate(nullptr, kCFNumberSInt32Type, &zero));
  cf::Ref<> bigNumber(CFNumberCreate(nullptr, kCFNumberSInt32Type, &big));
  const void* nameKey[] = {CFSTR(ZENTARI_KEY_NAME)};
  const void* nameValue[] = {CFSTR("no uid")};
  // This entry has a name but no UID key at all. The entry whose UID is an empty string is
  // emptyUIDEntry below.
  cf::Ref<> emptyUID(CFDictionaryCreate(nullptr, nameKey, nameValue, 1, &kCFTypeDictionaryKeyCallBacks,
                                        &kCFTypeDictionaryValueCallBacks));
  const void* uidKey[] = {CFSTR(ZENTARI_KEY_UID)};
  const void* emptyString[] = {CFSTR("")};
  const void* numberValue[] = {zeroNumber.get()};
  cf::Ref<> emptyUIDEntry(CFDictionaryCreate(nullptr, uidKey, emptyString, 1, &kCFTypeDictionaryKeyCallBacks,
                                             &kCFTypeDictionaryValueCallBacks));
  cf::Ref<> numberUIDEntry(CFDictionaryCreate(nullptr, uidKey, numberValue, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
  cf::Ref<> textChannels = entryWith(CFSTR(ZENTARI_KEY_CHANNELS), CFSTR("2"));
  cf::Ref<> zeroChannels = entryWith(CFSTR(ZENTARI_KEY_CHANNELS), zeroNumber.get());
  cf::Ref<> tooManyChannels = entryWith(CFSTR(ZENTARI_KEY_CHANNELS), bigNumber.get());
  // Placed ahead of a bad element in some rows, to check that one bad entry rejects the whole list
  // and the good one is not added.
  cf::Ref<> good = makeEntry({"fine"});

  struct Row {
    const char* what;
    cf::Ref<> list;
    OSStatus expected;
  };
  std::vector<Row> rows;
  rows.push_back({"33 devices", makeList(tooMany), kAudioHardwareIllegalOperationError});
  rows.push_back(
      {"an element that is not a dictionary", arrayOf({good.get(), CFSTR("x")}), kAudioHardwareIllegalOperationError});
  rows.push_back({"no uid", arrayOf({good.get(), emptyUID.get()}), kAudioHardwareIllegalOperationError});
  rows.push_back({"empty uid", arrayOf({emptyUIDEntry.get()}), kAudioHardwareIllegalOperationError});
  rows.push_back({"uid that is a number", arrayOf({numberUIDEntry.get()}), kAudioHardwareIllegalOperationError});
  rows.push_back({"channels as text", arrayOf({textChannels.get()}), kAudioHardwareIllegalOperationError});
  rows.push_back({"0 channels", arrayOf({zeroChannels.get()}), kAudioHardwareIllegalOperationError});
  rows.push_back({"65 channels", arrayOf({tooManyChannels.get()}), kAudioHardwareIllegalOperationError});
  // The two equal UIDs are kept apart by another entry, so a check of neighbours alone would not
  // find them.
  rows.push_back(
      {"repeated uid", makeList({{"same", "One"}, {"other"}, {"same", "Two"}}), kAudioHardwareIllegalOperationError});
  rows.push_back({"a dictionary instead of an array", makeEntry({"x"}), kAudioHardwareIllegalOperationError});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(harness.writeList(row.list.get()), row.expected);
  }
  CFTypeRef null = nullptr;
  // Here the size is right but the pointer inside is null, which counts as an illegal list, not as
  // an empty one that would remove every device.
  EXPECT_EQ(harness.set(kAudioObjectPlugInObject, address(kDeviceList), null), kAudioHardwareIllegalOperationError);
  cf::Ref<> valid = makeList({{"new"}});
  CFArrayRef validRef = valid.as<CFArrayRef>();
  auto where = address(kDeviceList);
  // The list itself is valid; only the size, 4 where a pointer takes 8 bytes, is wrong.
  EXPECT_EQ(harness.api().SetPropertyData(harness.driver(), 1, 0, &where, 0, nullptr, 4, &validRef),
            kAudioHardwareBadPropertySizeError);
  auto other = address('lnam');
  // Size and value are those of a good list write, so the refusal comes from the selector, which
  // the plug-in object does not have.
  EXPECT_EQ(harness.api().SetPropertyData(harness.driver(), 1, 0, &other, 0, nullptr, 8, &validRef),
            kAudioHardwareUnknownPropertyError);

  EXPECT_EQ(harness.devices(), before);
  EXPECT_EQ(harness.deviceIDs(), idsBefore);
  EXPECT_EQ(harness.plugIn().storageWriteCount(), writesBefore);
  EXPECT_EQ(harness.storedDevices(), before);
  auto notifications = takeNotifications(harness);
  EXPECT_FALSE(notifications.listChanged);
  EXPECT_TRUE(notifications.renamed.empty());

  // A too-small buffer for the read.
  CFArrayRef out = nullptr;
  UInt32 written = 0;
  EXPECT_EQ(harness.api().GetPropertyData(harness.driver(), 1, 0, &where, 0, nullptr, 4, &written, &out),
            kAudioHardwareBadPropertySizeError);
}

// The same prefix always gives the same UIDs and channel count, so a shorter run names the first
// devices of a longer one and a second write keeps them.
std::vector<Spec> numbered(const std::string& prefix, int count) {
  std::vector<Spec> specs;
  for (int i = 0; i < count; ++i) specs.push_back({prefix + std::to_string(i), std::nullopt, 1, std::nullopt});
  return specs;
}

// Works against a table of 64 slots, twice the 32 devices a list may hold. Running devices that
// leave the list go on using a slot until their last StopIO.
TEST(DeviceList, CapacityCountsDevicesPendingRemovalAndRunningDevices) {
  DriverHarness harness;
  auto& api = harness.api();
  auto driver = harness.driver();
  ASSERT_EQ(harness.writeList(numbered("a", 32)), 0);
  EXPECT_TRUE(takeNotifications(harness).listChanged);
  auto runningA = harness.deviceIDs();
  for (AudioObjectID id : runningA) ASSERT_EQ(api.StartIO(driver, id, 1), 0);
  // The running devices leave the list but keep their slots: 32 pending + 32 published.
  ASSERT_EQ(harness.writeList(numbered("b", 32)), 0);
  auto runningB = harness.deviceIDs();
  ASSERT_EQ(runningB.size(), 32U);
  // The a devices have IDs 5 to 98, so the first b device is 101.
  EXPECT_EQ(runningB.front(), runningA.back() + 3);
  for (AudioObjectID id : runningB) ASSERT_EQ(api.StartIO(driver, id, 1), 0);
  takeNotifications(harness);
  uint64_t writes = harness.plugIn().storageWriteCount();

  // No slot is free, and every published device is running: a new device does not fit.
  EXPECT_EQ(harness.writeList({{"c"}}), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(harness.deviceIDs(), runningB);
  EXPECT_EQ(harness.plugIn().storageWriteCount(), writes);
  EXPECT_FALSE(takeNotifications(harness).listChanged);

  // A pending device is invisible to properties and StartIO, but still stops (and is freed).
  UInt32 size = 0;
  EXPECT_EQ(harness.size(runningA[0], address('bcls'), size), kAudioHardwareBadObjectError);
  // A second client cannot start a device that is pending removal; only the client already running
  // it still reaches it, to stop.
  EXPECT_EQ(api.StartIO(driver, runningA[0], 2), kAudioHardwareBadDeviceError);
  // This was the only run on the device, so the stop frees its slot, and the same call repeated no
  // longer finds it.
  EXPECT_EQ(api.StopIO(driver, runningA[0], 1), 0);
  EXPECT_EQ(api.StopIO(driver, runningA[0], 1), kAudioHardwareBadDeviceError);  // gone

  // One slot is free now.
  ASSERT_EQ(harness.writeList({{"c"}}), 0);
  // The last b device is 194 and c gets 197, so the refused write above used up no ID.
  EXPECT_EQ(harness.deviceIDs(), std::vector<AudioObjectID>{runningB.back() + 3});
  EXPECT_TRUE(takeNotifications(harness).listChanged);
  // The result is not checked because the first of these devices was already stopped and freed
  // above.
  for (AudioObjectID id : runningA) api.StopIO(driver, id, 1);
  for (AudioObjectID id : runningB) EXPECT_EQ(api.StopIO(driver, id, 1), 0);
  // Everything that was pending is freed: 63 slots free again.
  ASSERT_EQ(harness.writeList(numbered("d", 32)), 0);
  ASSERT_EQ(harness.writeList(numbered("e", 32)), 0);
  EXPECT_EQ(harness.deviceIDs().size(), 32U);
}

TEST(DeviceList, WritesAndRemovalsReleaseEveryValueTheyReplace) {
  DriverHarness harness;
  const auto& api = harness.api();
  const std::vector<Spec> steady = {{"a", "A", 2}, {"b", "B", 8}};
  // The baseline is taken with this same list in place, so an equal count at the end means that
  // nothing from the steps between was left behind.
  ASSERT_EQ(harness.writeList(steady), 0);
  // Queued work and recorded changes may still hold objects, so both are cleared before counting,
  // here and at the end.
  harness.drain();
  harness.plugIn().clearPropertiesChanged();
  const CFIndex live = VelmoCFGetLiveObjectCount();

  // Rename, re-create with other channels, remove a running device (pending until its last
  // StopIO), add and remove others, then return to the same list.
  ASSERT_EQ(harness.writeList({{"a", "Renamed", 2}, {"b", "B", 4}, {"c", "C"}}), 0);
  const AudioObjectID running = harness.idOf("c");
  ASSERT_EQ(api.StartIO(harness.driver(), running, 1), 0);
  // Leaves c out while it runs, so its values are released by the StopIO below and not by this
  // write.
  ASSERT_EQ(harness.writeList({{"a", "A", 2}}), 0);
  ASSERT_EQ(api.StopIO(harness.driver(), running, 1), 0);
  ASSERT_EQ(harness.writeList({{"d", "D"}, {"e", "E", 64}}), 0);
  ASSERT_EQ(harness.writeList(steady), 0);
  harness.drain();
  harness.plugIn().clearPropertiesChanged();  // the recorded notifications hold nothing of CF

  EXPECT_EQ(VelmoCFGetLiveObjectCount(), live);
}

TEST(DeviceList, KeptDevicesDoNotNeedFreeSlots) {
  DriverHarness harness;
  auto& api = harness.api();
  ASSERT_EQ(harness.writeList(numbered("a", 32)), 0);
  for (AudioObjectID id : harness.deviceIDs()) ASSERT_EQ(api.StartIO(harness.driver(), id, 1), 0);
  // All 64 slots are now taken, so the next write fits only if kept devices ask for no slot and
  // the one that leaves gives its slot back first.
  ASSERT_EQ(harness.writeList(numbered("b", 32)), 0);  // 32 pending, 32 published and idle
  // Keep 31 of the idle ones and add one: the removed idle device's slot is counted as free.
  auto specs = numbered("b", 31);
  specs.push_back({"c"});
  auto before = harness.deviceIDs();
  ASSERT_EQ(harness.writeList(specs), 0);
  auto after = harness.deviceIDs();
  // The first 31 devices keep their IDs, which shows they were kept and not created again.
  EXPECT_EQ(std::vector<AudioObjectID>(after.begin(), after.end() - 1),
            std::vector<AudioObjectID>(before.begin(), before.end() - 1));
  EXPECT_EQ(after.back(), before.back() + 3);
  // Walks the IDs from 2 to 98 to stop the a devices. ID 2 was the default device, long gone, so
  // results are ignored.
  for (AudioObjectID id = 2; id < before.front(); id += 3) api.StopIO(harness.driver(), id, 1);
}

TEST(DeviceList, SurvivesARestartInStoredOrderWithFreshIDs) {
  DriverHarness harness;
  ASSERT_EQ(harness.writeList({{"x", "Ex", 4, 96000}, {"y"}, {"z", "Zed", 1, std::nullopt}}), 0);
  // Removes y and names z first, yet x stays ahead because kept devices keep their slots. Leaving
  // out the rate of x does not reset its 96000.
  ASSERT_EQ(harness.writeList({{"z", "Zed", 1, std::nullopt}, {"x", "Ex", 4, std::nullopt}}), 0);
  // A rate set on the device itself must reach storage too, since no list write follows it before
  // the restart.
  ASSERT_EQ(harness.set(harness.idOf("z"), address('nsrt'), 44100.0), 0);
  harness.drain();
  const auto before = harness.devices();  // slot order: x, z
  EXPECT_EQ(before, (std::vector<Device>{{"x", "Ex", 4, 96000}, {"z", "Zed", 1, 44100}}));
  EXPECT_EQ(harness.deviceIDs(), (std::vector<AudioObjectID>{5, 11}));
  harness.restart();
  EXPECT_EQ(harness.devices(), before);
  // IDs are not stored: after the restart they are given out from 2 again in list order, so y
  // leaves no gap.
  EXPECT_EQ(harness.deviceIDs(), (std::vector<AudioObjectID>{2, 5}));
  harness.drain();
  EXPECT_TRUE(harness.plugIn().propertiesChanged().empty());  // nothing is announced at start-up
}

TEST(DeviceList, RestoreFallsBackToTheDefaultDevice) {
  std::vector<Spec> tooMany;
  for (int i = 0; i <= zentari::maxDevices; ++i) tooMany.push_back({"dev" + std::to_string(i)});
  struct Row {
    const char* what;
    cf::Ref<> stored;
    std::vector<Device> expected;
  };
  std::vector<Row> rows;
  // The extra retain gives the Ref a reference of its own to release, as the Create calls do for
  // the other values.
  rows.push_back({"not an array", cf::Ref<>(CFRetain(CFSTR("devices"))), {kDefaultDevice}});
  rows.push_back({"a list that is now rejected", makeList(tooMany), {kDefaultDevice}});
  rows.push_back({"a list with a repeated uid", makeList({{"a"}, {"a"}}), {kDefaultDevice}});
  // An empty list is a valid stored state and stays empty; the default device stands in only when
  // there is no usable list.
  rows.push_back({"an empty list", makeList({}), {}});
  rows.push_back({"a valid list", makeList({{"q", "Q", 8, 176400}}), {{"q", "Q", 8, 176400}}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new harness for each row keeps one row's storage from reaching the next.
    DriverHarness harness;
    // The running driver has already loaded its state, so the file takes effect only through the
    // restart that follows.
    harness.writeStorageFile(row.stored.get());
    harness.restart();
    EXPECT_EQ(harness.devices(), row.expected);
  }
  // A damaged storage file counts as nothing stored.
  DriverHarness harness;
  // The temporary stream closes at the end of the statement, so the cut-off text is on disk before
  // the restart reads it.
  std::ofstream(harness.storageFile()) << "<plist><dict><key>devi";
  harness.restart();
  EXPECT_EQ(harness.devices(), std::vector<Device>{kDefaultDevice});
}

}  // namespace
}  // namespace driver_test
