#include "client/support/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using rescheck::readHttpUrl;
using rescheck::readPort;
using rescheck::readWsUrl;
using rescheck::resolveReference;
using rescheck::serverUrl;

TEST(ServerUrl, TextForm) {
  struct Case {
    const char* addr;
    const char* port;
    bool noSsl;
    const char* url;
  } cases[] = {
      {"h.example", "443", false, "wss://h.example:443/ws/"},
      {"h.example", "80", true, "ws://h.example:80/ws/"},
      {"h.example", "8443", false, "wss://h.example:8443/ws/"},
      {"[2001:db8::1]", "443", false, "wss://[2001:db8::1]:443/ws/"},
      {"2001:db8::1", "443", false, "wss://2001:db8::1:443/ws/"},
      {"h:8443", "443", false, "wss://h:8443:443/ws/"},
      {"a b", "443", false, "wss://a%20b:443/ws/"},
      {"h", "abc", false, "wss://h:abc/ws/"},
      {"", "", false, "wss://:/ws/"},
      // Kept as they are.
      {"-._~!$&'()*+,;=<>\"", "1", false, "wss://-._~!$&'()*+,;=<>\":1/ws/"},
      // Escaped, with upper-case hex.
      {"#%/?@\\^`{|}", "2", false, "wss://%23%25%2F%3F%40%5C%5E%60%7B%7C%7D:2/ws/"},
      {"\x01\x1f\x7f", "3", true, "ws://%01%1F%7F:3/ws/"},
      {"\xc3\xa9t\xc3\xa9", "4", false, "wss://%C3%A9t%C3%A9:4/ws/"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverUrl(c.addr, c.port, c.noSsl), c.url) << c.addr;
}

TEST(ReadWsUrl, Accepted) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* hostPort;
    const char* target;
  } cases[] = {
      {"wss://h.example:443/ws/", "wss", "h.example:443", "/ws/"},
      {"ws://127.0.0.1:80/ws/", "ws", "127.0.0.1:80", "/ws/"},
      {"WSS://H.example:443/ws/", "wss", "H.example:443", "/ws/"},
      {"wss://[2001:db8::1]:443/ws/", "wss", "[2001:db8::1]:443", "/ws/"},
      {"wss://[::ffff:1.2.3.4]:1/ws/", "wss", "[::ffff:1.2.3.4]:1", "/ws/"},
      {"wss://[::1]/ws/", "wss", "[::1]", "/ws/"},
      {"wss://[::1]:/ws/", "wss", "[::1]:", "/ws/"},
      // More than one colon outside brackets passes; connecting fails later.
      {"wss://2001:db8::1:443/ws/", "wss", "2001:db8::1:443", "/ws/"},
      {"wss://h:8443:443/ws/", "wss", "h:8443:443", "/ws/"},
      // Escapes of %, and of bytes from 0x80 up, are decoded.
      {"wss://a%25b:1/ws/", "wss", "a%b:1", "/ws/"},
      {"wss://%C3%A9t%c3%a9:4/ws/", "wss", "\xc3\xa9t\xc3\xa9:4", "/ws/"},
      {"wss://<a>\"!$&'()*+,;=:5/ws/", "wss", "<a>\"!$&'()*+,;=:5", "/ws/"},
      {"ws://h:1", "ws", "h:1", "/"},
      {"ws://h:1/a%20b?q=1#frag", "ws", "h:1", "/a%20b?q=1"},
      {"http://h:1/ws/", "http", "h:1", "/ws/"},
  };
  for (const auto& c : cases) {
    auto r = readWsUrl(c.text);
    ASSERT_EQ(r.error, "") << c.text;
    EXPECT_EQ(r.url.scheme, c.scheme) << c.text;
    EXPECT_EQ(r.url.hostPort, c.hostPort) << c.text;
    EXPECT_EQ(r.url.target, c.target) << c.text;
    EXPECT_FALSE(r.url.hasUserinfo) << c.text;
  }
}

