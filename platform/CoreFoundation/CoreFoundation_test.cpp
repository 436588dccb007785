/*
 * Exercises the CoreFoundation implementation behind CFStandIn.h through GoogleTest: reference
 * counts, strings, numbers, containers, UUIDs, property lists and the test of whether an address
 * is a live object. Small helpers make strings and numbers that the caller has to release, and
 * Owned does that release at the end of a scope. The tests share a fixture that compares the count
 * of live objects before and after each body, so a reference left unbalanced fails the test even
 * when its other checks pass. Results of Create calls are therefore released or wrapped, while
 * results of Get calls and constants are borrowed.
 */
#include "CoreFoundation/CoreFoundation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreFoundation/CFStandIn.h"

namespace {

// Owns one CF reference for the length of a test.
struct Owned {
  // Takes over the reference the caller already holds and does not retain, so pass the result of a
  // Create call and never a borrowed pointer.
  explicit Owned(CFTypeRef value) : ref(value) {}
  // A copy would hold the same single reference and release it a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // Null is accepted so that a failed Create can be wrapped first and checked afterwards.
    if (ref) CFRelease(ref);
  }
  CFTypeRef ref;
};

// Returns a new reference the caller must release. The text has to end with a NUL, so strings with
// an embedded NUL are made with CFStringCreateWithBytes instead.
CFStringRef string(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

// CFNumberCreate reads the value through an untyped pointer with the width that `type` names, so T
// must match it. That is why callers write int32_t{2} with kCFNumberSInt32Type and 2.0 with
// kCFNumberFloat64Type.
template <typename T>
CFNumberRef number(CFNumberType type, T value) {
  return CFNumberCreate(nullptr, type, &value);
}

std::string text(CFStringRef s) {
  // The pointer can be null when no direct UTF-8 buffer is available; std::string must not be
  // built from null, so that case reads as empty text and fails a comparison with any other text.
  const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  return p ? p : "";
}

// Leak check around each test. The Owned locals of a test are destroyed when its body returns,
// which is before TearDown, so they are already gone when the count is compared. Constants such as
// CFSTR may be made for the first time inside a test and are never freed, so the check relies on
// the count leaving them out.
class CoreFoundationTest : public ::testing::Test {
 protected:
  // A baseline rather than zero, so that objects already alive before this test do not count
  // against it.
  void SetUp() override { liveAtStart = VelmoCFGetLiveObjectCount(); }
  void TearDown() override { EXPECT_EQ(VelmoCFGetLiveObjectCount(), liveAtStart) << "a CF object leaked"; }
  CFIndex liveAtStart = 0;
};

TEST_F(CoreFoundationTest, RetainAndReleaseCountReferencesAndConstantsAreImmortal) {
  CFStringRef s = string("device");
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRetain(s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  // Two releases balance the create and the retain; the string is gone after the second.
  CFRelease(s);
  CFRelease(s);

  CFStringRef constant = CFSTR("com.zentari.audioengine");
  // Compares pointers, not text: two CFSTR uses with the same characters must give the same
  // object.
  EXPECT_EQ(constant, CFSTR("com.zentari.audioengine"));
  CFRelease(constant);  // no effect on a constant
  EXPECT_EQ(text(constant), "com.zentari.audioengine");
}

TEST_F(CoreFoundationTest, StringsValidateUTF8AndCountUTF16Units) {
  struct Case {
    std::string bytes;
    bool valid;
    // Counted in UTF-16 units, not bytes or characters. It goes unchecked for invalid input, where
    // no string is made.
    CFIndex length;
  };
  // The valid rows separate the ways of counting: "h\xC3\xA9" is 3 bytes but 2 units, and the
  // 4-byte sequence is one character that needs a surrogate pair, so also 2. The invalid rows are
  // a sequence cut short, an overlong form, an encoded surrogate, a code point above U+10FFFF and
  // a byte that UTF-8 never uses.
  const std::vector<Case> cases = {
      {"", true, 0},      {"abc", true, 3},       {"h\xC3\xA9", true, 2},     {"\xF0\x9F\x8E\xB5", true, 2},
      {"\xC3", false, 0}, {"\xC0\x80", false, 0}, {"\xED\xA0\x80", false, 0}, {"\xF4\x90\x80\x80", false, 0},
      {"\xFF", false, 0},
  };
  for (const auto& c : cases) {
    CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(c.bytes.data()),
                                            static_cast<CFIndex>(c.bytes.size()), kCFStringEncodingUTF8, false);
    EXPECT_EQ(s != nullptr, c.valid) << c.bytes;
    if (s) {
      EXPECT_EQ(CFStringGetLength(s), c.length);
      CFRelease(s);
    }
  }
  // Needs 3 bytes in UTF-8 plus the terminating NUL, so a buffer size of 3 must be refused and 4
  // is just enough. ASCII has no code for the accented letter and fails whatever the size, while
  // Latin-1 holds it in one byte.
  Owned e(string("h\xC3\xA9"));
  char buffer[8];
  EXPECT_FALSE(CFStringGetCString(static_cast<CFStringRef>(e.ref), buffer, 3, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(static_cast<CFStringRef>(e.ref), buffer, 4, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(static_cast<CFStringRef>(e.ref), buffer, 8, kCFStringEncodingASCII));
  // ASSERT and not EXPECT, because the next line reads the buffer, whose contents mean nothing
  // after a failure.
  ASSERT_TRUE(CFStringGetCString(static_cast<CFStringRef>(e.ref), buffer, 8, kCFStringEncodingISOLatin1));
  EXPECT_EQ(std::string(buffer), "h\xE9");
}

TEST_F(CoreFoundationTest, NumbersConvertWithSaturationAndReportLoss) {
  struct Case {
    // The table holds the only reference to each number; the loop releases it after use.
    CFNumberRef number;
    CFNumberType target;
    int64_t expected;
    bool exact;
  };
  // Fractions are cut toward zero (2.7 gives 2, -2.7 gives -2) and reported as inexact. Values out
  // of range go to the nearest limit: 0x100000002 must give INT32_MAX, whereas keeping just its
  // low 32 bits would give 2. NaN becomes 0, also inexact. A value that fits, such as 2.0,
  // converts exactly although the type changes.
  const std::vector<Case> cases = {
      {number(kCFNumberSInt32Type, int32_t{2}), kCFNumberSInt32Type, 2, true},
      {number(kCFNumberFloat64Type, 2.0), kCFNumberSInt32Type, 2, true},
      {number(kCFNumberFloat64Type, 2.7), kCFNumberSInt32Type, 2, false},
      {number(kCFNumberFloat64Type, -2.7), kCFNumberSInt32Type, -2, false},
      {number(kCFNumberSInt64Type, int64_t{0x100000002}), kCFNumberSInt32Type, INT32_MAX, false},
      {number(kCFNumberSInt64Type, int64_t{-0x100000002}), kCFNumberSInt32Type, INT32_MIN, false},
      {number(kCFNumberFloat64Type, 1e300), kCFNumberSInt64Type, INT64_MAX, false},
      {number(kCFNumberFloat64Type, 0.0 / 0.0), kCFNumberSInt32Type, 0, false},
      {number(kCFNumberSInt8Type, int8_t{-5}), kCFNumberSInt64Type, -5, true},
  };
  for (const auto& c : cases) {
    int64_t value = 0;
    Boolean exact = false;
    // CFNumberGetValue writes as many bytes as the target type has, so a 32-bit target gets its
    // own 32-bit variable, which is then widened with its sign. The rows use just these two
    // targets; a third width would need its own branch.
    if (c.target == kCFNumberSInt32Type) {
      int32_t v32 = 0;
      exact = CFNumberGetValue(c.number, c.target, &v32);
      value = v32;
    } else {
      exact = CFNumberGetValue(c.number, c.target, &value);
    }
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(exact != 0, c.exact) << c.expected;
    CFRelease(c.number);
  }
  Owned integer(number(kCFNumberSInt32Type, int32_t{48000}));
  Owned real(number(kCFNumberFloat64Type, 48000.0));
  // An integer and a real of the same value are equal, and equal objects must hash alike or a
  // dictionary could miss a key that is present.
  EXPECT_TRUE(CFEqual(integer.ref, real.ref));
  EXPECT_EQ(CFHash(integer.ref), CFHash(real.ref));
  double asDouble = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(integer.ref), kCFNumberFloat64Type, &asDouble));
  EXPECT_EQ(asDouble, 48000.0);
  EXPECT_FALSE(CFNumberIsFloatType(static_cast<CFNumberRef>(integer.ref)));
  EXPECT_EQ(CFNumberGetType(static_cast<CFNumberRef>(real.ref)), kCFNumberFloat64Type);
}

TEST_F(CoreFoundationTest, ContainersRetainTheirValuesAndCompareByValue) {
  CFStringRef key = string("uid");
  CFStringRef value = string("A");
  CFMutableDictionaryRef dictionary =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(dictionary, key, value);
  // One reference is the test's and the other the dictionary's.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(array, dictionary);
  // From here the array alone keeps the dictionary alive, and the dictionary alone keeps the value
  // alive, so the look-ups below would touch freed memory if either container had failed to
  // retain.
  CFRelease(dictionary);
  CFRelease(value);

  // A look-up with an equal key that is another object.
  Owned otherKey(string("uid"));
  EXPECT_TRUE(CFEqual(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, 0)), otherKey.ref), CFSTR("A")));
  // The array has one element, so index 1 is just past the end and must give null.
  EXPECT_EQ(CFArrayGetValueAtIndex(array, 1), nullptr);

  const void* keys[] = {CFSTR("uid")};
  const void* values[] = {CFSTR("A")};
  Owned literal(
      CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  const void* items[] = {literal.ref};
  Owned same(CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks));
  // Equality has to go down through the array, the dictionary and the strings, since the two sides
  // share no container.
  EXPECT_TRUE(CFEqual(array, same.ref));
  // The cast is valid because this dictionary was made mutable above. Setting a key that is
  // present replaces "A" with "B", and the change shows through the array, which holds the
  // dictionary itself and not a copy.
  CFDictionarySetValue(
      const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(array, 0))), key,
      CFSTR("B"));
  EXPECT_FALSE(CFEqual(array, same.ref));
  CFRelease(key);
  CFRelease(array);
}

