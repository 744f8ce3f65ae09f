#include "restapi/GzipCoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace restapi {

namespace {

constexpr int kLevel = 2;
// A 32 KiB window, raw deflate: the gzip wrapper is written here, so that the
// CRC-32 is libdeflate's (see the header).
constexpr int kWindowBits = -15;
constexpr int kMemoryLevel = 7;
// Streams made at most, each kept for reuse.
constexpr std::size_t kStreams = 2;
// deflate writes this much at a time; the poll's answer fits into one.
constexpr std::size_t kOutputStep = 16 * 1024;

}  // namespace

struct GzipCoder::Stream {
  z_stream z;
  // Where deflate writes, kept with the stream: a string resized for it was
  // filled with zeros first, a sixth of compressing the poll's answer under callgrind.
  std::unique_ptr<unsigned char[]> buffer{new unsigned char[kOutputStep]};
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

namespace {

// RFC 1952: no name, no time stamp, no extra fields; OS "unknown", as zlib writes it.
constexpr unsigned char kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};

void AppendLittleEndian(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFFu);
  }
}

}  // namespace

std::string GzipCoder::Compress(std::string_view text) {
  const uint32_t crc = libdeflate_crc32(0, text.data(), text.size());
  StreamPtr stream = Take();
  z_stream& z = stream->z;
  // zlib takes a non-const pointer but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof(kHeader));
  int result = Z_OK;
  try {
    while (result == Z_OK) {
      z.next_out = stream->buffer.get();
      z.avail_out = static_cast<uInt>(kOutputStep);
      result = deflate(&z, Z_FINISH);
      out.append(reinterpret_cast<const char*>(stream->buffer.get()), kOutputStep - z.avail_out);
    }
  } catch (...) {
    Give(std::move(stream));
    throw;
  }
  Give(std::move(stream));
  if (result != Z_STREAM_END) {
    throw std::runtime_error("zlib: compression failed");
  }
  AppendLittleEndian(out, crc);
  AppendLittleEndian(out, static_cast<uint32_t>(text.size()));  // the size modulo 2^32
  return out;
}

}  // namespace restapi