TEST(ReadWsUrl, UserinfoIsReportedNotKept) {
  auto r = readWsUrl("wss://user:pw@h:443/ws/");
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.url.hasUserinfo);
  EXPECT_EQ(r.url.hostPort, "h:443");
}

TEST(ReadWsUrl, Refused) {
  struct Case {
    const char* text;
    const char* why;  // part of the error text
  } cases[] = {
      {"wss://a%20b:443/ws/", "\"%20\""},
      {"wss://a%41:443/ws/", "\"%41\""},
      {"wss://a%7f:443/ws/", "\"%7f\""},
      {"wss://a%zz:443/ws/", "\"%zz\""},
      {"wss://a%4:443/ws/", "escape"},
      {"wss://h:abc/ws/", "port"},
      {"wss://h:44a3/ws/", "port"},
      {"wss://h:4%343/ws/", "port"},
      {"wss://a[b]:443/ws/", "["},
      {"wss://[::1:443/ws/", "]"},
      {"wss://[::1]x/ws/", "port"},
      {"wss://[::1]:8x/ws/", "port"},
      {"wss://[127.0.0.1]:443/ws/", "IPv6"},
      {"wss://[h.example]:443/ws/", "IPv6"},
      {"wss://a\\b:1/ws/", "character"},
      {"wss://a b:1/ws/", "character"},
      {"wss://a^b:1/ws/", "character"},
      {"wss:h:1/ws/", "host"},
      {"://h:1/ws/", "scheme"},
      {"1ws://h:1/ws/", "scheme"},
      {"ws://h:1/a b", "path"},
  };
  for (const auto& c : cases) {
    auto r = readWsUrl(c.text);
    EXPECT_NE(r.error.find(c.why), std::string::npos) << c.text << " -> " << r.error;
  }
}

// Whatever serverUrl writes for an addr free of the refused bytes reads back to
// the very host and port it was made from.
TEST(ReadWsUrl, ReadsBackWhatServerUrlWrites) {
  for (const char* addr : {"h.example", "[::1]", "%", "\xff\x80", "a%25b", "<\">"}) {
    auto r = readWsUrl(serverUrl(addr, "8443", false));
    ASSERT_EQ(r.error, "") << addr;
    EXPECT_EQ(r.url.hostPort, std::string(addr) + ":8443");
  }
}