TEST_F(CoreFoundationTest, UUIDsParseAndPrintTheCanonicalForm) {
  Owned parsed(CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db")));
  ASSERT_NE(parsed.ref, nullptr);
  // A constant, so it is borrowed and not wrapped in Owned.
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                                      0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  EXPECT_TRUE(CFEqual(parsed.ref, constant));
  Owned printed(CFUUIDCreateString(nullptr, constant));
  // Parsing took lower-case digits, but printing gives upper case.
  EXPECT_EQ(text(static_cast<CFStringRef>(printed.ref)), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  // The first string has the full 36 characters with its hyphens in the wrong places, so checking
  // the length alone would let it through. The second ends in a letter that is not a hex digit.
  for (const char* bad : {"443ABAB8E7B3-491A-B985-BEB9187030DB-", "443ABAB8-E7B3-491A-B985-BEB9187030DG", ""}) {
    Owned s(string(bad));
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, static_cast<CFStringRef>(s.ref)), nullptr) << bad;
  }
}

TEST_F(CoreFoundationTest, PropertyListsRoundTripInBothFormats) {
  int32_t channels = 2;
  double rate = 44100.0;
  int64_t negative = -7;
  const UInt8 raw[] = {0, 1, 2, 255};
  CFNumberRef channelsNumber = CFNumberCreate(nullptr, kCFNumberSInt32Type, &channels);
  CFNumberRef rateNumber = CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate);
  CFNumberRef negativeNumber = CFNumberCreate(nullptr, kCFNumberSInt64Type, &negative);
  CFDataRef data = CFDataCreate(nullptr, raw, sizeof raw);
  // Mixes a non-ASCII letter with characters that XML must escape, so the XML round trip covers
  // both.
  CFStringRef name = string("Caf\xC3\xA9 <&>");
  // Keys and values pair up by position, and the count of 7 passed below must follow any change to
  // either array.
  const void* keys[] = {CFSTR("uid"), CFSTR("name"), CFSTR("channels"), CFSTR("sampleRate"),
                        CFSTR("n"),   CFSTR("on"),   CFSTR("data")};
  const void* values[] = {CFSTR("A"), name, channelsNumber, rateNumber, negativeNumber, kCFBooleanTrue, data};
  Owned dictionary(
      CFDictionaryCreate(nullptr, keys, values, 7, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // The dictionary has retained these, so the test drops its own references; from here on they
  // live as long as the dictionary.
  for (auto* v : {static_cast<CFTypeRef>(channelsNumber), static_cast<CFTypeRef>(rateNumber),
                  static_cast<CFTypeRef>(negativeNumber), static_cast<CFTypeRef>(data), static_cast<CFTypeRef>(name)}) {
    CFRelease(v);
  }
  const void* items[] = {dictionary.ref};
  Owned list(CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks));

  for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
    Owned encoded(CFPropertyListCreateData(nullptr, list.ref, format, 0, nullptr));
    ASSERT_NE(encoded.ref, nullptr);
    // Filled in by the reader, which is given just the bytes and has to find the format from them.
    CFPropertyListFormat seen = 0;
    Owned decoded(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(encoded.ref), kCFPropertyListImmutable,
                                               &seen, nullptr));
    ASSERT_NE(decoded.ref, nullptr);
    EXPECT_EQ(seen, format);
    EXPECT_TRUE(CFEqual(decoded.ref, list.ref));
  }

  Owned deep(CFPropertyListCreateDeepCopy(nullptr, list.ref, kCFPropertyListMutableContainers));
  EXPECT_TRUE(CFEqual(deep.ref, list.ref));
  // Equal content in a different object shows that the nested dictionary was copied and not just
  // retained.
  EXPECT_NE(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(deep.ref), 0), dictionary.ref);

  // Not property lists: a UUID value, a non-string key, garbage bytes.
  const void* uuidValues[] = {
      CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)};
  Owned withUUID(CFArrayCreate(nullptr, uuidValues, 1, &kCFTypeArrayCallBacks));
  // A refusal returns null, so there is nothing to release here or in the similar checks below.
  EXPECT_EQ(CFPropertyListCreateData(nullptr, withUUID.ref, kCFPropertyListXMLFormat_v1_0, 0, nullptr), nullptr);
  EXPECT_FALSE(CFPropertyListIsValid(withUUID.ref, kCFPropertyListBinaryFormat_v1_0));
  const void* numberKey[] = {channelsNumber == nullptr ? nullptr : kCFBooleanTrue};
  // The same boolean serves as key and value. A boolean is allowed as a value, as the round trip
  // above shows, so the refusal must come from the key.
  Owned badKeys(CFDictionaryCreate(nullptr, numberKey, numberKey, 1, &kCFTypeDictionaryKeyCallBacks,
                                   &kCFTypeDictionaryValueCallBacks));
  EXPECT_FALSE(CFPropertyListIsValid(badKeys.ref, kCFPropertyListXMLFormat_v1_0));
  // Text with a NUL character (which a binary list can hold) is refused whole, never cut short.
  const UInt8 withNUL[] = {'a', 0, 'b'};
  Owned nulText(CFStringCreateWithBytes(nullptr, withNUL, sizeof withNUL, kCFStringEncodingUTF8, false));
  // Makes sure the string itself kept all three characters, so that the refusals below come from
  // the property-list code and not from a string already cut at the NUL.
  ASSERT_EQ(CFStringGetLength(static_cast<CFStringRef>(nulText.ref)), 3);
  const void* nulItems[] = {nulText.ref};
  Owned nulList(CFArrayCreate(nullptr, nulItems, 1, &kCFTypeArrayCallBacks));
  Owned nulKeyed(CFDictionaryCreate(nullptr, nulItems, nulItems, 1, &kCFTypeDictionaryKeyCallBacks,
                                    &kCFTypeDictionaryValueCallBacks));
  // Covers the NUL both in an array element and in a dictionary key.
  for (CFTypeRef refused : {nulList.ref, nulKeyed.ref}) {
    for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
      EXPECT_EQ(CFPropertyListCreateData(nullptr, refused, format, 0, nullptr), nullptr);
      EXPECT_FALSE(CFPropertyListIsValid(refused, format));
    }
  }
  // Binary lists whose text holds a NUL character, {"a\0b": 1} and ["a\0"] (UTF-16): refused
  // (libplist would abort the process on such a key).
  const std::vector<std::vector<UInt8>> nulLists{
      {0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xD1, 0x01, 0x02, 0x53, 0x61, 0x00, 0x62, 0x10, 0x01, 0x08,
       0x0B, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11},
      {0x62, 0x70, 0x6C, 0x69, 0x73, 0x74, 0x30, 0x30, 0xA1, 0x01, 0x62, 0x00, 0x61, 0x00, 0x00, 0x08, 0x0A,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F}};
  for (const auto& bytes : nulLists) {
    Owned encoded(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(encoded.ref), 0, nullptr, nullptr), nullptr);
  }
  const UInt8 garbage[] = "<plist><array><dict><key>a</key>";
  // The size leaves out the NUL that ends the literal, which is not part of the document.
  Owned garbageData(CFDataCreate(nullptr, garbage, sizeof garbage - 1));
  EXPECT_EQ(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(garbageData.ref), 0, nullptr, nullptr),
            nullptr);
}

