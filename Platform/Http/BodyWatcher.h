#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

// Sees a file body (FileBody) as the transport reads it for sending: what the server may get, in the
// order it goes out, and the moment before the last of it leaves. Each call comes on the transfer's
// thread, one transfer at a time.
class BodyWatcher {
 public:
  virtual ~BodyWatcher() = default;

  // Sending starts (again) at `offset` of the body: 0 for every attempt and every hop of a redirect,
  // anything curl rewinds to when it sends the body again on a fresh connection.
  virtual void startsAt(std::int64_t offset) = 0;
  // The next piece read for sending, before it is handed to the network.
  virtual void read(std::string_view piece) = 0;
  // Every byte of the body has been read and the last piece is not handed to the network yet (an
  // empty body: the request has not gone out yet). A throw ends the transfer there, so the server
  // never gets the whole body; the transport rethrows it to its caller.
  virtual void beforeLastPiece() = 0;
};

}  // namespace qm