// What goes to the HTTPS library: outside the host, blanks and bytes from
// 0x80 up escaped; everything else, dot segments included, as written.
TEST(ReadHttpUrl, Accepted) {
  struct Case {
    const char* text;
    bool reference;
    const char* sent;
  } cases[] = {
      {"https://h:1/ok.json", false, "https://h:1/ok.json"},
      {"https://h:1/a b/ok.json", false, "https://h:1/a%20b/ok.json"},
      {"https://h:1?a b/ok.json", false, "https://h:1?a%20b/ok.json"},
      {"https://h:1#a b/ok.json", false, "https://h:1#a%20b/ok.json"},
      {"https://h:1/a/../b/./ok.json", false, "https://h:1/a/../b/./ok.json"},
      {"https://h/\xc3\xa9?\xff", false, "https://h/%C3%A9?%FF"},
      {"https://u s@h/", false, "https://u%20s@h/"},
      // The host as written: escapes of % and of bytes from 0x80 up pass.
      {"https://a%25b%C3%A9\xc3\xa9:1/", false, "https://a%25b%C3%A9\xc3\xa9:1/"},
      {"https://[::1]:1/a%2Fb", false, "https://[::1]:1/a%2Fb"},
      {"HTTP://h", false, "HTTP://h"},
      // References: a colon after the first "/", "?" or "#" is no scheme.
      {"/a b?c d#e f", true, "/a%20b?c%20d#e%20f"},
      {"../x/./y", true, "../x/./y"},
      {"?q:1", true, "?q:1"},
      {"a/b:c", true, "a/b:c"},
      {"//h:2/x y", true, "//h:2/x%20y"},
      {"http://h:2/", true, "http://h:2/"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto r = readHttpUrl(c.text, c.reference);
    EXPECT_EQ(r.error, "") << c.text;
    EXPECT_EQ(r.text, c.sent) << c.text;
  }
}

TEST(ReadHttpUrl, Refused) {
  struct Case {
    std::string text;
    bool reference;
    const char* why;  // part of the error text
  } cases[] = {
      // The host rules of the server URL.
      {"https://loc%61lhost:1/ok.json", false, "\"%61\" not allowed in host"},
      {"https://127.0.0.%31:1/ok.json", false, "\"%31\" not allowed in host"},
      {"https://a%20b/ok.json", false, "\"%20\" not allowed in host"},
      {"https://a b/ok.json", false, "invalid character \" \" in host"},
      {"https://u@a b/ok.json", false, "invalid character \" \" in host"},
      {"https://a^b/ok.json", false, "invalid character \"^\" in host"},
      {"https://[127.0.0.1]:1/", false, "invalid IPv6 address"},
      {"https://[::1:1/", false, "missing \"]\""},
      {"https://h:1x/", false, "invalid port"},
      {"//loc%61lhost:1/ok.json", true, "\"%61\" not allowed in host"},
      {"http://a b/", true, "invalid character \" \" in host"},
      // No host to connect to.
      {"https:///ok.json", false, "missing host"},
      {"https://:1/ok.json", false, "missing host"},
      {"https://u@/ok.json", false, "missing host"},
      {"https:h/ok.json", false, "missing host"},
      {"//", true, "missing host"},
      {"mailto:x", true, "missing host"},
      // A control character anywhere, shown escaped; a NUL is no end.
      {std::string("https://h:1\0junk/ok.json", 24), false, "control character at offset 11"},
      {"https://h/a\tb", false, "control character at offset 11"},
      {"https://h/?\x01", false, "control character at offset 11"},
      {"https://h/#\x7f", false, "control character at offset 11"},
      {"/a\nb", true, "\"/a\\x0ab\": control character"},
      // A "%" not followed by two hex digits, wherever it is.
      {"https://h/a%zz", false, "invalid escape \"%zz\""},
      {"https://h/a%4", false, "invalid escape \"%4\""},
      {"https://h/?%", false, "invalid escape \"%\""},
      {"/x%g0", true, "invalid escape \"%g0\""},
      // A scheme is required of a URL, and must be one.
      {"h/b:1/ok.json", false, "invalid scheme"},
      {"//h/ok.json", false, "missing scheme"},
      {"1a:b", true, "missing scheme"},
      {"a b:c", true, "invalid scheme"},
  };
  for (const auto& c : cases) {
    auto r = readHttpUrl(c.text, c.reference);
    EXPECT_NE(r.error.find(c.why), std::string::npos) << c.text << " -> " << r.error;
    EXPECT_EQ(r.text, "") << c.text;
  }
}

// Digits alone up to 65535, leading zeros allowed; a service name only where
// the caller names the protocol to look it up for. The port is left as it
// was when the text is refused.
TEST(ReadPort, Cases) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* why;  // "" when read
    std::uint16_t port;
  } cases[] = {
      {"0", nullptr, "", 0},
      {"443", nullptr, "", 443},
      {"000443", nullptr, "", 443},
      {"65535", nullptr, "", 65535},
      {"65536", nullptr, "port out of range", 7},
      {"65979", nullptr, "port out of range", 7},  // 443 past 65536
      {"4295033296", nullptr, "port out of range", 7},
      {"99999999999999999999999", nullptr, "port out of range", 7},
      {"", nullptr, "missing port", 7},
      {"", "udp", "missing port", 7},
      {"+443", nullptr, "unknown port", 7},
      {"-1", nullptr, "unknown port", 7},
      {" 443", nullptr, "unknown port", 7},
      {"443 ", "udp", "unknown port", 7},
      {"0x1bb", nullptr, "unknown port", 7},
      {"domain", nullptr, "unknown port", 7},
      {"domain", "udp", "", 53},
      {"no-such-service", "udp", "unknown port", 7},
  };
  for (const auto& c : cases) {
    std::uint16_t port = 7;
    EXPECT_EQ(readPort(c.text, port, c.protocol), c.why) << '"' << c.text << '"';
    EXPECT_EQ(port, c.port) << '"' << c.text << '"';
  }
}

