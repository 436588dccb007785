// The CoreFoundation subset: every object is a reference-counted C++ object behind an opaque
// C pointer. Immutable objects are never changed after creation; mutable containers are used
// by one thread at a time, as on the platform.

#include "CoreFoundation/CoreFoundation.h"

#include <os/lock.h>
#include <plist/plist.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreFoundation/CFStandIn.h"

namespace {

// Ids that CFGetTypeID reports. The cast helpers below go by these numbers alone, so each object
// struct has to pass its own id to the base constructor. None of them is 0, which CFGetTypeID
// returns for a null pointer.
enum : CFTypeID {
  kNullTypeID = 16,
  kDictionaryTypeID = 18,
  kArrayTypeID = 19,
  kDataTypeID = 20,
  kBooleanTypeID = 21,
  kNumberTypeID = 22,
  kStringTypeID = 7,
  kUUIDTypeID = 36,
};

// Counts the objects constructed and not yet destroyed, less the immortal ones, which makeImmortal
// takes out again. Relaxed order is enough because no other data is read on the strength of this
// count. Its address also serves as kCFAllocatorNull.
std::atomic<CFIndex> liveObjects{0};

// Ends the process for caller errors such as retaining null or changing an immutable container. A
// wrong type passed to a getter is treated more mildly and gets null, 0 or false.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "CoreFoundation: %s\n", message);
  std::abort();
}

/// The platform's unfair lock (a spin that yields), held for a few instructions. It makes no
/// blocking call, so making and releasing a CF object stays what it was, an allocation and no
/// blocking lock (the real-time guard counts both).
class UnfairLock {
 public:
  // These two method names are what std::lock_guard expects; the guard releases the lock on a
  // normal return and on an exception thrown while a table grows.
  void lock() noexcept { os_unfair_lock_lock(&lock_); }
  void unlock() noexcept { os_unfair_lock_unlock(&lock_); }

 private:
  os_unfair_lock lock_ = OS_UNFAIR_LOCK_INIT;
};

/// The addresses of every CF object alive in the process, immortal constants included: an object
/// enters once it is made whole (`published`) and leaves when it is destroyed, so that an address can be
/// recognised as an object without being followed (VelmoCFIsObject). The set is split by address
/// into 64 shards under an unfair lock each, so that threads making and releasing objects seldom meet
/// on a lock; a lock is held for one insertion, removal or lookup. Each shard is an open-addressing
/// table (linear probing, removal by shifting back), so that entering an object allocates nothing
/// but the table's occasional doubling. Made once and never destroyed, so that objects made or
/// released by static initialisers and destructors anywhere in the process find it.
class LiveObjectSet {
 public:
  // The address must not be in the set already: nothing checks for it, and a second entry would
  // outlive the single removal done by the destructor. Growing comes before the slot search and is
  // the one step that can throw, so a failed allocation leaves the shard as it was.
  void add(const void* address) {
    const Key key = keyOf(address);
    Shard& shard = shards_[key.shard];
    const std::lock_guard guard(shard.lock);
    // Keeps empty slots in the table so that a probe comes to an end. With 64 slots the 48th
    // object still fits (48 * 4 = 192 against 64 * 3 = 192) and the 49th doubles the table (196 >
    // 192). The very first object finds size 0 and so creates the table.
    if ((shard.count + 1) * 4 > shard.slots.size() * 3) shard.grow();
    shard.slots[shard.emptySlotFor(key.hash)] = key.address;
    ++shard.count;
  }
  void remove(const void* address) {
    const Key key = keyOf(address);
    Shard& shard = shards_[key.shard];
    const std::lock_guard guard(shard.lock);
    shard.erase(key);
  }
  /// `visit(bool live)` called under the address's shard lock: while it runs, an object found
  /// live is not freed (its destructor waits for the lock to leave the set).
  template <typename Visit>
  auto visit(const void* address, const Visit& visit) {
    const Key key = keyOf(address);
    Shard& shard = shards_[key.shard];
    const std::lock_guard guard(shard.lock);
    return visit(shard.find(key) != Shard::none);
  }

  static LiveObjectSet& shared() {
    // Built on the first call, whichever thread makes it; the language makes other threads wait
    // until the static is ready.
    static auto* const set = new LiveObjectSet();
    return *set;
  }

 private:
  static constexpr unsigned shardBits = 6;

  struct Key {
    const void* address;
    std::uint64_t hash;  // a multiplicative mix: the top bits pick the shard, the next ones the slot
    std::size_t shard;
  };
  static Key keyOf(const void* address) {
    // Heap blocks are 16-byte aligned: the low bits say nothing.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address));
    // Neighbouring blocks differ in their low bits only. The multiplication carries those
    // differences up to the top bits, from which both the shard and the slot are taken.
    const std::uint64_t hash = (bits >> 4U) * 0x9E3779B97F4A7C15ULL;
    // With 6 shard bits the hash is shifted right by 58, which leaves 0 to 63 and so fits the 64
    // entries of shards_.
    return {address, hash, static_cast<std::size_t>(hash >> (64U - shardBits))};
  }

  // The alignment gives each shard its own 64-byte blocks, so that working on one shard's lock and
  // count does not touch the block of its neighbour.
  struct alignas(64) Shard {
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    UnfairLock lock;
    std::vector<const void*> slots;  // null: empty; a power of two in size, at most 3/4 full
    std::size_t count = 0;
    // The base-2 logarithm of slots.size() once there is a table, 0 before that. With 0, home()
    // would shift a 64-bit value by 64, which is undefined, so find tests for an empty table first
    // and add grows it first.
    unsigned slotBits = 0;

    // Drops the bits that chose the shard, since they are the same for all entries in it, and
    // takes the next slotBits bits. In a table of 64 these are bits 57 to 52 of the hash.
    [[nodiscard]] std::size_t home(std::uint64_t hash) const {
      return static_cast<std::size_t>((hash << shardBits) >> (64U - slotBits));
    }
    // The size is a power of two, so the mask does the wrapping: in a table of 64, (63 + 1) & 63
    // is 0.
    [[nodiscard]] std::size_t next(std::size_t slot) const { return (slot + 1) & (slots.size() - 1); }
    // Ends only because the table has an empty slot, which the 3/4 limit in add ensures; grow
    // calls it on a table twice as large as the one being emptied.
    [[nodiscard]] std::size_t emptySlotFor(std::uint64_t hash) const {
      std::size_t slot = home(hash);
      while (slots[slot] != nullptr) slot = next(slot);
      return slot;
    }
    // An empty slot proves that the address is absent, because erase leaves no gap between an
    // entry's home slot and the slot where it sits.
    [[nodiscard]] std::size_t find(const Key& key) const {
      if (slots.empty()) return none;
      for (std::size_t slot = home(key.hash); slots[slot] != nullptr; slot = next(slot)) {
        if (slots[slot] == key.address) return slot;
      }
      return none;
    }
    // Closes the gap instead of marking it as deleted, so lookups stay short however many objects
    // come and go. An unknown address changes nothing.
    void erase(const Key& key) {
      std::size_t hole = find(key);
      if (hole == none) return;
      // Shift back each following entry of the run that may not stay beyond the hole.
      for (std::size_t slot = next(hole); slots[slot] != nullptr; slot = next(slot)) {
        const std::size_t wanted = home(keyOf(slots[slot]).hash);
        // An entry may stay only if its home lies after the hole and not beyond its own slot,
        // counted round the ring. With the hole at 4, an entry in 5 whose home is 4 has to move,
        // or a search from 4 would stop at the hole. With the hole at 62, an entry in slot 1 stays
        // if its home is 63 (63 > 62) and moves if its home is 60, where neither test holds.
        const bool staysPut = hole < slot ? (wanted > hole && wanted <= slot) : (wanted > hole || wanted <= slot);
        if (!staysPut) {
          slots[hole] = slots[slot];
          // The slot just vacated is the new hole, and the walk goes on from there, as later
          // entries of the run may need it in turn.
          hole = slot;
        }
      }
      slots[hole] = nullptr;
      --count;
    }
    // Makes 64 slots at first and doubles them on later calls. The new vector is allocated before
    // anything is changed, so an exception leaves the old table whole.
    void grow() {
      const unsigned bits = slotBits == 0 ? 6U : slotBits + 1;
      std::vector<const void*> entries(std::size_t{1} << bits, nullptr);
      entries.swap(slots);  // the table is now the larger one, empty; `entries` what it held
      // Has to be set before the entries go back in, because home() works out their new slots from
      // it. The count stays as it is: the same entries are only moved.
      slotBits = bits;
      for (const void* address : entries) {
        if (address != nullptr) slots[emptySlotFor(keyOf(address).hash)] = address;
      }
    }
  };
  std::array<Shard, std::size_t{1} << shardBits> shards_;
};

}  // namespace

