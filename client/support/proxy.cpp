/*
 * Chooses the proxy for one request from the environment. proxyFor picks the scheme's proxy
 * variable, upper case before lower, and then sends localhost, loopback hosts and NO_PROXY matches
 * direct. It refuses HTTP_PROXY for ws and http while REQUEST_METHOD is set, and otherwise parses
 * the value as a URL. noProxyMatches reads its comma-separated entries in order and stops at the
 * first that matches. An entry is "*", a CIDR network, an IP with an optional port, or a domain
 * name. Addresses are compared after IPv4-mapped IPv6 is unmapped, with byte-wise prefix masks.
 */
#include "client/support/proxy.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "client/support/ascii.hpp"

namespace rescheck {
namespace {

namespace ip = boost::asio::ip;
using ascii::toLower;

// An IPv4-mapped IPv6 address counts as the IPv4 address it carries, so that
// ::ffff:127.0.0.1 is loopback and matches 127.0.0.0/8.
std::optional<ip::address> parseIp(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool isLoopback(const ip::address& a) {
  return a.is_v4() ? a.to_v4().is_loopback() : a.to_v6().is_loopback();
}

// "addr/len" as a network; the address must be an IP and len within its width.
struct Cidr {
  ip::address net;
  unsigned bits;
};

std::optional<Cidr> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parseIp(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (!a || len.empty() || ec != std::errc() || end != len.data() + len.size()) return std::nullopt;
  if (bits > (a->is_v4() ? 32u : 128u)) return std::nullopt;
  return Cidr{*a, bits};
}

template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  // Example with bits=12: byte 0 is compared with mask 0xFF and bits drops to 4; byte 1 gets mask
  // (0xFF<<4)&0xFF = 0xF0; bits is then 0 and the loop ends. With bits=0 no byte is compared, so a
  // /0 network matches every address of its family.
  for (std::size_t i = 0; i < N && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool contains(const Cidr& c, const ip::address& a) {
  if (c.net.is_v4() != a.is_v4()) return false;
  if (a.is_v4()) return samePrefix(c.net.to_v4().to_bytes(), a.to_v4().to_bytes(), c.bits);
  return samePrefix(c.net.to_v6().to_bytes(), a.to_v6().to_bytes(), c.bits);
}

// Splits "host:port", "[v6]:port" or "[v6]" of a NO_PROXY entry; an entry
// without a port keeps its whole text as host.
void splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    // "[::1]:8080" gives host "::1" and port "8080"; "[::1]" leaves the port empty.
    if (entry.size() > close + 1 && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  auto colon = entry.rfind(':');
  // More than one colon without brackets is a bare IPv6 address, not host:port.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

const char* envValue(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset.
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

bool sameScheme(std::string_view a, std::string_view b) {
  return ascii::equalsIgnoringCase(a, b);
}

bool noProxyMatches(std::string_view entries, std::string_view hostIn, std::string_view port) {
  // Entries are lowercased one by one below, so names are compared without regard to letter case.
  const std::string host = toLower(hostIn);
  const auto hostIp = parseIp(host);
  while (!entries.empty()) {
    auto comma = entries.find(',');
    std::string entry = toLower(ascii::trimBlanks(entries.substr(0, comma)));
    // With no comma left, the entry is the whole remainder and the loop ends after it.
    entries = comma == std::string_view::npos ? std::string_view{} : entries.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A CIDR entry matches only an IP host, and it ignores the port.
    if (auto cidr = parseCidr(entry)) {
      if (hostIp && contains(*cidr, *hostIp)) return true;
      continue;
    }
    std::string_view ehost, eport;
    splitEntry(entry, ehost, eport);
    if (ehost.empty()) continue;
    // An entry without a port matches the host on any port.
    const bool portOk = eport.empty() || eport == port;
    if (auto eip = parseIp(ehost)) {
      if (hostIp && *eip == *hostIp && portOk) return true;
      continue;
    }
    // "*.example.com" is read as ".example.com".
    if (ehost.starts_with("*.")) ehost.remove_prefix(1);
    // Without a leading dot, "example.com" matches example.com and a.example.com, but not
    // badexample.com, because the byte before the suffix must be '.'.
    if (ehost.starts_with('.')) {
      // ".example.com" excludes the subdomains of example.com only.
      if (host.size() > ehost.size() && host.ends_with(ehost) && portOk) return true;
    } else if (portOk && (host == ehost || (host.size() > ehost.size() && host.ends_with(ehost) &&
                                            host[host.size() - ehost.size() - 1] == '.'))) {
      return true;
    }
  }
  return false;
}

ProxyChoice proxyFor(std::string_view scheme, std::string_view host, std::string_view port) {
  const bool secure = scheme == "wss" || scheme == "https";
  const char* name = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
  const char* value = envValue(name);
  // `name` follows the variable actually read, so error texts name that variable.
  if (value == nullptr) {
    name = secure ? "https_proxy" : "http_proxy";
    value = envValue(name);
  }
  if (value == nullptr) return {};

  const std::string lhost = toLower(host);
  if (lhost == "localhost") return {};
  if (auto a = parseIp(lhost); a && isLoopback(*a)) return {};
  const char* noProxy = envValue("NO_PROXY");
  if (noProxy == nullptr) noProxy = envValue("no_proxy");
  // The host is passed unlowered, because noProxyMatches lowercases it itself.
  if (noProxy != nullptr && noProxyMatches(noProxy, host, port)) return {};

  // Under a web server's gateway interface a request header "Proxy:" turns up
  // as HTTP_PROXY, so there the variable cannot be trusted for plain requests.
  if (!secure && std::getenv("REQUEST_METHOD") != nullptr)
    return {std::nullopt, std::string("proxy: refusing to use ") + name + " while REQUEST_METHOD is set"};

  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty())
    return {std::nullopt, std::string("proxy: cannot read the URL in ") + name};
  return {boost::urls::url(*parsed), {}};
}

}  // namespace rescheck
