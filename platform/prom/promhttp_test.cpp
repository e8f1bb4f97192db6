/*
 * Serves scrapes in-process and checks the resulting headers and bodies: a fixture builds a
 * registry of three families and its reference text, sends requests with chosen headers through
 * ServeMetrics, and compares what comes back after undoing compression or parsing the protobuf
 * forms. Reference bodies come from gathering the same samples separately and encoding them by a
 * direct call, so a mismatch points at negotiation, buffer reuse or compression. Tests outside the
 * fixture build their own registries for encoder edge cases, gathering errors and bodies held
 * across scrapes. The buffer pool is process-wide, so the tests share it and may start with sets
 * used by earlier ones.
 */
#include "platform/prom/promhttp.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <thread>

#include "platform/prom/exposition.h"
#include "platform/prom/metrics.pb.h"
#include "platform/prom/test_collector.h"

namespace prom {
namespace {

namespace dto = io::prometheus::client;
using ::testing::ElementsAre;
using testing::RegistryOf;
using testing::Sample;

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

class ServeMetricsTest : public ::testing::Test {
 protected:
  // The samples go in out of order on purpose: cpu and mem come before blkio, and device 8:0
  // before 253:0. Gathering has to put blkio first, and 253:0 ahead of 8:0 because labels sort
  // byte-wise and '2' is less than '8'.
  ServeMetricsTest() {
    auto blkio = NewDesc("cgroup_blkio_bytes_total", "Block I/O statistics in bytes.",
                         {"controller", "cgroup", "device", "operation"});
    auto cpu = NewDesc("cgroup_cpu_usage_seconds_total", "Total CPU usage in seconds.", {"controller", "cgroup"});
    auto mem = NewDesc("cgroup_memory_usage_bytes", "Memory usage in bytes.", {"controller", "cgroup"});
    reg_ = RegistryOf({
        Sample(cpu, {"cpuacct", "/"}, 18446744073.709553),
        Sample(mem, {"memory", "/"}, 1048576),
        Sample(blkio, {"blkio", "/", "8:0", "Read"}, 7),
        Sample(blkio, {"blkio", "/", "253:0", "Write"}, 4096),
    });
    GatherResult r = reg_->Gather();
    // Encoded while r is alive, since the families are views into memory r owns; text_ is a copy
    // that no later scrape can touch.
    AppendText(text_, r.families);
  }

  // Runs one scrape with the given request headers. The returned writer still holds the pooled
  // buffers its body lies in, so keeping it alive makes the next scrape use another set, and
  // dropping it gives the set back. Only reads the fixture, which lets the concurrent test call it
  // from several threads.
  http::ResponseWriter serve(std::vector<std::pair<std::string, std::string>> headers, ServeOptions options = {}) {
    http::Request req;
    req.method = "GET";
    req.path = "/metrics";
    for (auto& [k, v] : headers) req.header.Add(k, v);
    http::ResponseWriter w;
    ServeMetrics(*reg_, w, req, options);
    return w;
  }

