#include "client/lookups/probe.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "build_config.hpp"
#include "client/support/proxy.hpp"
#include "client/support/url.hpp"

namespace rescheck {

namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Ten requests in all, the first included: nine redirects are followed and a
// tenth fails the GET.
constexpr int kMaxRequests = 10;
// Name resolution and TCP connection, then the TLS handshake, each get their
// own limit. curl has a single connect time-out covering all three, so it gets
// the sum as an outer bound, and a watchdog of ours enforces the two parts.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kTlsLimit = std::chrono::seconds(10);
constexpr auto kWatchdogTick = std::chrono::milliseconds(250);
constexpr long kKeepIdleSeconds = 30;
constexpr long kKeepIntervalSeconds = 15;
constexpr int kKeepCount = 9;
constexpr long kMaxConnections = 100;
// A pooled connection still open after this many tries to close it once idle
// long enough is one the library holds for a transfer of its own: not idle.
constexpr int kPruneTries = 3;
// Once a probe has its answer, the rest of the response is read and thrown
// away only so that its connection can serve a later probe. A body longer
// than this, or one still coming this long after the answer, is not worth
// the wait: the transfer ends there, which closes an HTTP/1.1 connection (its
// response was not read to the end) and resets only the stream over HTTP/2.
constexpr curl_off_t kBodyBytes = 64 * 1024;
constexpr auto kBodyTime = std::chrono::seconds(1);

std::string curlText(CURLcode code, const char* detail = nullptr) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    text += ": ";
    text += detail;
  }
  return text;
}

std::string urlText(CURLUcode code) {
  return curlText(CURLE_URL_MALFORMAT, curl_url_strerror(code));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out = value;
  curl_free(value);
  return out;
}

// The proxy schemes curl can speak. Anything else fails with our own text,
// because curl's would quote the whole proxy URL, credentials and all, and
// the error text of a lookup goes to the check server.
bool curlSpeaksProxy(std::string_view scheme) {
  for (std::string_view s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (sameScheme(scheme, s)) return true;
  return false;
}

// What we wait on for one of curl's descriptors: a duplicate of it, held
// only while curl asks for it to be watched. curl keeps its own descriptors
// to itself and may close one while a wait is pending, and curl 7.88 does so
// without its close callback for an abandoned connection attempt; with a
// duplicate, no close of curl's can pull a descriptor away from under a
// pending wait or leave us holding a number the kernel has handed out again.
struct Watch {
  Watch(asio::posix::stream_descriptor d, const struct stat& id)
      : fd(std::move(d)), dev(id.st_dev), ino(id.st_ino) {}
  asio::posix::stream_descriptor fd;
  dev_t dev;  // which open socket the duplicate belongs to
  ino_t ino;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits curl asks for
  bool reading = false;
  bool writing = false;
  bool gone = false;  // closed: pending waits only end
};

// The answer to one request of a probe's chain.
struct Answer {
  std::string error;     // non-empty: the request failed
  std::string location;  // a redirect's Location; empty for a final response
};

struct Transfer {
  explicit Transfer(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()), watchdog(ex) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void settle(std::string error) {
    if (answered) return;
    answered = true;
    answer.error = std::move(error);
    watchdog.cancel();
    wake.cancel();
  }

  CURL* easy = nullptr;
  UrlHandle url;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Clock::time_point start;
  std::optional<Clock::time_point> tlsStart;
  bool answered = false;
  Answer answer;
  curl_off_t bodyBytes = 0;     // of the response's body, read so far
  asio::steady_timer wake;      // never expires: cancelled once the answer is in
  asio::steady_timer watchdog;  // the connection limits, then the time left for the body
};

bool isFollowedStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first Location header with a value, as curl itself would pick it.
// curl 7.88 leaves a lone "\r" in an empty value, hence the trimming.
std::string locationOf(CURL* easy) {
  curl_header* h = nullptr;
  for (size_t i = 0; curl_easy_header(easy, "Location", i, CURLH_HEADER, -1, &h) == CURLHE_OK; ++i) {
    std::string_view v = h->value;
    const size_t first = v.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos)
      return std::string(v.substr(first, v.find_last_not_of(" \t\r\n") + 1 - first));
    if (i + 1 >= h->amount) break;
  }
  return {};
}