// Base of the CF objects. CFEqual, CFHash and CFRelease reach the concrete type through its
// virtual functions. A new object starts with one reference, which belongs to its creator, and
// can't be found by address until published() has entered it in the live set.
struct VelmoCFObject {
  explicit VelmoCFObject(CFTypeID type) : typeID(type) { liveObjects.fetch_add(1, std::memory_order_relaxed); }
  VelmoCFObject(const VelmoCFObject&) = delete;
  VelmoCFObject& operator=(const VelmoCFObject&) = delete;
  // Runs after the derived destructor, so a container that is giving back its values is still in
  // the live set for a while. After CFRelease its count is 0 by then, which VelmoCFRetainIfObject
  // tests before it takes a reference.
  virtual ~VelmoCFObject() {
    LiveObjectSet::shared().remove(this);  // no-op for one never published (a reader's failed container)
    if (!immortal) liveObjects.fetch_sub(1, std::memory_order_relaxed);
  }
  // The overrides cast `other` without a test, so a caller has to compare the type ids first, as
  // CFEqual does.
  [[nodiscard]] virtual bool equals(const VelmoCFObject& other) const = 0;
  // Has to agree with equals: objects that compare equal must give the same value, while different
  // objects may share one.
  [[nodiscard]] virtual CFHashCode hash() const = 0;

  // Retain and release only need atomicity of the count; the release that drops it to 0
  // synchronises with every earlier release before the object is destroyed.
  std::atomic<CFIndex> refCount{1};
  const CFTypeID typeID;
  // Set by makeImmortal before the object can be found by other threads, and then read without a
  // lock or an atomic.
  bool immortal = false;
};

namespace {

/// Enters an object into the live set once it is whole (a container with its values): a thread
/// that finds it there sees it as it was made, since the shard's lock orders the entering before
/// the finding. Objects leave the set in their destructor.
template <typename T>
T* published(T* object) {
  try {
    // This can throw when the shard's table has to grow. Nobody else has the pointer yet, so
    // deleting it is right, and the destructor of a container gives back the references it already
    // took.
    LiveObjectSet::shared().add(object);
  } catch (...) {
    delete object;
    throw;
  }
  return object;
}

template <typename T>
T* makeImmortal(T* object) {
  // The flag goes first: once published, the object can be found by another thread, which has to
  // see that its count is not to be touched. The decrement undoes the one made by the constructor,
  // and the destructor skips its own for an immortal object, so the live count balances.
  object->immortal = true;
  liveObjects.fetch_sub(1, std::memory_order_relaxed);
  return published(object);
}

// A CFTypeRef carries no type, so the cast counts on the base lying at the very start of the
// object. Keep VelmoCFObject the first base of a new object struct.
const VelmoCFObject* object(CFTypeRef cf) { return static_cast<const VelmoCFObject*>(cf); }

// Reads through the pointer, so it is for null or a live object. A pointer of unknown origin goes
// to VelmoCFIsObject first, which doesn't follow it.
bool hasType(CFTypeRef cf, CFTypeID type) { return cf != nullptr && object(cf)->typeID == type; }

// ---- UTF-8 helpers ----

// Returns the number of UTF-16 code units, or -1 when the bytes are not valid UTF-8.
CFIndex utf16LengthOfUTF8(std::string_view text) {
  // Takes one code point per turn: the lead byte gives the number of continuation bytes (`extra`)
  // and the first bits, and each continuation byte adds six more. Code points from U+10000 up need
  // two UTF-16 units. So E2 82 AC, the euro sign, is 3 bytes and 1 unit, while F0 9F 98 80, an
  // emoji, is 4 bytes and 2 units. Empty text gives 0.
  CFIndex units = 0;
  size_t i = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char lead = bytes[i];
    uint32_t codePoint = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      codePoint = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      codePoint = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      codePoint = lead & 0x07;
      extra = 3;
    } else {
      return -1;
    }
    // The last continuation byte sits at i + extra and must lie inside the text. For E2 82 alone,
    // 0 + 2 >= 2 refuses the text before bytes[2] would be read.
    if (i + extra >= text.size() && extra > 0) return -1;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return -1;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The smallest code point that each length may encode, indexed by `extra`. C0 80 decodes to 0,
    // which is below 0x80, so this overlong form is refused, as are surrogates and values above
    // U+10FFFF. A code point thus has a single accepted spelling, which is what lets strings be
    // compared by their bytes.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return -1;
    }
    units += codePoint >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return units;
}

bool isASCII(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // for ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// ---- Object types ----

struct VelmoCFString final : VelmoCFObject {
  // Takes the unit count on trust; newString works it out while it validates the text.
  VelmoCFString(std::string text, CFIndex units) : VelmoCFObject(kStringTypeID), utf8(std::move(text)), length(units) {}
  // Compares bytes, without Unicode normalisation: an accented letter written as one code point
  // differs from the same letter followed by a combining accent.
  [[nodiscard]] bool equals(const VelmoCFObject& other) const override {
    return utf8 == static_cast<const VelmoCFString&>(other).utf8;
  }
  [[nodiscard]] CFHashCode hash() const override { return std::hash<std::string>{}(utf8); }
  // Can hold NUL characters, because strings are also made from a pointer and a byte count. Its
  // size in bytes and `length`, which counts UTF-16 units, differ as soon as the text isn't plain
  // ASCII.
  const std::string utf8;
  const CFIndex length;
};

// Holds an integer in `i` or a real in `d`, as isFloat says; the other one stays 0. numberType
// records the width given at creation and plays no part in comparison, so an SInt8 5, an SInt64 5
// and a Float64 5.0 are all equal.
struct VelmoCFNumber final : VelmoCFObject {
  VelmoCFNumber(CFNumberType type, int64_t integer) : VelmoCFObject(kNumberTypeID), numberType(type), i(integer) {}
  VelmoCFNumber(CFNumberType type, double real)
      : VelmoCFObject(kNumberTypeID), numberType(type), isFloat(true), d(real) {}
  [[nodiscard]] long double value() const {
    return isFloat ? static_cast<long double>(d) : static_cast<long double>(i);
  }
  [[nodiscard]] bool equals(const VelmoCFObject& other) const override {
    const auto& number = static_cast<const VelmoCFNumber&>(other);
    // Two integers are compared as they are, with no detour through a floating type that may be
    // unable to hold all 64 bits.
    if (!isFloat && !number.isFloat) return i == number.i;
    return value() == number.value();
  }
  // Both kinds are hashed as a double because 5 and 5.0 compare equal and so must share a hash.
  // Large integers that round to the same double merely collide.
  [[nodiscard]] CFHashCode hash() const override { return std::hash<double>{}(isFloat ? d : static_cast<double>(i)); }
  const CFNumberType numberType;
  const bool isFloat = false;
  const int64_t i = 0;
  const double d = 0;
};

struct VelmoCFBoolean final : VelmoCFObject {
  explicit VelmoCFBoolean(bool v) : VelmoCFObject(kBooleanTypeID), value(v) {}
  [[nodiscard]] bool equals(const VelmoCFObject& other) const override {
    return value == static_cast<const VelmoCFBoolean&>(other).value;
  }
  [[nodiscard]] CFHashCode hash() const override { return value ? 1 : 0; }
  const bool value;
};

struct VelmoCFNull final : VelmoCFObject {
  VelmoCFNull() : VelmoCFObject(kNullTypeID) {}
  // Can answer outright, since CFEqual has already matched the type ids and nulls carry no value.
  [[nodiscard]] bool equals(const VelmoCFObject& /*other*/) const override { return true; }
  [[nodiscard]] CFHashCode hash() const override { return 0; }
};

struct VelmoCFData final : VelmoCFObject {
  explicit VelmoCFData(std::vector<UInt8> content) : VelmoCFObject(kDataTypeID), bytes(std::move(content)) {}
  [[nodiscard]] bool equals(const VelmoCFObject& other) const override {
    return bytes == static_cast<const VelmoCFData&>(other).bytes;
  }
  [[nodiscard]] CFHashCode hash() const override {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const std::vector<UInt8> bytes;
};

struct VelmoCFUUID final : VelmoCFObject {
  explicit VelmoCFUUID(CFUUIDBytes value) : VelmoCFObject(kUUIDTypeID), bytes(value) {}
  [[nodiscard]] bool equals(const VelmoCFObject& other) const override {
    // Comparing raw memory works because the struct consists of sixteen single bytes, with no
    // padding between them.
    return std::memcmp(&bytes, &static_cast<const VelmoCFUUID&>(other).bytes, sizeof bytes) == 0;
  }
  [[nodiscard]] CFHashCode hash() const override {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&bytes), sizeof bytes));
  }
  const CFUUIDBytes bytes;
};

