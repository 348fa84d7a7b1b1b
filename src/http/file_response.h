// Answers a request with the contents of a file, following the HTTP/1.1
// rules for conditional and byte-range requests (RFC 9110 sections 13 and
// 14) for a resource that has a modification time and no entity tag.
//
// Choices where the rules leave room:
// - a Range header with several ranges is not split into a multipart answer:
//   it gets the whole file (200) when any of its ranges is satisfiable, 416
//   when none is;
// - a Range header that is malformed, or names a unit other than bytes, is
//   ignored (200 with the whole file);
// - an If-Modified-Since date later than the present is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "http/server.h"

namespace pos::http {

// The request fields that decide the answer (first values; empty = absent).
struct FileConditions {
  std::string method{};
  std::string range{};
  std::string ifRange{};
  std::string ifMatch{};
  std::string ifNoneMatch{};
  std::string ifModifiedSince{};
  std::string ifUnmodifiedSince{};
};

FileConditions fileConditions(const Request& r);

// The decision: the status and, for 200 and 206, which bytes to send.
struct FilePlan {
  int status = 200;     // 200, 206, 304, 412 or 416
  uint64_t first = 0;   // offset of the first byte sent
  uint64_t length = 0;  // number of bytes sent
};

// Pure decision for a file of `size` bytes last modified at `modified`, both
// times in whole seconds since the Unix epoch; `now` is the present.
FilePlan planFileAnswer(const FileConditions& c, uint64_t size, int64_t modified, int64_t now);

// Answers `r` with the file at `path`. Keeps a Content-Type set before (or
// sets application/octet-stream) and adds Content-Length, Last-Modified
// (IMF-fixdate) and "Accept-Ranges: bytes"; 206 answers carry Content-Range.
// 304 has no body (and the Content-Length of the whole file). 412, 416 and
// 500 get the server's plain-text form ("Content-Range: bytes */size" on
// 416) without any Content-Disposition set before; 500 answers a file that
// cannot be opened, measured or read before its first block is written. The
// file is read and sent in blocks, never held whole. A client that goes away
// ends the transfer quietly; a read failure after the first block closes the
// connection, so the client sees the answer cut short rather than complete.
// The file is closed before the function returns. Same thread rules as the
// writer.
void serveFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path);

}  // namespace pos::http
