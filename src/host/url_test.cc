#include "host/url.h"

#include <gtest/gtest.h>

namespace mlworker {
namespace {

TEST(Url, PartsAreLibcurlsReading) {
  struct Case {
    std::string url, scheme, host;
  };
  const Case cases[] = {
      {"https://storage.googleapis.com/download.tensorflow.org", "https", "storage.googleapis.com"},
      {"HTTPS://Example.COM/x", "https", "Example.COM"},
      {"http://127.0.0.1:8123", "http", "127.0.0.1"},
      {"http://127.1:8123/models", "http", "127.0.0.1"},
      {"http://0x7f000001/", "http", "127.0.0.1"},
      {"http://[::1]:8123/", "http", "[::1]"},
      {"http://user:secret@localhost:9/", "http", "localhost"},
      {"http://127.0.0.1:80@example.com/", "http", "example.com"},
      {"http://example.com#@127.0.0.1/", "http", "example.com"},
      {"ftp://127.0.0.1/models", "ftp", "127.0.0.1"},
      {"gopherx://127.0.0.1/", "gopherx", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    const std::optional<UrlParts> parts = parse_url(c.url);
    ASSERT_TRUE(parts.has_value()) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
  }
  // No scheme, no host (libcurl drops "localhost" from a file URL), or a NUL that would
  // hide the real host from libcurl.
  const std::string unreadable[] = {"",
                                    "not a url",
                                    "127.0.0.1:8123",
                                    "/models/x.tgz",
                                    "file:///tmp/x",
                                    "file://localhost/tmp",
                                    std::string("https://127.0.0.1\0@example.com", 30)};
  for (const std::string& url : unreadable) {
    EXPECT_FALSE(parse_url(url).has_value()) << url;
  }
}

TEST(Url, LoopbackHosts) {
  for (const char* host :
       {"127.0.0.1", "127.255.255.254", "127.0.0.0", "localhost", "LocalHost", "::1", "[::1]", "[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"128.0.0.1", "126.255.255.255", "10.0.0.1", "0.0.0.0", "localhost.example.com",
                           "127.0.0.1.example.com", "example.com", "::", "[::2]", "::ffff:8.8.8.8", "", "[", "[]"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Url, HttpsAnywherePlainHttpOnlyToLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://storage.googleapis.com/download.tensorflow.org", true},
      {"https://127.0.0.1:8443", true},
      {"http://127.0.0.1:8123", true},
      {"http://127.1:8123", true},
      {"http://localhost:8123", true},
      {"http://[::1]:8123", true},
      {"HTTP://LOCALHOST:8123", true},
      {"http://example.com", false},
      {"http://127.0.0.1:80@example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"ftp://127.0.0.1/models", false},
      {"ftp://example.com/models", false},
  };
  for (const auto& [url, accepted] : cases) {
    const std::optional<UrlParts> parts = parse_url(url);
    ASSERT_TRUE(parts.has_value()) << url;
    EXPECT_EQ(is_https_or_loopback(*parts), accepted) << url;
  }
}

TEST(Url, AJobControlRedirectKeepsItsOriginOrAddsTlsOnTheSameHost) {
  struct Case {
    const char *from, *to;
    bool followed;
  };
  const Case cases[] = {
      {"http://host/jobs", "http://host/other", true},
      {"http://host/jobs", "http://HOST:80/other", true},
      {"https://host:8443/jobs", "https://host:8443/other", true},
      // TLS added, on the same port or from the default port to the default port.
      {"http://host/jobs", "https://host/jobs", true},
      {"http://host:80/jobs", "https://host:443/jobs", true},
      {"http://Host/jobs", "https://host/jobs", true},
      {"http://host:8080/jobs", "https://host:8080/jobs", true},
      {"http://host/jobs", "https://host:80/jobs", true},
      {"http://127.1/jobs", "https://127.0.0.1/jobs", true},
      {"http://[::1]:8123/jobs", "https://[::1]:8123/jobs", true},
      // TLS added on another port.
      {"http://host:8080/jobs", "https://host/jobs", false},
      {"http://host/jobs", "https://host:8443/jobs", false},
      {"http://host:8080/jobs", "https://host:8443/jobs", false},
      // TLS dropped, on any port.
      {"https://host/jobs", "http://host/jobs", false},
      {"https://host:8443/jobs", "http://host:8443/jobs", false},
      {"https://host:443/jobs", "http://host:80/jobs", false},
      // Another host, another port, another scheme.
      {"http://host/jobs", "https://other/jobs", false},
      {"http://host/jobs", "http://other/jobs", false},
      {"http://127.0.0.1/jobs", "https://localhost/jobs", false},
      {"http://host/jobs", "http://host:8080/jobs", false},
      {"http://host/jobs", "ftp://host/jobs", false},
      {"http://host:21/jobs", "ftp://host:21/jobs", false},
  };
  for (const Case& c : cases) {
    const std::optional<UrlParts> from = parse_url(c.from);
    const std::optional<UrlParts> to = parse_url(c.to);
    ASSERT_TRUE(from && to) << c.from << " -> " << c.to;
    EXPECT_EQ(keeps_origin_or_adds_tls(*from, *to), c.followed) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace mlworker
