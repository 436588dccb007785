#include "configuration/ConfigurationDocument.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace velmo {

using Json = nlohmann::json;

namespace {

using Kind = FormatError::Kind;

// The three number types share one wording, since JSON text has a single kind of number. The null
// case serves readTop; wrongType words null itself.
std::string describeType(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

/// Walks the JSON DOM, keeping the path from the top of the document to the value being read
/// so that every failure says where it happened.
class DocumentReader {
 public:
  explicit DocumentReader(const ReadingContext& context) : context_(context) {}

  LoopConfiguration readTop(const Json& top) {
    // A document that is not an object (null included) is the wrong kind of file, not a
    // missing value.
    if (!top.is_object()) fail(Kind::wrongType, std::string("Expected an object but found ") + describeType(top) + ".");
    // The version is read before the devices, so a newer file is reported as such even if its
    // devices have a layout this reader cannot follow. An absent or null version counts as 1.
    const std::int64_t version = optional(top, "version", &DocumentReader::readInt64, std::int64_t{1});
    // The bound is one above currentFormatVersion and has to move with it.
    if (version >= 2) throw ConfigurationError::newerVersion(version);
    LoopConfiguration configuration;
    configuration.version = currentFormatVersion;
    configuration.devices = required(top, "devices", &DocumentReader::readDevices);
    return configuration;
  }

 private:
  /// Adds one component to the path for the duration of a nested read, also when it throws.
  class Step {
   public:
    Step(DocumentReader& reader, std::string component) : reader_(reader) {
      reader_.path_.push_back(std::move(component));
    }
    // Runs during unwinding too. That matters because readReadableSource catches errors and
    // reading goes on with the same reader: a component left behind would falsify every later
    // path.
    ~Step() { reader_.path_.pop_back(); }
    // A copy would pop the path a second time.
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    DocumentReader& reader_;
  };

  // Decoders share this one shape, which lets required, optional and readArray take any of them
  // and nest freely.
  template <typename T>
  using Decode = T (DocumentReader::*)(const Json&);

  // The error is built while the enclosing Steps are still alive, so it receives the full path,
  // such as "devices", "Index 0", "channels".
  [[noreturn]] void fail(Kind kind, std::string detail) const { throw FormatError(kind, path_, std::move(detail)); }

  [[noreturn]] void wrongType(const char* expected, const Json& found) const {
    if (found.is_null()) fail(Kind::missingValue, std::string("Expected ") + expected + " but found null.");
    fail(Kind::wrongType, std::string("Expected ") + expected + " but found " + describeType(found) + ".");
  }

  // Has to run before members are looked up: find() on a value that is not an object returns
  // end(), so a text would pass for an object with no members.
  void expectObject(const Json& value) const {
    if (!value.is_object()) wrongType("an object", value);
  }

  void expectArray(const Json& value) const {
    if (!value.is_array()) wrongType("an array", value);
  }

  /// A required member: absent is `missingKey` (at the object), null is `missingValue`.
  template <typename T>
  T required(const Json& object, const char* key, Decode<T> decode) {
    const auto found = object.find(key);
    if (found == object.end()) fail(Kind::missingKey, std::string("No value for the key \"") + key + "\".");
    // Entered only after the lookup, so a missing key is reported at the object that lacks it.
    // Null is not tested here; the decoder must refuse it through wrongType, which turns it into
    // missingValue.
    const Step step(*this, key);
    return (this->*decode)(*found);
  }

  /// An optional member: absent or null gives the fallback; any other wrong value fails.
  template <typename T>
  T optional(const Json& object, const char* key, Decode<T> decode, T fallback) {
    // T is deduced from both the decoder and the fallback, so callers write std::int64_t{2} rather
    // than 2, which would deduce int and not compile. A plain {} takes no part in the deduction
    // and gives an empty list.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return fallback;
    const Step step(*this, key);
    return (this->*decode)(*found);
  }

  template <typename T>
  std::vector<T> readArray(const Json& value, Decode<T> decode) {
    expectArray(value);
    std::vector<T> elements;
    elements.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Indexes count from 0, so the third element appears as "Index 2".
      const Step step(*this, "Index " + std::to_string(i));
      elements.push_back((this->*decode)(value[i]));
    }
    return elements;
  }

  std::int64_t readInt64(const Json& value) {
    // Must come before the is_number_integer test, which is also true for unsigned values. The
    // parser stores non-negative integers as unsigned, and 9223372036854775808 would otherwise
    // turn negative in the conversion.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail(Kind::corrupted, "The number " + std::to_string(number) + " does not fit in a 64-bit integer.");
      }
      return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
      // A number written with a fraction or exponent is accepted when it is a whole number.
      const double number = value.get<double>();
      constexpr double limit = 9223372036854775808.0;  // 2^63
      // The limits are uneven because -2^63 fits in the type and 2^63 does not. So 2.0 and 2e0 are
      // read as 2, while 2.5 is refused. The range test also keeps the cast below defined.
      if (std::trunc(number) != number || number < -limit || number >= limit) {
        fail(Kind::corrupted, "The number " + value.dump() + " is not a 64-bit integer.");
      }
      return static_cast<std::int64_t>(number);
    }
    wrongType("an integer", value);
  }

  float readFloat(const Json& value) {
    if (!value.is_number()) wrongType("a number", value);
    const double number = value.get<double>();
    // Values up to the midpoint between the largest float and 2^128 round to the largest float.
    constexpr double limit = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
    // Written as a negated "less than" so that NaN would fail as well. A value such as 1e39 is
    // refused, while 0.1 passes and is rounded to the nearest float.
    if (!(std::fabs(number) < limit)) {
      fail(Kind::corrupted, "The number " + value.dump() + " does not fit in a 32-bit float.");
    }
    return static_cast<float>(number);
  }

  bool readBool(const Json& value) {
    if (!value.is_boolean()) wrongType("true or false", value);
    return value.get<bool>();
  }

  std::string readString(const Json& value) {
    if (!value.is_string()) wrongType("text", value);
    return value.get<std::string>();
  }

  UUID readUUID(const Json& value) {
    // Going through readString first gives null or a number the usual type error; only a text that
    // does not parse counts as corrupted.
    const auto text = readString(value);
    const auto uuid = UUID::fromString(text);
    // The text is quoted as JSON, so control characters cannot break the one-line detail.
    if (!uuid) fail(Kind::corrupted, Json(text).dump() + " is not a UUID.");
    return *uuid;
  }

  /// An optional "id": when absent, every read makes a new random one.
  UUID readIDOrRandom(const Json& object) {
    // Not done with optional(), whose fallback is an argument and would draw a random id even when
    // the document has one. An id that is present but malformed still fails.
    const auto found = object.find("id");
    if (found == object.end() || found->is_null()) return UUID::random();
    const Step step(*this, "id");
    return readUUID(*found);
  }

  ChannelRoute readRoute(const Json& value) {
    expectObject(value);
    ChannelRoute route;
    route.source = required(value, "source", &DocumentReader::readInt64);
    route.destination = required(value, "destination", &DocumentReader::readInt64);
    return route;
  }

  std::vector<ChannelRoute> readRoutes(const Json& value) { return readArray(value, &DocumentReader::readRoute); }

  SourceKind readKind(const Json& value) {
    expectObject(value);
    static constexpr const char* cases[] = {"application", "systemAudio", "inputDevice"};
    int recognised = 0;
    // Counts known keys only, so an unknown extra member is ignored, while an empty object or one
    // with both "application" and "systemAudio" fails. A known key holding null is counted and
    // then refused by its decoder.
    for (const char* name : cases) recognised += value.contains(name) ? 1 : 0;
    if (recognised != 1) fail(Kind::wrongType, "Invalid number of keys found, expected one.");

    if (value.contains("application")) {
      return required(value, "application", &DocumentReader::readApplication);
    }
    if (value.contains("systemAudio")) {
      return required(value, "systemAudio", &DocumentReader::readSystemAudio);
    }
    // Exactly one key was found and the other two are ruled out, so this one needs no test.
    return required(value, "inputDevice", &DocumentReader::readInputDevice);
  }

  SourceKind readApplication(const Json& value) {
    expectObject(value);
    auto bundleID = required(value, "bundleID", &DocumentReader::readString);
    auto name = required(value, "name", &DocumentReader::readString);
    return SourceKind::application(std::move(bundleID), std::move(name));
  }

  SourceKind readSystemAudio(const Json& value) {
    expectObject(value);  // its members carry nothing
    return SourceKind::systemAudio();
  }

  SourceKind readInputDevice(const Json& value) {
    expectObject(value);
    auto uid = required(value, "uid", &DocumentReader::readString);
    auto name = required(value, "name", &DocumentReader::readString);
    return SourceKind::inputDevice(std::move(uid), std::move(name));
  }

  Source readSource(const Json& value) {
    expectObject(value);
    Source source;
    source.id = readIDOrRandom(value);
    source.kind = required(value, "kind", &DocumentReader::readKind);
    source.enabled = optional(value, "enabled", &DocumentReader::readBool, true);
    source.muted = optional(value, "muted", &DocumentReader::readBool, false);
    source.gain = optional(value, "gain", &DocumentReader::readFloat, 1.0F);
    source.muteOriginal = optional(value, "muteOriginal", &DocumentReader::readBool, false);
    // One bad route makes the whole read of this source fail, and with it the source is dropped.
    source.routes = optional(value, "routes", &DocumentReader::readRoutes, {});
    return source;
  }

  /// A source element that cannot be read is dropped and counted, never an error.
  ReadableSource readReadableSource(const Json& value) {
    // Only FormatError is caught; anything else, such as a failed allocation, still ends the read.
    // By the time the handler runs, the Steps inside the element have restored path_.
    try {
      return ReadableSource{readSource(value)};
    } catch (const FormatError&) {
      // Counting is optional: without the key, or with an empty entry under it, the source is
      // dropped without a note.
      if (const auto notes = context_.userInfo.find(decodingNotesKey);
          notes != context_.userInfo.end() && notes->second) {
        ++notes->second->skippedSources;
      }
      return ReadableSource{};
    }
  }

  std::vector<Source> readSources(const Json& value) {
    std::vector<Source> sources;
    // The leniency covers elements only; a "sources" value that is not an array still fails in
    // readArray. The sources that remain keep their order, with no gap where one was dropped.
    for (auto& element : readArray(value, &DocumentReader::readReadableSource)) {
      if (element.source) sources.push_back(std::move(*element.source));
    }
    return sources;
  }

  Monitor readMonitor(const Json& value) {
    expectObject(value);
    Monitor monitor;
    // Read first because it is the fallback for deviceName below. Unlike a source, a monitor that
    // cannot be read fails the whole document.
    monitor.deviceUID = required(value, "deviceUID", &DocumentReader::readString);
    monitor.id = readIDOrRandom(value);
    monitor.deviceName = optional(value, "deviceName", &DocumentReader::readString, monitor.deviceUID);
    monitor.enabled = optional(value, "enabled", &DocumentReader::readBool, true);
    monitor.muted = optional(value, "muted", &DocumentReader::readBool, false);
    monitor.gain = optional(value, "gain", &DocumentReader::readFloat, 1.0F);
    monitor.routes = optional(value, "routes", &DocumentReader::readRoutes, {});
    return monitor;
  }

  std::vector<Monitor> readMonitors(const Json& value) { return readArray(value, &DocumentReader::readMonitor); }

  VirtualDevice readDevice(const Json& value) {
    expectObject(value);
    const UUID id = required(value, "id", &DocumentReader::readUUID);
    auto name = optional(value, "name", &DocumentReader::readString, std::string(defaultDeviceName));
    auto uid = optional(value, "uid", &DocumentReader::readString, VirtualDevice::defaultUID(id));
    const auto channels = optional(value, "channels", &DocumentReader::readInt64, std::int64_t{2});
    const bool enabled = optional(value, "enabled", &DocumentReader::readBool, true);
    auto sources = optional(value, "sources", &DocumentReader::readSources, {});
    auto monitors = optional(value, "monitors", &DocumentReader::readMonitors, {});
    VirtualDevice device{id,      std::move(name),    std::move(uid),     channels,
                         enabled, std::move(sources), std::move(monitors)};
    device.bufferFrameSize = optional(value, "bufferFrameSize", &DocumentReader::readFrameCount, {});
    return device;
  }

  std::optional<std::int64_t> readFrameCount(const Json& value) { return readInt64(value); }

  std::vector<VirtualDevice> readDevices(const Json& value) { return readArray(value, &DocumentReader::readDevice); }

  // Held by reference, so the context must outlive the reader; readConfiguration uses the reader
  // as a temporary within one call.
  const ReadingContext& context_;
  std::vector<std::string> path_;
};

