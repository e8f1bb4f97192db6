/*
 * Runs tables of inputs through the target, path, host and address helpers and compares the
 * results with literal expectations. The tests share no state and can run in any order.
 * Expectations in the loops do not stop a test, and they print the input, so one run reports each
 * failing row by name. A new edge case in a table needs only a new row.
 */
#include "platform/http/target.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/address.h"

namespace http::detail {
namespace {

TEST(ParseTarget, FormsAndEscapes) {
  struct Case {
    std::string method;
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  // Rows holding "\0" build the string with an explicit length, since a plain literal would end at
  // the NUL. The "%zz" rows differ by place: malformed in the query it passes through raw, in the
  // path it fails the target.
  const Case cases[] = {
      {"GET", "/metrics", true, "/metrics", ""},
      {"GET", "/a%20b?x=%zz&y", true, "/a b", "x=%zz&y"},  // the query stays raw
      {"GET", "/a%2Fb", true, "/a/b", ""},
      {"GET", "/%ff%FE", true, "/\xff\xfe", ""},
      {"GET", "/%00", true, std::string("/\0", 2), ""},
      {"GET", "/a+b#c", true, "/a+b#c", ""},
      {"GET", "/?", true, "/", ""},
      {"GET", "http://host:80/p%41th?q=1", true, "/pAth", "q=1"},
      {"GET", "http://host", true, "/", ""},
      {"GET", "https://host?x", true, "/", "x"},
      {"OPTIONS", "*", true, "*", ""},
      {"GET", "/%zz", false, "", ""},
      {"GET", "/%4", false, "", ""},
      {"GET", "/abc%", false, "", ""},
      {"GET", "*", false, "", ""},
      {"GET", "metrics", false, "", ""},
      {"GET", "", false, "", ""},
      {"GET", "1http://host/", false, "", ""},
      {"GET", "http:/host/", false, "", ""},
      {"CONNECT", "host:443", false, "", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand so that a successful parse which left an output untouched, such as the
    // query of "/metrics", would show up as "stale".
    std::string path = "stale";
    std::string query = "stale";
    EXPECT_EQ(ParseTarget(c.method, c.target, path, query), c.ok) << c.target;
    // After a failure the outputs are unspecified, so they are compared only for accepted targets.
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

TEST(CleanPath, Table) {
  // Dots count only as a whole segment: "/..a/b.." and "/.../" come back unchanged. A final ".."
  // keeps a '/', as in "/a/b/.." to "/a/", unless it reaches the root.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/metrics", "/metrics"},
      {"//metrics", "/metrics"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/metrics/.", "/metrics/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"a/b", "/a/b"},
      {"/a/b/../../../c/", "/c/"},
      {"/..a/b..", "/..a/b.."},
      {"/.../", "/.../"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // Ties the two functions together: a path is clean exactly when cleaning leaves it as it was.
    // The empty path becomes "/" and so counts as not clean.
    EXPECT_EQ(IsCleanPath(in), in == want) << in;
  }
}

TEST(Escape, PathAndHTML) {
  std::string out;
  // The input stands for an already decoded path, so its '%' must come out as "%25", and the two
  // bytes of the UTF-8 letter are escaped one by one.
  AppendEscapedPath(out, "/a b/\xc3\xbc?#%\"<\x7f/$&+,:;=@-_.~");
  EXPECT_EQ(out, "/a%20b/%C3%BC%3F%23%25%22%3C%7F/$&+,:;=@-_.~");
  out.clear();
  AppendHTMLEscaped(out, "/a?x=1&y=<'\">");
  EXPECT_EQ(out, "/a?x=1&amp;y=&lt;&#39;&#34;&gt;");
}

TEST(IsValidHost, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"x", true},
      {"example.org", true},
      {"example.org.", true},
      {"example.org:9100", true},
      {"example.org:", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:9100", true},
      {"[2001:db8::ffff:192.0.2.1]", true},
      {"[v1.fe80::a+en1]", true},
      {"a%2Db", true},
      {"sub_delims!$&'()*+,;=", true},
      {"a b", false},
      {"x y", false},  // a second line folded onto the first
      {"user@x", false},
      {"user:pw@x", false},
      {"x/y", false},
      {"x?y", false},
      {"x#y", false},
      {"x:y", false},
      {"x:80:80", false},
      {"x:-1", false},
      {"x\t", false},
      {std::string("x\0", 2), false},
      {"\xc3\xa9.example", false},
      {"a%2", false},
      {"a%zz", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"[x]", false},
      {"[::1%eth0]", false},
      {"[127.0.0.1]", false},
      {"[v1.]", false},
      {"[v.x]", false},
      {"[" + std::string(100, '1') + "]", false},
      {"::1", false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(IsValidHost(host), valid) << host;
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string address;
    std::string host;
    unsigned short port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, ""},
      {":8080", "", 8080, ""},
      {"localhost:0", "localhost", 0, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"host:", "host", 0, ""},
      {"::1:8080", "", 0, "address ::1:8080: too many colons in address"},
      {"127.0.0.1", "", 0, "address 127.0.0.1: missing port in address"},
      {"[::1]", "", 0, "address [::1]: missing port in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"127.0.0.1:65536", "", 0, "address 65536: invalid port"},
      {"127.0.0.1:-1", "", 0, "address -1: invalid port"},
      {"127.0.0.1:http", "", 0, "address http: invalid port"},
      {"127.0.0.1:99999999999999999999", "", 0, "address 99999999999999999999: invalid port"},
  };
  for (const auto& c : cases) {
    auto [hp, err] = SplitHostPort(c.address);
    EXPECT_EQ(err.message(), c.error) << c.address;
    // An empty error marks a row that must succeed; host and port in the other rows are
    // placeholders and are not compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace http::detail
