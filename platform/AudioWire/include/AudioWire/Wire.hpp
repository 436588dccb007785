#pragma once

// The audio daemon's wire format, spoken over a UNIX-domain stream socket.
//
// A frame is a 32-bit little-endian length followed by that many bytes (at most
// `maxMessageBytes`) of a binary property list: a dictionary with text keys, written and read by
// the CF stand-in (libplist). Every message carries the protocol version "v". A client sends
// requests (an "op" and an "id"); the daemon answers each with a reply carrying the same "id" and
// a "status", and sends notifications ("op" = "changed") for the client's listeners. Property
// data travels as raw bytes ("data"), except where the property's value is a CF object: then the
// value itself travels in the property list ("value"), so no pointer ever crosses. The one file
// descriptor that crosses (an IO proc's shared memory) rides on its reply as SCM_RIGHTS.
//
// Requests are validated whole before anything acts on them: the version, a known operation,
// exactly the fields that operation takes, each of its type and range. A request that fails is
// refused with a WireError, and the daemon closes that client's connection.

#include <CoreAudio/AudioHardwareBase.h>
#include <sys/types.h>
#include <CoreFoundation/CFRef.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::daemon {

inline constexpr SInt64 protocolVersion = 1;
/// The largest message body either side sends or accepts.
inline constexpr std::size_t maxMessageBytes = std::size_t{1} << 20;
/// The largest qualifier, property value or recording a message carries.
inline constexpr std::size_t maxDataBytes = maxMessageBytes - 4096;

/// A message or a connection that breaks the protocol; says why in one line.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One message: a dictionary of plist values under text keys. Any thread, one owner.
class Message {
 public:
  Message();
  /// The message in these bytes; WireError when they are no binary property list, nest deeper
  /// than 256 levels, or are not a dictionary.
  static Message decode(std::span<const UInt8> bytes);
  /// The binary property list of the message.
  [[nodiscard]] std::vector<UInt8> encode() const;

  Message& set(std::string_view key, SInt64 value);
  Message& set(std::string_view key, std::string_view text);
  Message& setData(std::string_view key, const void* bytes, std::size_t size);
  /// A plist value (retained); NULL sets nothing.
  Message& setValue(std::string_view key, CFTypeRef value);

  [[nodiscard]] bool has(std::string_view key) const;
  /// The value under `key` when it is of that type; none when absent or of another type.
  [[nodiscard]] std::optional<SInt64> integer(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> text(std::string_view key) const;
  [[nodiscard]] std::optional<std::span<const UInt8>> data(std::string_view key) const;
  [[nodiscard]] CFTypeRef value(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> keys() const;

 private:
  explicit Message(cf::Ref<> dictionary) : dictionary_(std::move(dictionary)) {}
  cf::Ref<> dictionary_;  // a CFMutableDictionary
};

/// What a client asks the daemon.
enum class Op {
  hello,             // text: the client's bundle ID (may be empty)
  has,               // object, address
  settable,          // object, address
  size,              // object, address, qualifier
  get,               // object, address, qualifier, size (the caller's buffer)
  set,               // object, address, qualifier, data or value
  kind,              // object, address: whether the property's data is a CF value
  listen,            // object, address
  unlisten,          // token
  createTap,         // value: the tap description ('tdsc' form)
  destroyTap,        // object
  createAggregate,   // value: the aggregate's description dictionary
  destroyAggregate,  // object
  createIOProc,      // object
  destroyIOProc,     // object, token
  start,             // object, token (0: the device alone)
  stop,              // object, token
  inspect,           // text: what; count, arg (optional)
};

[[nodiscard]] std::string_view nameOf(Op op);

/// A validated request.
struct Request {
  Op op = Op::hello;
  SInt64 id = 0;  ///< the client's number for the call, echoed by the reply
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  std::vector<UInt8> qualifier;  ///< plain qualifier bytes...
  cf::Ref<> qualifierValue;      ///< ...or a CFString qualifier (UID translations)
  UInt32 size = 0;               ///< get: the caller's buffer size
  std::vector<UInt8> data;       ///< set: plain bytes...
  cf::Ref<> value;               ///< ...or a plist value; createTap/createAggregate: a dictionary
  SInt64 token = 0;              ///< a listener or an IO proc
  std::string text;              ///< hello: bundle ID; inspect: what to inspect
  SInt64 count = 0;              ///< inspect: a count or a number
  std::string argument;          ///< inspect: a device UID

  friend bool operator==(const Request& a, const Request& b);
};

/// The request in these bytes, validated; WireError says what is wrong.
Request decodeRequest(std::span<const UInt8> bytes);
/// The request as a message: exactly the fields its operation takes.
Message encode(const Request& request);

/// The addresses of a change, as a notification carries them.
std::vector<AudioObjectPropertyAddress> addressesIn(std::span<const UInt8> bytes);

/// One end of a connection: framed messages over a stream socket, with a file descriptor passed
/// beside a message. `send` from any thread (serialised); `receive` from one reader thread.
class Connection {
 public:
  /// Adopts a connected socket.
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// A connection to the socket at `path`; null when nothing listens there.
  static std::unique_ptr<Connection> connectTo(const std::string& path);

  /// Sends one message, with `passFd` beside it when it is not -1. WireError when the peer is gone.
  void send(const Message& message, int passFd = -1);
  /// The next message; none at the end of the stream. A file descriptor passed with it is given
  /// to `*passedFd` (the caller owns it) or closed when the caller does not take one. WireError
  /// on a frame that is too large or cut short.
  std::optional<Message> receive(int* passedFd = nullptr);
  /// The next frame's body, undecoded; false at the end of the stream. As `receive` otherwise.
  bool receiveFrame(std::vector<UInt8>& body, int* passedFd = nullptr);
  /// Ends both directions, so a `receive` blocked on another thread returns.
  void shutdown() noexcept;

  struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
  };
  /// The peer process's credentials, as the kernel saw them when it connected.
  [[nodiscard]] Peer peer() const;

 private:
  bool readFully(void* buffer, std::size_t size);
  int fd_;
  std::mutex sendMutex_;
  std::vector<int> passed_;  // descriptors received and not yet given out (reader thread)
};

}  // namespace platform::daemon