// Writing.

Json gainNumber(float gain) {
  // JSON has no notation for these values, and the library would print null, which the reader
  // would take as a missing gain and replace with 1.
  if (!std::isfinite(gain)) {
    throw EncodingError(std::string("A gain of ") +
                        (std::isnan(gain) ? "NaN"
                         : gain > 0       ? "infinity"
                                          : "-infinity") +
                        " cannot be saved: gains must be finite numbers.");
  }
  // The shortest decimal text that reads back as this float, held as the double nearest to
  // it: the writer then prints that short text instead of the widened float's 17 digits.
  char text[32];
  // For 0.1F the text is "0.1" and the number printed is 0.1, where plain widening would print
  // 0.10000000149011612. The shortest form of any float fits easily in 32 characters, so the error
  // code is not examined.
  const auto written = std::to_chars(std::begin(text), std::end(text), gain);
  double number = 0;
  std::from_chars(std::begin(text), written.ptr, number);
  return number;
}

Json routesJson(const std::vector<ChannelRoute>& routes) {
  // Starting from an explicit array makes an empty list print as [] instead of null. The nested
  // braces below become an object because the library treats a list of pairs that each begin with
  // a text that way.
  Json array = Json::array();
  for (const auto& route : routes) array.push_back({{"source", route.source}, {"destination", route.destination}});
  return array;
}

