/*
 * Tests for choosing a proxy from environment variables, through rescheck::proxyFor, and for its
 * helpers noProxyMatches and sameScheme. The process environment is shared by every test, so the
 * ProxyEnv fixture unsets all listed variables before and after each test. Each test sets
 * variables, calls proxyFor with a target scheme, host and port, then checks whether a proxy is
 * present, its parsed parts, and the error text. The two helper tests need no environment and call
 * the functions directly with tables of cases.
 */
#include "client/support/proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using rescheck::noProxyMatches;
using rescheck::proxyFor;

// Every variable any test sets must be listed here, because clear() unsets only these, and an
// unlisted one would leak into later tests.
const char* const kVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
                             "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};

// Each test starts from an environment without any proxy setting and leaves
// none behind.
class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) ::unsetenv(v);
  }
  // The overwrite flag of 1 lets a test change a variable it already set, as later tests do
  // mid-way.
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
};

// A missing proxy setting is not an error: each scheme gets no proxy and an empty error.
TEST_F(ProxyEnv, NothingSetMeansDirect) {
  for (const char* scheme : {"ws", "wss", "http", "https"}) {
    auto c = proxyFor(scheme, "example.org", "443");
    EXPECT_FALSE(c.proxy) << scheme;
    EXPECT_EQ(c.error, "") << scheme;
  }
}

// wss and https read the HTTPS pair, and ws and http read the HTTP pair. HTTP_PROXY is unset, so
// plain schemes fall back to http_proxy. When both cases are set, the upper-case one wins.
TEST_F(ProxyEnv, VariableChosenBySchemeUpperCaseFirst) {
  set("HTTPS_PROXY", "http://upper-secure:1");
  set("https_proxy", "http://lower-secure:2");
  set("http_proxy", "http://lower-plain:3");
  struct Case {
    const char* scheme;
    const char* host;
  } cases[] = {
      {"wss", "upper-secure"}, {"https", "upper-secure"}, {"ws", "lower-plain"}, {"http", "lower-plain"}};
  for (const auto& c : cases) {
    auto got = proxyFor(c.scheme, "example.org", "80");
    ASSERT_TRUE(got.proxy) << c.scheme;
    EXPECT_EQ(got.proxy->host(), c.host) << c.scheme;
  }
  // An empty upper-case value gives way to the lower-case one.
  set("HTTPS_PROXY", "");
  EXPECT_EQ(proxyFor("wss", "example.org", "443").proxy->host(), "lower-secure");
}

TEST_F(ProxyEnv, ValueWithoutSchemeIsAnHttpProxy) {
  struct Case {
    const char* value;
    const char* scheme;
    const char* host;
    const char* port;
    const char* user;
  } cases[] = {
      {"proxy.test:3128", "http", "proxy.test", "3128", ""},
      {"127.0.0.2:8080", "http", "127.0.0.2", "8080", ""},
      {"proxy.test", "http", "proxy.test", "", ""},
      {"bob:secret@proxy.test:3128", "http", "proxy.test", "3128", "bob"},
      {"socks5://proxy.test:1080", "socks5", "proxy.test", "1080", ""},
      {"https://proxy.test", "https", "proxy.test", "", ""},
      // The scheme keeps its letter case, for an error text that quotes it.
      {"HTTP://proxy.test:3128", "HTTP", "proxy.test", "3128", ""},
      {"Socks5://proxy.test:1080", "Socks5", "proxy.test", "1080", ""},
  };
  for (const auto& c : cases) {
    set("HTTPS_PROXY", c.value);
    // The same variable is overwritten on each pass, so each case sees only its own value.
    auto got = proxyFor("wss", "example.org", "443");
    ASSERT_TRUE(got.proxy) << c.value << ": " << got.error;
    EXPECT_EQ(got.proxy->scheme(), c.scheme) << c.value;
    EXPECT_EQ(got.proxy->host(), c.host) << c.value;
    EXPECT_EQ(got.proxy->port(), c.port) << c.value;
    EXPECT_EQ(got.proxy->user(), c.user) << c.value;
  }
}

// The cases are a blank inside the user info, an unclosed IPv6 bracket, an empty host and an empty
// scheme. The error must name the variable but must not echo the password text.
TEST_F(ProxyEnv, UnreadableValueFailsWithoutQuotingIt) {
  for (const char* value : {"http://us er:pa ss@proxy:1", "http://[::1", "http://", "://x"}) {
    set("HTTPS_PROXY", value);
    auto got = proxyFor("wss", "example.org", "443");
    EXPECT_FALSE(got.proxy) << value;
    EXPECT_NE(got.error.find("HTTPS_PROXY"), std::string::npos) << value << ": " << got.error;
    EXPECT_EQ(got.error.find("pa ss"), std::string::npos) << got.error;
  }
}

TEST_F(ProxyEnv, LocalhostAndLoopbackNeverProxied) {
  set("HTTPS_PROXY", "http://proxy.test:3128");
  set("HTTP_PROXY", "http://proxy.test:3128");
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) {
    for (const char* scheme : {"ws", "wss"}) {
      auto got = proxyFor(scheme, host, "443");
      EXPECT_FALSE(got.proxy) << scheme << " " << host;
      EXPECT_EQ(got.error, "") << host;
    }
  }
  // Near misses still use the proxy.
  for (const char* host : {"localhost.example", "128.0.0.1", "::2", "mylocalhost"})
    EXPECT_TRUE(proxyFor("wss", host, "443").proxy) << host;
}

