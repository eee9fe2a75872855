#include "client/dial.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/random.h>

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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/detail/pmd_extension.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "build_config.hpp"
#include "client/proxy.hpp"
#include "client/url.hpp"

namespace rescheck {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kDialLimit = std::chrono::seconds(45);
constexpr auto kCloseNotifyLimit = std::chrono::seconds(5);
constexpr std::size_t kFramePayload = 4096;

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

// Host and port of the connection's target; the host has no brackets.
struct Target {
  std::string host;
  std::string port;
};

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
  return true;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Name resolution and the TCP connection, both bounded by `deadline`. The
// resolver does not take a deadline of its own, so a timer cancels it.
asio::awaitable<std::string> connectTcp(beast::tcp_stream& s, const std::string& host,
                                        const std::string& port, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer limit(ex, deadline);
  limit.async_wait([resolver](error_code ec) {
    if (!ec) resolver->cancel();
  });
  error_code ec;
  auto endpoints = co_await resolver->async_resolve(host, port, nothrow(ec));
  limit.cancel();
  if (ec) {
    if (Clock::now() >= deadline) ec = beast::error::timeout;
    co_return failed("lookup " + host, ec);
  }
  s.expires_at(deadline);
  co_await s.async_connect(endpoints, nothrow(ec));
  if (ec) co_return failed("connect " + joinHostPort(host, port), ec);
  co_return "";
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string proxyHost(const boost::urls::url& proxy) {
  return proxy.host_address();
}

// An http proxy: a CONNECT request for the target, and a 200 answer.
asio::awaitable<std::string> viaHttpProxy(beast::tcp_stream& s, const boost::urls::url& proxy,
                                          const std::string& hostPort, Clock::time_point deadline) {
  // Kept out of the co_await expression: g++ 12 mishandles the temporaries
  // of a conditional expression inside one.
  const std::string proxyPort = proxy.has_port() ? std::string(proxy.port()) : "80";
  std::string err = co_await connectTcp(s, proxyHost(proxy), proxyPort, deadline);
  if (!err.empty()) co_return "proxy: " + err;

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
                                       const Target& target, Clock::time_point deadline) {
  const std::string proxyPort = proxy.has_port() ? std::string(proxy.port()) : "1080";
  std::string err = co_await connectTcp(s, proxyHost(proxy), proxyPort, deadline);
  if (!err.empty()) co_return "proxy: " + err;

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
  unsigned long port = std::strtoul(target.port.c_str(), nullptr, 10);
  if (port > 65535) co_return "socks5: invalid port " + target.port;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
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

// The handshake request carries exactly these headers, in this order and
// letter case; whatever Beast put in (its own letter case, an extension
// offer) is replaced.
struct ExactHeaders {
  std::string userAgent;
  void operator()(websocket::request_type& req) const {
    const std::string host(req[http::field::host]);
    const std::string key(req[http::field::sec_websocket_key]);
    for (auto it = req.begin(); it != req.end();) it = req.erase(it);
    req.insert("Host", host);
    req.insert("User-Agent", userAgent);
    req.insert("Connection", "Upgrade");
    req.insert("Sec-WebSocket-Key", key);
    req.insert("Sec-WebSocket-Version", "13");
    req.insert("Upgrade", "websocket");
  }
};

// Whether the bytes read during a failed handshake hold a whole, well-formed
// answer header: then the server answered but not acceptably (whatever went
// wrong with the body after it).
bool answerHeaderArrived(const std::string& bytes) {
  http::response_parser<http::empty_body> p;
  p.skip(true);
  p.eager(false);
  error_code ec;
  std::size_t used = 0;
  while (!ec && !p.is_header_done() && used < bytes.size())
    used += p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
  return !ec && p.is_header_done();
}

enum class Compression { off, on, refused };

// The first permessage-deflate entry of the answer must carry both
// no-context-takeover parameters, and Beast must have taken the same
// configuration from it, so that the stream stays usable on its own.
Compression compressionOf(const websocket::response_type& res) {
  bool found = false, serverNct = false, clientNct = false;
  auto [first, last] = res.equal_range(http::field::sec_websocket_extensions);
  for (auto line = first; line != last; ++line) {
    for (const auto& ext : http::ext_list(line->value())) {
      if (!beast::iequals(ext.first, "permessage-deflate")) continue;
      found = true;
      for (const auto& param : ext.second) {
        if (beast::iequals(param.first, "server_no_context_takeover")) serverNct = true;
        if (beast::iequals(param.first, "client_no_context_takeover")) clientNct = true;
      }
      break;
    }
    if (found) break;
  }
  if (!found) return Compression::off;
  if (!serverNct || !clientNct) return Compression::refused;
  websocket::detail::pmd_offer taken;
  websocket::detail::pmd_read(taken, res);
  if (!taken.accept || !taken.server_no_context_takeover || !taken.client_no_context_takeover)
    return Compression::refused;
  return Compression::on;
}

// The handshake key (and the masks of Beast's own frames, which only the
// dial's tests write) come from Beast's ChaCha20 generator; it is keyed here
// from the system's random source, before its first use.
std::string seedMaskGenerator() {
  std::array<std::uint32_t, 8> seed{};
  auto* p = reinterpret_cast<unsigned char*>(seed.data());
  std::size_t got = 0;
  while (got < sizeof seed) {
    ssize_t n = ::getrandom(p + got, sizeof seed - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("random source: ") + std::strerror(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  std::seed_seq seq(seed.begin(), seed.end());
  websocket::seed_prng(seq);
  return "";
}

asio::awaitable<std::string> dialInto(ServerStream& ws, const WsUrl& url, const Target& target, bool secure,
                                      bool verify) {
  auto& tcpStream = ws.next_layer().next_layer();
  const auto deadline = Clock::now() + kDialLimit;

  ProxyChoice proxy = proxyFor(url.scheme, target.host, target.port);
  if (!proxy.error.empty()) co_return proxy.error;
  std::string err;
  if (!proxy.proxy) {
    err = co_await connectTcp(tcpStream, target.host, target.port, deadline);
  } else if (proxy.proxy->scheme() == "http") {
    err = co_await viaHttpProxy(tcpStream, *proxy.proxy, url.hostPort, deadline);
  } else if (proxy.proxy->scheme() == "socks5") {
    err = co_await viaSocks5(tcpStream, *proxy.proxy, target, deadline);
  } else {
    co_return "proxy: unknown scheme: " + std::string(proxy.proxy->scheme());
  }
  if (!err.empty()) co_return err;
  tcpStream.expires_at(deadline);

  error_code ec;
  if (secure) {
    SSL* ssl = ws.next_layer().tls().native_handle();
    if (err = prepareTls(ssl, target.host, verify); !err.empty()) co_return err;
    co_await ws.next_layer().tls().async_handshake(ssl::stream_base::client, nothrow(ec));
    if (ec) {
      err = failed("TLS handshake", ec);
      long verdict = SSL_get_verify_result(ssl);
      if (verify && verdict != X509_V_OK) err += std::string(": ") + X509_verify_cert_error_string(verdict);
      co_return err;
    }
  }

  ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(
      websocket::stream_base::decorator(ExactHeaders{std::string("rescheck/") + rescheck::build::version}));
  // The client frames everything after the handshake itself; these settings
  // keep the stream, used on its own, in line with that. Compression is never
  // offered (the decorator drops the offer), but enabled so that an answer
  // that switches it on is honoured.
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;
  ws.set_option(pmd);
  ws.read_message_max(0);
  ws.write_buffer_bytes(kFramePayload);
  ws.auto_fragment(true);
  ws.secure_prng(true);

  websocket::response_type res;
  ws.next_layer().captureReads(true);
  co_await ws.async_handshake(res, url.hostPort, url.target, nothrow(ec));
  ws.next_layer().captureReads(false);
  if (ec) {
    if (ec == websocket::condition::handshake_failed || answerHeaderArrived(ws.next_layer().captured()))
      co_return "websocket: bad handshake";
    co_return failed("websocket handshake", ec);
  }
  const Compression compression = compressionOf(res);
  if (compression == Compression::refused) co_return "websocket: invalid compression negotiation";
  ws.deflate = compression == Compression::on;
  // The server may send its first frames right behind the answer, in the
  // same packet: they are the start of the first read.
  const std::string& read = ws.next_layer().captured();
  if (auto end = read.find("\r\n\r\n"); end != std::string::npos) ws.readAhead = read.substr(end + 4);
  tcpStream.expires_never();
  co_return "";
}

}  // namespace

asio::awaitable<DialOutcome> dial(std::string urlText, bool tlsSkipVerify) {
  DialOutcome out;
  if (out.error = seedMaskGenerator(); !out.error.empty()) co_return out;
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
  auto ws = std::make_unique<ServerStream>(ex, std::move(ctx), secure);
  out.error = co_await dialInto(*ws, url, target, secure, !tlsSkipVerify);
  if (!out.error.empty()) {
    ws->next_layer().next_layer().close();
    co_return out;
  }
  out.ws = std::move(ws);
  co_return out;
}

asio::awaitable<void> closeConnection(WsStream& ws, bool writeInFlight) {
  try {
    NetStream& net = ws.next_layer();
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
