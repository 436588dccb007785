#pragma once

// The audio daemon's protocol: what a client asks (requests), what the daemon answers (replies)
// and what it tells a client unasked (notifications). One table in Protocol.cpp lists every
// operation with the fields of its request and of its reply, and the notifications with theirs;
// every message is built from it and checked against it whole before anything acts on it: the
// version, the operation, exactly the fields it takes, each of its type and range.
//
// - A request carries "v", "op" (its operation's name), "id" (the client's number for it) and its
//   operation's fields. A request that fails the checks is refused with a WireError, and the
//   daemon closes that client's connection.
// - The reply to a request carries "v", its request's "id", a "status" (an OSStatus) and, when
//   the status is 0, the fields of its operation's reply; a failed request is answered with its
//   status alone. A reply is checked against the request it answers; one that fails the checks is
//   a daemon breaking the protocol, and the client ends its connection as if the daemon had gone.
// - A notification carries "v" and its name as "op" ("changed": a listener's changed addresses).
//
// Property data travels as raw bytes ("data"), except where the property's value is a CF object:
// then the value itself travels in the property list ("value"), so no pointer is ever followed in
// another process. A write carries the caller's bytes and, when they are pointer-sized and name a
// live CF object of the client that is a property list, that value beside them; the daemon takes
// the one its property holds.

#include <CoreAudio/AudioHardwareBase.h>
#include <AudioWire/Framing.hpp>
#include <CoreFoundation/CFRef.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::daemon {

/// The version every message carries as "v". Version 2 writes a property in one "set" (the
/// caller's bytes, and the CF value they name when they name one) instead of a "kind" question
/// first, and "hello" is answered with its status alone.
inline constexpr SInt64 protocolVersion = 2;

/// What a client asks the daemon. The fields of each request and of its reply are in the table.
enum class Op {
  hello,             // text: the client's bundle ID (may be empty)
  has,               // object, address -> answer
  settable,          // object, address -> answer
  size,              // object, address, qualifier -> size
  get,               // object, address, qualifier, size (the caller's buffer) -> data, value or null
  set,               // object, address, qualifier, data, value (optional, beside pointer-sized data)
  listen,            // object, address -> token
  unlisten,          // token
  createTap,         // value: the tap description ('tdsc' form) -> object
  destroyTap,        // object
  createAggregate,   // value: the aggregate's description dictionary -> object
  destroyAggregate,  // object
  createIOProc,      // object -> token, and the IO proc's shared memory beside the reply
  destroyIOProc,     // object, token
  start,             // object, token (0: the device alone)
  stop,              // object, token
  inspect,           // text: what; count, arg (optional) -> the inspection's fields
};
inline constexpr std::size_t opCount = static_cast<std::size_t>(Op::inspect) + 1;

[[nodiscard]] std::string_view nameOf(Op op);
/// Whether the operation's request names an object ("obj"), which its caller must be able to reach.
[[nodiscard]] bool namesObject(Op op);
/// Whether a file descriptor rides beside the operation's successful reply.
[[nodiscard]] bool passesDescriptor(Op op);

/// A validated request.
struct Request {
  Op op = Op::hello;
  SInt64 id = 0;  ///< the client's number for the call, echoed by the reply
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  std::vector<UInt8> qualifier;  ///< plain qualifier bytes...
  cf::Ref<> qualifierValue;      ///< ...or a CFString qualifier (UID translations)
  UInt32 size = 0;               ///< get: the caller's buffer size
  std::vector<UInt8> data;       ///< set: the caller's bytes
  cf::Ref<> value;               ///< set: the CF value the bytes name, when they are pointer-sized and
                                 ///< name one; createTap/createAggregate: a dictionary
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

/// A validated reply. Which fields it carries depends on the request it answers (the table).
struct Reply {
  SInt64 id = 0;  ///< its request's
  OSStatus status = 0;
  bool answer = false;       ///< has, settable
  UInt32 size = 0;           ///< size: the property data's size
  std::vector<UInt8> data;   ///< get: plain property data (at most the request's buffer); inspect
                             ///< "recording": whole float samples
  cf::Ref<> value;           ///< get: a CF value, as a property list...
  bool null = false;         ///< ...or a NULL CF value
  SInt64 token = 0;          ///< listen: the listener; createIOProc: the IO proc
  AudioObjectID object = 0;  ///< createTap, createAggregate: the object made
  struct Counts {
    SInt64 taps = 0;
    SInt64 aggregates = 0;
    SInt64 ioProcs = 0;
    SInt64 listeners = 0;
    SInt64 clients = 0;
    SInt64 dropped = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  } counts;            ///< inspect "counts"
  std::string reason;  ///< a failed request: why, in one line, when the daemon says (optional)

  friend bool operator==(const Reply& a, const Reply& b);
};

/// The reply to `request` in this message (or these bytes), validated against the request: its
/// id, a status, and exactly the fields of the operation's reply when the status is 0 (none
/// otherwise). WireError says what is wrong.
Reply decodeReply(const Request& request, const Message& message);
Reply decodeReply(const Request& request, std::span<const UInt8> bytes);
/// The reply to `request` as a message: its status alone when it is not 0, the fields of the
/// operation's reply beside it when it is.
Message encode(const Request& request, const Reply& reply);

/// A listener's changes, as the daemon tells its client ("changed").
struct Notification {
  SInt64 token = 0;  ///< the listener
  AudioObjectID object = 0;
  std::vector<AudioObjectPropertyAddress> addresses;

  friend bool operator==(const Notification& a, const Notification& b);
};

/// Whether a message from the daemon is a notification ("op" names it) rather than a reply.
[[nodiscard]] bool isNotification(const Message& message);
/// The notification in this message (or these bytes), validated; WireError says what is wrong.
Notification decodeNotification(const Message& message);
Notification decodeNotification(std::span<const UInt8> bytes);
Message encode(const Notification& notification);

}  // namespace platform::daemon