// A property list is read item by item from its start: long arrays keep their order, long
// dictionaries every entry, and a key said twice its last value.
TEST_F(CoreFoundationTest, PropertyListsReadKeepEveryItemInOrderAndTheLastOfARepeatedKey) {
  // The key "a" appears first with 1 and again at the very end with 3, with the long containers in
  // between.
  std::string xml = "<plist><dict><key>a</key><integer>1</integer><key>items</key><array>";
  for (int i = 0; i < 3000; ++i) xml += "<integer>" + std::to_string(i) + "</integer>";
  xml += "</array><key>names</key><dict>";
  for (int i = 0; i < 3000; ++i)
    xml += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
  xml += "</dict><key>a</key><integer>3</integer></dict></plist>";
  Owned xmlData(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()), static_cast<CFIndex>(xml.size())));
  Owned fromXML(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(xmlData.ref), 0, nullptr, nullptr));
  ASSERT_NE(fromXML.ref, nullptr);
  // Written from the dictionary read out of the XML, so one set of checks below covers both the
  // XML reader and a pass through the binary writer and reader.
  Owned binary(CFPropertyListCreateData(nullptr, fromXML.ref, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
  ASSERT_NE(binary.ref, nullptr);
  Owned fromBinary(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(binary.ref), 0, nullptr, nullptr));
  for (CFTypeRef read : {fromXML.ref, fromBinary.ref}) {
    ASSERT_NE(read, nullptr);
    const auto top = static_cast<CFDictionaryRef>(read);
    // Four entries were written, but the two for "a" must become one.
    EXPECT_EQ(CFDictionaryGetCount(top), 3);
    SInt64 a = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(top, CFSTR("a"))), kCFNumberSInt64Type, &a);
    EXPECT_EQ(a, 3);
    // Both are borrowed from `top` and stay valid only while it is held.
    const auto items = static_cast<CFArrayRef>(CFDictionaryGetValue(top, CFSTR("items")));
    const auto names = static_cast<CFDictionaryRef>(CFDictionaryGetValue(top, CFSTR("names")));
    ASSERT_EQ(CFArrayGetCount(items), 3000);
    ASSERT_EQ(CFDictionaryGetCount(names), 3000);
    // Samples every seventh index, from 0 to 2996. Both values start at -1, which no entry holds,
    // so a read that stores nothing is noticed.
    for (int i = 0; i < 3000; i += 7) {
      SInt64 item = -1;
      SInt64 named = -1;
      CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(items, i)), kCFNumberSInt64Type, &item);
      Owned key(string(("k" + std::to_string(i)).c_str()));
      CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(names, key.ref)), kCFNumberSInt64Type, &named);
      EXPECT_EQ(item, i);
      EXPECT_EQ(named, i);
    }
  }
}

