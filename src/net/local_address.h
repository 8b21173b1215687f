#pragma once

// Where the local model's server listens: read by routing (a local request without an address of
// its own goes here) and by the code that starts the server.

#include <string>

namespace halvern {

inline constexpr int LOCAL_PORT = 8973;
inline constexpr const char* kLocalBaseUrl = "http://127.0.0.1:8973/v1";
inline constexpr const char* kLocalHealthUrl = "http://127.0.0.1:8973/health";

// The same addresses for a server on another port (tests use free ones).
inline std::string local_base_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
inline std::string local_health_url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/health"; }

}  // namespace halvern
