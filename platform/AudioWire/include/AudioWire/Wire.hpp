#pragma once

// The audio daemon's wire, in three parts:
//
// - Framing.hpp: frames (a length and a binary property list) and the checks made on their
//   bodies before they are read (size, nesting), `Message`, `WireError`;
// - Protocol.hpp: the protocol table, and the requests, replies and notifications built and
//   checked from it;
// - Connection.hpp: one end of a connection (frames over a UNIX-domain stream socket, a file
//   descriptor passed beside a frame, the peer's credentials).

#include <AudioWire/Connection.hpp>
#include <AudioWire/Framing.hpp>
#include <AudioWire/Protocol.hpp>
