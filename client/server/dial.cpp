#include "client/server/dial.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "client/support/ascii.hpp"
#include "client/support/proxy.hpp"
#include "client/support/random.hpp"
#include "client/support/url.hpp"

namespace rescheck {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;
using ascii::equalsIgnoringCase;
using ascii::trimBlanks;

constexpr auto kCloseNotifyLimit = std::chrono::seconds(5);
// Far beyond any real answer's header; the answer's own size sets no limit.
constexpr std::uint32_t kAnswerHeaderLimit = 1024 * 1024;
constexpr std::size_t kRefusedBodyRead = 1024;

auto nothrow(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

std::string failed(std::string_view step, const error_code& ec) {
  return std::string(step) + ": " + ec.message();
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Host and port of a connection's target; the host has no brackets. The port
// is kept as written, for the texts and for NO_PROXY, and as its number.
struct Target {
  std::string host;
  std::string port;
  std::uint16_t portNumber = 0;
};

std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// A port past 65535 is refused before anything is connected: the system would
// take it modulo 65536 and reach another port.
bool readTargetPort(Target& t, std::string& error) {
  if (std::string why = readPort(t.port, t.portNumber); !why.empty()) {
    error = "connect " + joinHostPort(t.host, t.port) + ": " + why;
    return false;
  }
  return true;
}

// The port is what follows the last colon of the URL's host text. What is left
// must be a name, an IPv4 address, or an IPv6 address in brackets: a bare IPv6
// address, or a host that already carried a port, cannot be told apart from
// its port and is not connected to.
bool splitTarget(std::string_view hostPort, bool secure, Target& t, std::string& error) {
  std::string_view host = hostPort, port;
  auto close = hostPort.rfind(']');
  auto colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  } else {
    port = secure ? "443" : "80";
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    error = "connect " + std::string(hostPort) + ": too many colons in address";
    return false;
  }
  if (port.empty()) {
    error = "connect " + std::string(hostPort) + ": missing port";
    return false;
  }
  t = {std::string(host), std::string(port)};
  return readTargetPort(t, error);
}

// The proxy's own address: the host of its URL and its port, or
// `defaultPort` when the URL names none (an empty port names none either).
bool proxyTarget(const boost::urls::url& proxy, const char* defaultPort, Target& t, std::string& error) {
  t.host = proxy.host_address();
  t.port = proxy.has_port() && !proxy.port().empty() ? std::string(proxy.port()) : defaultPort;
  return readTargetPort(t, error);
}

// Name resolution and the TCP connection, both bounded by `deadline`. The
// resolution runs on a thread of its own, which is left behind when the
// deadline comes first.
asio::awaitable<std::string> connectTcp(beast::tcp_stream& s, const Target& to, Clock::time_point deadline,
                                        const ResolveHost& resolve) {
  const HostAddresses found = co_await resolveBefore(resolve, to.host, to.portNumber, deadline);
  if (found.error) co_return failed("lookup " + to.host, found.error);
  s.expires_at(deadline);
  error_code ec;
  co_await s.async_connect(found.endpoints, nothrow(ec));
  if (ec) co_return failed("connect " + joinHostPort(to.host, to.port), ec);
  co_return "";
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The TCP connection to the proxy itself (`defaultPort` when its URL names
// none); the text of a failure, which the dial reports after "proxy: ".
asio::awaitable<std::string> connectProxy(beast::tcp_stream& s, const boost::urls::url& proxy,
                                          const char* defaultPort, Clock::time_point deadline,
                                          const ResolveHost& resolve) {
  Target at;
  std::string err;
  if (proxyTarget(proxy, defaultPort, at, err)) err = co_await connectTcp(s, at, deadline, resolve);
  co_return err.empty() ? err : "proxy: " + err;
}

// An http proxy: a CONNECT request for the target, and a 200 answer.
asio::awaitable<std::string> viaHttpProxy(beast::tcp_stream& s, const boost::urls::url& proxy,
                                          const std::string& hostPort, Clock::time_point deadline,
                                          const ResolveHost& resolve) {
  if (std::string err = co_await connectProxy(s, proxy, "80", deadline, resolve); !err.empty()) co_return err;

  std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (proxy.has_password())
    req += "Proxy-Authorization: Basic " + base64(proxy.user() + ":" + proxy.password()) + "\r\n";
  req += "\r\n";
  error_code ec;
  co_await asio::async_write(s, asio::buffer(req), nothrow(ec));
  if (ec) co_return failed("proxy: write CONNECT", ec);

  beast::flat_buffer buf;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a CONNECT answer has no body to wait for
  co_await http::async_read_header(s, buf, answer, nothrow(ec));
  if (ec) co_return failed("proxy: read CONNECT answer", ec);
  const auto& res = answer.get();
  if (res.result_int() != 200) {
    if (!res.reason().empty()) co_return std::string(res.reason());
    co_return "proxy refused CONNECT with status " + std::to_string(res.result_int());
  }
  co_return "";
}

std::string socksReplyText(unsigned code) {
  static const char* const kTexts[] = {"succeeded",
                                       "general SOCKS server failure",
                                       "connection not allowed by ruleset",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  if (code < std::size(kTexts)) return kTexts[code];
  return "unknown reply code " + std::to_string(code);
}

// A SOCKS5 proxy: no authentication, or user name and password when the proxy
// URL names a user; then CONNECT to the target, by name unless it is an IP.
asio::awaitable<std::string> viaSocks5(beast::tcp_stream& s, const boost::urls::url& proxy,
                                       const Target& target, Clock::time_point deadline,
                                       const ResolveHost& resolve) {
  if (std::string err = co_await connectProxy(s, proxy, "1080", deadline, resolve); !err.empty())
    co_return err;

  error_code ec;
  const bool withUser = proxy.has_userinfo();
  std::string greeting = withUser ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(s, asio::buffer(greeting), nothrow(ec));
  if (ec) co_return failed("socks5: write greeting", ec);
  std::array<unsigned char, 2> choice{};
  co_await asio::async_read(s, asio::buffer(choice), nothrow(ec));
  if (ec) co_return failed("socks5: read method", ec);
  if (choice[0] != 5) co_return "socks5: unexpected protocol version " + std::to_string(choice[0]);
  if (choice[1] == 0x02 && withUser) {
    const std::string user = proxy.user(), password = proxy.password();
    if (user.empty() || user.size() > 255 || password.size() > 255)
      co_return "socks5: user name or password unusable for authentication";
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(password.size());
    auth += password;
    co_await asio::async_write(s, asio::buffer(auth), nothrow(ec));
    if (ec) co_return failed("socks5: write authentication", ec);
    std::array<unsigned char, 2> status{};
    co_await asio::async_read(s, asio::buffer(status), nothrow(ec));
    if (ec) co_return failed("socks5: read authentication status", ec);
    if (status[1] != 0) co_return "socks5: user name and password refused";
  } else if (choice[1] == 0xFF) {
    co_return "socks5: no acceptable authentication method";
  } else if (choice[1] != 0x00) {
    co_return "socks5: unsupported authentication method " + std::to_string(choice[1]);
  }

  std::string req("\x05\x01\x00", 3);
  error_code ipErr;
  auto ip = asio::ip::make_address(target.host, ipErr);
  if (!ipErr && ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    req += '\x01';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ipErr) {
    auto b = ip.to_v6().to_bytes();
    req += '\x04';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (target.host.empty() || target.host.size() > 255) co_return "socks5: host name length not supported";
    req += '\x03';
    req += static_cast<char>(target.host.size());
    req += target.host;
  }
  req += static_cast<char>(target.portNumber >> 8);
  req += static_cast<char>(target.portNumber & 0xFF);
  co_await asio::async_write(s, asio::buffer(req), nothrow(ec));
  if (ec) co_return failed("socks5: write CONNECT", ec);

  std::array<unsigned char, 4> head{};
  co_await asio::async_read(s, asio::buffer(head), nothrow(ec));
  if (ec) co_return failed("socks5: read CONNECT reply", ec);
  if (head[0] != 5) co_return "socks5: unexpected protocol version " + std::to_string(head[0]);
  if (head[1] != 0) co_return "socks5: " + socksReplyText(head[1]);
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::array<unsigned char, 1> len{};
    co_await asio::async_read(s, asio::buffer(len), nothrow(ec));
    if (ec) co_return failed("socks5: read CONNECT reply", ec);
    rest = len[0] + 2u;
  } else {
    co_return "socks5: unknown address type " + std::to_string(head[3]);
  }
  std::array<unsigned char, 255 + 2> bound{};
  co_await asio::async_read(s, asio::buffer(bound.data(), rest), nothrow(ec));
  if (ec) co_return failed("socks5: read CONNECT reply", ec);
  co_return "";
}

// Server name for SNI and the name or address the certificate must carry.
std::string prepareTls(SSL* ssl, const std::string& host, bool verify) {
  const bool ip = isIpAddress(host);
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return "TLS: unusable server name " + host;
  if (verify) {
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                : SSL_set1_host(ssl, host.c_str());
    if (ok != 1) return "TLS: unusable server name " + host;
  }
  return "";
}

// The opening handshake's key: 16 bytes from the system's random source, in
// base64.
std::string drawKey(std::string& key) {
  std::array<unsigned char, 16> bytes{};
  if (const std::error_code ec = fillRandom(bytes.data(), bytes.size()))
    return "random source: " + ec.message();
  key = base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return "";
}

// The Sec-WebSocket-Accept value a server derives from our key.
std::string acceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (EVP_Digest(in.data(), in.size(), digest.data(), &n, EVP_sha1(), nullptr) != 1) return {};
  return base64(std::string_view(reinterpret_cast<const char*>(digest.data()), n));
}

// The request carries exactly these headers, in this order and letter case,
// and no body; Beast writes it as it stands.
http::request<http::empty_body> handshakeRequest(const WsUrl& url, const std::string& key) {
  http::request<http::empty_body> req{http::verb::get, url.target, 11};
  req.insert("Host", url.hostPort);
  req.insert("User-Agent", std::string("rescheck/") + rescheck::build::version);
  req.insert("Connection", "Upgrade");
  req.insert("Sec-WebSocket-Key", key);
  req.insert("Sec-WebSocket-Version", "13");
  req.insert("Upgrade", "websocket");
  return req;
}

enum class Quotes { plain, honoured };

// The pieces of `text` between the `sep` characters. With Quotes::honoured a
// separator inside a double-quoted string does not count (a backslash in one
// escapes the next character), as extension parameters may be quoted; the
// token lists of Upgrade and Connection are split at every separator.
std::vector<std::string_view> splitList(std::string_view text, char sep, Quotes quotes) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  const bool honoured = quotes == Quotes::honoured;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (honoured && quoted && text[i] == '\\') {
      ++i;  // the escaped character
    } else if (honoured && text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// Whether one of the comma-separated tokens of a header value is `token`,
// without regard to letter case.
bool hasToken(std::string_view value, std::string_view token) {
  for (const std::string_view piece : splitList(value, ',', Quotes::plain))
    if (equalsIgnoringCase(trimBlanks(piece), token)) return true;
  return false;
}

using AnswerHeader = http::response_header<>;

// The answer is taken when its status is 101, one token among all its Upgrade
// lines is "websocket", one among all its Connection lines is "upgrade", and
// its first Sec-WebSocket-Accept line carries exactly the value our key asks
// for. The HTTP version is no condition, and nothing else is looked at.
bool answerAccepted(const AnswerHeader& res, const std::string& key) {
  if (res.result_int() != 101) return false;
  bool upgrade = false, connection = false, sawAccept = false;
  std::string_view accept;
  for (const auto& line : res) {
    const std::string_view name = line.name_string();
    if (equalsIgnoringCase(name, "Upgrade")) {
      upgrade = upgrade || hasToken(line.value(), "websocket");
    } else if (equalsIgnoringCase(name, "Connection")) {
      connection = connection || hasToken(line.value(), "upgrade");
    } else if (!sawAccept && equalsIgnoringCase(name, "Sec-WebSocket-Accept")) {
      sawAccept = true;
      accept = line.value();
    }
  }
  return upgrade && connection && sawAccept && accept == acceptFor(key);
}

enum class Compression { off, on, refused };

// Only the first permessage-deflate entry, over all Sec-WebSocket-Extensions
// lines, is judged: it switches compression on when it carries both
// no-context-takeover parameters, whatever else it carries and whatever
// follows it, and fails the dial otherwise. Entries of other extensions are
// ignored.
Compression compressionOf(const AnswerHeader& res) {
  for (const auto& line : res) {
    if (!equalsIgnoringCase(line.name_string(), "Sec-WebSocket-Extensions")) continue;
    for (std::string_view entry : splitList(line.value(), ',', Quotes::honoured)) {
      const auto parts = splitList(entry, ';', Quotes::honoured);
      if (!equalsIgnoringCase(trimBlanks(parts[0]), "permessage-deflate")) continue;
      bool serverNct = false, clientNct = false;
      for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view param = trimBlanks(parts[i].substr(0, parts[i].find('=')));
        serverNct = serverNct || equalsIgnoringCase(param, "server_no_context_takeover");
        clientNct = clientNct || equalsIgnoringCase(param, "client_no_context_takeover");
      }
      return serverNct && clientNct ? Compression::on : Compression::refused;
    }
  }
  return Compression::off;
}

// A refused answer's body is of no use, yet its first kRefusedBodyRead bytes
// (fewer when it is shorter) are read, within the dial's time limit, before
// the dial fails; never more, however long the body says it is. A short body
// read to its end lets the connection close in order: closed with bytes
// still unread, it would be reset, and the server could lose what it sent.
// Whatever happens while reading them, the dial fails the same way.
asio::awaitable<void> readSomeOfTheBody(NetStream& net, beast::flat_buffer& buf,
                                        http::response_parser<http::buffer_body>& answer) {
  std::array<char, kRefusedBodyRead> body{};
  std::size_t got = 0;
  while (!answer.is_done() && got < body.size()) {
    auto& window = answer.get().body();
    window.data = body.data() + got;
    window.size = body.size() - got;
    window.more = true;
    error_code ec;
    co_await http::async_read(net, buf, answer, nothrow(ec));
    const std::size_t before = got;
    got = body.size() - window.size;
    if (ec != http::error::need_buffer || got == before) break;
  }
}

asio::awaitable<std::string> dialInto(ServerStream& server, const WsUrl& url, const std::string& key,
                                      const Target& target, bool secure, bool verify,
                                      const DialSettings& settings) {
  NetStream& net = server.net;
  beast::tcp_stream& tcpStream = net.next_layer();
  const auto deadline = Clock::now() + settings.limit;

  ProxyChoice proxy = proxyFor(url.scheme, target.host, target.port);
  if (!proxy.error.empty()) co_return proxy.error;
  std::string err;
  if (!proxy.proxy) {
    err = co_await connectTcp(tcpStream, target, deadline, settings.resolve);
  } else if (sameScheme(proxy.proxy->scheme(), "http")) {
    err = co_await viaHttpProxy(tcpStream, *proxy.proxy, url.hostPort, deadline, settings.resolve);
  } else if (sameScheme(proxy.proxy->scheme(), "socks5")) {
    err = co_await viaSocks5(tcpStream, *proxy.proxy, target, deadline, settings.resolve);
  } else {
    co_return "proxy: unknown scheme: " + std::string(proxy.proxy->scheme());
  }
  if (!err.empty()) co_return err;
  tcpStream.expires_at(deadline);

  error_code ec;
  if (secure) {
    SSL* ssl = net.tls().native_handle();
    if (err = prepareTls(ssl, target.host, verify); !err.empty()) co_return err;
    co_await net.tls().async_handshake(ssl::stream_base::client, nothrow(ec));
    if (ec) {
      err = failed("TLS handshake", ec);
      long verdict = SSL_get_verify_result(ssl);
      if (verify && verdict != X509_V_OK) err += std::string(": ") + X509_verify_cert_error_string(verdict);
      co_return err;
    }
  }

  const auto request = handshakeRequest(url, key);
  co_await http::async_write(net, request, nothrow(ec));
  if (ec) co_return failed("websocket handshake", ec);

  // The header is read through a buffer of our own: whatever follows it there
  // (the server may send its first frames at once) is the start of the first
  // read. Its size is bounded only to protect memory.
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> answer;
  answer.header_limit(kAnswerHeaderLimit);
  answer.body_limit(boost::none);
  co_await http::async_read_header(net, buf, answer, nothrow(ec));
  if (ec) co_return failed("websocket handshake", ec);
  if (!answerAccepted(answer.get().base(), key)) {
    co_await readSomeOfTheBody(net, buf, answer);
    co_return "websocket: bad handshake";
  }
  const Compression compression = compressionOf(answer.get().base());
  if (compression == Compression::refused) co_return "websocket: invalid compression negotiation";
  server.deflate = compression == Compression::on;
  server.readAhead = beast::buffers_to_string(buf.data());
  tcpStream.expires_never();
  co_return "";
}

}  // namespace

asio::awaitable<DialOutcome> dial(std::string urlText, bool tlsSkipVerify, DialSettings settings) {
  DialOutcome out;
  std::string key;
  if (out.error = drawKey(key); !out.error.empty()) co_return out;
  WsUrlRead read = readWsUrl(urlText);
  if (!read.error.empty()) {
    out.error = read.error;
    co_return out;
  }
  const WsUrl& url = read.url;
  if ((url.scheme != "ws" && url.scheme != "wss") || url.hasUserinfo) {
    out.error = "malformed ws or wss URL";
    co_return out;
  }
  const bool secure = url.scheme == "wss";
  Target target;
  if (!splitTarget(url.hostPort, secure, target, out.error)) co_return out;

  std::shared_ptr<ssl::context> ctx;
  if (secure) {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);  // without them nothing verifies, which the handshake reports
    ctx->set_verify_mode(tlsSkipVerify ? ssl::verify_none : ssl::verify_peer, ec);
  }
  auto ex = co_await asio::this_coro::executor;
  auto server = std::make_unique<ServerStream>(ex, std::move(ctx), secure);
  out.error = co_await dialInto(*server, url, key, target, secure, !tlsSkipVerify, settings);
  if (!out.error.empty()) {
    server->net.next_layer().close();
    co_return out;
  }
  out.server = std::move(server);
  co_return out;
}

asio::awaitable<void> closeConnection(ServerStream& server, bool writeInFlight) {
  try {
    NetStream& net = server.net;
    if (!net.markClosed()) co_return;
    auto& socket = net.next_layer().socket();
    if (net.secure() && !writeInFlight && socket.is_open()) {
      // Marking the peer's alert as received makes the shutdown send ours
      // and finish, instead of waiting for an answer.
      SSL* ssl = net.tls().native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      auto done = std::make_shared<bool>(false);
      asio::steady_timer limit(co_await asio::this_coro::executor, kCloseNotifyLimit);
      limit.async_wait([done, &socket](error_code ec) {
        error_code ignored;
        if (!ec && !*done) socket.close(ignored);
      });
      error_code ec;
      co_await net.tls().async_shutdown(nothrow(ec));
      *done = true;
      limit.cancel();
    }
    net.next_layer().close();
  } catch (...) {
    // Closing is best effort; the process ends right after it.
  }
}

}  // namespace rescheck
