// Body compression. Each worker thread keeps one compressor of each kind
// and resets it per body, so a scrape does not pay for setting up the
// compressor's tables on the heap every time.

#include <zlib.h>
#include <zstd.h>

#include <climits>

#include "platform/prom/exposition.h"

namespace prom {
namespace {

// Speed over ratio: the bodies are a few KiB and compressing them must stay
// a small part of a scrape's cost.
constexpr int kZstdLevel = 1;

bool gzip(std::string_view input, std::string& out) {
  struct Stream {
    z_stream z{};
    bool ready = false;
    ~Stream() {
      if (ready) deflateEnd(&z);
    }
  };
  thread_local Stream stream;
  if (input.size() > UINT_MAX) return false;
  if (!stream.ready) {
    // 15 + 16: the largest window, with the gzip wrapper instead of zlib's.
    if (deflateInit2(&stream.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    stream.ready = true;
  } else if (deflateReset(&stream.z) != Z_OK) {
    return false;
  }
  z_stream& z = stream.z;
  out.resize(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
  out.resize(z.total_out);
  return true;
}

bool zstd(std::string_view input, std::string& out) {
  struct Context {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ~Context() { ZSTD_freeCCtx(cctx); }
  };
  thread_local Context context;
  if (context.cctx == nullptr) return false;
  out.resize(ZSTD_compressBound(input.size()));
  std::size_t n = ZSTD_compressCCtx(context.cctx, out.data(), out.size(), input.data(), input.size(), kZstdLevel);
  if (ZSTD_isError(n)) return false;
  out.resize(n);
  return true;
}

}  // namespace

bool Compress(Encoding encoding, std::string_view input, std::string& out) {
  switch (encoding) {
    case Encoding::Identity: break;
    case Encoding::Gzip: return gzip(input, out);
    case Encoding::Zstd: return zstd(input, out);
  }
  out.assign(input);
  return true;
}

}  // namespace prom