// RFC 3986's own examples (section 5.4) against its base, then references
// of a fragment alone, an empty one, and the shapes a probe's URL takes.
TEST(ResolveReference, FollowsTheRfc) {
  struct Case {
    const char* base;
    const char* reference;
    const char* target;
  } cases[] = {
      // Normal examples.
      {"http://a/b/c/d;p?q", "g:h", "g:h"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g#s", "http://a/b/c/g#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", "g;x", "http://a/b/c/g;x"},
      {"http://a/b/c/d;p?q", "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../", "http://a/"},
      {"http://a/b/c/d;p?q", "../../g", "http://a/g"},
      // Abnormal examples.
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", ".g", "http://a/b/c/.g"},
      {"http://a/b/c/d;p?q", "g..", "http://a/b/c/g.."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g?y/./x", "http://a/b/c/g?y/./x"},
      {"http://a/b/c/d;p?q", "g?y/../x", "http://a/b/c/g?y/../x"},
      {"http://a/b/c/d;p?q", "g#s/./x", "http://a/b/c/g#s/./x"},
      {"http://a/b/c/d;p?q", "g#s/../x", "http://a/b/c/g#s/../x"},
      {"http://a/b/c/d;p?q", "http:g", "http:g"},
      // A fragment alone, or nothing: the base's path and query stay, dot
      // segments and all, and only the fragment is the reference's.
      {"https://h:1/p/q/ok.json", "#f", "https://h:1/p/q/ok.json#f"},
      {"https://h:1/p/q/ok.json", "#", "https://h:1/p/q/ok.json#"},
      {"https://h:1/p/q/ok.json?k=v", "#f", "https://h:1/p/q/ok.json?k=v#f"},
      {"https://h:1/p/q/ok.json?k=v#old", "#f", "https://h:1/p/q/ok.json?k=v#f"},
      {"https://h:1/p/q/ok.json?k=v#old", "", "https://h:1/p/q/ok.json?k=v"},
      {"https://h:1/a/../b/ok.json", "#f", "https://h:1/a/../b/ok.json#f"},
      {"https://h:1?a%20b/ok.json", "#f", "https://h:1?a%20b/ok.json#f"},
      // A base with a host and no path; the other forms on a probe's URL.
      {"https://h:1?q", "x", "https://h:1/x"},
      {"https://h:1?q", "?r", "https://h:1?r"},
      {"https://h:1/p/q/ok.json", "../r/0/./ok.json", "https://h:1/p/r/0/ok.json"},
      {"https://h:1/p/q/ok.json", "//g:2/./x?y#z", "https://g:2/x?y#z"},
      {"https://h:1/p/q/ok.json", "/a%20b/ok.json?c%20d#e%20f", "https://h:1/a%20b/ok.json?c%20d#e%20f"},
      {"https://h:1/p/q/ok.json", "http://g/a/../b", "http://g/b"},
      {"https://h:1/p/q/ok.json", "HTTP://g", "HTTP://g"},
      {"https://h:1/p/q/ok.json", "?", "https://h:1/p/q/ok.json?"},
      {"https://h:1/p//q/ok.json", "../x", "https://h:1/p//x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveReference(c.base, c.reference), c.target) << c.base << " + \"" << c.reference << "\"";
  }
}

}  // namespace