  std::shared_ptr<Registry> reg_;
  // Written by AppendText, whereas ServeMetrics uses the pooled TextWriter: comparing the two also
  // checks that both writers agree byte for byte.
  std::string text_;
};

TEST_F(ServeMetricsTest, PlainRequestGetsUncompressedText) {
  http::ResponseWriter w = serve({});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.header().Get("Content-Type"), kTextType);
  EXPECT_FALSE(w.header().Has("Content-Encoding"));
  EXPECT_EQ(w.BodyView(), text_);
  EXPECT_THAT(w.BodyView(), ::testing::StartsWith("# HELP cgroup_blkio_bytes_total "));
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only a gzip wrapper, so a raw or
  // zlib-wrapped stream fails here. EXPECT is used because ASSERT needs a function returning void.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // Room for 64 KiB. Inflating in one call with Z_FINISH reaches Z_STREAM_END only if the whole
  // output fits, so a larger fixture would need a larger buffer here and in unzstd.
  std::string out(1 << 16, '\0');
  // zlib declares its input pointer non-const, but inflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string unzstd(const std::string& in) {
  std::string out(1 << 16, '\0');
  std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  // On failure n holds an error code that reads as a huge size, so resizing to it would throw
  // instead of letting the test report the error.
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

TEST_F(ServeMetricsTest, CompressedBodiesHoldTheText) {
  // Twice each: the second scrape on this thread reuses the compressor.
  for (int round = 0; round < 2; ++round) {
    // With equal weights gzip is chosen; below, q=0.5 drops it behind zstd, whose weight defaults
    // to 1. Both writers live to the end of the round and are released in reverse order, so the
    // pool, which hands out the last set returned, gives each encoding its own earlier set again.
    http::ResponseWriter gz = serve({{"Accept-Encoding", "gzip, zstd"}});
    EXPECT_EQ(gz.header().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.header().Get("Content-Type"), kTextType);
    EXPECT_EQ(gunzip(gz.BodyView()), text_);

    http::ResponseWriter zs = serve({{"Accept-Encoding", "gzip;q=0.5, zstd"}});
    EXPECT_EQ(zs.header().Get("Content-Encoding"), "zstd");
    EXPECT_EQ(unzstd(zs.BodyView()), text_);
  }
  // A weight of 0 refuses gzip, and with nothing else named the body goes out uncompressed.
  http::ResponseWriter none = serve({{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_FALSE(none.header().Has("Content-Encoding"));
  EXPECT_EQ(none.BodyView(), text_);
}

// Reads a delimited body with the generated classes and checks that they
// would have written the very same bytes.
std::vector<dto::MetricFamily> parseDelimited(const std::string& body) {
  // The body is a run of messages, each preceded by its length as a varint.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::vector<dto::MetricFamily> families;
  std::string reencoded;
  while (in.CurrentPosition() < static_cast<int>(body.size())) {
    std::uint32_t size = 0;
    if (!in.ReadVarint32(&size)) {
      ADD_FAILURE() << "bad length at " << in.CurrentPosition();
      break;
    }
    // The limit makes the parser stop at the end of this message instead of reading on into the
    // next length. It must be popped again before that length can be read.
    auto limit = in.PushLimit(static_cast<int>(size));
    bool parsed = families.emplace_back().ParseFromCodedStream(&in) && in.ConsumedEntireMessage();
    in.PopLimit(limit);
    if (!parsed) {
      ADD_FAILURE() << "bad message at " << in.CurrentPosition();
      break;
    }
    std::string message = families.back().SerializeAsString();
    {
      google::protobuf::io::StringOutputStream sink(&reencoded);
      // The temporary stream is destroyed at the end of this statement and the sink at the end of
      // the block. That hands back the unused part of the buffer, so the message appended next
      // follows the length directly.
      google::protobuf::io::CodedOutputStream(&sink).WriteVarint32(static_cast<std::uint32_t>(message.size()));
    }
    reencoded += message;
  }
  EXPECT_EQ(body, reencoded);
  return families;
}

// Each thread keeps its own compressors: concurrent scrapes must not mix them.
TEST_F(ServeMetricsTest, ConcurrentCompressedScrapesStayIntact) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. At the same i, threads 0 and 2
    // ask for one encoding and 1 and 3 for the other, and each thread alternates, so sets of
    // buffers with their compressors pass between threads and encodings.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        bool gzip = (i + t) % 2 == 0;
        http::ResponseWriter w = serve({{"Accept-Encoding", gzip ? "gzip" : "zstd"}});
        if ((gzip ? gunzip(w.BodyView()) : unzstd(w.BodyView())) != text_) ++bad;
      }
    });
  }
  // Joining comes first: the threads use the fixture and the counter by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(ServeMetricsTest, DelimitedBodyParsesBack) {
  // Protobuf wins on weight, 0.7 against 0.3; the weight itself does not appear in the answered
  // Content-Type.
  http::ResponseWriter w = serve({{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                                             "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  EXPECT_EQ(w.header().Get("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  std::vector<dto::MetricFamily> families = parseDelimited(w.BodyView());
  ASSERT_EQ(families.size(), 3u);
  const dto::MetricFamily& blkio = families[0];
  EXPECT_EQ(blkio.name(), "cgroup_blkio_bytes_total");
  EXPECT_EQ(blkio.help(), "Block I/O statistics in bytes.");
  // The type comes from the sample, not from the name: Sample without a type makes a gauge, even
  // for a name ending in _total.
  EXPECT_EQ(blkio.type(), dto::GAUGE);
  ASSERT_EQ(blkio.metric_size(), 2);
  const dto::Metric& first = blkio.metric(0);
  std::vector<std::string> labels;
  for (const auto& lp : first.label()) labels.push_back(lp.name() + "=" + lp.value());
  // Pairs follow the byte-wise order of label names, so cgroup precedes controller although the
  // descriptor declares them the other way round.
  EXPECT_THAT(labels, ElementsAre("cgroup=/", "controller=blkio", "device=253:0", "operation=Write"));
  EXPECT_EQ(first.gauge().value(), 4096);
  EXPECT_FALSE(first.has_timestamp_ms());
  EXPECT_EQ(families[1].name(), "cgroup_cpu_usage_seconds_total");
  // Exact comparison is right here, since the binary form carries the double's bits without
  // rounding through text.
  EXPECT_EQ(families[1].metric(0).gauge().value(), 18446744073.709553);
  EXPECT_EQ(families[2].name(), "cgroup_memory_usage_bytes");
}

TEST_F(ServeMetricsTest, ProtoTextFormsHoldOneMessagePerFamily) {
  struct Case {
    std::string encoding;
    std::string separator;  // between the printed messages
  };
  // The multi-line form has single newlines inside a message, so only an empty line can mark its
  // end; the compact form keeps a message on one line and needs just the newline.
  const Case cases[] = {{"text", "\n\n"}, {"compact-text", "\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    http::ResponseWriter w =
        serve({{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=" +
                              c.encoding}});
    EXPECT_EQ(w.header().Get("Content-Type"),
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=" + c.encoding +
                  "; escaping=underscores");
    std::string body = w.BodyView();
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t end = body.find(c.separator, pos);
      ASSERT_NE(end, std::string::npos) << "every message ends with the separator";
      std::string message = body.substr(pos, end - pos);
      if (c.encoding == "compact-text") {
        EXPECT_EQ(message.find('\n'), std::string::npos);
      }
      dto::MetricFamily mf;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(message, &mf)) << message;
      names.push_back(mf.name());
      pos = end + c.separator.size();
    }
    EXPECT_THAT(names,
                ElementsAre("cgroup_blkio_bytes_total", "cgroup_cpu_usage_seconds_total", "cgroup_memory_usage_bytes"));
  }
}

TEST_F(ServeMetricsTest, EscapingParameterOnlyChangesTheHeader) {
  http::ResponseWriter w = serve({{"Accept", "text/plain;escaping=allow-utf-8"}});
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_EQ(w.BodyView(), text_);
  // OpenMetrics is the only type accepted here, yet the option is off, so the answer falls back to
  // text instead of being refused.
  http::ResponseWriter om = serve({{"Accept", "application/openmetrics-text;version=1.0.0"}});
  EXPECT_EQ(om.header().Get("Content-Type"), kTextType);
}

TEST_F(ServeMetricsTest, OpenMetricsWhenOfferedInEveryCompression) {
  std::string openMetrics;
  // The temporary result lives until the end of this statement, long enough for the encoder to
  // copy what the families view.
  AppendOpenMetrics(openMetrics, reg_->Gather().families);
  const ServeOptions on{.openMetrics = true};
  const std::string accept = "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5";
  // Text scrapes in between: the text body kept for reuse stays the text's.
  for (int round = 0; round < 2; ++round) {
    http::ResponseWriter plain = serve({{"Accept", accept}}, on);
    EXPECT_EQ(plain.header().Get("Content-Type"),
              "application/openmetrics-text; version=1.0.0; charset=utf-8; escaping=underscores");
    EXPECT_FALSE(plain.header().Has("Content-Encoding"));
    EXPECT_EQ(plain.BodyView(), openMetrics);
    // Runs while plain still holds its set, so this scrape works in a different one; no Accept
    // header means text even with the option on.
    EXPECT_EQ(serve({}, on).BodyView(), text_);

    http::ResponseWriter gz = serve({{"Accept", accept}, {"Accept-Encoding", "gzip"}}, on);
    EXPECT_EQ(gz.header().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(gz.BodyView()), openMetrics);
    http::ResponseWriter zs = serve({{"Accept", accept}, {"Accept-Encoding", "zstd"}}, on);
    EXPECT_EQ(zs.header().Get("Content-Encoding"), "zstd");
    EXPECT_EQ(unzstd(zs.BodyView()), openMetrics);
    EXPECT_EQ(serve({{"Accept-Encoding", "gzip"}}, on).header().Get("Content-Type"), kTextType);
  }
  // Off, the same request gets the text and its type, as before the option.
  http::ResponseWriter off = serve({{"Accept", accept}});
  EXPECT_EQ(off.header().Get("Content-Type"), kTextType);
  EXPECT_EQ(off.BodyView(), text_);
}

TEST(Encode, DelimitedCarriesTypesValuesAndLongFields) {
  // For example, 300 is 2 * 128 + 44, written as the bytes 172 and 2. The enclosing message passes
  // 127 as well, so its own length prefix takes the longer form too.
  std::string longHelp(300, 'h');  // lengths above 127 take two varint bytes
  auto reg = RegistryOf({
      Sample(NewDesc("c_total", longHelp, {"a"}), {"\xc3\xbc"}, 1e300, ValueType::Counter),
      Sample(NewDesc("u", "", {}), {}, -0.5, ValueType::Untyped),
      Sample(NewDesc("g", "G.", {}), {}, 0),
  });
  std::string body;
  Encode(body, Format::ProtoDelimited, reg->Gather().families);
  std::vector<dto::MetricFamily> families = parseDelimited(body);
  // Sorted by name, the families are c_total, g, u, so index 1 is g although it was added last.
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].type(), dto::COUNTER);
  EXPECT_EQ(families[0].help(), longHelp);
  EXPECT_EQ(families[0].metric(0).counter().value(), 1e300);
  EXPECT_EQ(families[0].metric(0).label(0).value(), "\xc3\xbc");
  EXPECT_EQ(families[1].type(), dto::GAUGE);
  // A zero must still be written out: skipping it as a default would leave the gauge without a
  // value.
  EXPECT_TRUE(families[1].metric(0).gauge().has_value());
  EXPECT_EQ(families[2].type(), dto::UNTYPED);
  EXPECT_EQ(families[2].metric(0).untyped().value(), -0.5);
}

