#include "platform/prom/promhttp.h"

#include <string>
#include <utility>

#include "platform/prom/exposition.h"

namespace prom {

void ServeMetrics(const Gatherer& g, http::ResponseWriter& w, const http::Request& r) {
  GatherResult gathered = g.Gather();
  if (gathered.err) {
    std::string text = "An error has occurred while serving metrics:\n\n";
    text += gathered.err.message();
    w.header().Del("Content-Encoding");
    http::Error(w, text, 500);
    return;
  }

  NegotiatedFormat negotiated = NegotiateFormat(r.header.Get("Accept"));
  Encoding encoding = NegotiateEncoding(r.header);
  w.header().Set("Content-Type", ContentType(negotiated));

  // The text and delimited encoders size the buffer once from an upper bound
  // of what they write.
  if (encoding == Encoding::Identity) {
    Encode(w.Body(), negotiated.format, gathered.families);
    return;
  }

  // The uncompressed text is only a step on the way; keeping its buffer per
  // thread spares an allocation per scrape.
  thread_local std::string plain;
  plain.clear();
  Encode(plain, negotiated.format, gathered.families);
  std::string& body = w.Body();
  if (Compress(encoding, plain, body)) {
    w.header().Set("Content-Encoding", std::string(EncodingName(encoding)));
  } else {
    body.assign(plain);
  }
  constexpr std::size_t kKeepAtMost = 1 << 20;
  if (plain.capacity() > kKeepAtMost) plain = std::string();
}

http::Handler HandlerFor(std::shared_ptr<const Gatherer> g) {
  return [g = std::move(g)](http::ResponseWriter& w, const http::Request& r) { ServeMetrics(*g, w, r); };
}

}  // namespace prom
