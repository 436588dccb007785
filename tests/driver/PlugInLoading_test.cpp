// The bundle as the daemon sees it: its Info.plist, the factory, the IUnknown part of the
// interface table, and what the host does with bundles it cannot load.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "DriverHarness.hpp"

namespace driver_test {
namespace {

TEST(DriverBundle, InfoPlistNamesTheBundleTheFactoryAndAVersion) {
  std::ifstream in(std::filesystem::path(ZENTARI_DRIVER_BUNDLE) / "Contents" / "Info.plist", std::ios::binary);
  std::vector<UInt8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cf::Ref<> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  cf::Ref<> info(CFPropertyListCreateWithData(nullptr, data.as<CFDataRef>(), 0, nullptr, nullptr));
  ASSERT_TRUE(info);
  auto dictionary = info.as<CFDictionaryRef>();
  EXPECT_EQ(cf::text(CFDictionaryGetValue(dictionary, CFSTR("CFBundleIdentifier"))), zentari::bundleID);
  EXPECT_EQ(cf::text(CFDictionaryGetValue(dictionary, CFSTR("CFBundleExecutable"))), "ZentariAudioEngine");
  EXPECT_FALSE(cf::text(CFDictionaryGetValue(dictionary, CFSTR("CFBundleShortVersionString"))).empty());
  auto types = static_cast<CFDictionaryRef>(CFDictionaryGetValue(dictionary, CFSTR("CFPlugInTypes")));
  auto factoryIDs = static_cast<CFArrayRef>(CFDictionaryGetValue(types, CFSTR("443ABAB8-E7B3-491A-B985-BEB9187030DB")));
  ASSERT_EQ(CFArrayGetCount(factoryIDs), 1);
  auto factories = static_cast<CFDictionaryRef>(CFDictionaryGetValue(dictionary, CFSTR("CFPlugInFactories")));
  EXPECT_EQ(cf::text(CFDictionaryGetValue(factories, CFArrayGetValueAtIndex(factoryIDs, 0))),
            "ZentariAudioEngine_Create");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(ZENTARI_DRIVER_BUNDLE) / "Contents" / "MacOS" /
                                               "ZentariAudioEngine"));
}

TEST(DriverBundle, FactoryAnswersOnlyTheAudioServerPlugInType) {
  DriverHarness harness;
  auto factory = harness.plugIn().factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInTypeUUID), harness.driver());
  EXPECT_EQ(factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(factory(nullptr, IUnknownUUID), nullptr);
  EXPECT_EQ(factory(nullptr, nullptr), nullptr);
}

