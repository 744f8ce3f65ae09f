#include "restapi/GzipCoder.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace restapi {

namespace {

constexpr int kLevel = 2;
constexpr int kWindowBits = 15 + 16;  // a 32 KiB window; +16: the gzip wrapper
constexpr int kMemoryLevel = 7;
// Streams made at most, each kept for reuse.
constexpr std::size_t kStreams = 2;
// The compressed text grows in steps of this; the poll's answer fits into one.
constexpr std::size_t kOutputStep = 16 * 1024;

}  // namespace

struct GzipCoder::Stream {
  z_stream z;
};

void GzipCoder::StreamDeleter::operator()(Stream* stream) const {
  deflateEnd(&stream->z);
  delete stream;
}

GzipCoder::GzipCoder() = default;
GzipCoder::~GzipCoder() = default;

GzipCoder::StreamPtr GzipCoder::Take() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || made_ < kStreams; });
    if (!idle_.empty()) {
      StreamPtr stream = std::move(idle_.back());
      idle_.pop_back();
      return stream;
    }
    ++made_;
  }
  auto* stream = new Stream;
  std::memset(&stream->z, 0, sizeof(stream->z));
  if (deflateInit2(&stream->z, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete stream;
    Give(nullptr);
    throw std::runtime_error("zlib: cannot set up a gzip stream");
  }
  return StreamPtr(stream);
}

// A stream back, or nullptr for one that is gone (its place is free for a new one).
void GzipCoder::Give(StreamPtr stream) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stream && deflateReset(&stream->z) == Z_OK) {
      idle_.push_back(std::move(stream));
    } else {
      --made_;
    }
  }
  returned_.notify_one();
}

std::string GzipCoder::Compress(std::string_view text) {
  StreamPtr stream = Take();
  z_stream& z = stream->z;
  // zlib takes a non-const pointer but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  std::string out;
  int result = Z_OK;
  try {
    while (result == Z_OK) {
      const std::size_t before = out.size();
      out.resize(before + kOutputStep);
      z.next_out = reinterpret_cast<Bytef*>(&out[before]);
      z.avail_out = static_cast<uInt>(kOutputStep);
      result = deflate(&z, Z_FINISH);
      out.resize(out.size() - z.avail_out);
    }
  } catch (...) {
    Give(std::move(stream));
    throw;
  }
  Give(std::move(stream));
  if (result != Z_STREAM_END) {
    throw std::runtime_error("zlib: compression failed");
  }
  return out;
}

}  // namespace restapi