// The answer is in once the headers of the final response have arrived. The
// body is read on and thrown away after that, within kBodyBytes and
// kBodyTime, without the probe waiting for it: reading it to its end, rather
// than cutting the transfer short, leaves an HTTP/1.1 connection fit for
// reuse.
size_t onHeader(char* line, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const size_t len = size * count;
  const bool blank = len <= 2 && len > 0 && (line[0] == '\r' || line[0] == '\n');
  if (t->answered || !blank) return len;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return len;  // an interim answer; the real one follows
  if (isFollowedStatus(status)) t->answer.location = locationOf(t->easy);
  t->settle({});
  return len;
}

size_t discardBody(char*, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const size_t len = size * count;
  t->bodyBytes += static_cast<curl_off_t>(len);
  return t->bodyBytes > kBodyBytes ? 0 : len;  // anything but len ends the transfer
}

// curl 7.88 has keep-alive options for the idle time and the interval but
// not for the count of unanswered probes.
int onSockopt(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  return CURL_SOCKOPT_OK;
}

// The certificates every probe trusts: exactly what OpenSSL's default verify
// paths hold, so that SSL_CERT_FILE and SSL_CERT_DIR work as they do for the
// server connection, instead of the CA bundle path compiled into curl.
// Reading a full system bundle takes tens of milliseconds, far too long to
// spend on the loop for every connection, so one store is filled and shared,
// and filled anew only when those variables change.
X509_STORE* trustedStore() {
  static X509_STORE* store = nullptr;
  static std::string source;
  std::string now;
  for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
    const char* value = std::getenv(name);
    now.append(value != nullptr ? value : "").push_back('\n');
  }
  if (store == nullptr || now != source) {
    X509_STORE* fresh = X509_STORE_new();
    if (fresh == nullptr || X509_STORE_set_default_paths(fresh) != 1) {
      X509_STORE_free(fresh);
      return nullptr;
    }
    X509_STORE_free(store);  // connections still using it hold references of their own
    store = fresh;
    source = std::move(now);
  }
  return store;
}

// Called as a TLS handshake begins, which also tells the watchdog that the
// connection stands.
CURLcode onTlsStart(CURL*, void* sslCtx, void* data) {
  auto* t = static_cast<Transfer*>(data);
  if (!t->tlsStart) t->tlsStart = Clock::now();
  X509_STORE* store = trustedStore();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
  return CURLE_OK;
}

// curl opens the file that SSLKEYLOGFILE names while it sets itself up, and
// then appends the secrets of every TLS connection to it. The client takes no
// settings from the environment but the proxies and the trust store, and
// writes no files, so curl is set up with that variable out of sight. That
// happens once, on the loop's thread at the first probe: the threads that may
// run then (the scanners of large messages) never read the environment, and
// the exchange threads of direct queries, which may, serve only runs that make
// no probe.
void initCurl() {
  static const bool done = [] {
    static constexpr const char* kKeyLog = "SSLKEYLOGFILE";
    const char* value = std::getenv(kKeyLog);
    const std::optional<std::string> keyLog =
        value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    if (keyLog) unsetenv(kKeyLog);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (keyLog) setenv(kKeyLog, keyLog->c_str(), 1);
    return true;
  }();
  (void)done;
}

// Refuses every socket: the transfer that asks for one only comes to make
// curl close the connections that have been idle too long.
curl_socket_t refuseSocket(void*, curlsocktype, struct curl_sockaddr*) {
  return CURL_SOCKET_BAD;
}

}  // namespace

class HttpsProbe::Client {
 public:
  Client(asio::any_io_executor ex, ProbeSettings settings)
      : ex_(std::move(ex)),
        idleLimit_(std::max(settings.idleLimit, std::chrono::seconds(1))),
        timer_(ex_),
        pruneTimer_(ex_) {
    initCurl();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Client::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Client::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // The pool holds at most this many connections, busy or idle. curl has no
    // limit on idle connections per host: a host keeps every connection that
    // its probes opened until the pool is full or the connection has been
    // idle for the limit.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
    setUpPruner();
  }

  asio::awaitable<LookupOutcome> get(std::string text) {
    UrlHandle url(curl_url());
    if (!url) co_return LookupOutcome::failure(curlText(CURLE_OUT_OF_MEMORY));
    // The name's path is asked for as it stands, dot segments and all.
    HttpUrlRead read = readHttpUrl(text, false);
    if (!read.error.empty())
      co_return LookupOutcome::failure(curlText(CURLE_URL_MALFORMAT, read.error.c_str()));
    std::string current = std::move(read.text);
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, current.c_str(), CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) co_return LookupOutcome::failure(urlText(rc));