namespace {

// How a container treats its values: retained CF objects, or plain pointers.
struct ValuePolicy {
  // With null callbacks policyOf leaves all four members null. Such a container stores bare
  // pointers: it retains and releases nothing, and two values are the same only if their addresses
  // are.
  CFDictionaryRetainCallBack retain = nullptr;
  CFDictionaryReleaseCallBack release = nullptr;
  CFDictionaryEqualCallBack equal = nullptr;
  CFDictionaryHashCallBack hash = nullptr;

  [[nodiscard]] const void* retained(const void* value) const { return retain ? retain(nullptr, value) : value; }
  void dispose(const void* value) const {
    if (release) release(nullptr, value);
  }
  [[nodiscard]] bool same(const void* a, const void* b) const {
    // Identity decides first, so two nulls count as the same and an object matches itself without
    // a call. The callback is then spared null arguments.
    if (a == b) return true;
    return equal && a != nullptr && b != nullptr && equal(a, b);
  }
};

ValuePolicy policyOf(const CFArrayCallBacks* callBacks) {
  if (callBacks == nullptr) return {};
  return {callBacks->retain, callBacks->release, callBacks->equal, nullptr};
}
ValuePolicy policyOf(const CFDictionaryKeyCallBacks* callBacks) {
  if (callBacks == nullptr) return {};
  return {callBacks->retain, callBacks->release, callBacks->equal, callBacks->hash};
}
ValuePolicy policyOf(const CFDictionaryValueCallBacks* callBacks) {
  if (callBacks == nullptr) return {};
  return {callBacks->retain, callBacks->release, callBacks->equal, nullptr};
}

}  // namespace

// mutableArray is tested by asMutableArray, on behalf of the public functions that change an
// array. The functions that create arrays fill `values` directly, before the array is published.
// Each entry holds one reference under `policy`, which the destructor gives back.
struct VelmoCFArray final : VelmoCFObject {
  VelmoCFArray(bool isMutable, ValuePolicy valuePolicy)
      : VelmoCFObject(kArrayTypeID), mutableArray(isMutable), policy(valuePolicy) {}
  ~VelmoCFArray() override {
    for (const void* value : values) policy.dispose(value);
  }
  [[nodiscard]] bool equals(const VelmoCFObject& other) const override {
    const auto& array = static_cast<const VelmoCFArray&>(other);
    if (values.size() != array.values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i) {
      if (!policy.same(values[i], array.values[i])) return false;
    }
    return true;
  }
  // Equal arrays have equal counts, so the count alone is a valid hash, though a coarse one.
  // Dictionaries do the same.
  [[nodiscard]] CFHashCode hash() const override { return values.size(); }
  const bool mutableArray;
  const ValuePolicy policy;
  std::vector<const void*> values;
};