// ---- The live objects: an address is recognised as a CF object without being followed.

TEST_F(CoreFoundationTest, LiveObjectsOfEveryKindAreRecognisedAndNothingElseIs) {
  const UInt8 bytes[] = {1, 2, 3};
  // Owned cannot be copied or moved; the elements are built in place from these temporaries, which
  // needs C++17 or later.
  Owned made[] = {
      Owned(string("device")),
      Owned(number(kCFNumberFloat64Type, 48000.0)),
      Owned(CFDataCreate(nullptr, bytes, sizeof bytes)),
      Owned(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks)),
      Owned(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)),
      Owned(CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db"))),
  };
  std::vector<CFTypeRef> live;
  for (const auto& owned : made) live.push_back(owned.ref);
  // Immortal constants, and objects a property-list reader made inside a container.
  live.insert(live.end(),
              {kCFBooleanTrue, kCFBooleanFalse, kCFNull, CFSTR("velmo.live"),
               CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)});
  const UInt8 xml[] = "<plist><dict><key>uid</key><array><string>A</string></array></dict></plist>";
  Owned xmlData(CFDataCreate(nullptr, xml, sizeof xml - 1));
  Owned decoded(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(xmlData.ref), 0, nullptr, nullptr));
  ASSERT_NE(decoded.ref, nullptr);
  const auto* items =
      static_cast<CFArrayRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(decoded.ref), CFSTR("uid")));
  // The inner array and string are held only by their containers, so `decoded` must outlive the
  // loop.
  live.insert(live.end(), {decoded.ref, items, CFArrayGetValueAtIndex(items, 0)});
  for (CFTypeRef object : live) {
    EXPECT_TRUE(VelmoCFIsObject(object)) << CFGetTypeID(object);
    const CFIndex before = CFGetRetainCount(object);
    ASSERT_EQ(VelmoCFRetainIfObject(object), object);
    // A constant reports the largest CFIndex as its count and stays there, whereas an ordinary
    // object goes from n to n + 1 and back to n.
    const bool immortal = before == std::numeric_limits<CFIndex>::max();
    EXPECT_EQ(CFGetRetainCount(object), immortal ? before : before + 1);
    CFRelease(object);
    EXPECT_EQ(CFGetRetainCount(object), before);
  }

  // Not objects: NULL, the stack, a heap block, an address inside an object, one released, a low
  // address.
  int onTheStack = 0;
  const auto onTheHeap = std::make_unique<std::uint64_t[]>(8);
  // Kept as a bare address after the release and never followed. Making another CF object before
  // the loop below could place it at this address, which would then rightly be recognised.
  CFStringRef released = string("gone");
  CFRelease(released);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a low address that no object can have
  const auto* low = reinterpret_cast<const void*>(std::uintptr_t{0x40});
  const void* notObjects[] = {nullptr,  &onTheStack, onTheHeap.get(), static_cast<const char*>(made[0].ref) + 8,
                              released, low};
  for (const void* address : notObjects) {
    EXPECT_FALSE(VelmoCFIsObject(address)) << address;
    EXPECT_EQ(VelmoCFRetainIfObject(address), nullptr) << address;
  }
}

