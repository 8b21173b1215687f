#pragma once

// The real llama.cpp server folder (HALVERN_LLAMA_SERVER_DIR) laid out where a test can run it.

#include <filesystem>
#include <string>
#include <vector>

namespace halvern::testing {

// Copies the named programs of the folder's bin/ into `bin_dir` and links every library there.
// The folder as shipped may hold the libraries' version links as small text files naming their
// target (a copy that lost its symbolic links); those become real links again. Programs are
// copied, not linked, because the loader finds the libraries beside the program's real path.
void install_llama_server_files(const std::filesystem::path& bin_dir, const std::vector<std::string>& programs);

}  // namespace halvern::testing