// Pairs in the order of their insertion, searched from the front. Keys stay unique because entries
// come in through `set`, or through fromPlist, which looks for repeated keys itself. A pair holds
// a reference to its key and one to its value.
struct VelmoCFDictionary final : VelmoCFObject {
  VelmoCFDictionary(bool isMutable, ValuePolicy keys, ValuePolicy values)
      : VelmoCFObject(kDictionaryTypeID), mutableDictionary(isMutable), keyPolicy(keys), valuePolicy(values) {}
  ~VelmoCFDictionary() override {
    for (auto& [key, value] : entries) {
      keyPolicy.dispose(key);
      valuePolicy.dispose(value);
    }
  }
  // Gives the index of the key, or -1. An index is good until the next removal, which shifts the
  // entries after it.
  [[nodiscard]] std::ptrdiff_t find(const void* key) const {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (keyPolicy.same(entries[i].first, key)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }
  void set(const void* key, const void* value) {
    auto index = find(key);
    // Retained before the old value is released: if both are the same object and the dictionary
    // holds its last reference, the other order would destroy it in between. When a value is
    // replaced, the stored key stays and the one passed in is not retained.
    const void* newValue = valuePolicy.retained(value);
    if (index >= 0) {
      auto& entry = entries[static_cast<size_t>(index)];
      valuePolicy.dispose(entry.second);
      entry.second = newValue;
    } else {
      entries.emplace_back(keyPolicy.retained(key), newValue);
    }
  }
  [[nodiscard]] bool equals(const VelmoCFObject& other) const override {
    const auto& dictionary = static_cast<const VelmoCFDictionary&>(other);
    // With equal counts and unique keys it is enough to find each key of this dictionary in the
    // other one, so the order of insertion has no influence on equality.
    if (entries.size() != dictionary.entries.size()) return false;
    for (const auto& [key, value] : entries) {
      auto index = dictionary.find(key);
      if (index < 0) return false;
      if (!valuePolicy.same(value, dictionary.entries[static_cast<size_t>(index)].second)) return false;
    }
    return true;
  }
  [[nodiscard]] CFHashCode hash() const override { return entries.size(); }
  const bool mutableDictionary;
  const ValuePolicy keyPolicy;
  const ValuePolicy valuePolicy;
  std::vector<std::pair<const void*, const void*>> entries;
};

namespace {

// Adapters that give containers of CF objects their ownership. CFRetain aborts on null, so an
// array or dictionary using these callbacks can't take one in.
const void* retainCallBack(CFAllocatorRef /*allocator*/, const void* value) { return CFRetain(value); }
void releaseCallBack(CFAllocatorRef /*allocator*/, const void* value) { CFRelease(value); }
Boolean equalCallBack(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode hashCallBack(const void* value) { return CFHash(value); }

// Null for a null pointer and for an object of another type alike, so the getters built on it can
// answer with a default instead of misreading the object.
const VelmoCFString* asString(CFTypeRef cf) {
  return hasType(cf, kStringTypeID) ? static_cast<const VelmoCFString*>(cf) : nullptr;
}
const VelmoCFNumber* asNumber(CFTypeRef cf) {
  return hasType(cf, kNumberTypeID) ? static_cast<const VelmoCFNumber*>(cf) : nullptr;
}
const VelmoCFArray* asArray(CFTypeRef cf) {
  return hasType(cf, kArrayTypeID) ? static_cast<const VelmoCFArray*>(cf) : nullptr;
}
VelmoCFArray* asMutableArray(CFMutableArrayRef cf) {
  if (!hasType(cf, kArrayTypeID)) return nullptr;
  // A wrong type is passed over in silence by the callers, but this aborts, because code that
  // holds an immutable array relies on its contents staying put.
  if (!cf->mutableArray) fatal("mutating an immutable array");
  return cf;
}
const VelmoCFDictionary* asDictionary(CFTypeRef cf) {
  return hasType(cf, kDictionaryTypeID) ? static_cast<const VelmoCFDictionary*>(cf) : nullptr;
}
VelmoCFDictionary* asMutableDictionary(CFMutableDictionaryRef cf) {
  if (!hasType(cf, kDictionaryTypeID)) return nullptr;
  if (!cf->mutableDictionary) fatal("mutating an immutable dictionary");
  return cf;
}

/// A string not yet published; null when the bytes are not UTF-8.
VelmoCFString* newString(std::string text) {
  // The count doubles as the test for valid UTF-8, and it has to be taken before the move below
  // empties `text`.
  CFIndex units = utf16LengthOfUTF8(text);
  if (units < 0) return nullptr;
  return new VelmoCFString(std::move(text), units);
}

// The caller owns the one reference of the result. Bytes that aren't UTF-8 give null.
CF_RETURNS_RETAINED CFStringRef createString(std::string text) {
  VelmoCFString* made = newString(std::move(text));
  return made == nullptr ? nullptr : published(made);
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
// Only its identity matters: allocators are not used by this subset.
const CFAllocatorRef kCFAllocatorNull = reinterpret_cast<CFAllocatorRef>(&liveObjects);

// The slots are version, retain, release, description and equal. policyOf reads retain, release
// and equal, so the null description makes no difference here.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retainCallBack, releaseCallBack, nullptr, equalCallBack};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       retainCallBack, releaseCallBack,
                                                                nullptr, equalCallBack,  hashCallBack};
// Strings can't change, so holding a reference does the work of copying the key, and the ordinary
// callbacks will do.
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = kCFTypeDictionaryKeyCallBacks;
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retainCallBack, releaseCallBack, nullptr,
                                                                    equalCallBack};

// These two are the only Boolean objects ever made, so code may compare a Boolean with them by
// address.
const CFBooleanRef kCFBooleanTrue = makeImmortal(new VelmoCFBoolean(true));
const CFBooleanRef kCFBooleanFalse = makeImmortal(new VelmoCFBoolean(false));
const CFNullRef kCFNull = makeImmortal(new VelmoCFNull());

// ---- Base ----

CFTypeRef CFRetain(CFTypeRef cf) {
  if (cf == nullptr) fatal("CFRetain(NULL)");
  const auto* o = object(cf);
  // Relaxed order is enough: the caller already holds a reference, so the object can't go away
  // meanwhile, and the increment announces nothing to other threads.
  if (!o->immortal) const_cast<VelmoCFObject*>(o)->refCount.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) fatal("CFRelease(NULL)");
  auto* o = const_cast<VelmoCFObject*>(object(cf));
  // Leaving before the subtraction keeps constants alive however often callers release them.
  if (o->immortal) return;
  CFIndex previous = o->refCount.fetch_sub(1, std::memory_order_acq_rel);
  if (previous <= 0) fatal("CFRelease of an object already released");
  // fetch_sub returned the count from before the subtraction, so 1 means that the last reference
  // has just gone.
  if (previous == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (cf == nullptr) fatal("CFGetRetainCount(NULL)");
  const auto* o = object(cf);
  // The count of an immortal object isn't maintained, so the largest CFIndex stands in for it.
  return o->immortal ? std::numeric_limits<CFIndex>::max() : o->refCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef cf) { return cf == nullptr ? 0 : object(cf)->typeID; }

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2) {
  if (cf1 == cf2) return true;
  if (cf1 == nullptr || cf2 == nullptr) return false;
  // Has to stay ahead of the virtual call, whose overrides cast on the strength of it. It also
  // means that a Boolean true never equals the number 1.
  if (object(cf1)->typeID != object(cf2)->typeID) return false;
  return object(cf1)->equals(*object(cf2));
}

CFHashCode CFHash(CFTypeRef cf) { return cf == nullptr ? 0 : object(cf)->hash(); }

CFTypeID CFNullGetTypeID(void) { return kNullTypeID; }

CFIndex VelmoCFGetLiveObjectCount(void) { return liveObjects.load(std::memory_order_relaxed); }

// Takes any address, even one that was freed or never was an object, since only its numeric value
// is looked up. The answer holds for the moment of the lookup; to go on using an object without
// owning it, call VelmoCFRetainIfObject.
Boolean VelmoCFIsObject(const void* pointer) {
  if (pointer == nullptr) return false;
  return LiveObjectSet::shared().visit(pointer, [](bool live) { return live; });
}

// On success the caller owns a new reference and has to release it. Looking up and retaining
// happen under one hold of the shard lock, which closes the gap that VelmoCFIsObject followed by
// CFRetain would leave.
CFTypeRef VelmoCFRetainIfObject(const void* pointer) {
  if (pointer == nullptr) return nullptr;
  return LiveObjectSet::shared().visit(pointer, [pointer](bool live) -> CFTypeRef {
    if (!live) return nullptr;
    // Known to be an object, and kept from being freed by the shard lock: it may be followed. A
    // count already at 0 is a last release under way on another thread, which must not be undone.
    auto* o = const_cast<VelmoCFObject*>(object(pointer));
    if (o->immortal) return pointer;
    CFIndex count = o->refCount.load(std::memory_order_relaxed);
    // A failed exchange loads the current count into `count`, so the test against 0 is made again
    // on a fresh value. A plain fetch_add could raise 0 to 1 while the object's destructor is
    // already under way.
    while (count > 0) {
      if (o->refCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return pointer;
    }
    return nullptr;
  });
}

// ---- Strings ----

CFTypeID CFStringGetTypeID(void) { return kStringTypeID; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef /*alloc*/, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean /*isExternalRepresentation*/) {
  // Zero bytes with a null pointer are accepted and give an empty string.
  if (numBytes < 0 || (bytes == nullptr && numBytes > 0)) return nullptr;
  std::string_view input(reinterpret_cast<const char*>(bytes), static_cast<size_t>(numBytes));
  switch (encoding) {
    case kCFStringEncodingUTF8:
      return createString(std::string(input));
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
      // Only the ASCII half of Mac Roman is supported.
      if (!isASCII(input)) return nullptr;
      return createString(std::string(input));
    case kCFStringEncodingISOLatin1: {
      std::string utf8;
      for (unsigned char c : input) {
        if (c < 0x80) {
          utf8.push_back(static_cast<char>(c));
        } else {
          // A Latin-1 byte is its own code point, and those from 0x80 up take two bytes in UTF-8:
          // E9 gives C0 | 3 = C3 and then 80 | 29 = A9, in hex.
          utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
          utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
      return createString(std::move(utf8));
    }
    default:
      return nullptr;
  }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr) return nullptr;
  return CFStringCreateWithBytes(alloc, reinterpret_cast<const UInt8*>(cStr), static_cast<CFIndex>(std::strlen(cStr)),
                                 encoding, false);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef /*alloc*/, CFStringRef theString) {
  // Strings are immutable: a copy is the same object.
  if (asString(theString) == nullptr) return nullptr;
  // The retain gives the caller a reference to release, just as a real copy would.
  return static_cast<CFStringRef>(CFRetain(theString));
}

CFIndex CFStringGetLength(CFStringRef theString) {
  const auto* s = asString(theString);
  return s ? s->length : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return 0;
  // A UTF-16 unit needs at most three bytes of UTF-8: code points up to U+FFFF take one unit and
  // up to three bytes, and the others spend two units on four bytes. Ten units thus give 30. The
  // closing NUL is not counted, so a buffer for CFStringGetCString needs one byte more.
  return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const auto* s = asString(theString);
  if (s == nullptr || buffer == nullptr || bufferSize <= 0) return false;
  // From here on a false return leaves an empty C string in the buffer rather than stale text. The
  // text is written whole or not at all, never cut short.
  buffer[0] = '\0';
  std::string out;
  switch (encoding) {
    case kCFStringEncodingUTF8:
      out = s->utf8;
      break;
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
      if (!isASCII(s->utf8)) return false;
      out = s->utf8;
      break;
    case kCFStringEncodingISOLatin1:
      for (size_t i = 0; i < s->utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(s->utf8[i]);
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < s->utf8.size()) {
          // C2 and C3 are the lead bytes of U+0080 to U+00FF; other lead bytes stand for
          // characters that Latin-1 lacks and fail below. C3 A9 becomes (3 << 6) | 29 = E9, in
          // hex, and ++i steps over the second byte.
          out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s->utf8[++i]) & 0x3F)));
        } else {
          return false;
        }
      }
      break;
    default:
      return false;
  }
  // Counts the closing NUL: five bytes of text need a bufferSize of at least 6.
  if (static_cast<CFIndex>(out.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return true;
}

// The pointer goes into the string object and is good for as long as that lives. Null means that
// the caller has to use CFStringGetCString; ISO Latin-1 gets null even when the text is plain
// ASCII.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  const auto* s = asString(theString);
  if (s == nullptr) return nullptr;
  if (encoding == kCFStringEncodingUTF8) return s->utf8.c_str();
  if ((encoding == kCFStringEncodingASCII || encoding == kCFStringEncodingMacRoman) && isASCII(s->utf8)) {
    return s->utf8.c_str();
  }
  return nullptr;
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFOptionFlags /*compareOptions*/) {
  const auto* a = asString(theString1);
  const auto* b = asString(theString2);
  // Compares bytes as unsigned values, which for UTF-8 is the order of code points. The options
  // are ignored, so case counts. A null or a non-string is treated as empty text.
  int order = (a ? a->utf8 : std::string()).compare(b ? b->utf8 : std::string());
  return order < 0 ? kCFCompareLessThan : (order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

CFStringRef VelmoCFStringMakeConstantString(const char* cStr) {
  // Interned for the life of the process; never destroyed, so it can be used during exit.
  static auto* table = new std::unordered_map<std::string, CFStringRef>();
  static auto* tableMutex = new std::mutex();
  // Held over both the search and the insertion, so two threads that ask for the same new text get
  // the same object.
  std::lock_guard lock(*tableMutex);
  auto found = table->find(cStr);
  if (found != table->end()) return found->second;
  // Uses newString and not createString because makeImmortal does the publishing, and an object
  // must enter the live set just once.
  CFStringRef made = newString(cStr);
  if (made == nullptr) fatal("CFSTR with text that is not UTF-8");
  makeImmortal(const_cast<VelmoCFString*>(made));
  table->emplace(cStr, made);
  return made;
}

// ---- Numbers ----

CFTypeID CFNumberGetTypeID(void) { return kNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef /*alloc*/, CFNumberType theType, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  // Copies byte by byte because valuePtr need not be aligned for the type it points to. The
  // argument only carries that type; its value is not used.
  auto load = [valuePtr](auto sample) {
    decltype(sample) value;
    std::memcpy(&value, valuePtr, sizeof value);
    return value;
  };
  switch (theType) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      // The fixed-width type is stored, so CFNumberGetType reports SInt8 for a number created as
      // Char. The cast picks the int64_t constructor: a narrower integer converts to int64_t and
      // to double equally well, which would make the call ambiguous.
      return published(new VelmoCFNumber(kCFNumberSInt8Type, static_cast<int64_t>(load(int8_t{}))));
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return published(new VelmoCFNumber(kCFNumberSInt16Type, static_cast<int64_t>(load(int16_t{}))));
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return published(new VelmoCFNumber(kCFNumberSInt32Type, static_cast<int64_t>(load(int32_t{}))));
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
      return published(new VelmoCFNumber(kCFNumberSInt64Type, static_cast<int64_t>(load(int64_t{}))));
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return published(new VelmoCFNumber(kCFNumberFloat32Type, static_cast<double>(load(float{}))));
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
      return published(new VelmoCFNumber(kCFNumberFloat64Type, load(double{})));
    default:
      return nullptr;
  }
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  const auto* n = asNumber(number);
  return n ? n->numberType : 0;
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  const auto* n = asNumber(number);
  return n != nullptr && n->isFloat;
}

}  // extern "C"

