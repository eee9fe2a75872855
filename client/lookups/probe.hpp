#pragma once

// The system-resolver probe: a name counts as resolved when an HTTPS GET of a
// URL built from it gets any HTTP response at all.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "client/lookups/outcome.hpp"

namespace rescheck {

namespace asio = boost::asio;

struct ProbeSettings {
  // A pooled connection idle this long is closed, whether or not another
  // probe comes. Whole seconds, one at least: the HTTPS library counts idle
  // time in seconds.
  std::chrono::seconds idleLimit{90};
};

// An HTTPS client with a pool of connections of its own, bound to one
// executor. The client itself is never freed, also when this object goes: the
// library and the loop hold on to it, and connections in its pool outlive any
// probe. Lookups share the process's one client through probe(); tests make
// their own when they need other settings.
class HttpsProbe {
 public:
  explicit HttpsProbe(asio::any_io_executor ex, ProbeSettings settings = {});
  HttpsProbe(const HttpsProbe&) = delete;
  HttpsProbe& operator=(const HttpsProbe&) = delete;

  // GETs "https://" + name + "/ok.json", the name joined unchanged and read
  // as readHttpUrl reads a URL. Any response, whatever its status, is success;
  // anything else is failure with the error's own text. Redirects are followed
  // up to ten requests in all. Never throws.
  asio::awaitable<LookupOutcome> get(std::string name);

 private:
  class Client;
  Client* client_;
};

// A probe through the process's one HTTPS client, which is bound to the
// caller's executor on first use and shared by every probe after that.
asio::awaitable<LookupOutcome> probe(std::string name);

}  // namespace rescheck