Json kindJson(const SourceKind& kind) {
  struct Visitor {
    Json operator()(const SourceKind::Application& a) const {
      return {{"application", {{"bundleID", a.bundleID}, {"name", a.name}}}};
    }
    // The empty object is needed: readSystemAudio expects an object and would refuse null.
    Json operator()(const SourceKind::SystemAudio&) const { return {{"systemAudio", Json::object()}}; }
    Json operator()(const SourceKind::InputDevice& d) const {
      return {{"inputDevice", {{"uid", d.uid}, {"name", d.name}}}};
    }
  };
  return std::visit(Visitor{}, kind.value);
}

// Members are written even when they hold their defaults. That includes an id made up during
// reading, so it stays the same once the configuration has been saved.
Json sourceJson(const Source& source) {
  return {{"id", source.id.uuidString()},       {"kind", kindJson(source.kind)},
          {"enabled", source.enabled},          {"muted", source.muted},
          {"gain", gainNumber(source.gain)},    {"muteOriginal", source.muteOriginal},
          {"routes", routesJson(source.routes)}};
}

Json monitorJson(const Monitor& monitor) {
  return {{"id", monitor.id.uuidString()},       {"deviceUID", monitor.deviceUID}, {"deviceName", monitor.deviceName},
          {"enabled", monitor.enabled},          {"muted", monitor.muted},         {"gain", gainNumber(monitor.gain)},
          {"routes", routesJson(monitor.routes)}};
}