// Many objects held at once (the live set grows) and released in an order unrelated to their
// making: every object still held stays recognised after each release, and no released one is.
TEST_F(CoreFoundationTest, LiveObjectsStayRecognisedWhileOthersAreReleasedInAnyOrder) {
  constexpr std::size_t count = 20000;
  std::vector<CFTypeRef> held;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) held.push_back(number(kCFNumberSInt64Type, static_cast<int64_t>(i)));
  // Release every 7th of the remaining objects, cycling, until a few are left; check all of them
  // every round.
  std::size_t cursor = 0;
  while (held.size() > 16) {
    // Releases up to 1000 objects between full checks, so going from 20000 down to 16 takes 20
    // rounds.
    for (int k = 0; k < 1000 && held.size() > 16; ++k) {
      // Taken modulo the current size because each erase shortens the vector. The erase also
      // shifts what follows: number 7 goes first, then index 14, which by then holds number 15.
      cursor = (cursor + 7) % held.size();
      const CFTypeRef gone = held[cursor];
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(cursor));
      CFRelease(gone);
    }
    const auto lost = std::count_if(held.begin(), held.end(), [](CFTypeRef o) { return !VelmoCFIsObject(o); });
    ASSERT_EQ(lost, 0) << "of " << held.size() << " objects held";
  }
  // All are released before any is checked, and no object is made in between that could reuse an
  // address.
  for (CFTypeRef object : held) CFRelease(object);
  for (CFTypeRef object : held) EXPECT_FALSE(VelmoCFIsObject(object));
}

