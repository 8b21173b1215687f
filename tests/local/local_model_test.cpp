/*
 * Tests how the runner program is found and what the local status reports. RunnerSearchOrder makes
 * one temporary folder for each place the lookup visits and gives find_llama_server_in an explicit
 * RunnerSearch, so neither the real PATH nor the real home is read. Each table case first clears
 * every place, then lays out its entries and checks which path wins. LocalStatusTest points PATH
 * at an empty folder in SetUp and restores it in TearDown, so local_status sees only what a test
 * writes under the temporary home. Cases run in loops, and SCOPED_TRACE names the one that fails.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/app_state.h"
#include "local/local_model.h"
#include "local/local_server.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Every place the program lookup visits, each a temporary folder.
class RunnerSearchOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical needs the folder to exist, and it removes links and dot parts, so the expected
    // paths built from base are in resolved form.
    base = fs::canonical(dir.path());
    places = {
        {"data", base / "data" / "bin"},
        {"path1", base / "path1"},
        {"path2", base / "path2"},
        {"fixed1", base / "fixed1"},
        {"fixed2", base / "fixed2"},
        {"local", base / "home" / ".local" / "bin"},
        {"cargo", base / "home" / ".cargo" / "bin"},
    };
    for (const auto& [name, folder] : places) {
      // The private data/bin folder is left missing on purpose: the search must create it, and the
      // second test checks that it does.
      if (name != "data") fs::create_directories(folder);
    }
  }

  // Sets every place the search visits: PATH as two colon-separated entries in order, two fixed
  // folders, and a home that holds .local/bin and .cargo/bin.
  RunnerSearch search() const {
    RunnerSearch where;
    where.data_dir = base / "data";
    where.path_variable = (base / "path1").string() + ":" + (base / "path2").string();
    where.working_dir = base;
    where.fixed_dirs = {base / "fixed1", base / "fixed2"};
    where.home = base / "home";
    return where;
  }

  enum class Kind { executable, plain, folder, link_to_executable };

  // Puts an entry named llama-server in one place; where must be a key of places, because at
  // throws for any other name.
  void place(const std::string& where, Kind kind) {
    fs::path target = places.at(where) / "llama-server";
    fs::create_directories(target.parent_path());
    switch (kind) {
      case Kind::executable:
        write_text(target, "#!/bin/sh\n");
        fs::permissions(target, fs::perms::owner_all);
        break;
      case Kind::plain:
        write_text(target, "not a program");
        // The file can be read and written but has no execute bit, so only a step that checks the
        // execute bit passes over it.
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
        break;
      case Kind::folder:
        fs::create_directories(target);
        break;
      case Kind::link_to_executable:
        // The real program sits outside every searched place, so a hit on data proves that the
        // link was followed.
        write_text(base / "elsewhere" / "real", "#!/bin/sh\n");
        fs::permissions(base / "elsewhere" / "real", fs::perms::owner_all);
        fs::create_symlink(base / "elsewhere" / "real", target);
        break;
    }
  }

  testing::TempDir dir;
  fs::path base;
  std::map<std::string, fs::path> places;
};

TEST_F(RunnerSearchOrder, FirstHitWinsAndOnlyPathAsksForTheExecuteBit) {
  // The cases give this order: data, then the PATH entries in order, then the fixed folders, then
  // .local/bin, then .cargo/bin. Only PATH entries need the execute bit, and every other place
  // accepts a plain file. A folder never counts.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Kind>> files;
    const char* found;  // a key of `places`, or nullptr
  } cases[] = {
      {"private copy beats PATH even when not executable",
       {{"data", Kind::plain}, {"path1", Kind::executable}, {"fixed1", Kind::executable}},
       "data"},
      {"PATH in order", {{"path1", Kind::executable}, {"path2", Kind::executable}}, "path1"},
      {"non-executable PATH entry skipped for a later entry",
       {{"path1", Kind::plain}, {"path2", Kind::executable}, {"fixed1", Kind::executable}},
       "path2"},
      {"non-executable PATH entries skipped for the fixed folders",
       {{"path1", Kind::plain}, {"path2", Kind::plain}, {"fixed1", Kind::plain}},
       "fixed1"},
      {"fixed folders in order", {{"fixed2", Kind::executable}, {"fixed1", Kind::executable}}, "fixed1"},
      {"second fixed folder before the home folders",
       {{"fixed2", Kind::plain}, {"local", Kind::executable}},
       "fixed2"},
      {".local/bin before .cargo/bin", {{"cargo", Kind::executable}, {"local", Kind::plain}}, "local"},
      {".cargo/bin last", {{"cargo", Kind::plain}}, "cargo"},
      {"a folder named llama-server is no program", {{"data", Kind::folder}, {"path2", Kind::executable}}, "path2"},
      {"a link to a program is followed", {{"data", Kind::link_to_executable}}, "data"},
      {"nothing anywhere", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears every place, data/bin included, so no entry from the previous case can win;
    // remove_all on a missing path does nothing.
    for (const auto& [name, folder] : places) fs::remove_all(folder / "llama-server");
    for (const auto& [where, kind] : c.files) place(where, kind);
    auto found = find_llama_server_in(search());
    if (c.found) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, places.at(c.found) / "llama-server");
    } else {
      // gtest evaluates the streamed *found only when the expectation fails, which is when found
      // holds a value, so the message names the unexpected hit.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

TEST_F(RunnerSearchOrder, CreatesThePrivateFolderAndSkipsItWhenItCannotBeMade) {
  RunnerSearch where = search();
  // With nothing placed the search finds nothing, yet it still creates data/bin as a side effect.
  EXPECT_FALSE(find_llama_server_in(where).has_value());
  EXPECT_TRUE(fs::is_directory(base / "data" / "bin"));

  // "bin" blocked by a file: the step is skipped, the others still run.
  fs::remove_all(base / "data");
  // A file now sits where data/bin must go, so that folder cannot be made. The search skips its
  // private step instead of failing, and it goes on to .cargo/bin.
  write_text(base / "data" / "bin", "a file where the folder goes");
  place("cargo", Kind::executable);
  EXPECT_EQ(find_llama_server_in(where), places.at("cargo") / "llama-server");

  where.data_dir.reset();
  where.path_variable.reset();
  where.home.reset();
  // Once data_dir, PATH and home are unset, only the fixed folders remain, and neither holds
  // llama-server, so nothing is found.
  EXPECT_FALSE(find_llama_server_in(where).has_value());
}

class LocalStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing of the machine's own may be found: PATH points at an empty folder.
    const char* path = std::getenv("PATH");
    // A missing PATH is saved as an empty string, so TearDown sets PATH to empty rather than
    // unsetting it.
    m_old_path = path ? path : "";
    fs::create_directories(home.home() / "empty");
    ::setenv("PATH", (home.home() / "empty").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", m_old_path.c_str(), 1); }

  // local_status looks for the weights under this name in the models folder of the temporary data
  // directory.
  fs::path weights() const { return home.data_dir() / "models" / "tirro-code-1.7b-Q4_K_M.gguf"; }

  // A sparse file of exactly `size` bytes.
  static void make_file_of_size(const fs::path& path, uint64_t size) {
    write_text(path, "");
    fs::resize_file(path, size);
  }

  testing::TempHome home;
  AppState state;

 private:
  std::string m_old_path;
};

TEST_F(LocalStatusTest, NothingThereYet) {
  auto status = local_status(state.local_server);
  ASSERT_TRUE(status.has_value()) << status.error();
  // The whole encoded status is compared as one compact string, so any field that is added,
  // renamed or reordered fails here. The hint includes the bin path of the temporary data folder.
  EXPECT_EQ(dump_compact(encode_local_status(*status)),
            "{\"model_present\":false,\"model_path\":null,\"model_bytes\":0,\"runner_present\":false,"
            "\"runner_path\":null,\"running\":false,\"base_url\":\"http://127.0.0.1:8973/v1\","
            "\"model_url\":\"https://huggingface.co/HalvernAi/tirro-code-1.7b-GGUF/resolve/main/"
            "tirro-code-1.7b-Q4_K_M.gguf\",\"runner_hint\":\"Halvern looks for llama-server in " +
                (home.data_dir() / "bin").string() +
                " first, then on PATH, then in /usr/local/bin, ~/.local/bin and ~/.cargo/bin. llama.cpp's release "
                "archive or a distribution package provides it.\"}");
  // The folders it promises to create.
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "models"));
  EXPECT_TRUE(fs::is_directory(home.data_dir() / "bin"));
}

TEST_F(LocalStatusTest, PresenceNeedsARegularFileAboveTheThreshold) {
  // The threshold is strict: exactly 104857600 bytes (100 MiB) counts as absent, and one byte more
  // counts as present. model_bytes is checked only when bytes is set. For a link it is the linked
  // file's size, 200 << 20 = 209715200. A dangling link reports 0, and a folder's size is not
  // checked.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool present;
    std::optional<uint64_t> bytes;  // absent: whatever the system reports, not 0
  } cases[] = {
      {"exactly 100 MiB", [](const fs::path& p) { make_file_of_size(p, 104857600); }, false, 104857600},
      {"one byte more", [](const fs::path& p) { make_file_of_size(p, 104857601); }, true, 104857601},
      {"small", [](const fs::path& p) { make_file_of_size(p, 5); }, false, 5},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, false, std::nullopt},
      {"a link to a large file",
       [this](const fs::path& p) {
         make_file_of_size(home.home() / "big.gguf", 200u << 20);
         fs::create_symlink(home.home() / "big.gguf", p);
       },
       true, 200u << 20},
      {"a dangling link", [this](const fs::path& p) { fs::create_symlink(home.home() / "gone", p); }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(weights());
    c.make(weights());
    auto status = local_status(state.local_server);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->model_present, c.present);
    // model_path is reported only when the model counts as present, while model_bytes is still
    // reported for small files.
    EXPECT_EQ(status->model_path, c.present ? std::optional<std::string>(weights().string()) : std::nullopt);
    if (c.bytes) {
      EXPECT_EQ(status->model_bytes, *c.bytes);
    }
  }
}

TEST_F(LocalStatusTest, ReportsTheRunnerAndWhetherTheSlotHoldsAChild) {
  // An executable in data/bin is the first place searched, so it is reported even though PATH
  // holds nothing.
  write_text(home.data_dir() / "bin" / "llama-server", "#!/bin/sh\nsleep 60\n");
  fs::permissions(home.data_dir() / "bin" / "llama-server", fs::perms::owner_all);
  auto status = local_status(state.local_server);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->runner_present);
  EXPECT_EQ(status->runner_path, (home.data_dir() / "bin" / "llama-server").string());
  EXPECT_FALSE(status->running);

  // A held child counts as running even after it has ended by itself: only a stop empties the slot.
  SpawnOptions options;
  options.program = "/bin/true";
  options.output = ChildOutput::null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  pid_t pid = child->pid();
  // The child is put straight into the slot without local_start, so running depends on the slot
  // alone and not on the child being alive.
  state.local_server.handle = std::make_shared<LocalServerHandle>(std::move(*child));
  EXPECT_TRUE(local_status(state.local_server)->running);
  stop_local_server(state.local_server);
  EXPECT_FALSE(local_status(state.local_server)->running);
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped: the pid names nothing any more
}

TEST_F(LocalStatusTest, FailsWhenTheModelsFolderCannotBeMade) {
  fs::create_directories(home.data_dir());
  // A file where the models folder should go makes local_status fail, with the path and the
  // system's reason, instead of reporting an absent model.
  write_text(home.data_dir() / "models", "a file where the folder goes");
  auto status = local_status(state.local_server);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "cannot create " + (home.data_dir() / "models").string() + ": Not a directory");
}

TEST(LocalModelPath, InvalidUtf8InAPathIsReplaced) {
  // The byte 0xff cannot appear in UTF-8, so path_text swaps it for the three-byte replacement
  // sequence and keeps the bytes around it unchanged.
  EXPECT_EQ(path_text(fs::path("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace halvern