namespace {

// Writes a result even when the number doesn't fit, and returns whether it came through unchanged.
// Read as int8_t, 300 writes 127 and returns false; read as int32_t, 2.75 writes 2 and returns
// false; a NaN writes 0 and returns false.
template <typename Integer>
bool convertToInteger(const VelmoCFNumber& n, void* out) {
  constexpr auto kMin = std::numeric_limits<Integer>::min();
  constexpr auto kMax = std::numeric_limits<Integer>::max();
  Integer result = 0;
  bool exact = true;
  if (!n.isFloat) {
    if (n.i < static_cast<int64_t>(kMin)) {
      result = kMin;
      exact = false;
    } else if (n.i > static_cast<int64_t>(kMax)) {
      result = kMax;
      exact = false;
    } else {
      result = static_cast<Integer>(n.i);
    }
  } else if (std::isnan(n.d)) {
    exact = false;
  } else {
    // The fraction goes before the range is tested, so 127.5 read as int8_t counts as in range and
    // gives 127. The comparison with the untruncated number still marks it as inexact.
    long double truncated = std::trunc(static_cast<long double>(n.d));
    exact = truncated == static_cast<long double>(n.d);
    if (truncated < static_cast<long double>(kMin)) {
      result = kMin;
      exact = false;
    } else if (truncated > static_cast<long double>(kMax)) {
      result = kMax;
      exact = false;
    } else {
      result = static_cast<Integer>(truncated);
    }
  }
  std::memcpy(out, &result, sizeof result);
  return exact;
}

}  // namespace

extern "C" {

// False can mean two things: nothing was written, because of a null argument, a wrong object or an
// unknown type, or a value was written that differs from the number. Callers that accept rounding
// can't tell these apart by the return value alone.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const auto* n = asNumber(number);
  if (n == nullptr || valuePtr == nullptr) return false;
  switch (theType) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return convertToInteger<int8_t>(*n, valuePtr);
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return convertToInteger<int16_t>(*n, valuePtr);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return convertToInteger<int32_t>(*n, valuePtr);
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
      return convertToInteger<int64_t>(*n, valuePtr);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: {
      long double source = n->value();
      float result = 0;
      // Numbers beyond the float range are turned into infinity by hand, since C++ leaves the
      // conversion of an out-of-range value undefined.
      constexpr long double kLargest = std::numeric_limits<float>::max();
      if (std::isnan(source)) {
        result = std::numeric_limits<float>::quiet_NaN();
      } else if (source > kLargest) {
        result = std::numeric_limits<float>::infinity();
      } else if (source < -kLargest) {
        result = -std::numeric_limits<float>::infinity();
      } else {
        result = static_cast<float>(source);
      }
      std::memcpy(valuePtr, &result, sizeof result);
      // 16777217 is stored as 16777216 and so returns false, as does the double 0.1, whose nearest
      // float is another number. A NaN never equals itself, so it needs a test of its own to count
      // as converted.
      return std::isnan(source) || static_cast<long double>(result) == source;
    }
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: {
      double result = n->isFloat ? n->d : static_cast<double>(n->i);
      std::memcpy(valuePtr, &result, sizeof result);
      return n->isFloat || static_cast<long double>(result) == static_cast<long double>(n->i);
    }
    default:
      return false;
  }
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void* /*context*/) {
  const auto* a = asNumber(number);
  const auto* b = asNumber(otherNumber);
  // Anything that isn't a number is compared as 0. Integers and reals meet in one type here, so 2
  // sorts before 2.5.
  long double x = a ? a->value() : 0;
  long double y = b ? b->value() : 0;
  return x < y ? kCFCompareLessThan : (x > y ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

CFTypeID CFBooleanGetTypeID(void) { return kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  return hasType(boolean, kBooleanTypeID) && static_cast<const VelmoCFBoolean*>(boolean)->value;
}

// ---- Data ----

CFTypeID CFDataGetTypeID(void) { return kDataTypeID; }

// The bytes are copied, so the caller may reuse its buffer at once.
CFDataRef CFDataCreate(CFAllocatorRef /*alloc*/, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  return published(new VelmoCFData(std::vector<UInt8>(bytes, bytes + length)));
}

CFIndex CFDataGetLength(CFDataRef theData) {
  return hasType(theData, kDataTypeID) ? static_cast<CFIndex>(theData->bytes.size()) : 0;
}

// Points into the object, so the pointer lasts only as long as the data object does.
const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  return hasType(theData, kDataTypeID) ? theData->bytes.data() : nullptr;
}

// ---- Arrays ----

CFTypeID CFArrayGetTypeID(void) { return kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef /*alloc*/, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
  auto* array = new VelmoCFArray(false, policyOf(callBacks));
  array->values.reserve(static_cast<size_t>(numValues));
  // With the CF callbacks a null entry ends the process in CFRetain; without callbacks it is
  // stored like any other pointer.
  for (CFIndex i = 0; i < numValues; ++i) array->values.push_back(array->policy.retained(values[i]));
  return published(array);
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef /*alloc*/, CFArrayRef theArray) {
  const auto* source = asArray(theArray);
  if (source == nullptr) return nullptr;
  // Makes a new object even if the source is immutable already. The items are shared, each with
  // one more reference, and taking over the policy keeps the source's way of comparing and
  // releasing them.
  auto* array = new VelmoCFArray(false, source->policy);
  array->values.reserve(source->values.size());
  for (const void* value : source->values) array->values.push_back(array->policy.retained(value));
  return published(array);
}

// The capacity is ignored and sets no limit; the array grows as values are appended.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef /*alloc*/, CFIndex /*capacity*/,
                                       const CFArrayCallBacks* callBacks) {
  return published(new VelmoCFArray(true, policyOf(callBacks)));
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  const auto* array = asArray(theArray);
  return array ? static_cast<CFIndex>(array->values.size()) : 0;
}

