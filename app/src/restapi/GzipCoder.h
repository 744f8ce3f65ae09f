#pragma once
// The gzip form (RFC 1952) of an answer, made with zlib and libdeflate.
//
// zlib at level 2 with a 32 KiB window and memory level 7, measured on the browser's
// poll of 127 devices x 4 loops (63,645 bytes of JSON, callgrind, per answer):
//   level 1: 4,873 bytes, 1.20 M instructions;  level 2: 4,421 bytes, 1.15 M;
//   level 4: 3,933 bytes, 2.84 M;  level 6 (zlib's default): 3,630 bytes, 3.21 M;
//   a 16 KiB window: 4,910 bytes, 1.68 M (the window slides over the answer).
// A fifth of that was the CRC-32 that gzip carries, zlib's own (about 4 instructions
// a byte, 250,000 per answer): zlib now writes raw deflate, the gzip header and
// trailer are written here, and the CRC-32 is libdeflate's (17,000 per answer; the
// same sum). libdeflate's own compression at level 1 took 1.0 M for a 3,823-byte
// answer, zlib's raw deflate at level 2 0.79 M (memory levels 4 to 9 and levels 1
// and 3: no cheaper; a 16 KiB window 1.29 M). Level 2 is the smallest answer
// before the cost doubles. A stream is about 200 KiB of zlib's tables, set up once
// and kept: streams made for one answer each left their tables' free space in the
// heaps of the web server's workers (reading every device's error list of 4,096
// entries from four clients, plain and gzip: 25.5 MiB afterwards with a stream per
// answer and four answers kept by GzipAnswers, 23.1 MiB with two streams and two
// answers). Two answers are compressed at a time; a third waits for a stream.
//
// Threads: any. The streams are guarded by mutex_ and handed out one to a thread;
// a stream is used outside the lock.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace restapi {

class GzipCoder {
 public:
  GzipCoder();
  ~GzipCoder();
  GzipCoder(const GzipCoder&) = delete;
  GzipCoder& operator=(const GzipCoder&) = delete;

  // text, compressed whole. std::runtime_error when zlib fails (out of memory).
  std::string Compress(std::string_view text);

 private:
  struct Stream;
  struct StreamDeleter {
    void operator()(Stream* stream) const;
  };
  using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

  StreamPtr Take();
  void Give(StreamPtr stream);

  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<StreamPtr> idle_;  // guarded by mutex_
  std::size_t made_ = 0;         // guarded by mutex_
};

}  // namespace restapi