TEST(ServeMetrics, GatheringErrorGives500) {
  auto d = NewDesc("dup", "D.", {"device"});
  // The first two samples clash although their values differ, because identity is the name plus
  // the label values. The third is valid but is not served either: one gathering error turns the
  // whole answer into a 500.
  auto reg = RegistryOf({Sample(d, {"8:0"}, 1), Sample(d, {"8:0"}, 2), Sample(NewDesc("ok", "O.", {}), {}, 1)});
  http::Request req;
  // The error answer is produced before any encoding is negotiated, so it stays uncompressed even
  // for a client that accepts gzip.
  req.header.Add("Accept-Encoding", "gzip");
  http::ResponseWriter w;
  ServeMetrics(*reg, w, req);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header().Has("Content-Encoding"));
  EXPECT_EQ(w.BodyView(),
            "An error has occurred while serving metrics:\n\n"
            "1 error(s) occurred:\n"
            "* collected metric dup{device=\"8:0\"} was collected before with the same name and label values\n");
}

// A response is sent from its scrape's pooled buffers after the handler has
// returned: the scrapes that run meanwhile, more than the pool keeps, must
// not write into them, whether a value's text keeps its length or not.
TEST(ServeMetrics, HeldBodiesOutliveLaterScrapes) {
  auto d = NewDesc("work_total", "W.", {"unit"});
  // Scrapes 0 to 3 give 7, 1000, 2000 and 10: the text grows, keeps its length, then shrinks,
  // which covers both overwriting a value in place and moving what follows it.
  auto valueOf = [](int scrape) { return scrape % 3 == 0 ? 7.0 + scrape : 1e3 * scrape; };
  auto samplesOf = [&](int scrape) { return std::vector<Metric>{Sample(d, {"a"}, 1), Sample(d, {"b"}, valueOf(scrape))}; };
  std::atomic<int> scrapes{0};
  Registry reg;
  ASSERT_FALSE(reg.Register(std::make_shared<testing::FuncCollector>([&](const MetricSink& sink) {
    // Counts one per gathering, so a ServeMetrics that gathered twice would run ahead of the
    // expected values.
    for (Metric m : samplesOf(scrapes++)) sink(std::move(m));
  })));
  http::Request req;
  for (int round = 0; round < 3; ++round) {
    // Eight held responses need eight sets. When a round ends, five return to the pool and three
    // are freed, so the next round mixes used sets with fresh ones.
    std::vector<http::ResponseWriter> held(8);
    std::vector<std::string> expected;
    for (http::ResponseWriter& w : held) {
      std::string text;
      // Must come before ServeMetrics: it reads the number the coming scrape will use, and gathers
      // from a separate registry so that the counter does not move.
      AppendText(text, RegistryOf(samplesOf(scrapes))->Gather().families);
      expected.push_back(text);
      ServeMetrics(reg, w, req);
    }
    // Compared only after all eight scrapes have run, so that a later one writing into an earlier
    // body would show.
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].BodyView(), expected[i]) << round << " " << i;
  }
}

TEST(ServeMetrics, HandlerForServesTheGatherer) {
  auto reg = RegistryOf({Sample(NewDesc("up", "U.", {}), {}, 1)});
  // The handler shares ownership of the registry and serves with default options; a request
  // without headers gets plain text.
  http::Handler h = HandlerFor(reg);
  http::ResponseWriter w;
  h(w, http::Request{});
  EXPECT_EQ(w.BodyView(), "# HELP up U.\n# TYPE up gauge\nup 1\n");
}

}  // namespace
}  // namespace prom
