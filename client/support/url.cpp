#include "client/support/url.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <limits>
#include <optional>

#include "client/support/ascii.hpp"

namespace rescheck {
namespace {

using ascii::allDigits;
using ascii::hexDigit;
using ascii::hexValue;
using ascii::isAlpha;
using ascii::isDigit;

// The ASCII bytes that the host's text form carries as they are.
bool hostLiteral(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Control bytes are shown as \xHH: the text goes into a log line or a reply.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (isControl(c)) {
      out.append("\\x").push_back(hexDigit(c >> 4));
      out.push_back(hexDigit(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Appends `s` to `out`, each byte that `keep` refuses written as "%" and two
// upper-case hexadecimal digits.
void percentEncode(std::string_view s, std::string& out, bool (*keep)(unsigned char)) {
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hexDigit(c >> 4, true));
      out.push_back(hexDigit(c, true));
    }
  }
}

// Decodes the host's escapes: a literal percent sign (%25) and bytes from 0x80
// up may be escaped, nothing else; any other ASCII byte outside the literal set
// is refused as well.
bool decodeHost(std::string_view raw, std::string& out, std::string& error) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      int hi = i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
      if (lo < 0) {
        error = "invalid escape " + quoted(raw.substr(i, 3)) + " in host";
        return false;
      }
      int byte = hi * 16 + lo;
      if (byte < 0x80 && byte != '%') {
        error = "escape " + quoted(raw.substr(i, 3)) + " not allowed in host";
        return false;
      }
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else if (c >= 0x80 || hostLiteral(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      error = "invalid character " + quoted(raw.substr(i, 1)) + " in host";
      return false;
    }
  }
  return true;
}

// The bracket and port rules, applied to the host text before decoding.
bool checkHostShape(std::string_view raw, std::string& error) {
  auto open = raw.find('[');
  if (open != std::string_view::npos && open != 0) {
    error = "\"[\" inside host " + quoted(raw);
    return false;
  }
  if (open == 0) {
    auto close = raw.find(']');
    if (close == std::string_view::npos) {
      error = "missing \"]\" in host";
      return false;
    }
    std::string_view after = raw.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) {
      error = "invalid port " + quoted(after) + " after host";
      return false;
    }
    if (!boost::urls::parse_ipv6_address(raw.substr(1, close - 1))) {
      error = "invalid IPv6 address " + quoted(raw.substr(0, close + 1));
      return false;
    }
    return true;
  }
  auto colon = raw.rfind(':');
  if (colon != std::string_view::npos && !allDigits(raw.substr(colon + 1))) {
    error = "invalid port " + quoted(raw.substr(colon)) + " after host";
    return false;
  }
  return true;
}

// A URL, or a reference relative to one, taken apart as RFC 3986 does:
// [scheme ":"] ["//" [userinfo "@"] host] rest, the rest being the path, the
// query and the fragment. Boost.URL's authority grammar is stricter than what
// must pass here (it refuses < > " and more than one colon in a host), so the
// parts are found by hand.
struct UrlParts {
  std::string_view scheme;  // empty: a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string_view userinfo;
  std::string_view host;  // host and port, as written
  std::string_view rest;
};

// A reference has a scheme when a colon comes before any "/", "?" or "#";
// with `schemeRequired`, the text before the first colon must be one.
bool splitUrl(std::string_view text, bool schemeRequired, UrlParts& p, std::string& why) {
  const auto end = text.find_first_of(schemeRequired ? ":" : ":/?#");
  std::string_view rest = text;
  if (end != std::string_view::npos && text[end] == ':') {
    if (end == 0 || !isAlpha(text[0])) {
      why = "missing scheme";
      return false;
    }
    for (unsigned char c : text.substr(0, end))
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
        why = "invalid scheme";
        return false;
      }
    p.scheme = text.substr(0, end);
    rest = text.substr(end + 1);
  } else if (schemeRequired) {
    why = "missing scheme";
    return false;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    rest = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      p.hasUserinfo = true;
      p.userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
    }
    p.hasAuthority = true;
    p.host = authority;
  }
  p.rest = rest;
  return true;
}

// The five components of a URI reference, split as RFC 3986's appendix B
// does; an absent component is not the same as an empty one.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Reference splitReference(std::string_view text) {
  Reference r;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    r.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    r.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (const auto colon = text.find(':'); colon != std::string_view::npos && colon > 0 &&
                                         text.substr(0, colon).find('/') == std::string_view::npos) {
    r.scheme = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    const auto slash = text.find('/', 2);
    r.authority = text.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  r.path = text;
  return r;
}