Json deviceJson(const VirtualDevice& device) {
  Json sources = Json::array();
  for (const auto& source : device.sources) sources.push_back(sourceJson(source));
  Json monitors = Json::array();
  for (const auto& monitor : device.monitors) monitors.push_back(monitorJson(monitor));
  Json object = {{"id", device.id.uuidString()},   {"name", device.name},       {"uid", device.uid},
                 {"channels", device.channels},    {"enabled", device.enabled}, {"sources", std::move(sources)},
                 {"monitors", std::move(monitors)}};
  // Written only when the device has one: a file saved before devices had an IO buffer size is
  // written back as it was.
  if (device.bufferFrameSize) object["bufferFrameSize"] = *device.bufferFrameSize;
  return object;
}

}  // namespace

LoopConfiguration readConfiguration(std::string_view document, const ReadingContext& context) {
  Json top;
  try {
    top = Json::parse(document.begin(), document.end(), nullptr, /*allow_exceptions=*/true,
                      /*ignore_comments=*/false);
  } catch (const Json::exception& error) {
    std::string detail = error.what();
    // Drop the library's "[json.exception.parse_error.101] parse error at " prefix.
    if (const auto at = detail.find("] "); at != std::string::npos) detail.erase(0, at + 2);
    // The path is empty because the failure comes before any value has been reached.
    throw FormatError(Kind::corrupted, {}, "The text is not valid JSON (" + detail + ").");
  }
  return DocumentReader(context).readTop(top);
}

std::string writeConfiguration(const LoopConfiguration& configuration) {
  Json devices = Json::array();
  for (const auto& device : configuration.devices) devices.push_back(deviceJson(device));
  // The document type keeps object members in a sorted map, so every object is written with
  // its members in ascending order of name.
  const Json top = {{"version", configuration.version}, {"devices", std::move(devices)}};
  try {
    // Text is first checked for valid UTF-8 here, not while the DOM is built; the strict handler
    // throws type_error instead of replacing bytes. With ensure_ascii off, "é" is written as
    // itself rather than as an escape.
    return top.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    throw EncodingError("The configuration holds text that is not valid UTF-8.");
  }
}

}  // namespace velmo