// The array keeps its reference, so a caller that wants the value to outlast its removal has to
// retain it first.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const auto* array = asArray(theArray);
  if (array == nullptr || idx < 0 || idx >= static_cast<CFIndex>(array->values.size())) return nullptr;
  return array->values[static_cast<size_t>(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  auto* array = asMutableArray(theArray);
  if (array == nullptr) return;
  // A container without a retain callback holds bare pointers, and for it null is an ordinary
  // value.
  if (value == nullptr && array->policy.retain != nullptr) fatal("appending NULL to an array of CF objects");
  array->values.push_back(array->policy.retained(value));
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
  auto* array = asMutableArray(theArray);
  if (array == nullptr || idx < 0 || idx >= static_cast<CFIndex>(array->values.size())) return;
  const void* value = array->values[static_cast<size_t>(idx)];
  // Taken out before it is released: a release callback may run other code that looks at this
  // array, which must not find the dying value there.
  array->values.erase(array->values.begin() + idx);
  array->policy.dispose(value);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
  auto* array = asMutableArray(theArray);
  if (array == nullptr) return;
  std::vector<const void*> values;
  // After the swap the array is already empty while the values are released one by one, so a
  // release callback that looks at it sees a consistent state.
  values.swap(array->values);
  for (const void* value : values) array->policy.dispose(value);
}

// ---- Dictionaries ----

CFTypeID CFDictionaryGetTypeID(void) { return kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef /*alloc*/, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || ((keys == nullptr || values == nullptr) && numValues > 0)) return nullptr;
  auto* dictionary = new VelmoCFDictionary(false, policyOf(keyCallBacks), policyOf(valueCallBacks));
  // For a repeated key `set` replaces the value, so the last one wins and the result can have
  // fewer than numValues entries.
  for (CFIndex i = 0; i < numValues; ++i) dictionary->set(keys[i], values[i]);
  return published(dictionary);
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef /*alloc*/, CFDictionaryRef theDict) {
  const auto* source = asDictionary(theDict);
  if (source == nullptr) return nullptr;
  auto* dictionary = new VelmoCFDictionary(false, source->keyPolicy, source->valuePolicy);
  for (const auto& [key, value] : source->entries) dictionary->set(key, value);
  return published(dictionary);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef /*alloc*/, CFIndex /*capacity*/,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  return published(new VelmoCFDictionary(true, policyOf(keyCallBacks), policyOf(valueCallBacks)));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  const auto* dictionary = asDictionary(theDict);
  return dictionary ? static_cast<CFIndex>(dictionary->entries.size()) : 0;
}

// Tells an absent key from one stored with a null value, which CFDictionaryGetValue can't. The
// value is handed out without a reference, and *value is left as it was when the key is absent.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value) {
  const auto* dictionary = asDictionary(theDict);
  if (dictionary == nullptr) return false;
  auto index = dictionary->find(key);
  if (index < 0) return false;
  if (value != nullptr) *value = dictionary->entries[static_cast<size_t>(index)].second;
  return true;
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const void* value = nullptr;
  return CFDictionaryGetValueIfPresent(theDict, key, &value) ? value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  return CFDictionaryGetValueIfPresent(theDict, key, nullptr);
}

// No size is passed, so each array given needs room for CFDictionaryGetCount entries. The same
// index in both belongs to one pair, in order of insertion, and no references are handed over.
// Either array may be null if it isn't wanted.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
  const auto* dictionary = asDictionary(theDict);
  if (dictionary == nullptr) return;
  for (size_t i = 0; i < dictionary->entries.size(); ++i) {
    if (keys != nullptr) keys[i] = dictionary->entries[i].first;
    if (values != nullptr) values[i] = dictionary->entries[i].second;
  }
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  auto* dictionary = asMutableDictionary(theDict);
  if (dictionary == nullptr) return;
  // The retain callback shows whether keys or values are CF objects; keys and values are judged
  // separately, so a dictionary may take CF keys and still store null among plain-pointer values.
  if ((key == nullptr && dictionary->keyPolicy.retain != nullptr) ||
      (value == nullptr && dictionary->valuePolicy.retain != nullptr)) {
    fatal("setting NULL in a dictionary of CF objects");
  }
  dictionary->set(key, value);
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  auto* dictionary = asMutableDictionary(theDict);
  // A key that is present keeps its value. Mutability is checked before that, so an immutable
  // dictionary aborts even when there would be nothing to add.
  if (dictionary == nullptr || dictionary->find(key) >= 0) return;
  CFDictionarySetValue(theDict, key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
  auto* dictionary = asMutableDictionary(theDict);
  if (dictionary == nullptr) return;
  auto index = dictionary->find(key);
  if (index < 0) return;
  // The pair is copied because erase moves the later entries over it, and it is released once the
  // dictionary no longer shows it. `key` may be the stored key itself, so it must not be used
  // after the release.
  auto entry = dictionary->entries[static_cast<size_t>(index)];
  dictionary->entries.erase(dictionary->entries.begin() + index);
  dictionary->keyPolicy.dispose(entry.first);
  dictionary->valuePolicy.dispose(entry.second);
}

// ---- UUIDs ----

CFTypeID CFUUIDGetTypeID(void) { return kUUIDTypeID; }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef /*alloc*/, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
                                         UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9,
                                         UInt8 byte10, UInt8 byte11, UInt8 byte12, UInt8 byte13, UInt8 byte14,
                                         UInt8 byte15) {
  CFUUIDBytes bytes = {byte0, byte1, byte2,  byte3,  byte4,  byte5,  byte6,  byte7,
                       byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15};
  // The explicit size matters: a UUID may contain zero bytes, where a key built as a C string
  // would end, and different UUIDs would then share an entry.
  std::string key(reinterpret_cast<const char*>(&bytes), sizeof bytes);
  static auto* table = new std::unordered_map<std::string, CFUUIDRef>();
  static auto* tableMutex = new std::mutex();
  std::lock_guard lock(*tableMutex);
  auto found = table->find(key);
  if (found != table->end()) return found->second;
  // Kept for the life of the process, so the result needs no release, and the same sixteen bytes
  // lead to the same pointer each time.
  CFUUIDRef made = makeImmortal(new VelmoCFUUID(bytes));
  table->emplace(std::move(key), made);
  return made;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef /*alloc*/, CFUUIDBytes bytes) {
  return published(new VelmoCFUUID(bytes));
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidStr) {
  const auto* s = asString(uuidStr);
  // 32 hex digits and 4 dashes. With the length fixed and the dashes required in their places, the
  // loop handles exactly 32 digits, so raw[nibble / 2] stays within its 16 bytes.
  if (s == nullptr || s->utf8.size() != 36) return nullptr;
  UInt8 raw[16] = {};
  size_t nibble = 0;
  for (size_t i = 0; i < 36; ++i) {
    char c = s->utf8[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return nullptr;
      continue;
    }
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else {
      return nullptr;
    }
    // Even positions fill the high half of a byte and odd ones the low half: for the digits 3 and
    // F, 3 << 4 gives 0x30 and then 0x30 | 0x0F gives 0x3F.
    raw[nibble / 2] = static_cast<UInt8>(raw[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  CFUUIDBytes bytes;
  std::memcpy(&bytes, raw, sizeof bytes);
  return CFUUIDCreateFromUUIDBytes(alloc, bytes);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef /*alloc*/, CFUUIDRef uuid) {
  if (!hasType(uuid, kUUIDTypeID)) return nullptr;
  UInt8 raw[16];
  std::memcpy(raw, &uuid->bytes, sizeof raw);
  // 32 digits, 4 dashes and the closing NUL. %02X keeps leading zeros, without which the text
  // would come out shorter than CFUUIDCreateFromString accepts.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", raw[0],
                raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7], raw[8], raw[9], raw[10], raw[11], raw[12],
                raw[13], raw[14], raw[15]);
  return createString(text);
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  if (!hasType(uuid, kUUIDTypeID)) return CFUUIDBytes{};
  return uuid->bytes;
}

}  // extern "C"