// Threads making, recognising and releasing objects at once: each sees its own objects and no
// other address as one; afterwards every released address is no longer an object (unless a later
// object was made at the same address and is still held).
TEST_F(CoreFoundationTest, LiveObjectsAreRecognisedFromSeveralThreadsAtOnce) {
  constexpr int threadCount = 4;
  constexpr int rounds = 2000;
  // One thread's results. Each thread writes just its own element, so no lock is needed, and the
  // main thread reads them after the joins.
  struct Seen {
    std::vector<const void*> released;
    std::vector<CFTypeRef> kept;
    int misses = 0;
  };
  // Sized before any thread starts, since growing it later would move the elements the threads
  // refer to.
  std::vector<Seen> seen(threadCount);
  std::vector<std::thread> threads;
  threads.reserve(threadCount);
  for (int t = 0; t < threadCount; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([&seen, t] {
      Seen& mine = seen[static_cast<std::size_t>(t)];
      int onTheStack = t;
      const auto onTheHeap = std::make_unique<std::uint64_t[]>(4);
      for (int round = 0; round < rounds; ++round) {
        const CFTypeRef made[] = {string(std::to_string(round).c_str()), number(kCFNumberSInt32Type, round),
                                  CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks)};
        for (CFTypeRef object : made) {
          // A successful retain adds a reference that the release below takes back. On a miss none
          // was added, so that release is skipped.
          if (!VelmoCFIsObject(object) || VelmoCFRetainIfObject(object) != object) {
            ++mine.misses;
            continue;
          }
          CFRelease(object);
        }
        if (VelmoCFIsObject(&onTheStack) || VelmoCFIsObject(onTheHeap.get())) ++mine.misses;
        for (CFTypeRef object : made) {
          // Keeps the string of every hundredth round, 20 per thread and 80 in all; the other
          // objects are released and only their addresses remembered.
          if (round % 100 == 0 && object == made[0]) {
            mine.kept.push_back(object);
          } else {
            mine.released.push_back(object);
            CFRelease(object);
          }
        }
      }
    });
  }
  // The joins have to come first: they make the threads' results visible here and ensure that no
  // object is still being made or freed during the checks.
  for (auto& thread : threads) thread.join();

  std::vector<CFTypeRef> kept;
  for (const auto& mine : seen) {
    EXPECT_EQ(mine.misses, 0);
    kept.insert(kept.end(), mine.kept.begin(), mine.kept.end());
  }
  for (CFTypeRef object : kept) EXPECT_TRUE(VelmoCFIsObject(object));
  std::size_t notLive = 0;
  for (const auto& mine : seen) {
    for (const void* address : mine.released) {
      // A kept object may sit at an address that was released earlier, and there being recognised
      // is correct.
      if (std::find(kept.begin(), kept.end(), address) != kept.end()) continue;
      if (VelmoCFIsObject(address)) ++notLive;
    }
  }
  EXPECT_EQ(notLive, 0U) << "released addresses still taken for objects";
  // Released last, because both checks above need the kept objects alive.
  for (CFTypeRef object : kept) CFRelease(object);
}

