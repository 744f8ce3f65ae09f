#pragma once
// A file as the answer to a GET or HEAD: whole, one range of it, 304 or 416.

#include <string>

struct mg_connection;

namespace log4cpp {
class Category;
}

namespace restapi {

// civetweb's own file sending (mg_send_file, and the document root) gets ranges past
// the end wrong: "bytes=0-5" of an empty file announced one byte and sent none,
// "bytes=3-" of a 1-byte file announced -2; clients waited for bytes that never came.
// This answer takes the range from ByteRange, announces exactly the bytes it then
// sends from the same open file, and closes the connection after it (the web server
// keeps none alive), so an answer cut short (the file shrank, the server stops) is
// seen as such. Its Etag is civetweb's ("mtime in hex.size"), so a browser's cached
// tag of a file civetweb sent matches; If-None-Match gives 304, an If-Range that does
// not match sends the whole file.
//
// Threads: any worker; every call has its own descriptor.
class FileAnswer {
 public:
  // Answers with the regular file at path and returns the status sent; 0 (nothing
  // sent) when path names no regular file that can be read. Throws
  // std::runtime_error when the connection cannot take the head (see WriteResponse).
  static int Send(log4cpp::Category& log, struct mg_connection* conn, const std::string& path);

  // For the document root: the file that the request's decoded, cleaned path names
  // below root (a directory's index.html), or "" when the path is not a plain one
  // this answer takes (a segment that starts with a dot, a backslash, no leading
  // slash), so that the web server answers it as ever.
  static std::string DocumentFile(const std::string& root, const char* uri);
};

}  // namespace restapi
