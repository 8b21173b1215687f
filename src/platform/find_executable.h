#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace halvern {

// Looks a program name up the way a shell looks up a command, and returns the absolute path of
// the program to start, or nothing.
//
// A bare name (a single path component, such as "git") is searched in the directories of the
// process's PATH, in order. A PATH entry whose first component is "~" has it replaced by the home
// folder ($HOME, else the account database). An empty entry means the current directory, as in a
// POSIX shell; it and any other relative entry are taken against the process's own working
// directory, so the result is always absolute and never depends on a child's working directory.
// A name of several components ("./tool", "bin/tool", "/usr/bin/tool") is a path: an absolute one
// as given, a relative one against the process's working directory.
// A candidate is taken when it is a regular file (symbolic links followed) that the process may
// execute. A name containing a NUL byte names no file and is never found.
// Thread-safe; reads PATH and HOME at every call.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// The same lookup for a program that will run in `base_dir`: names with several components and
// relative PATH entries (an empty one too) are taken against `base_dir` rather than against the
// process's working directory, so "./tool" names the copy in the folder the program runs in.
// A relative `base_dir` is itself taken against the process's working directory.
std::optional<std::filesystem::path> find_executable_from(std::string_view name,
                                                          const std::filesystem::path& base_dir);

// The same lookup with the environment given explicitly (`path_variable` absent: no PATH at all).
std::optional<std::filesystem::path> find_executable_with(std::string_view name,
                                                          std::optional<std::string_view> path_variable,
                                                          const std::optional<std::filesystem::path>& home,
                                                          const std::optional<std::filesystem::path>& working_dir);

}  // namespace halvern
