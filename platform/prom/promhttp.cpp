#include "platform/prom/promhttp.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/prom/exposition.h"

namespace prom {
namespace {

// What one scrape needs: the gathered samples, the body in each form it
// takes on its way out, and the compressors. Kept for the next scrape, so
// that scraping the same host again allocates nothing once the sizes have
// settled, and glibc has nothing to hand back to the kernel only to fault it
// in again.
struct ScrapeBuffers {
  GatherResult gathered;
  TextWriter text;
  std::string encoded;  // a format other than text
  std::string packed;
  Compressor compressor;
};

// Idle buffers, one set per scrape running or being sent at once up to
// kKeepIdle: as many as the worker threads that serve scrapes by default,
// and one for a response still on its way out. Sets beyond that are freed
// when their response has been sent.
class BufferPool {
 public:
  // The set goes back to the pool when the last reference to it (or to a
  // body in it) is dropped.
  std::shared_ptr<ScrapeBuffers> Take() {
    std::unique_ptr<ScrapeBuffers> b;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        b = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!b) b = std::make_unique<ScrapeBuffers>();
    return {b.release(), [this](ScrapeBuffers* used) { Give(std::unique_ptr<ScrapeBuffers>(used)); }};
  }

 private:
  void Give(std::unique_ptr<ScrapeBuffers> b) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kKeepIdle) idle_.push_back(std::move(b));
  }

  static constexpr std::size_t kKeepIdle = 5;
  std::mutex mu_;
  std::vector<std::unique_ptr<ScrapeBuffers>> idle_;
};

BufferPool& bufferPool() {
  // Never destroyed: scrapes may still run on worker threads while the process exits.
  static BufferPool* const pool = new BufferPool();
  return *pool;
}

}  // namespace

void ServeMetrics(const Gatherer& g, http::ResponseWriter& w, const http::Request& r, ServeOptions options) {
  std::shared_ptr<ScrapeBuffers> buffers = bufferPool().Take();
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
  Encoding encoding = NegotiateEncoding(r.header.Fields());
  w.header().Set("Content-Type", ContentType(negotiated));

  const std::string* body = &buffers->encoded;
  if (negotiated.format == Format::Text) {
    body = &buffers->text.Write(gathered);
  } else {
    buffers->encoded.clear();
    Encode(buffers->encoded, negotiated.format, gathered.families);
  }
  // The response is sent from the pooled buffers, which the writer holds
  // until then: the bodies in memory are bounded by the sets the pool
  // lends, not by the connections waiting for an answer.
  if (encoding != Encoding::Identity && buffers->compressor.Compress(encoding, *body, buffers->packed)) {
    body = &buffers->packed;
    w.header().Set("Content-Encoding", std::string(EncodingName(encoding)));
  }
  w.SetBody(std::shared_ptr<const std::string>(std::move(buffers), body));
}

http::Handler HandlerFor(std::shared_ptr<const Gatherer> g) {
  return [g = std::move(g)](http::ResponseWriter& w, const http::Request& r) { ServeMetrics(*g, w, r); };
}

}  // namespace prom
