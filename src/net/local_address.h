#pragma once

// Where the local model's server listens: read by routing (a local request without an address of
// its own goes here) and by the code that starts the server.

namespace halvern {

inline constexpr int LOCAL_PORT = 8973;
inline constexpr const char* kLocalBaseUrl = "http://127.0.0.1:8973/v1";
inline constexpr const char* kLocalHealthUrl = "http://127.0.0.1:8973/health";

}  // namespace halvern