    for (int requests = 1;; ++requests) {
      Answer answer = co_await fetch(url.get());
      if (!answer.error.empty()) co_return LookupOutcome::failure(std::move(answer.error));
      if (answer.location.empty()) co_return LookupOutcome::success();
      read = readHttpUrl(answer.location, true);
      if (!read.error.empty())
        co_return LookupOutcome::failure(curlText(CURLE_URL_MALFORMAT, read.error.c_str()));
      // Resolved by our own code against the URL that got it: curl's
      // resolution of a reference that is only a fragment drops the last
      // path segment and the query. The result has its dot segments removed
      // where the resolution removes them, and is asked for as it stands.
      current = resolveReference(current, read.text);
      rc = curl_url_set(url.get(), CURLUPART_URL, current.c_str(), CURLU_PATH_AS_IS);
      if (rc != CURLUE_OK) co_return LookupOutcome::failure(urlText(rc));
      if (requests == kMaxRequests) co_return LookupOutcome::failure("stopped after 10 redirects");
    }
  }

 private:
  // One request, without following anything. Each request of a chain takes
  // its own proxy decision, since a redirect may change scheme and host.
  asio::awaitable<Answer> fetch(CURLU* url) {
    const std::string scheme = urlPart(url, CURLUPART_SCHEME);
    std::string host = urlPart(url, CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    ProxyChoice proxy = proxyFor(scheme, host, port);
    if (!proxy.error.empty()) co_return Answer{std::move(proxy.error), {}};
    std::string proxyUrl;
    if (proxy.proxy) {
      if (!curlSpeaksProxy(proxy.proxy->scheme()))
        co_return Answer{"proxy: unknown scheme: " + std::string(proxy.proxy->scheme()), {}};
      proxyUrl = proxy.proxy->buffer();
    }

    auto t = std::make_shared<Transfer>(ex_);
    t->url.reset(curl_url_dup(url));
    t->easy = curl_easy_init();
    if (!t->url || t->easy == nullptr) co_return Answer{curlText(CURLE_OUT_OF_MEMORY), {}};
    configure(*t, proxyUrl);
    t->start = Clock::now();
    if (CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK)
      co_return Answer{curl_multi_strerror(mc), {}};
    active_[t->easy] = t;
    watch(t);
    if (!t->answered) {
      error_code ec;
      co_await t->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (active_.contains(t->easy)) endBodyInTime(t);
    co_return t->answer;
  }

  void configure(Transfer& t, const std::string& proxyUrl) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_CURLU, t.url.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf.data());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_USERAGENT, (std::string("rescheck/") + build::version).c_str());
    // Redirects are ours to follow; a redirect must not take a probe to a
    // local file or to any protocol but HTTP.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // "" means no proxy at all: curl must not read the environment by its own
    // rules, which differ from the ones the server connection uses.
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(kConnectLimit + kTlsLimit + kWatchdogTick * 4).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSockopt);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // The store comes from onTlsStart alone: curl's own cache of stores would
    // hand out an older one, and curl's partial-chain flag is not OpenSSL's
    // default.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onTlsStart);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, maxAge());
    // Every probe asks the system resolver afresh, unless it rides on a
    // pooled connection; curl would otherwise answer from its own cache.
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // Signals stay as the process set them (SIGPIPE at its default action);
    // curl sends with MSG_NOSIGNAL anyway.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Giving up on a transfer whose name is still being resolved must not
    // wait for the resolver thread to finish.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  }

  // Until the request is on its way, checks the two connection limits: the
  // connection (name resolution, TCP, a proxy's tunnel) until the TLS
  // handshake begins, then the handshake. A reused connection skips both.
  void watch(const std::shared_ptr<Transfer>& t) {
    t->watchdog.expires_after(kWatchdogTick);
    t->watchdog.async_wait([this, t](error_code ec) {
      if (ec || t->answered) return;
      curl_off_t ready = 0;
      curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &ready);
      if (ready > 0) return;
      const auto now = Clock::now();
      if (t->tlsStart && now - *t->tlsStart >= kTlsLimit)
        abandon(t, curlText(CURLE_OPERATION_TIMEDOUT, "TLS handshake not finished within 10 seconds"));
      else if (!t->tlsStart && now - t->start >= kConnectLimit)
        abandon(t, curlText(CURLE_OPERATION_TIMEDOUT, "no connection within 30 seconds"));
      else
        watch(t);
    });
  }

  // The rest of a response whose answer is in: still coming after kBodyTime,
  // it is given up.
  void endBodyInTime(const std::shared_ptr<Transfer>& t) {
    t->watchdog.expires_after(kBodyTime);
    t->watchdog.async_wait([this, t](error_code ec) {
      if (ec) return;
      auto it = active_.find(t->easy);
      if (it == active_.end() || it->second != t) return;
      curl_multi_remove_handle(multi_, t->easy);
      active_.erase(it);
    });
  }

  void abandon(const std::shared_ptr<Transfer>& t, std::string error) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    t->settle(std::move(error));
  }

  // Hands the results of finished transfers to their probes.
  void deliverFinished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      if (easy == pruner_) {
        curl_multi_remove_handle(multi_, easy);
        pruning_ = false;
        lastLook_ = Clock::now();
        afterPrune();
        continue;
      }
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      // An error after the headers (a body cut short) changes nothing.
      t->settle(code == CURLE_OK ? std::string() : curlText(code, t->errbuf.data()));
      t->watchdog.cancel();
    }
  }

  // Tells curl what a socket is ready for, or that its timer has run out
  // (CURL_SOCKET_TIMEOUT), and lets it go on with its transfers.
  void tellCurl(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, s, events, &running);
    deliverFinished();
  }

  // Waits until the socket is ready for reading or for writing, for as long
  // as curl wants to know.
  void waitForSocket(curl_socket_t s, const std::shared_ptr<Watch>& w, bool read) {
    (read ? w->reading : w->writing) = true;
    w->fd.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [this, s, w, read](error_code ec) {
          (read ? w->reading : w->writing) = false;
          const int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
          if (w->gone || ec == asio::error::operation_aborted || !(w->wanted & bit)) return;
          tellCurl(s, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
          // A failed wait is not repeated: curl has been told and
          // decides what becomes of the socket.
          if (!ec && !w->gone && (w->wanted & bit) && !(read ? w->reading : w->writing))
            waitForSocket(s, w, read);
        });
  }

  // Ends our duplicate of a socket, and with it every wait on it.
  void stopWatching(curl_socket_t s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    it->second->gone = true;
    error_code ec;
    it->second->fd.close(ec);
    watches_.erase(it);
  }

  // curl announces every change in what it waits for. It says REMOVE before
  // it closes a socket, and also when it stops watching one that stays open
  // (a pooled connection); both end our duplicate, and either may be the
  // start of an idle time.
  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto& c = *static_cast<Client*>(self);
    struct stat id {};
    if (what == CURL_POLL_REMOVE) {
      c.stopWatching(s);
      if (fstat(s, &id) == 0) c.idleFrom(s, id);
      return 0;
    }
    c.idle_.erase(s);
    if (fstat(s, &id) != 0) return 0;
    auto it = c.watches_.find(s);
    if (it != c.watches_.end() && (it->second->dev != id.st_dev || it->second->ino != id.st_ino)) {
      c.stopWatching(s);  // the number now stands for another socket
      it = c.watches_.end();
    }
    if (it == c.watches_.end()) {
      // Out of descriptors: nothing wakes this socket, and only the
      // connection limits can still end its transfer. The process raises its
      // descriptor limit at start-up so that this does not happen.
      const int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return 0;
      asio::posix::stream_descriptor d(c.ex_);
      error_code ec;
      d.assign(copy, ec);
      if (ec) {
        ::close(copy);
        return 0;
      }
      it = c.watches_.emplace(s, std::make_shared<Watch>(std::move(d), id)).first;
    }
    const std::shared_ptr<Watch> w = it->second;
    w->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    if ((w->wanted & CURL_POLL_IN) && !w->reading) c.waitForSocket(s, w, true);
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) c.waitForSocket(s, w, false);
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* self) {
    auto& c = *static_cast<Client*>(self);
    if (ms < 0) {
      c.timer_.cancel();
      return 0;
    }
    // curl must not be called back into from here, so even a zero delay
    // goes through the loop.
    c.timer_.expires_after(std::chrono::milliseconds(ms));
    c.timer_.async_wait([&c](error_code ec) {
      if (!ec) c.tellCurl(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Idle connections. curl closes a pooled connection that has been idle too
  // long only when a new transfer starts and looks through the pool, so with
  // no probe coming it would stay open for ever. Each socket that curl stops
  // watching may be a connection going back to the pool: once it has been
  // idle for the limit, a transfer of our own (the pruner) starts, which
  // makes curl look through the pool and close what is too old, and then
  // fails without opening a socket.

  // curl counts idle time in whole seconds and closes a connection idle for
  // more than this many, so one less than the limit closes it at the limit.
  long maxAge() const { return static_cast<long>(idleLimit_.count()) - 1; }

  void setUpPruner() {
    pruner_ = curl_easy_init();
    if (pruner_ == nullptr) return;
    curl_easy_setopt(pruner_, CURLOPT_URL, "http://127.0.0.1:1/");
    curl_easy_setopt(pruner_, CURLOPT_PROXY, "");
    curl_easy_setopt(pruner_, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(pruner_, CURLOPT_OPENSOCKETFUNCTION, &refuseSocket);
    curl_easy_setopt(pruner_, CURLOPT_MAXAGE_CONN, maxAge());
    curl_easy_setopt(pruner_, CURLOPT_NOSIGNAL, 1L);
  }

  struct Idle {
    dev_t dev;  // which open socket it is
    ino_t ino;
    Clock::time_point since;
    Clock::time_point look;  // when the pool is next looked at for it
    int tries = 0;
  };

  void idleFrom(curl_socket_t s, const struct stat& id) {
    const auto now = Clock::now();
    // A connection that goes idle again after a reuse is looked at later
    // than before: looking at it earlier would find it busy or too young, and
    // would keep curl from looking again for a second. No margin is added:
    // curl takes the connection back, which starts its idle time, before it
    // tells us to stop watching the socket, so a look the limit after this
    // moment finds it idle for the limit.
    idle_[s] = Idle{id.st_dev, id.st_ino, now, now + idleLimit_, 0};
    armPruner();
  }

  // Sets the timer for the earliest look that an idle connection needs. curl
  // looks through its pool at most once a second, so never sooner than a
  // second after our last look: sooner, curl would not look, and the
  // connection would wait a second more for the next try. Our last look ends
  // after curl's own moment of looking, so a second after it is enough.
  void armPruner() {
    if (pruning_) return;  // the run under way arms it again when it ends
    std::optional<Clock::time_point> next;
    for (const auto& [socket, idle] : idle_)
      if (!next || idle.look < *next) next = idle.look;
    if (!next) {
      pruneTimer_.cancel();
      return;
    }
    pruneTimer_.expires_at(std::max(*next, lastLook_ + std::chrono::seconds(1)));
    pruneTimer_.async_wait([this](error_code ec) {
      if (!ec) prune();  // otherwise set anew meanwhile
    });
  }

  void prune() {
    if (pruning_) return;  // what is still due is looked at when that run ends
    if (pruner_ != nullptr && curl_multi_add_handle(multi_, pruner_) == CURLM_OK) {
      pruning_ = true;
      return;
    }
    afterPrune();
  }

  // Forgets what curl has closed and tries again, a second later, for what is
  // still open though due: a probe starting in the second before makes curl
  // look at its pool, unknown to us, and curl then skips our look.
  void afterPrune() {
    const auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      Idle& idle = it->second;
      if (idle.since + idleLimit_ <= now) {
        struct stat id {};
        const bool open = fstat(it->first, &id) == 0 && id.st_dev == idle.dev && id.st_ino == idle.ino;
        if (!open || ++idle.tries >= kPruneTries) {
          it = idle_.erase(it);
          continue;
        }
        idle.look = now + std::chrono::seconds(1);
      }
      ++it;
    }
    armPruner();
  }

  asio::any_io_executor ex_;
  const std::chrono::seconds idleLimit_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<curl_socket_t, Idle> idle_;
  asio::steady_timer pruneTimer_;
  Clock::time_point lastLook_;  // when our last pruner run ended
  CURL* pruner_ = nullptr;
  bool pruning_ = false;  // the pruner is in the multi handle
};

HttpsProbe::HttpsProbe(asio::any_io_executor ex, ProbeSettings settings)
    : client_(new Client(std::move(ex), settings)) {}

asio::awaitable<LookupOutcome> HttpsProbe::get(std::string name) {
  co_return co_await client_->get("https://" + name + "/ok.json");
}

asio::awaitable<LookupOutcome> probe(std::string name) {
  // Created on first use and never destroyed: the process ends with _exit,
  // and connections in the pool may outlive any probe.
  auto ex = co_await asio::this_coro::executor;
  static HttpsProbe* client = new HttpsProbe(ex);
  co_return co_await client->get(std::move(name));
}

}  // namespace rescheck
