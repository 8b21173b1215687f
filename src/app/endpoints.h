#pragma once

// The addresses the commands reach, as one value: the application passes the real ones, tests
// pass loopback ones, so no command binds an address of its own.

#include <string>

#include "local/local_model.h"
#include "net/local_address.h"

namespace halvern {

struct Endpoints {
  std::string weights_url = kWeightsUrl;  // where local_download fetches the model's weights
  int local_port = LOCAL_PORT;            // where local_start makes the local model's server listen
};

}  // namespace halvern
