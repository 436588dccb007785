// A message's fields (Fields.hpp).

#include "AudioWire/Fields.hpp"

namespace platform::daemon {

// Builds the CF object on the first call and keeps it in `value`, so later calls return the same
// object. The field keeps ownership: a caller that needs the object for longer must retain it. A
// Kind::value field that holds nothing gives null.
CFTypeRef MessageField::cfValue() const {
  if (!value) {
    switch (kind) {
      case Kind::integer:
        value.reset(CFNumberCreate(nullptr, kCFNumberSInt64Type, &integer));
        break;
      case Kind::text:
        value.reset(cf::string(text).release());
        break;
      case Kind::data:
        value.reset(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
        break;
      case Kind::value:
        break;
    }
  }
  return value.get();
}

bool isUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    UInt32 point = 0;
    if ((lead & 0xE0U) == 0xC0) {
      extra = 1;
      point = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0) {
      extra = 2;
      point = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0) {
      extra = 3;
      point = lead & 0x07U;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text. The loop keeps i below the size, so the
    // subtraction cannot wrap.
    if (extra >= text.size() - i) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned next = bytes[i + k];
      if ((next & 0xC0U) != 0x80) return false;
      point = (point << 6U) | (next & 0x3FU);
    }
    static constexpr UInt32 shortest[] = {0, 0x80, 0x800, 0x10000};
    // Each length has a smallest code point, and anything below it is an overlong form: C0 80
    // decodes to 0, under 0x80, and is refused. ED A0 80 gives 0xD800, a surrogate, and is refused
    // too.
    if (point < shortest[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace platform::daemon
