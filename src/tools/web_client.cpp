#include "tools/web_client.h"

namespace halvern {

net::HttpOptions web_client(std::stop_token stop, std::chrono::milliseconds total_limit) {
  net::HttpOptions options;
  options.user_agent = std::string(kWebUserAgent);
  options.max_redirects = kWebMaxRedirects;
  options.total_timeout = total_limit;
  // The one limit covers connecting too, and a slow trickle of bytes does not extend it.
  options.connect_timeout = std::chrono::milliseconds(0);
  options.idle_timeout = std::chrono::milliseconds(0);
  options.cancel = net::CancelSignal(std::move(stop));
  return options;
}

}  // namespace halvern
