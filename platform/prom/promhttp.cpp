#include "platform/prom/promhttp.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/prom/exposition.h"

namespace prom {
namespace {

// What one scrape needs besides the body: the gathered samples, the
// uncompressed text on its way to the compressor, and the compressors. Kept
// for the next scrape, so that scraping the same host again allocates
// nothing once the sizes have settled, and glibc has nothing to hand back to
// the kernel only to fault it in again.
struct ScrapeBuffers {
  GatherResult gathered;
  TextWriter text;
  std::string plain;
  std::string packed;
  Compressor compressor;
};

// Idle buffers, one set per scrape running at once up to kKeepIdle: as many
// as the worker threads that serve scrapes by default. Sets beyond that are
// freed when their scrape ends.
class BufferPool {
 public:
  std::unique_ptr<ScrapeBuffers> Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<ScrapeBuffers> b = std::move(idle_.back());
        idle_.pop_back();
        return b;
      }
    }
    return std::make_unique<ScrapeBuffers>();
  }

  void Give(std::unique_ptr<ScrapeBuffers> b) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kKeepIdle) idle_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeepIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<ScrapeBuffers>> idle_;
};

BufferPool& bufferPool() {
  // Never destroyed: scrapes may still run on worker threads while the process exits.
  static BufferPool* const pool = new BufferPool();
  return *pool;
}

class PooledBuffers {
 public:
  PooledBuffers() : b_(bufferPool().Take()) {}
  ~PooledBuffers() { bufferPool().Give(std::move(b_)); }
  PooledBuffers(const PooledBuffers&) = delete;
  PooledBuffers& operator=(const PooledBuffers&) = delete;
  ScrapeBuffers* operator->() const { return b_.get(); }

 private:
  std::unique_ptr<ScrapeBuffers> b_;
};

}  // namespace

void ServeMetrics(const Gatherer& g, http::ResponseWriter& w, const http::Request& r, ServeOptions options) {
  PooledBuffers buffers;
  GatherResult& gathered = buffers->gathered;
  g.GatherInto(gathered);
  if (gathered.err) {
    std::string text = "An error has occurred while serving metrics:\n\n";
    text += gathered.err.message();
    w.header().Del("Content-Encoding");
    http::Error(w, text, 500);
    return;
  }

  NegotiatedFormat negotiated = NegotiateFormat(r.header.Get("Accept"), options.openMetrics);
  Encoding encoding = NegotiateEncoding(r.header);
  w.header().Set("Content-Type", ContentType(negotiated));

  auto encode = [&](std::string& out) {
    if (negotiated.format == Format::Text) {
      buffers->text.Append(out, gathered);
    } else {
      Encode(out, negotiated.format, gathered.families);
    }
  };
  if (encoding == Encoding::Identity) {
    encode(w.Body());
    return;
  }

  std::string& plain = buffers->plain;
  plain.clear();
  encode(plain);
  // Compressed into the pooled buffer and copied: the body then holds only
  // the compressed size, not the compressor's worst case.
  if (buffers->compressor.Compress(encoding, plain, buffers->packed)) {
    w.Body().assign(buffers->packed);
    w.header().Set("Content-Encoding", std::string(EncodingName(encoding)));
  } else {
    w.Body().assign(plain);
  }
}

http::Handler HandlerFor(std::shared_ptr<const Gatherer> g) {
  return [g = std::move(g)](http::ResponseWriter& w, const http::Request& r) { ServeMetrics(*g, w, r); };
}

}  // namespace prom