// Plain bytes that hold the address of an object whose last release is racing on another thread:
// the object is either retained while still alive or not at all, never revived or followed after
// it is freed (the address sanitizer and the thread sanitizer watch the memory).
TEST_F(CoreFoundationTest, RetainIfObjectNeverRevivesAnObjectBeingReleased) {
  constexpr int rounds = 20000;
  // Carries an address and no reference, so the object may already be gone when the other thread
  // reads it. It is null until the first store and is never cleared.
  std::atomic<const void*> published{nullptr};
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    for (int round = 0; round < rounds; ++round) {
      CFStringRef made = string("racing");
      // Relaxed order passes on just the address, so whatever makes the string's contents visible
      // to the reader must come from VelmoCFRetainIfObject.
      published.store(made, std::memory_order_relaxed);
      CFRelease(made);
    }
    done.store(true, std::memory_order_release);
  });
  int retained = 0;
  int wrong = 0;
  while (!done.load(std::memory_order_acquire)) {
    // The address may by now belong to a later string from the same loop. That is fine, since
    // every string made there has the same text.
    const CFTypeRef object = VelmoCFRetainIfObject(published.load(std::memory_order_relaxed));
    if (object == nullptr) continue;
    ++retained;
    // Checks type and text while the reference is held; a freed or half-built object would be
    // likely to show here.
    if (CFGetTypeID(object) != CFStringGetTypeID() || text(static_cast<CFStringRef>(object)) != "racing") ++wrong;
    // May be the last release if the other thread has already dropped its own, so the object can
    // be freed on either thread.
    CFRelease(object);
  }
  releaser.join();
  EXPECT_EQ(wrong, 0);
  // How often the retain wins depends on timing and may be zero, so the number is recorded and not
  // asserted.
  RecordProperty("retained", retained);
}

}  // namespace
