/*
 * Answers a request with a file, choosing between 200, 206, 304 and 416. Send opens the file once
 * and derives size, tags and range from that descriptor, then writes the head through
 * WriteResponse and the bytes through SendBytes. DocumentFile is the step before it for the
 * document root: it turns a URI into a path that Send can take.
 */
#include "restapi/FileAnswer.h"

#include <civetweb.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <log4cpp/Category.hh>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string_view>

#include "restapi/ByteRange.h"
#include "restapi/Responses.h"
#include "util/FileDescriptor.h"

namespace restapi {

namespace {

// Read and written in pieces of this size: the browser app's largest file in a few
// writes, on a worker's stack.
constexpr size_t kPieceSize = 16 * 1024;

std::string Etag(const struct stat& st) {
  char text[64];
  std::snprintf(text, sizeof text, "\"%lx.%" PRId64 "\"", static_cast<unsigned long>(st.st_mtime),
                static_cast<std::int64_t>(st.st_size));
  return text;
}

std::string LastModified(const struct stat& st) {
  std::tm utc{};
  gmtime_r(&st.st_mtime, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Sends bytes [first, first + count) of fd; false when the file or the client ended first.
bool SendBytes(struct mg_connection* conn, int fd, std::uint64_t first, std::uint64_t count) {
  char piece[kPieceSize];
  while (count > 0) {
    const size_t wanted = count < sizeof piece ? static_cast<size_t>(count) : sizeof piece;
    // Reads at an explicit offset, so the descriptor's own position plays no part. A result of 0
    // with bytes still owed means that the file has shrunk since its size was announced.
    const ssize_t got = ::pread(fd, piece, wanted, static_cast<off_t>(first));
    if (got <= 0) {
      return false;
    }
    if (mg_write(conn, piece, static_cast<size_t>(got)) != static_cast<int>(got)) {
      return false;
    }
    first += static_cast<std::uint64_t>(got);
    count -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

int FileAnswer::Send(log4cpp::Category& log, struct mg_connection* conn, const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return 0;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string etag = Etag(st);
  const std::string modified = LastModified(st);
  const char* const match = mg_get_header(conn, "If-None-Match");
  const char* const if_range = mg_get_header(conn, "If-Range");
  const bool head_only = std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") == 0;

  ByteRange range;
  // A client resuming a download sends the tag or date of the part it has. If neither matches,
  // range stays kWhole, since a part of the changed file would not fit the old one.
  if (if_range == nullptr || etag == if_range || modified == if_range) {
    range = ByteRange::Of(mg_get_header(conn, "Range"), size);
  }
  int status = 200;
  std::uint64_t first = 0;
  std::uint64_t count = size;
  std::string content_range;
  // Comes first, so that a client whose copy is current gets 304 even if it also sent a Range.
  if (match != nullptr && etag == match) {
    status = 304;
    count = 0;
  } else if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    status = 416;
    count = 0;
    content_range = "bytes */" + std::to_string(size);
  } else if (range.kind == ByteRange::Kind::kPart) {
    status = 206;
    first = range.first;
    // Both ends are included, hence the + 1: "bytes=100-" of 300 bytes gives 100 to 299, 200
    // bytes, "bytes 100-299/300".
    count = range.last - range.first + 1;
    content_range =
        "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
  }
  // Kept in a variable because the header table holds only a pointer to the text, which must stay
  // valid until WriteResponse has run.
  const std::string length = std::to_string(count);
  // In ascending order of their names, as WriteResponse takes them.
  HeaderField headers[8];
  // A 206 fills all eight places; a further header needs a larger array.
  size_t used = 0;
  headers[used++] = {"Accept-Ranges", "bytes"};
  headers[used++] = {"Cache-Control", "no-cache"};
  headers[used++] = {"Connection", "close"};
  // A length of 0 here would describe the file as empty, not the missing body.
  if (status != 304) {
    headers[used++] = {"Content-Length", length.c_str()};
  }
  if (!content_range.empty()) {
    headers[used++] = {"Content-Range", content_range.c_str()};
  }
  if (status == 200 || status == 206) {
    headers[used++] = {"Content-Type", mg_get_builtin_mime_type(path.c_str())};
  }
  headers[used++] = {"Etag", etag.c_str()};
  headers[used++] = {"Last-Modified", modified.c_str()};
  WriteResponse(log, conn, status, headers, headers + used, std::string_view());
  // HEAD gets the same head as GET, with the real length, but no bytes. By now the status is out,
  // so a failure can only be logged.
  if (!head_only && count > 0 && !SendBytes(conn, fd.Get(), first, count)) {
    log.warn("File answer of '%s' cut short: the file or the client ended first", path.c_str());
  }
  return status;
}

std::string FileAnswer::DocumentFile(const std::string& root, const char* uri) {
  // "/." catches "/../" as well as hidden names like "/.htpasswd", while a dot within a name, as
  // in "/app.js", passes.
  if (uri == nullptr || uri[0] != '/' || std::strchr(uri, '\\') != nullptr || std::strstr(uri, "/.") != nullptr) {
    return "";
  }
  std::string path = root + uri;
  struct stat st {};
  // A path that does not exist is returned unchanged; Send then finds nothing to open and returns
  // 0.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    path += path.back() == '/' ? "index.html" : "/index.html";
  }
  return path;
}

}  // namespace restapi