// ---- Property lists ----

namespace {

// plist_free frees a node together with everything below it, so a PlistPtr may hold the root of a
// tree or a node not yet attached, but not one that already sits inside another.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist takes text as C strings: a text holding a NUL character would be cut short there, so
// it is refused instead.
bool carriesWhole(const std::string& text) { return text.find('\0') == std::string::npos; }

// Converts a CF value to a libplist node; null when it holds anything that is not a property list,
// or text that libplist cannot carry whole.
PlistPtr toPlist(CFTypeRef cf) {
  // CFGetTypeID returns 0 for null, so a null value ends in the default case and is refused like
  // any type without a property list form.
  switch (CFGetTypeID(cf)) {
    case kStringTypeID:
      if (!carriesWhole(asString(cf)->utf8)) return nullptr;
      return PlistPtr(plist_new_string(asString(cf)->utf8.c_str()));
    case kNumberTypeID: {
      const auto* n = asNumber(cf);
      // Only the kind of number, integer or real, goes into the node. The width is lost, and
      // fromPlist hands back SInt64 or Float64 whatever the original was.
      if (n->isFloat) return PlistPtr(plist_new_real(n->d));
      return PlistPtr(plist_new_uint(static_cast<uint64_t>(n->i)));
    }
    case kBooleanTypeID:
      return PlistPtr(plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(cf)) ? 1 : 0));
    case kDataTypeID: {
      const auto& bytes = static_cast<CFDataRef>(cf)->bytes;
      return PlistPtr(plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case kArrayTypeID: {
      PlistPtr array(plist_new_array());
      for (const void* value : asArray(cf)->values) {
        PlistPtr item = toPlist(value);
        if (!item) return nullptr;
        // The array node takes ownership, hence release(). If a later item fails, freeing the
        // array frees the items it already holds.
        plist_array_append_item(array.get(), item.release());
      }
      return array;
    }
    case kDictionaryTypeID: {
      PlistPtr dictionary(plist_new_dict());
      for (const auto& [key, value] : asDictionary(cf)->entries) {
        const auto* keyString = asString(key);
        // Property list keys are text, so a single key of another type makes the whole value
        // unconvertible.
        if (keyString == nullptr || !carriesWhole(keyString->utf8)) return nullptr;
        PlistPtr item = toPlist(value);
        if (!item) return nullptr;
        plist_dict_set_item(dictionary.get(), keyString->utf8.c_str(), item.release());
      }
      return dictionary;
    }
    default:
      return nullptr;
  }
}

// Big-endian unsigned integer of `size` bytes (at most 8 are kept: the low ones).
uint64_t readBigEndian(const UInt8* bytes, std::size_t size) {
  uint64_t value = 0;
  // The first byte ends up highest: 01 2C gives 1 * 256 + 44 = 300. A size of 0 gives 0.
  for (std::size_t i = 0; i < size; ++i) value = (value << 8U) | bytes[i];
  return value;
}

// Whether a binary list holds a text object with a NUL character. libplist aborts the process
// when it hands out a dictionary key holding one, so such lists are refused before it parses
// them, as the writer refuses such text. Anything malformed here is left to libplist to refuse.
bool binaryListHasNULText(const UInt8* bytes, std::size_t length) {
  constexpr std::size_t headerSize = 8;
  constexpr std::size_t trailerSize = 32;
  if (length < headerSize + trailerSize) return false;
  // The trailer is the last 32 bytes: byte 6 is the width of an entry in the offset table, bytes 8
  // to 15 the number of objects and bytes 24 to 31 the position of that table.
  const UInt8* trailer = bytes + length - trailerSize;
  const std::size_t offsetSize = trailer[6];
  const uint64_t objects = readBigEndian(trailer + 8, 8);
  const uint64_t table = readBigEndian(trailer + 24, 8);
  // These numbers come from the data itself. Dividing avoids the overflow that objects *
  // offsetSize could have, and once the test is passed, the table entries read in the loop lie
  // inside the buffer.
  if (offsetSize == 0 || offsetSize > 8 || table >= length || objects > (length - table) / offsetSize) return false;
  for (uint64_t i = 0; i < objects; ++i) {
    const uint64_t offset = readBigEndian(bytes + table + i * offsetSize, offsetSize);
    if (offset >= length) continue;
    const unsigned kind = bytes[offset] >> 4U;  // 5: ASCII text, 6: UTF-16 text
    if (kind != 5 && kind != 6) continue;
    uint64_t units = bytes[offset] & 0x0FU;
    std::size_t start = offset + 1;
    if (units == 0x0F) {  // the length follows as an integer object
      if (start >= length || (bytes[start] >> 4U) != 1) continue;
      // For the bytes 5F 10 14 the low half F says that a length follows; 10 is an integer object
      // of 2^0 = 1 byte, and 14 hex makes 20 characters. The text then starts 3 bytes after
      // `offset`.
      const std::size_t size = std::size_t{1} << (bytes[start] & 0x0FU);
      // `start` was found to be below `length` just above, so the subtraction can't wrap round.
      if (size > 16 || size > length - start - 1) continue;
      units = readBigEndian(bytes + start + 1 + (size > 8 ? size - 8 : 0), std::min<std::size_t>(size, 8));
      start += 1 + size;
    }
    const std::size_t unitSize = kind == 5 ? 1 : 2;
    // Divides for the same reason as above: units * unitSize could overflow. Text that would run
    // past the end is skipped, so the scan below stays inside the buffer.
    if (start > length || units > (length - start) / unitSize) continue;
    for (uint64_t unit = 0; unit < units; ++unit) {
      const UInt8* at = bytes + start + unit * unitSize;
      // In UTF-16 the letter A is 00 41, so a single zero byte proves nothing there and both bytes
      // of the unit have to be zero.
      if (at[0] == 0 && (unitSize == 1 || at[1] == 0)) return true;
    }
  }
  return false;
}

// The static analyzer does not model this library's own retain and release: it takes the
// objects below, which CFRelease frees, for leaks.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks,clang-analyzer-osx.cocoa.RetainCount)
// Converts a libplist node to a new CF value; null for dates, UIDs and invalid text. The node's
// containers are emptied as they are read: libplist reaches the n-th item of an array or dictionary
// by walking from its first, so reading item after item in place takes time in the square of their
// count, while taking the first one and removing it takes constant time each.
CF_RETURNS_RETAINED CFTypeRef fromPlist(plist_t node, CFOptionFlags mutability) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      // Releasing an immortal constant does nothing, so the caller can treat this result like any
      // other that it owns.
      return value ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return published(new VelmoCFNumber(kCFNumberSInt64Type, static_cast<int64_t>(value)));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return published(new VelmoCFNumber(kCFNumberFloat64Type, value));
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return text ? createString(std::string(text, length)) : nullptr;
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      const auto* begin = reinterpret_cast<const UInt8*>(bytes);
      // A null pointer makes an empty range here, so data without content becomes an empty object
      // rather than a failure.
      return published(new VelmoCFData(std::vector<UInt8>(begin, begin + (bytes ? length : 0))));
    }
    case PLIST_ARRAY: {
      // The one option applies to this container and, through the recursion, to those inside it.
      // Strings, numbers and data are immutable whatever it says.
      auto* array = new VelmoCFArray(mutability != kCFPropertyListImmutable, policyOf(&kCFTypeArrayCallBacks));
      array->values.reserve(plist_array_get_size(node));
      while (plist_array_get_size(node) > 0) {
        // Converted before the removal on the next line, which frees the node that it is read
        // from.
        CFTypeRef item = fromPlist(plist_array_get_item(node, 0), mutability);
        plist_array_remove_item(node, 0);
        if (item == nullptr) {
          delete array;  // still only ours: its destructor releases the items taken so far
          return nullptr;
        }
        array->values.push_back(item);  // the new item's reference moves into the array
      }
      return published(array);
    }
    case PLIST_DICT: {
      auto* dictionary =
          new VelmoCFDictionary(mutability != kCFPropertyListImmutable, policyOf(&kCFTypeDictionaryKeyCallBacks),
                                policyOf(&kCFTypeDictionaryValueCallBacks));
      // From a key's text to its index in dictionary->entries. Entries are only appended or given
      // a new value during the loop, so the indices stay right.
      std::unordered_map<std::string, std::size_t> indexOfKey;
      bool valid = true;
      while (valid && plist_dict_get_size(node) > 0) {
        // The first entry: a new iterator starts there.
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        if (iterator == nullptr) {
          valid = false;
          break;
        }
        char* key = nullptr;
        plist_t value = nullptr;
        // The key is a copy that has to be freed here. The value still belongs to the node and
        // goes away when the entry is removed, so it must be converted before that.
        plist_dict_next_item(node, iterator, &key, &value);
        std::free(iterator);
        if (key == nullptr) {
          valid = false;
          break;
        }
        CFStringRef keyString = createString(key);
        CFTypeRef item = value ? fromPlist(value, mutability) : nullptr;
        // The first entry of this key is the one just read (the reader refuses text with a NUL).
        const uint32_t before = plist_dict_get_size(node);
        plist_dict_remove_item(node, key);
        std::free(key);
        // The size test keeps the loop finite: if the removal took nothing away, the same first
        // entry would come back for ever.
        if (keyString == nullptr || item == nullptr || plist_dict_get_size(node) >= before) {
          valid = false;
        } else {
          // Entries are found by their key's text here rather than by the dictionary's own search,
          // which compares with every entry: a key said twice keeps its last value, as `set` does.
          const auto [at, isNew] = indexOfKey.try_emplace(asString(keyString)->utf8, dictionary->entries.size());
          if (isNew) {
            dictionary->entries.emplace_back(dictionary->keyPolicy.retained(keyString),
                                             dictionary->valuePolicy.retained(item));
          } else {
            auto& entry = dictionary->entries[at->second];
            dictionary->valuePolicy.dispose(entry.second);
            entry.second = dictionary->valuePolicy.retained(item);
          }
        }
        // The dictionary took references of its own through `retained`. These lines drop the ones
        // from creation, on the failing path too, where one of the two may be null.
        if (keyString) CFRelease(keyString);
        if (item) CFRelease(item);
      }
      if (!valid) {
        // The dictionary was never published, so nobody else can know of it; its destructor gives
        // back the keys and values gathered so far.
        delete dictionary;
        return nullptr;
      }
      return published(dictionary);
    }
    default:
      return nullptr;
  }
}

