#pragma once
// The part of a file a Range header asks for.

#include <cstdint>

namespace restapi {

// One "bytes=" range judged against a file's size. A range that reaches past the end
// is clipped to the last byte; one that starts past the end (or a suffix of 0 bytes,
// or any range of an empty file) cannot be satisfied (416 with "bytes */size"). A
// header that is malformed, of another unit, or asks for several ranges is ignored:
// the whole file goes out (several ranges would need a multipart answer, which no
// client of the box asks for; ignoring Range is always allowed).
struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable };

  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;  // kPart: the first and last byte sent, both within the file
  std::uint64_t last = 0;

  // header may be null (no Range header).
  static ByteRange Of(const char* header, std::uint64_t size);
};

}  // namespace restapi
