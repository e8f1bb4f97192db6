// Body compression. A Compressor keeps one stream of each kind and resets it
// per body, so a scrape does not pay for setting up the compressor's tables
// on the heap every time.

#include <zlib.h>
#include <zstd.h>

#include <climits>

#include "platform/prom/exposition.h"

namespace prom {
namespace {

// Speed over ratio: the bodies are a few KiB and compressing them must stay
// a small part of a scrape's cost.
constexpr int kZstdLevel = 1;

}  // namespace

struct Compressor::Streams {
  z_stream gzip{};
  bool gzipReady = false;
  ZSTD_CCtx* zstd = nullptr;

  ~Streams() {
    if (gzipReady) deflateEnd(&gzip);
    ZSTD_freeCCtx(zstd);
  }

  bool Gzip(std::string_view input, std::string& out) {
    if (input.size() > UINT_MAX) return false;
    if (!gzipReady) {
      // 15 + 16: the largest window, with the gzip wrapper instead of zlib's.
      if (deflateInit2(&gzip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
      }
      gzipReady = true;
    } else if (deflateReset(&gzip) != Z_OK) {
      return false;
    }
    out.resize(deflateBound(&gzip, static_cast<uLong>(input.size())));
    gzip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    gzip.avail_in = static_cast<uInt>(input.size());
    gzip.next_out = reinterpret_cast<Bytef*>(out.data());
    gzip.avail_out = static_cast<uInt>(out.size());
    if (deflate(&gzip, Z_FINISH) != Z_STREAM_END) return false;
    out.resize(gzip.total_out);
    return true;
  }

  bool Zstd(std::string_view input, std::string& out) {
    if (zstd == nullptr) zstd = ZSTD_createCCtx();
    if (zstd == nullptr) return false;
    out.resize(ZSTD_compressBound(input.size()));
    std::size_t n = ZSTD_compressCCtx(zstd, out.data(), out.size(), input.data(), input.size(), kZstdLevel);
    if (ZSTD_isError(n)) return false;
    out.resize(n);
    return true;
  }
};

Compressor::Compressor() = default;
Compressor::~Compressor() = default;

bool Compressor::Compress(Encoding encoding, std::string_view input, std::string& out) {
  if (encoding == Encoding::Identity) {
    out.assign(input);
    return true;
  }
  if (!streams_) streams_ = std::make_unique<Streams>();
  return encoding == Encoding::Gzip ? streams_->Gzip(input, out) : streams_->Zstd(input, out);
}

}  // namespace prom