// Copies the containers and shares the leaves: strings, numbers, Booleans and data can't change,
// so another reference is as good as a copy. A value with no property list form, null included,
// gives null, and one such value anywhere inside makes the whole copy fail.
CF_RETURNS_RETAINED CFTypeRef deepCopy(CFTypeRef cf, CFOptionFlags mutability) {
  switch (CFGetTypeID(cf)) {
    case kStringTypeID:
    case kNumberTypeID:
    case kBooleanTypeID:
    case kDataTypeID:
      return CFRetain(cf);
    case kArrayTypeID: {
      auto* array = new VelmoCFArray(mutability != kCFPropertyListImmutable, policyOf(&kCFTypeArrayCallBacks));
      for (const void* value : asArray(cf)->values) {
        CFTypeRef item = deepCopy(value, mutability);
        if (item == nullptr) {
          delete array;  // still only ours: its destructor releases the items taken so far
          return nullptr;
        }
        // The array takes over the reference that deepCopy returned, so nothing is released here.
        // The dictionary case below goes through `set`, which retains again, and therefore has to
        // release.
        array->values.push_back(item);
      }
      return published(array);
    }
    case kDictionaryTypeID: {
      auto* dictionary =
          new VelmoCFDictionary(mutability != kCFPropertyListImmutable, policyOf(&kCFTypeDictionaryKeyCallBacks),
                                policyOf(&kCFTypeDictionaryValueCallBacks));
      for (const auto& [key, value] : asDictionary(cf)->entries) {
        // A key that isn't a string leads to the same failure as a value that can't be copied.
        // Keys themselves are shared, since strings are immutable.
        CFTypeRef item = asString(key) ? deepCopy(value, mutability) : nullptr;
        if (item == nullptr) {
          delete dictionary;
          return nullptr;
        }
        dictionary->set(key, item);
        CFRelease(item);
      }
      return published(dictionary);
    }
    default:
      return nullptr;
  }
}

// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks,clang-analyzer-osx.cocoa.RetainCount)

}  // namespace

extern "C" {

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef /*alloc*/, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error) {
  // The error is cleared and not filled in by any later failure, so callers have to go by the null
  // result.
  if (error != nullptr) *error = nullptr;
  // libplist takes the length as a uint32_t, and the cast below would cut a larger size short.
  if (!hasType(data, kDataTypeID) || data->bytes.empty() || data->bytes.size() > UINT32_MAX) return nullptr;
  const auto* bytes = reinterpret_cast<const char*>(data->bytes.data());
  auto length = static_cast<uint32_t>(data->bytes.size());
  plist_t root = nullptr;
  // The length is tested first so that memcmp stays within the data. Whatever doesn't start with
  // this mark is tried as XML.
  bool binary = length >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
  if (binary) {
    if (binaryListHasNULText(data->bytes.data(), data->bytes.size())) return nullptr;
    plist_from_bin(bytes, length, &root);
  } else {
    plist_from_xml(bytes, length, &root);
  }
  if (root == nullptr) return nullptr;
  // Frees the tree on both ways out. fromPlist empties the containers as it reads them, but the
  // root itself remains to be freed.
  PlistPtr owner(root);
  CFTypeRef result = fromPlist(root, options);
  // The caller's format is written only when a value was read, so it keeps its old content after a
  // failure.
  if (result != nullptr && format != nullptr) {
    *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
  }
  return result;
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef alloc, CFPropertyListRef propertyList, CFPropertyListFormat format,
                                   CFOptionFlags /*options*/, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) return nullptr;
  PlistPtr root = toPlist(propertyList);
  if (!root) return nullptr;
  char* bytes = nullptr;
  uint32_t length = 0;
  if (format == kCFPropertyListXMLFormat_v1_0) {
    plist_to_xml(root.get(), &bytes, &length);
  } else {
    plist_to_bin(root.get(), &bytes, &length);
  }
  if (bytes == nullptr) return nullptr;
  // Copies the bytes, so the buffer that libplist allocated can be freed straight away, whether or
  // not the copy succeeded.
  CFDataRef data = CFDataCreate(alloc, reinterpret_cast<const UInt8*>(bytes), length);
  std::free(bytes);
  return data;
}

Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) {
  if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) return false;
  // Builds the whole node tree and throws it away, so on a large value this costs about as much as
  // the first half of CFPropertyListCreateData. The format makes no difference beyond having to be
  // one of the two known ones.
  return toPlist(plist) != nullptr;
}

CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef /*alloc*/, CFPropertyListRef propertyList,
                                               CFOptionFlags mutabilityOption) {
  return deepCopy(propertyList, mutabilityOption);
}

}  // extern "C"
