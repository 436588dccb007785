// Feeds arbitrary bytes to CFPropertyListCreateWithData, as the plug-in host does with a
// bundle's Info.plist. The reader gives NULL or a valid property list in the format the bytes
// are in; a list it gives writes to XML and to binary, each of which reads back to an equal list
// (a real that is not a number excepted, being unequal to itself), unless it holds text with a
// NUL character, which the writer refuses whole; and once everything is released no CF object is
// left alive.

#include <CoreFoundation/CFStandIn.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzCheck.hpp"

namespace {

using velmo::fuzz::check;
using velmo::fuzz::hasNUL;
using velmo::fuzz::holds;
using velmo::fuzz::isNaN;
using velmo::fuzz::violated;

void roundTrip(CFPropertyListRef list, CFPropertyListFormat format) {
  CFDataRef written = CFPropertyListCreateData(nullptr, list, format, 0, nullptr);
  if (holds(list, hasNUL)) {
    check(written == nullptr && !CFPropertyListIsValid(list, format), "text with a NUL is refused, never cut short");
    return;
  }
  check(written != nullptr, "a list that was read can be written");
  CFPropertyListFormat readFormat = 0;
  CFPropertyListRef reread =
      CFPropertyListCreateWithData(nullptr, written, kCFPropertyListImmutable, &readFormat, nullptr);
  check(reread != nullptr, "a written list reads back");
  check(readFormat == format, "in the format it was written in");
  check(holds(list, isNaN) || CFEqual(list, reread), "to an equal list");
  CFRelease(reread);
  CFRelease(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const CFIndex liveBefore = VelmoCFGetLiveObjectCount();
  {
    CFDataRef data = CFDataCreate(nullptr, bytes, static_cast<CFIndex>(size));
    for (const CFOptionFlags mutability : {kCFPropertyListImmutable, kCFPropertyListMutableContainers}) {
      CFPropertyListFormat format = 0;
      CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, mutability, &format, nullptr);
      if (list == nullptr) break;
      const bool binary = size >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
      check(format == (binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0),
            "the format the bytes are in");
      check(holds(list, hasNUL) || (CFPropertyListIsValid(list, kCFPropertyListXMLFormat_v1_0) &&
                                    CFPropertyListIsValid(list, kCFPropertyListBinaryFormat_v1_0)),
            "a valid property list");
      roundTrip(list, kCFPropertyListXMLFormat_v1_0);
      roundTrip(list, kCFPropertyListBinaryFormat_v1_0);
      CFPropertyListRef copy = CFPropertyListCreateDeepCopy(nullptr, list, kCFPropertyListMutableContainersAndLeaves);
      check(copy != nullptr && (holds(list, isNaN) || CFEqual(copy, list)), "a deep copy is equal");
      CFRelease(copy);
      CFRelease(list);
    }
    CFRelease(data);
  }
  check(VelmoCFGetLiveObjectCount() == liveBefore, "every object is released");
  return 0;
}