// RFC 3986 section 5.2.4: "." and ".." segments removed from a path.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', 1);
      const auto segment = in.substr(0, next);
      out.append(segment);
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view reference) {
  const Reference b = splitReference(base);
  const Reference r = splitReference(reference);
  Reference t;
  std::string path;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = removeDotSegments(r.path);
        } else {
          // Merged: the reference's path after the base's last "/", or after
          // a "/" of its own when the base has an authority and no path.
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/";
          } else if (const auto slash = b.path.rfind('/'); slash != std::string_view::npos) {
            merged = b.path.substr(0, slash + 1);
          }
          merged.append(r.path);
          path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
    }
  }
  t.fragment = r.fragment;

  std::string out;
  if (t.scheme) out.append(*t.scheme).push_back(':');
  if (t.authority) out.append("//").append(*t.authority);
  out.append(path);
  if (t.query) out.append("?").append(*t.query);
  if (t.fragment) out.append("#").append(*t.fragment);
  return out;
}

std::string serverUrl(std::string_view addr, std::string_view port, bool noSsl) {
  std::string host;
  host.reserve(addr.size() + port.size() + 1);
  host.append(addr).append(":").append(port);
  std::string out = noSsl ? "ws://" : "wss://";
  percentEncode(host, out, hostLiteral);
  out.append("/ws/");
  return out;
}

WsUrlRead readWsUrl(std::string_view text) {
  WsUrlRead r;
  auto fail = [&](const std::string& why) {
    r.error = "URL " + quoted(text) + ": " + why;
    return r;
  };

  UrlParts p;
  std::string why;
  if (!splitUrl(text, true, p, why)) return fail(why);
  if (!p.hasAuthority) return fail("missing host");
  r.url.scheme = ascii::toLower(p.scheme);
  r.url.hasUserinfo = p.hasUserinfo;
  if (!checkHostShape(p.host, why) || !decodeHost(p.host, r.url.hostPort, why)) return fail(why);

  if (p.rest.empty()) {
    r.url.target = "/";
    return r;
  }
  auto ref = boost::urls::parse_relative_ref(p.rest);
  if (!ref) return fail("invalid path: " + ref.error().message());
  r.url.target = ref->encoded_path().empty() ? "/" : std::string(ref->encoded_path());
  if (ref->has_query()) r.url.target += "?" + std::string(ref->encoded_query());
  return r;
}

HttpUrlRead readHttpUrl(std::string_view text, bool reference) {
  HttpUrlRead r;
  auto fail = [&](const std::string& why) {
    r.error = "URL " + quoted(text) + ": " + why;
    return r;
  };

  // Checked on the whole text first, so that a NUL cannot end it early
  // anywhere further on.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isControl(static_cast<unsigned char>(text[i])))
      return fail("control character at offset " + std::to_string(i));
    if (text[i] == '%' && (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0))
      return fail("invalid escape " + quoted(text.substr(i, 3)));
  }

  UrlParts p;
  std::string why;
  if (!splitUrl(text, !reference, p, why)) return fail(why);
  if (!p.scheme.empty() && !p.hasAuthority) return fail("missing host");
  if (p.hasAuthority) {
    // Without a host name there is nothing to connect to ("https:///ok.json"
    // must not take "ok.json" for its host).
    if (p.host.empty() || p.host.front() == ':') return fail("missing host");
    std::string decoded;
    if (!checkHostShape(p.host, why) || !decodeHost(p.host, decoded, why)) return fail(why);
  }

  // The host goes on as written: the HTTPS library decodes what decodeHost
  // let through. Elsewhere a blank is no reason to refuse the URL; it is sent
  // escaped, and so are bytes from 0x80 up.
  const auto escaped = [](std::string_view s, std::string& out) {
    percentEncode(s, out, [](unsigned char c) { return c != ' ' && c < 0x80; });
  };
  if (!p.scheme.empty()) r.text.append(p.scheme).push_back(':');
  if (p.hasAuthority) {
    r.text.append("//");
    if (p.hasUserinfo) {
      escaped(p.userinfo, r.text);
      r.text.push_back('@');
    }
    r.text.append(p.host);
  }
  escaped(p.rest, r.text);
  return r;
}

std::string readPort(std::string_view text, std::uint16_t& port, const char* serviceProtocol) {
  if (text.empty()) return "missing port";
  if (allDigits(text)) {
    std::uint32_t value = 0;
    for (const char c : text) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > std::numeric_limits<std::uint16_t>::max()) return "port out of range";
    }
    port = static_cast<std::uint16_t>(value);
    return {};
  }
  if (serviceProtocol == nullptr) return "unknown port";
  // Service names come from the system's services database, mostly a local
  // file; the reentrant form, since calls on other threads look up at once.
  const std::string name(text);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> scratch;
  if (::getservbyname_r(name.c_str(), serviceProtocol, &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr)
    return "unknown port";
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return {};
}

}  // namespace rescheck
