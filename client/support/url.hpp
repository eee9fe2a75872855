#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rescheck {

// The text form of the server URL: scheme "://" escaped(addr ":" port) "/ws/".
// In the escaped host every ASCII letter, digit and - . _ ~ ! $ & ' ( ) * + , ;
// = : [ ] < > " stands for itself; every other byte becomes %XX (upper-case
// hex). Nothing is checked here: the dial refuses what cannot be connected to.
std::string serverUrl(std::string_view addr, std::string_view port, bool noSsl);

// A ws or wss URL read back into the parts the dial needs.
struct WsUrl {
  std::string scheme;  // lower case
  bool hasUserinfo = false;
  std::string hostPort;  // the host as in the URL with escapes decoded, port included: "h:443", "[::1]:443"
  std::string target;    // path and query of the request line; "/" when the URL has no path
};

struct WsUrlRead {
  WsUrl url;
  std::string error;  // non-empty when the text is refused
};

// Reads a URL text the way the dial needs it. Beyond plain syntax it refuses
// in the host: a "[" other than at its start, a "[" without a later "]",
// anything after the "]" but nothing or ":" and digits, anything between the
// brackets but an IPv6 address, a text after the last colon of an unbracketed
// host that is not all digits, and %-escapes of ASCII bytes other than %25.
// Escapes of bytes from 0x80 up, and %25, are decoded. A host with several
// colons outside brackets passes: connecting to it fails later.
WsUrlRead readWsUrl(std::string_view text);

struct HttpUrlRead {
  std::string text;   // what to request: blanks and bytes from 0x80 up escaped outside the host
  std::string error;  // non-empty when the text is refused
};

// Reads the URL of an HTTPS probe, or, with `reference`, a redirect's Location,
// which may also be relative to the URL that got it. The host is read by the
// same rules as readWsUrl's (an empty host is refused as well); besides, a
// control byte anywhere, and a "%" not followed by two hex digits anywhere, are
// refused. Outside the host, blanks and bytes from 0x80 up are escaped (%20,
// %XX) rather than refused; everything else, dot segments included, is kept
// as written.
HttpUrlRead readHttpUrl(std::string_view text, bool reference);

// Reads a port, the one reader for the dial's target, the proxies and the
// resolver address: decimal digits alone for a number up to 65535 (leading
// zeros allowed), or, when `serviceProtocol` names one ("udp"), the name of a
// service of that protocol that the system knows. The system's own reading of
// a port would also take a sign, leading blanks or a number beyond 16 bits,
// which it wraps round to another port; so the port is read here, and only
// the number goes on. Gives the reason a text is refused ("missing port",
// "port out of range", "unknown port"), empty when `port` is set.
std::string readPort(std::string_view text, std::uint16_t& port, const char* serviceProtocol = nullptr);

// The target of `reference` resolved against the absolute URL `base`, by
// RFC 3986 section 5.2 (its strict form: a reference with a scheme stands by
// itself, also when that scheme is the base's): the reference's scheme,
// authority, path and query, as far as it has them, replace the base's; a
// relative path is merged with the base's path and dot segments are removed;
// a reference of a fragment alone, or an empty one, keeps the base's path and
// query. Nothing is checked, escaped or decoded: both texts are taken as
// already read.
std::string resolveReference(std::string_view base, std::string_view reference);

}  // namespace rescheck
