/*
 * Table checks of ValidateURI: which texts pass as a scrape target, and the exact error text for
 * those that do not. The cases go through the public function alone, so the expected texts pin
 * both the parser's reason and the prefix put before it. A second test unwraps the error, which is
 * how a text that does not parse is told apart from one that parses but has an unsupported scheme.
 */
#include "pkg/utils/http.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

struct UriCase {
  std::string name;
  std::string uri;
  std::string want;  // the error text; empty when the URI is accepted
};

TEST(ValidateURI, AcceptsOnlyHttpTargets) {
  // Several rows turn on where a character stands. %zz passes in a query, which is cut off before
  // the checks, but fails in a path. %41 passes in userinfo but fails in a host, where an ASCII
  // byte may not be escaped like that. An @ after the first slash belongs to the path, so a/b@h
  // has the host a.
  const UriCase cases[] = {
      {"http", "http://localhost:9100/metrics", ""},
      {"https with query", "https://host/metrics?x=%zz", ""},
      {"scheme folded", "HTTP://host/metrics", ""},
      {"userinfo and IPv6", "http://u:p%41@[::1]:8080/", ""},
      {"IPv6 zone", "http://[fe80::1%25en0]/", ""},
      {"empty port", "http://h:/", ""},
      {"opaque http", "http:opaque", ""},
      {"other scheme", "ftp://host/metrics", "unsupported scheme: ftp"},
      {"host and port read as scheme", "localhost:9100", "unsupported scheme: localhost"},
      {"absolute path", "/metrics", "unsupported scheme: "},
      {"empty", "", "invalid URI format: parse \"\": empty URI"},
      {"control character", "http://h/\x01", "invalid URI format: parse \"http://h/\\x01\": invalid control character in URI"},
      {"delete character", "/a\x7f", "invalid URI format: parse \"/a\\x7f\": invalid control character in URI"},
      {"relative", "metrics", "invalid URI format: parse \"metrics\": not an absolute URI or absolute path"},
      {"colon first", ":9100", "invalid URI format: parse \":9100\": missing protocol scheme"},
      {"unclosed IPv6", "http://[::1", "invalid URI format: parse \"http://[::1\": missing \"]\" in host"},
      {"bad port", "http://h:x/", "invalid URI format: parse \"http://h:x/\": invalid port \":x\" after host"},
      {"bad port after IPv6", "http://[::1]x/", "invalid URI format: parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"space in host", "http://a b/", "invalid URI format: parse \"http://a b/\": invalid character \" \" in host name"},
      {"ASCII escape in host", "http://%41/", "invalid URI format: parse \"http://%41/\": invalid escape \"%41\" in host"},
      {"at sign in the path", "http://a/b@h/", ""},
      {"bad userinfo char", "http://a b@h/", "invalid URI format: parse \"http://a b@h/\": invalid userinfo"},
      {"bad escape in path", "/%zz", "invalid URI format: parse \"/%zz\": invalid escape \"%zz\""},
      {"truncated escape", "http://h/a%4", "invalid URI format: parse \"http://h/a%4\": invalid escape \"%4\""},
  };
  for (const auto& c : cases) {
    errors::Error err = ValidateURI(c.uri);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // The truth value is checked apart from the text, so an error with an empty message would
    // still fail an accepted case.
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty()) << c.name;
  }
}

TEST(ValidateURI, FormatErrorWrapsTheParserError) {
  errors::Error err = ValidateURI("http://[::1");
  errors::Error cause = err.Unwrap();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause.message(), "parse \"http://[::1\": missing \"]\" in host");
  // An unsupported scheme gives a fresh error with nothing beneath it.
  EXPECT_FALSE(ValidateURI("ftp://h/").Unwrap());
}

}  // namespace
}  // namespace utils
