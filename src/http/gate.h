// The request gate: the program's whole security boundary. Every request
// gets the security headers; the host must be the program's own address;
// the page needs the session key in its address, the API the key header and
// a same-origin Origin (when sent). Every refusal closes the connection; a
// request that passes trusts it (Request::trustConnection). API requests run
// one at a time under the API mutex, their bodies read whole before it is
// taken (or, for the routes that decode a body as it arrives, read and
// decoded before it is taken).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "http/address.h"
#include "http/routes.h"
#include "http/server.h"

namespace pos::http {

// Compares two texts in time independent of where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

class Gate {
 public:
  // `services`, `apiMutex` (held for the whole of every API request) and
  // `page` must outlive the gate.
  Gate(Services services, std::mutex& apiMutex, std::string_view page);

  // The server's only handler. Thread-safe.
  void handler(ResponseWriter& w, Request& r);

 private:
  const Services services_;
  std::mutex& apiMutex_;
  std::string_view page_;
  RouteTable routes_;
};

}  // namespace pos::http
