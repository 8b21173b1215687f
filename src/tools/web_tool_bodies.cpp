#include "tools/web_tool_bodies.h"

#include "tools/web_fetch.h"
#include "tools/web_search.h"

namespace halvern {

WebToolBodies production_web_tool_bodies() {
  return WebToolBodies{
      [](const std::string& url, std::stop_token stop) { return web_fetch(url, std::move(stop)); },
      [](const std::string& query, std::stop_token stop) {
        return web_search(query, kSearchEndpoint, std::move(stop));
      },
  };
}

}  // namespace halvern