// With NO_PROXY="internal.test" and no_proxy="other.test", other.test is still proxied. After
// NO_PROXY is set empty, only the lower-case list applies: other.test goes direct, and
// a.internal.test is proxied again.
TEST_F(ProxyEnv, NoProxyVariablesExclude) {
  set("HTTPS_PROXY", "http://proxy.test:3128");
  set("NO_PROXY", "internal.test");
  EXPECT_FALSE(proxyFor("wss", "a.internal.test", "443").proxy);
  EXPECT_TRUE(proxyFor("wss", "other.test", "443").proxy);
  // no_proxy is read only when NO_PROXY is empty.
  set("no_proxy", "other.test");
  EXPECT_TRUE(proxyFor("wss", "other.test", "443").proxy);
  set("NO_PROXY", "");
  EXPECT_FALSE(proxyFor("wss", "other.test", "443").proxy);
  EXPECT_TRUE(proxyFor("wss", "a.internal.test", "443").proxy);
}

// When REQUEST_METHOD is set, ws and http lookups refuse http_proxy with an error naming both
// variables. wss still uses HTTPS_PROXY.
TEST_F(ProxyEnv, RequestMethodRefusesHttpProxyForPlainSchemesOnly) {
  set("REQUEST_METHOD", "GET");
  set("http_proxy", "http://proxy.test:3128");
  set("HTTPS_PROXY", "http://proxy.test:3128");
  for (const char* scheme : {"ws", "http"}) {
    auto got = proxyFor(scheme, "example.org", "80");
    EXPECT_FALSE(got.proxy);
    EXPECT_NE(got.error.find("http_proxy"), std::string::npos) << got.error;
    EXPECT_NE(got.error.find("REQUEST_METHOD"), std::string::npos) << got.error;
  }
  EXPECT_TRUE(proxyFor("wss", "example.org", "443").proxy);
  // Without a proxy value there is nothing to refuse.
  ::unsetenv("http_proxy");
  // Once http_proxy is gone, ws has no proxy and an empty error.
  auto got = proxyFor("ws", "example.org", "80");
  EXPECT_FALSE(got.proxy);
  EXPECT_EQ(got.error, "");
}

// Letters are compared without regard to case, but nothing is trimmed and a prefix is not enough,
// so "htt" and "http " both differ from "http".
TEST(SameScheme, LetterCaseAside) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http", "http", true},     {"HTTP", "http", true},   {"Socks5", "socks5", true},
      {"sOcKs5", "SOCKS5", true}, {"https", "http", false}, {"socks5h", "socks5", false},
      {"", "http", false},        {"http ", "http", false}, {"htt", "http", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rescheck::sameScheme(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(NoProxyMatches, EntryForms) {
  struct Case {
    const char* entries;
    const char* host;
    const char* port;
    bool excluded;
  } cases[] = {
      {"*", "anything.test", "1", true},
      {"", "example.org", "443", false},
      {" , ,", "example.org", "443", false},
      // A name matches itself and its subdomains, in any letter case.
      {"example.org", "example.org", "443", true},
      {"example.org", "www.Example.ORG", "443", true},
      {"Example.Org", "example.org", "443", true},
      {"example.org", "badexample.org", "443", false},
      {"example.org", "example.org.evil", "443", false},
      // A leading dot, or "*.", means subdomains only.
      {".example.org", "www.example.org", "443", true},
      {".example.org", "example.org", "443", false},
      {"*.example.org", "a.b.example.org", "443", true},
      {"*.example.org", "example.org", "443", false},
      // Several entries, blanks around them.
      {"a.test, example.org ,b.test", "example.org", "443", true},
      {"a.test,b.test", "example.org", "443", false},
      // A port in the entry must match the target's port.
      {"example.org:8443", "example.org", "8443", true},
      {"example.org:8443", "example.org", "443", false},
      {".example.org:443", "x.example.org", "443", true},
      // IP addresses match addresses only, exactly.
      {"10.1.2.3", "10.1.2.3", "443", true},
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.1.2.3:80", "10.1.2.3", "443", false},
      {"2001:db8::1", "2001:db8::1", "443", true},
      {"2001:db8::1", "2001:db8::2", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "80", false},
      // CIDR entries.
      {"10.0.0.0/8", "10.200.3.4", "443", true},
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.4.0/22", "192.168.7.255", "443", true},
      {"192.168.4.0/22", "192.168.8.0", "443", false},
      {"2001:db8::/32", "2001:db8:ffff::1", "443", true},
      {"2001:db8::/32", "2001:db9::1", "443", false},
      {"10.0.0.0/8", "ten.test", "443", false},
      {"0.0.0.0/0", "2001:db8::1", "443", false},
  };
  // The entry list is quoted in the failure message so that blank-only lists show up clearly.
  for (const auto& c : cases)
    EXPECT_EQ(noProxyMatches(c.entries, c.host, c.port), c.excluded)
        << '"' << c.entries << "\" vs " << c.host << ":" << c.port;
}

}  // namespace
