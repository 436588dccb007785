// Frames and the property lists inside them: a message's fields written and read as a binary
// property list, refused before it is read when it is too large, nests too deep or would expand
// beyond the limits (BinaryReader.cpp).

#include "AudioWire/Framing.hpp"

#include "BinaryReader.hpp"
#include "BinaryWriter.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace platform::daemon {

namespace {

// Null is tested first because CFGetTypeID must not be given it.
bool isDictionary(CFTypeRef value) { return value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID(); }

/// The message the CF stand-in's reader (libplist) makes of these bytes, for a list the wire's own
/// reader leaves to it; its fields are CF values.
std::vector<MessageField> fieldsFromLibrary(std::span<const UInt8> bytes) {
  const cf::Ref<CFDataRef> data(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
  const cf::Ref<> list(
      CFPropertyListCreateWithData(nullptr, data.get(), kCFPropertyListMutableContainers, nullptr, nullptr));
  if (!list) throw WireError("message is not a property list");
  if (!isDictionary(list.get())) throw WireError("message is not a dictionary");
  // The reader refuses a dictionary whose keys are not text.
  const auto dictionary = list.as<CFDictionaryRef>();
  const auto count = static_cast<std::size_t>(CFDictionaryGetCount(dictionary));
  std::vector<const void*> keys(count);
  std::vector<const void*> values(count);
  CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
  std::vector<MessageField> fields(count);
  for (std::size_t i = 0; i < count; ++i) {
    fields[i].name = cf::text(keys[i]);
    fields[i].kind = MessageField::Kind::value;
    // The dictionary only lends its values, and it goes away with `list` when this function
    // returns, so each field takes its own reference.
    fields[i].value = cf::Ref<>::retained(values[i]);
  }
  return fields;
}

}  // namespace

// ---- Message

Message Message::decode(std::span<const UInt8> bytes) {
  if (bytes.size() > maxMessageBytes)
    throw WireError("message of " + std::to_string(bytes.size()) + " bytes is too large");
  // The walk measures the list before any field is made from it. A short list can refer to one
  // object many times, so the size of the bytes alone does not bound what reading them would
  // build.
  const auto walk = ListWalk::of(bytes);
  if (!walk) throw WireError("message is not a property list in binary form");
  const ListShape& shape = walk->shape();
  if (shape.nesting > maxNesting) {
    throw WireError("message nests containers more than " + std::to_string(maxNesting) + " deep");
  }
  if (shape.values > maxMessageValues) {
    throw WireError("message of " + std::to_string(bytes.size()) + " bytes holds more than " +
                    std::to_string(maxMessageValues) + " values once its references are followed");
  }
  if (shape.bytes > maxMessageExpandedBytes) {
    throw WireError("message of " + std::to_string(bytes.size()) + " bytes holds more than " +
                    std::to_string(maxMessageExpandedBytes) +
                    " bytes of text and data once its references are followed");
  }
  // The limits above have been checked by now, so they hold for both readers. An empty result here
  // means that the bytes are left to the library, not that they are wrong.
  if (auto fields = walk->readMessage()) return Message(std::move(*fields));
  return Message(fieldsFromLibrary(bytes));
}

std::vector<UInt8> Message::encode() const {
  std::vector<UInt8> out;
  encodeAfter(out);
  return out;
}

// The body's length is known only after it is encoded, so four bytes are kept free in front and
// filled in last. A body of 300 bytes gives a vector of 304 that starts with 2C 01 00 00.
std::vector<UInt8> Message::frame() const {
  std::vector<UInt8> out(4);
  encodeAfter(out);
  const auto header = frameHeader(out.size() - 4);
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

// Appends the body to what `out` already holds, and counts only the appended part against the
// limit, so the four bytes that `frame` keeps free are not included. When writeMessage returns
// false it must have left `out` as it was, since the library's bytes go at the end. If this
// throws, `out` may hold an unfinished body; `encode` and `frame` drop theirs.
void Message::encodeAfter(std::vector<UInt8>& out) const {
  const std::size_t base = out.size();
  if (!writeMessage(fields_, out)) {
    // A value the direct writer does not write: the property-list library's writer.
    const cf::Ref<CFMutableDictionaryRef> dictionary(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const MessageField& field : fields_) {
      const auto name = cf::string(field.name);
      const CFTypeRef value = field.cfValue();
      // The dictionary's callbacks retain each key and value, so a null must be caught before it
      // is stored. A Kind::value field without a value ends up here.
      if (!name || value == nullptr) throw WireError("message cannot be written as a property list");
      CFDictionarySetValue(dictionary.get(), name.get(), value);
    }
    const cf::Ref<CFDataRef> data(
        CFPropertyListCreateData(nullptr, dictionary.get(), kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
    if (!data) throw WireError("message cannot be written as a property list");
    const UInt8* bytes = CFDataGetBytePtr(data.get());
    out.insert(out.end(), bytes, bytes + CFDataGetLength(data.get()));
  }
  const std::size_t size = out.size() - base;
  if (size > maxMessageBytes) throw WireError("message of " + std::to_string(size) + " bytes is too large");
}

// The pointer refers into `fields_` and is good only until a field is added, which may move them
// all.
const MessageField* Message::find(std::string_view name) const {
  for (const MessageField& field : fields_) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// Gives the field of this name, emptied, or a new one at the end. Resetting the whole field drops
// the old kind and any CF object cached by cfValue, which would otherwise be returned in place of
// the new value. Names set this way stay unique and keep their first position. The reference is
// good until the next call that adds a field.
MessageField& Message::slot(std::string_view name) {
  for (MessageField& field : fields_) {
    if (field.name == name) {
      field = MessageField{};
      field.name = name;
      return field;
    }
  }
  // A message has a few fields: room for those of any request or reply at once.
  if (fields_.empty()) fields_.reserve(12);
  MessageField& field = fields_.emplace_back();
  field.name = name;
  return field;
}

Message& Message::set(std::string_view name, SInt64 value) {
  MessageField& field = slot(name);
  field.kind = MessageField::Kind::integer;
  field.integer = value;
  return *this;
}

Message& Message::set(std::string_view name, std::string_view text) {
  // Checked before `slot` is called, so refused text leaves the message, and any earlier field of
  // that name, unchanged.
  if (!isUTF8(text)) throw WireError("field \"" + std::string(name) + "\" is not UTF-8 text");
  MessageField& field = slot(name);
  field.kind = MessageField::Kind::text;
  field.text = text;
  return *this;
}

// Copies the bytes, so the caller's buffer is free afterwards. A size of zero makes an empty field
// that is present, which differs from an absent one.
Message& Message::setData(std::string_view name, const void* bytes, std::size_t size) {
  MessageField& field = slot(name);
  field.kind = MessageField::Kind::data;
  const auto* first = static_cast<const UInt8*>(bytes);
  field.bytes.assign(first, first + size);
  return *this;
}

// A null value does nothing: no field is added, and an earlier one of the same name stays.
// Otherwise the field holds its own reference.
Message& Message::setValue(std::string_view name, CFTypeRef value) {
  if (value != nullptr) {
    MessageField& field = slot(name);
    field.kind = MessageField::Kind::value;
    field.value = cf::Ref<>::retained(value);
  }
  return *this;
}

bool Message::has(std::string_view name) const { return find(name) != nullptr; }

CFTypeRef Message::value(std::string_view name) const {
  const MessageField* field = find(name);
  return field != nullptr ? field->cfValue() : nullptr;
}

// Takes both forms an integer can have: set directly, or a CFNumber from the library's reader. A
// floating-point number gives nothing, even a whole one such as 1.0, and so does a number that
// does not fit SInt64.
std::optional<SInt64> Message::integer(std::string_view name) const {
  const MessageField* field = find(name);
  if (field == nullptr) return std::nullopt;
  if (field->kind == MessageField::Kind::integer) return field->integer;
  const CFTypeRef found = field->kind == MessageField::Kind::value ? field->value.get() : nullptr;
  if (found == nullptr || CFGetTypeID(found) != CFNumberGetTypeID()) return std::nullopt;
  const auto number = static_cast<CFNumberRef>(found);
  if (CFNumberIsFloatType(number)) return std::nullopt;
  SInt64 result = 0;
  if (!CFNumberGetValue(number, kCFNumberSInt64Type, &result)) return std::nullopt;
  return result;
}

std::optional<std::string> Message::text(std::string_view name) const {
  const MessageField* field = find(name);
  if (field == nullptr) return std::nullopt;
  if (field->kind == MessageField::Kind::text) return field->text;
  if (field->kind != MessageField::Kind::value) return std::nullopt;
  return cf::utf8(field->value.get());
}

// The span points into the message, either at the field's own bytes or at those of its CFData. It
// must not outlive the message or a change to that field.
std::optional<std::span<const UInt8>> Message::data(std::string_view name) const {
  const MessageField* field = find(name);
  if (field == nullptr) return std::nullopt;
  if (field->kind == MessageField::Kind::data) return std::span<const UInt8>(field->bytes);
  const CFTypeRef found = field->kind == MessageField::Kind::value ? field->value.get() : nullptr;
  if (found == nullptr || CFGetTypeID(found) != CFDataGetTypeID()) return std::nullopt;
  const auto data = static_cast<CFDataRef>(found);
  return std::span<const UInt8>(CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data)));
}

std::vector<std::string> Message::keys() const {
  std::vector<std::string> names;
  names.reserve(fields_.size());
  for (const MessageField& field : fields_) names.push_back(field.name);
  return names;
}

// The direct writer's check comes first; CFPropertyListIsValid decides only when that check has no
// answer. Null is no property list.
bool isPropertyList(CFTypeRef value) {
  if (value == nullptr) return false;
  const auto writable = isWritable(value);
  return writable ? *writable : CFPropertyListIsValid(value, kCFPropertyListBinaryFormat_v1_0) != 0;
}

// ---- frames

std::array<UInt8, 4> frameHeader(std::size_t size) {
  // The cast keeps the low 32 bits, so the caller must bound the size first; `frame` relies on the
  // check in encodeAfter. The bytes go lowest first, whatever the machine's own order.
  const auto length = static_cast<UInt32>(size);
  return {static_cast<UInt8>(length), static_cast<UInt8>(length >> 8), static_cast<UInt8>(length >> 16),
          static_cast<UInt8>(length >> 24)};
}

// The reverse of frameHeader: 2C 01 00 00 gives 300. The limit is checked here because
// Connection::receiveFrame sizes its body by the result, so an excessive length is refused before
// any memory is taken for it.
std::size_t frameLength(const std::array<UInt8, 4>& header) {
  const UInt32 length =
      UInt32{header[0]} | (UInt32{header[1]} << 8) | (UInt32{header[2]} << 16) | (UInt32{header[3]} << 24);
  if (length > maxMessageBytes) throw WireError("message of " + std::to_string(length) + " bytes is too large");
  return length;
}

}  // namespace platform::daemon
