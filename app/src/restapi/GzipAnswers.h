#pragma once
// Which JSON answers go out compressed, and the compressed form of the last few.
//
// An answer is sent as gzip when the client accepts it and the answer is larger
// than one TCP segment; others, and every answer to a client that does not ask
// for gzip, go out as they always have. The browser polls the device list with
// ?cloops=1 every 5 s from every open tab: 64 kB with 127 devices x 4 loops, 4.4 kB
// as gzip. Between two changes of the loops the answer is the same text (the list
// keeps it), and compressing it (1.15 M instructions) costs ten times the rest of
// such a poll, so the gzip form of the last answers is kept with their text and
// given again to a request whose answer is the same text. The text is compared
// whole: a changed answer can never get an old compressed form.
//
// Threads: web-server workers, several at once. The kept answers are guarded by
// mutex_; compression runs outside the lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "restapi/GzipCoder.h"

namespace restapi {

class GzipAnswers {
 public:
  // Answers shorter than this go out as they are: one segment either way.
  static constexpr std::size_t kSmallest = 1400;

  // Whether an Accept-Encoding header value (null: no header) accepts gzip: a
  // "gzip" or "x-gzip" element whose q is not zero, or without one a "*" element
  // whose q is not zero.
  static bool Accepted(const char* accept_encoding);

  // The gzip form of text, the answer to the request for key (its path and query).
  std::shared_ptr<const std::string> Compressed(const std::string& key, std::string text);

 private:
  struct Kept {
    std::string key;
    std::string text;
    std::shared_ptr<const std::string> gzip;
  };
  // The poll's answer and one other (an error list being read meanwhile), the most
  // recently used first: each is kept with its text, up to 230 kB for an error list.
  static constexpr std::size_t kKept = 2;

  GzipCoder coder_;
  std::mutex mutex_;
  std::vector<Kept> kept_;  // guarded by mutex_
};

}  // namespace restapi
