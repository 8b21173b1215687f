/*
 * Tests the file tools read_file, write_file and list_dir, and the helpers count_lines and
 * list_dir_line. Each fixture test runs in its own temporary folder, and paths are given relative
 * to it. Results are compared whole, so the exact wording of successes and failures is part of
 * what is checked. The cases cover the read limit with UTF-8 repair, non-regular files, creating
 * parent folders, symbolic links, sorting, hidden entries and the 500-entry cap.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "tools/file_tools.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The fixture owns a fresh TempDir per test; root() returns it as the string the tools take.
class FileTools : public ::testing::Test {
 protected:
  std::string root() const { return dir.path().string(); }
  testing::TempDir dir;
};

// Only '\n' separates lines, and a final '\n' starts no new one. "a\n\n" counts "a" and an empty
// line, 2. "\n" counts 1, "a\rb" counts 1, and "" counts 0.
TEST(CountLines, CountsPiecesBetweenLineFeeds) {
  struct Case {
    std::string content;
    size_t lines;
  } cases[] = {
      {"", 0},       {"a", 1},       {"a\n", 1},        {"a\nb", 2},    {"a\n\n", 2},
      {"\n", 1},     {"\n\n", 2},    {"a\r\nb\r\n", 2}, {"a\rb", 1},    {"a\nb\nc\n", 3},
  };
  // PrintToString escapes the content, so a failing case shows its control characters.
  for (const auto& c : cases) EXPECT_EQ(count_lines(c.content), c.lines) << ::testing::PrintToString(c.content);
}

// No trimming or line-end conversion: CRLF, leading spaces and trailing blank lines survive.
TEST_F(FileTools, ReadFileReturnsTheTextUnchanged) {
  write_text(dir / "empty.txt", "");
  write_text(dir / "text.txt", "  line one\r\nline two\n\n");
  EXPECT_EQ(read_file(root(), "empty.txt"), ToolResult::success(""));
  EXPECT_EQ(read_file(root(), "text.txt"), ToolResult::success("  line one\r\nline two\n\n"));
}

TEST_F(FileTools, ReadFileCutsAtTheLimitWithANote) {
  // A file of exactly the limit is returned whole, with no note; one byte more triggers the note.
  // The sizes in the expected notes show the limit is 524288 bytes.
  std::string exact(kReadFileLimit, 'a');
  write_text(dir / "exact.txt", exact);
  EXPECT_EQ(read_file(root(), "exact.txt"), ToolResult::success(exact));

  write_text(dir / "over.txt", exact + "b");
  EXPECT_EQ(read_file(root(), "over.txt"),
            ToolResult::success(exact + "\n\n[truncated: file is 524289 bytes, showing the first 524288]"));

  // A character cut by the limit becomes U+FFFD.
  std::string cut(kReadFileLimit - 1, 'a');
  // The limit falls inside the two-byte character, leaving a lone lead byte, which becomes U+FFFD
  // (three bytes). The note gives the real size: 524287 + 2 + 4 = 524293.
  write_text(dir / "cut.txt", cut + "\xC3\xA9" + "tail");
  EXPECT_EQ(read_file(root(), "cut.txt"),
            ToolResult::success(cut + "\xEF\xBF\xBD" + "\n\n[truncated: file is 524293 bytes, showing the first 524288]"));
}

TEST_F(FileTools, ReadFileReplacesInvalidUtf8) {
  // \xFF and \xFE each become one replacement character, and the incomplete \xE2\x82 becomes a
  // single one. The valid four-byte sequence at the end is kept.
  write_text(dir / "bad.txt", "ok \xFF\xFE then \xE2\x82 end \xF0\x9F\x98\x80");
  EXPECT_EQ(read_file(root(), "bad.txt"),
            ToolResult::success("ok \xEF\xBF\xBD\xEF\xBF\xBD then \xEF\xBF\xBD end \xF0\x9F\x98\x80"));
}

TEST_F(FileTools, ReadFileFailures) {
  fs::create_directory(dir / "src");
  fs::create_directory_symlink(dir / "src", dir / "src_link");
  // A link to a directory is followed and gets the same hint as the directory itself.
  EXPECT_EQ(read_file(root(), "src"), ToolResult::failure("src is a directory \u2014 use list_dir"));
  EXPECT_EQ(read_file(root(), "src_link"), ToolResult::failure("src_link is a directory \u2014 use list_dir"));
  // The path in the message stays as given ("src/./" is not normalised), followed by the system's
  // error text.
  EXPECT_EQ(read_file(root(), "missing.txt"), ToolResult::failure("cannot read missing.txt: No such file or directory"));
  EXPECT_EQ(read_file(root(), "src/./missing.txt"),
            ToolResult::failure("cannot read src/./missing.txt: No such file or directory"));
}

// Opening a FIFO waits for the other end, so a tool that opened it would hang the test; both tools
// refuse it first.
TEST_F(FileTools, AFifoIsNeitherReadNorWrittenAndNothingWaitsForAPeer) {
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file(root(), "pipe"), ToolResult::failure("cannot read pipe: not a regular file"));
  EXPECT_EQ(write_file(root(), "pipe", "x"), ToolResult::failure("cannot write pipe: not a regular file"));
  // The FIFO is still a FIFO afterwards, so the write did not replace it with a regular file.
  struct stat st;
  ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileTools, WriteFileCreatesParentsAndCounts) {
  // Missing parents a and b are created. The counts come from the bytes and from count_lines: 8
  // bytes, 2 lines.
  EXPECT_EQ(write_file(root(), "a/b/c.txt", "one\ntwo\n"), ToolResult::success("wrote a/b/c.txt (8 bytes, 2 lines)"));
  EXPECT_EQ(read_text(dir / "a/b/c.txt"), "one\ntwo\n");
  EXPECT_EQ(write_file(root(), "empty.txt", ""), ToolResult::success("wrote empty.txt (0 bytes, 0 lines)"));
  EXPECT_TRUE(fs::exists(dir / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
  // Bytes, not characters; nothing converted.
  EXPECT_EQ(write_file(root(), "u.txt", "\xC3\xA9\r\n"), ToolResult::success("wrote u.txt (4 bytes, 1 lines)"));
  EXPECT_EQ(read_text(dir / "u.txt"), "\xC3\xA9\r\n");
}

// The shorter content replaces the longer one completely; nothing of the old tail is left.
TEST_F(FileTools, WriteFileReplacesTheWholeFile) {
  write_text(dir / "f.txt", "a much longer original text\n");
  EXPECT_TRUE(write_file(root(), "f.txt", "short").ok);
  EXPECT_EQ(read_text(dir / "f.txt"), "short");
  // A file written through a link inside the folder lands on the link's target.
  fs::create_symlink("f.txt", dir / "f_link");
  EXPECT_TRUE(write_file(root(), "f_link", "via link").ok);
  EXPECT_EQ(read_text(dir / "f.txt"), "via link");
  // The write went to the target, and the link itself was not replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(dir / "f_link"));
}

TEST_F(FileTools, WriteFileFailures) {
  fs::create_directory(dir / "folder");
  EXPECT_EQ(write_file(root(), "folder", "x"), ToolResult::failure("cannot write folder: Is a directory"));
  write_text(dir / "plain", "x");
  // This failure names the parent by its canonical absolute path, not the relative argument, so
  // the expectation is built with fs::canonical.
  EXPECT_EQ(write_file(root(), "plain/inner.txt", "x"),
            ToolResult::failure("cannot create " + (fs::canonical(dir.path()) / "plain").string() + ": Not a directory"));
  // The failed write leaves the blocking file as it was.
  EXPECT_EQ(read_text(dir / "plain"), "x");
}

// The kind is padded to six columns, the size is right-aligned in nine, and two spaces come before
// the name. "dir" plus 96 gives "dir" + 3 spaces + 7 spaces + "96". An eleven-digit size overflows
// the nine columns without being cut.
TEST(ListDirLine, PadsKindAndSize) {
  struct Case {
    bool is_dir;
    uint64_t size;
    std::string name, line;
  } cases[] = {
      {true, 96, "src", "dir          96  src"},
      {false, 1234, "main.rs", "file       1234  main.rs"},
      {false, 0, "empty", "file          0  empty"},
      {false, 123456789, "nine", "file  123456789  nine"},
      {false, 12345678901, "big", "file  12345678901  big"},  // longer numbers are not cut
  };
  for (const auto& c : cases) EXPECT_EQ(list_dir_line(c.is_dir, c.size, c.name), c.line);
}

// Lines are sorted as whole strings. "dir" lines come before "file" lines, and equal-width sizes
// (up to nine digits) then sort in numeric order. Entries starting with '.' are left out. The link
// shows the size of the link itself: its target "src" is 3 bytes.
TEST_F(FileTools, ListDirSortsWholeLinesAndSkipsHiddenEntries) {
  fs::create_directory(dir / "src");
  write_text(dir / "main.rs", std::string(1234, 'x'));
  write_text(dir / "b.txt", "12");
  write_text(dir / "a.txt", "12");
  write_text(dir / ".hidden", "x");
  fs::create_directory(dir / ".git");
  fs::create_symlink("src", dir / "link");  // a link is a "file" with the link's own size
  struct stat st;
  // A directory's own size depends on the file system, so the expected line is built from lstat.
  ASSERT_EQ(::lstat((dir / "src").c_str(), &st), 0);
  auto result = list_dir(root(), ".");
  ASSERT_TRUE(result.ok) << result.output;
  EXPECT_EQ(result.output, list_dir_line(true, static_cast<uint64_t>(st.st_size), "src") + "\n" +
                               "file          2  a.txt\n"
                               "file          2  b.txt\n"
                               "file          3  link\n"
                               "file       1234  main.rs");
  // Without a path argument the dispatcher passes "."; the output is the same.
  EXPECT_EQ(list_dir(root(), "./"), result);
}

// The empty message repeats the path as given, trailing slash included. Hidden entries alone count
// as empty.
TEST_F(FileTools, ListDirEmptyAndHiddenOnlyFolders) {
  EXPECT_EQ(list_dir(root(), "."), ToolResult::success(". is empty"));
  fs::create_directory(dir / "only_hidden");
  write_text(dir / "only_hidden" / ".env", "x");
  EXPECT_EQ(list_dir(root(), "only_hidden/"), ToolResult::success("only_hidden/ is empty"));
}

TEST_F(FileTools, ListDirStopsAt500EntriesWithTheNoteFirst) {
  fs::create_directory(dir / "many");
  for (int i = 0; i < 600; ++i) write_text(dir / "many" / ("f" + std::to_string(i)), "");
  auto result = list_dir(root(), "many");
  ASSERT_TRUE(result.ok);
  // Lines are counted as newlines plus one: the note plus 500 entries gives 501 out of 600 files.
  size_t lines = static_cast<size_t>(std::count(result.output.begin(), result.output.end(), '\n')) + 1;
  EXPECT_EQ(lines, 501u);
  EXPECT_TRUE(result.output.starts_with("[truncated at 500 entries]\nfile          0  f")) << result.output.substr(0, 80);
}

TEST_F(FileTools, ListDirFailures) {
  write_text(dir / "file.txt", "x");
  // Both failures carry the system's error text after the path as given.
  EXPECT_EQ(list_dir(root(), "file.txt"), ToolResult::failure("cannot list file.txt: Not a directory"));
  EXPECT_EQ(list_dir(root(), "nope"), ToolResult::failure("cannot list nope: No such file or directory"));
}

TEST_F(FileTools, ListDirShowsNonUtf8NamesWithReplacement) {
  // The name holds a byte that is not valid UTF-8, and the listing shows it as U+FFFD.
  write_text(dir / "caf\xE9.txt", "");
  EXPECT_EQ(list_dir(root(), "."), ToolResult::success("file          0  caf\xEF\xBF\xBD.txt"));
}

}  // namespace
}  // namespace halvern