TEST(DriverBundle, ReferenceCountingFollowsTheInterfaceRules) {
  DriverHarness harness;
  const auto& api = harness.api();
  void* driver = harness.driver();
  // The host took two references while loading: QueryInterface and AddRef.
  EXPECT_EQ(api.AddRef(driver), 3U);
  void* out = nullptr;
  EXPECT_EQ(api.QueryInterface(driver, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
  EXPECT_EQ(out, driver);
  CFUUIDBytes unknown = CFUUIDGetUUIDBytes(kAudioServerPlugInTypeUUID);
  EXPECT_EQ(api.QueryInterface(driver, unknown, &out), E_NOINTERFACE);
  EXPECT_EQ(api.Release(driver), 3U);  // the unknown interface took no reference
  EXPECT_EQ(api.QueryInterface(driver, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), nullptr),
            static_cast<HRESULT>(kAudioHardwareBadObjectError));
  int other = 0;
  EXPECT_EQ(api.QueryInterface(&other, CFUUIDGetUUIDBytes(IUnknownUUID), &out),
            static_cast<HRESULT>(kAudioHardwareBadObjectError));
  EXPECT_EQ(api.AddRef(&other), 0U);
  EXPECT_EQ(api.Release(&other), 0U);
  EXPECT_EQ(api.Release(driver), 2U);
  EXPECT_EQ(api.Release(driver), 1U);
  EXPECT_EQ(api.Release(driver), 0U);
  EXPECT_EQ(api.Release(driver), 0U);  // stays at 0; nothing is torn down
  EXPECT_EQ(harness.deviceIDs().size(), 1U);
}

TEST(DriverBundle, LifeCycleSlotsAnswerAsSpecified) {
  DriverHarness harness;
  const auto& api = harness.api();
  auto driver = harness.driver();
  AudioObjectID created = 0;
  EXPECT_EQ(api.CreateDevice(driver, nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(api.DestroyDevice(driver, 2), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(api.AddDeviceClient(driver, 999, nullptr), 0);
  EXPECT_EQ(api.RemoveDeviceClient(driver, 999, nullptr), 0);
  EXPECT_EQ(api.AbortDeviceConfigurationChange(driver, 999, 0, nullptr), 0);
  int other = 0;
  EXPECT_EQ(api.Initialize(reinterpret_cast<AudioServerPlugInDriverRef>(&other), nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(
      api.PerformDeviceConfigurationChange(reinterpret_cast<AudioServerPlugInDriverRef>(&other), 2, 48000, nullptr),
      kAudioHardwareBadObjectError);
}

TEST(PlugInHost, SkipsBundlesItCannotLoadAndLoadsTheRest) {
  DriverHarness harness;
  auto hal = harness.root() / "HAL";
  // No Info.plist.
  std::filesystem::create_directories(hal / "Empty.driver" / "Contents");
  // An Info.plist without a factory for the plug-in type.
  std::filesystem::create_directories(hal / "NoFactory.driver" / "Contents");
  std::ofstream(hal / "NoFactory.driver" / "Contents" / "Info.plist")
      << "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>x.nofactory</string>"
         "<key>CFBundleExecutable</key><string>X</string></dict></plist>";
  // A factory, but no executable.
  std::filesystem::create_directories(hal / "NoExecutable.driver" / "Contents");
  std::filesystem::copy_file(std::filesystem::path(ZENTARI_DRIVER_BUNDLE) / "Contents" / "Info.plist",
                             hal / "NoExecutable.driver" / "Contents" / "Info.plist");
  // Not a bundle at all.
  std::ofstream(hal / "notes.txt") << "ignored";

  platform::PlugInHost host(hal, harness.storageFolder());
  ASSERT_EQ(host.plugIns().size(), 1U);
  EXPECT_EQ(host.plugIns()[0]->bundleID(), zentari::bundleID);
  EXPECT_EQ(host.plugIns()[0]->bundlePath().filename(), "ZentariAudioEngine.driver");
  ASSERT_EQ(host.loadFailures().size(), 3U);
  EXPECT_EQ(host.loadFailures()[0].bundlePath.filename(), "Empty.driver");
  EXPECT_EQ(host.loadFailures()[1].bundlePath.filename(), "NoExecutable.driver");
  EXPECT_EQ(host.loadFailures()[2].bundlePath.filename(), "NoFactory.driver");
}

TEST(PlugInHost, DeliversChangesToSubscribersAndKeepsStorageInAPropertyListFile) {
  DriverHarness harness;
  struct Heard {
    AudioObjectID objectID;
    std::vector<AudioObjectPropertySelector> selectors;
  };
  std::mutex mutex;
  std::vector<Heard> heard;  // guarded by mutex: listeners run on the delivering thread
  const auto testThread = std::this_thread::get_id();
  auto token = harness.host().addPropertiesChangedListener(
      [&](platform::LoadedPlugIn& plugIn, AudioObjectID objectID, const std::vector<AudioObjectPropertyAddress>& list) {
        EXPECT_EQ(plugIn.bundleID(), zentari::bundleID);
        std::vector<AudioObjectPropertySelector> selectors;
        for (const auto& a : list) selectors.push_back(a.mSelector);
        // Announced later from a queue, never from inside the property call.
        EXPECT_NE(std::this_thread::get_id(), testThread);
        std::lock_guard lock(mutex);
        heard.push_back({objectID, selectors});
      });
  ASSERT_EQ(harness.writeList({{"a", "A"}}), 0);
  ASSERT_EQ(harness.set(harness.idOf("a"), address('nsrt'), 96000.0), 0);
  harness.drain();
  {
    std::lock_guard lock(mutex);
    // Both are sent from the global concurrent queue, which promises no order between them: each
    // arrives once, with its object and its selectors.
    ASSERT_EQ(heard.size(), 2U);
    std::sort(heard.begin(), heard.end(), [](const Heard& a, const Heard& b) { return a.objectID < b.objectID; });
    EXPECT_EQ(heard[0].objectID, kAudioObjectPlugInObject);
    EXPECT_EQ(heard[0].selectors, (std::vector<AudioObjectPropertySelector>{'dev#', 'ownd', kDeviceList}));
    EXPECT_EQ(heard[1].objectID, harness.idOf("a"));  // the host announces the configuration change
    EXPECT_EQ(heard[1].selectors, std::vector<AudioObjectPropertySelector>{'nsrt'});
  }
  harness.host().removePropertiesChangedListener(token);
  ASSERT_EQ(harness.writeList({{"a", "Renamed"}}), 0);
  harness.drain();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.size(), 2U);
  }
  EXPECT_EQ(harness.plugIn().propertiesChanged().size(), 3U);  // recorded all the same

  // The storage is a property-list file named after the bundle identifier.
  auto file = harness.storageFile();
  EXPECT_EQ(harness.plugIn().storageFile(), file);
  std::ifstream in(file, std::ios::binary);
  std::vector<UInt8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cf::Ref<> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  cf::Ref<> storage(CFPropertyListCreateWithData(nullptr, data.as<CFDataRef>(), 0, nullptr, nullptr));
  ASSERT_TRUE(storage);
  ASSERT_EQ(CFGetTypeID(storage.get()), CFDictionaryGetTypeID());
  EXPECT_EQ(parseList(CFDictionaryGetValue(storage.as<CFDictionaryRef>(), CFSTR(ZENTARI_STORAGE_KEY)), false),
            (std::vector<Device>{{"a", "Renamed", 2, 96000}}));

  // A write the file cannot take (a non-empty folder stands where the file goes) leaves the
  // stored value as the file has it, not as the plug-in asked.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");
  const auto writes = harness.plugIn().storageWriteCount();
  ASSERT_EQ(harness.writeList({{"b", "B"}}), 0);  // the device list itself still changes
  EXPECT_EQ(harness.plugIn().storageWriteCount(), writes);
  EXPECT_EQ(harness.storedDevices(), (std::vector<Device>{{"a", "Renamed", 2, 96000}}));
}

TEST(PlugInHost, RemovingAListenerWaitsForItsRunningDelivery) {
  // The audio service releases what its listener uses right after removing it; a delivery still
  // running on the plug-in's notification thread must have ended by then.
  DriverHarness harness;
  std::atomic<bool> entered{false};
  std::atomic<bool> removing{false};
  std::atomic<bool> returned{false};
  auto token = harness.host().addPropertiesChangedListener(
      [&](platform::LoadedPlugIn&, AudioObjectID, const std::vector<AudioObjectPropertyAddress>&) {
        if (entered.exchange(true)) return;  // only the first delivery lingers
        while (!removing.load()) std::this_thread::yield();
        // Long enough for a removal that does not wait to have returned already.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        returned = true;
      });
  ASSERT_EQ(harness.writeList({{"a", "A"}}), 0);
  while (!entered.load()) std::this_thread::yield();
  bool returnedBeforeRemoval = false;
  std::thread remover([&] {
    removing = true;
    harness.host().removePropertiesChangedListener(token);
    returnedBeforeRemoval = returned.load();
  });
  remover.join();
  EXPECT_TRUE(returnedBeforeRemoval);
  harness.drain();
}

TEST(PlugInHost, EachLoadStartsThePlugInWithCleanState) {
  DriverHarness harness;
  ASSERT_EQ(harness.writeList({{"A"}, {"B"}}), 0);
  EXPECT_EQ(harness.deviceIDs(), (std::vector<AudioObjectID>{5, 8}));
  cf::Ref<> stored = makeList({{"C"}});
  harness.writeStorageFile(stored.get());
  harness.restart();
  // A fresh copy of the executable: IDs start at 2 again.
  EXPECT_EQ(harness.deviceIDs(), (std::vector<AudioObjectID>{2}));
  EXPECT_EQ(harness.devices()[0].uid, "C");
}

}  // namespace
}  // namespace driver_test
