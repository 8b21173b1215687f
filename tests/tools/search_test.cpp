/*
 * Tests the project search tool and the helpers it is built from. search_project walks a folder
 * tree and reports matches as "path:line: text". The helpers are quoted_literal, fold_crlf,
 * LiteralFinder, contains_ignoring_ascii_case, the RequiredLiterals prefilter and the LineMatcher
 * whole-text scan. Each fixture test writes files into its own temporary folder and compares the
 * exact ToolResult, which pins walk order, skipped names, size and count limits, and error
 * messages. The last test checks LineMatcher::scan against RE2::PartialMatch run on each line
 * alone, so any scanning shortcut has to keep those exact results.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tools/line_matcher.h"
#include "tools/literal_search.h"
#include "tools/required_literals.h"
#include "tools/search.h"

namespace halvern {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// gtest builds a new fixture for every test, so each test starts with an empty temporary folder.
class Search : public ::testing::Test {
 protected:
  // Searches the fixture folder with an optional glob, so tests only write files and compare
  // results.
  ToolResult search(const std::string& pattern, std::optional<std::string> glob = std::nullopt) {
    return search_project(dir.path().string(), pattern, glob);
  }
  testing::TempDir dir;
};

// Counts newlines plus one, so "a\nb" gives 2 and text without a newline gives 1. Search output
// has no trailing newline, so this equals the number of result lines.
size_t line_count(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

TEST_F(Search, ReportsPathLineNumberAndTrimmedText) {
  write_text(dir / "src" / "main.rs", "use std::io;\n\n    fn main() {}  \t\n");
  EXPECT_EQ(search("fn main"), ToolResult::success("src/main.rs:3: fn main() {}"));
}

TEST_F(Search, WalksDepthFirstFilesBeforeTheFoldersFoundBesideThem) {
  write_text(dir / "r.txt", "hit root\n");
  write_text(dir / "a" / "a.txt", "hit a\n");
  write_text(dir / "a" / "b" / "b.txt", "hit b\n");
  // A folder's own files come before its subfolders: r.txt first, then a/a.txt, then a/b/b.txt.
  EXPECT_EQ(search("hit"), ToolResult::success("r.txt:1: hit root\na/a.txt:1: hit a\na/b/b.txt:1: hit b"));
}

TEST_F(Search, GlobIsAPlainSuffixOfTheName) {
  write_text(dir / "main.rs", "needle\n");
  write_text(dir / "main.rs.bak", "needle\n");
  // ".rs" ends "main.rs" but not "main.rs.bak", so only one file is read.
  EXPECT_EQ(search("needle", ".rs"), ToolResult::success("main.rs:1: needle"));
  // "*" has no special meaning, so no name ends with "*.rs". The no-match message quotes the
  // pattern.
  EXPECT_EQ(search("needle", "*.rs"), ToolResult::success("no matches for \"needle\""));
}

TEST_F(Search, SkipsHiddenAndBuildFoldersAtAnyDepthAndFilesNamedLikeThem) {
  // Each name is planted both at the top and two folders deep, to show that skipping does not
  // depend on depth.
  for (const char* skipped : {"node_modules", "target", ".git", "dist", ".venv", "__pycache__", "build"}) {
    write_text(dir / skipped / "x.txt", "needle\n");
    write_text(dir / "deep" / "er" / skipped / "x.txt", "needle\n");
  }
  // "dist.d" is not a skipped name, so the walk enters it, but the file named "build" is skipped
  // like the folder.
  write_text(dir / "deep" / "dist.d" / "build", "needle\n");
  write_text(dir / "deep" / ".env", "needle\n");
  write_text(dir / "deep" / "kept.txt", "needle\n");
  EXPECT_EQ(search("needle"), ToolResult::success("deep/kept.txt:1: needle"));
}

TEST_F(Search, MatchesEachLineAloneWithCrlfEndings) {
  write_text(dir / "f.txt", "alpha\r\nbeta\r\n  gamma\r\n");
  // Carriage returns are folded before matching, so "$" still matches right after "beta".
  EXPECT_EQ(search("^beta$"), ToolResult::success("f.txt:2: beta"));
  EXPECT_EQ(search("a$"), ToolResult::success("f.txt:1: alpha\nf.txt:2: beta\nf.txt:3: gamma"));
  // Matching runs on the untrimmed line, so the two leading spaces stop "^gamma" even though the
  // output shows the line trimmed.
  EXPECT_EQ(search("^gamma"), ToolResult::success("no matches for \"^gamma\""));
  // Each line is matched alone, so \A and \z anchor at that line's start and end.
  EXPECT_EQ(search("\\Abeta\\z"), ToolResult::success("f.txt:2: beta"));
  // \s+ cannot cross from one line into the next. The message doubles the backslash, as
  // quoted_literal does.
  EXPECT_EQ(search("alpha\\s+beta"), ToolResult::success("no matches for \"alpha\\\\s+beta\""));
}

TEST_F(Search, SkipsFilesThatAreNotUtf8OrTooLarge) {
  write_text(dir / "bad.txt", "needle \xFF\n");
  // "needle\n" is 7 bytes, so limit.txt is exactly kSearchFileSizeLimit bytes and is still
  // searched. over.txt is one byte larger and skipped, which makes the limit inclusive. bad.txt is
  // dropped for its 0xFF byte.
  write_text(dir / "limit.txt", "needle\n" + std::string(kSearchFileSizeLimit - 7, 'x'));
  write_text(dir / "over.txt", "needle\n" + std::string(kSearchFileSizeLimit - 6, 'x'));
  EXPECT_EQ(search("needle"), ToolResult::success("limit.txt:1: needle"));
}

TEST_F(Search, DoesNotWaitOnAFifo) {
  // A FIFO with no writer would block a reader, so this test finishes only if the walk does not
  // wait on the pipe.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  write_text(dir / "f.txt", "needle\n");
  EXPECT_EQ(search("needle"), ToolResult::success("f.txt:1: needle"));
}

TEST_F(Search, CutsLongLinesTo200Characters) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "\xC3\xA9";  // 300 two-byte characters
  write_text(dir / "long.txt", "   " + line + "\n");
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "\xC3\xA9";
  // After the three spaces are trimmed, 200 characters (400 bytes) are kept, so the cut counts
  // characters, not bytes.
  EXPECT_EQ(search("\xC3\xA9+"), ToolResult::success("long.txt:1: " + first200));
}

TEST_F(Search, CutsTheOutputAtACharacterBoundary) {
  // Each match line is "f.txt:N: " + 150 characters of three bytes; byte 20000 falls inside one.
  std::string text;
  std::string body;
  for (int i = 0; i < 150; ++i) body += "\xE2\x82\xAC";
  // Every line carries an "x" so it matches. One hundred lines of more than 450 bytes each
  // overflow kSearchOutputLimit.
  for (int i = 0; i < 100; ++i) text += "x" + body + "\n";
  write_text(dir / "f.txt", text);
  auto result = search("x");
  ASSERT_TRUE(result.ok);
  ASSERT_TRUE(result.output.ends_with("\n[truncated]"));
  // 12 is the length of "\n[truncated]".
  std::string kept = result.output.substr(0, result.output.size() - 12);
  EXPECT_LE(kept.size(), kSearchOutputLimit);
  // A three-byte character cut at the limit is dropped whole, which removes at most 2 bytes. So
  // kept stays within 3 bytes below the limit.
  EXPECT_GT(kept.size(), kSearchOutputLimit - 3);
  EXPECT_EQ(kept.back(), '\xAC');  // ends on a whole character
}

TEST_F(Search, StopsAt200Matches) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "needle\n";
  write_text(dir / "a.txt", text);
  write_text(dir / "b.txt", text);
  auto result = search("needle");
  ASSERT_TRUE(result.ok);
  // The two files hold 300 matches, but only 200 lines come back, so the cap counts across files.
  EXPECT_EQ(line_count(result.output), 200u);
}

// 4001 files in one folder: that folder is finished, but its subfolder is never read. With 3999
// files the subfolder is read.
TEST_F(Search, StopsAtTheNextFolderAfter4000Files) {
  // Each round builds its own tree and calls search_project directly instead of using the fixture
  // folder.
  for (size_t files : {kSearchFileLimit + 1, kSearchFileLimit - 1}) {
    testing::TempDir tree;
    // Every file goes into "x", beside the "deep" subfolder, so the count check happens before
    // "deep" is entered.
    for (size_t i = 0; i < files; ++i) write_text(tree / "x" / ("f" + std::to_string(i) + ".txt"), "hay\n");
    write_text(tree / "x" / "deep" / "needle.txt", "needle\n");
    auto result = search_project(tree.path().string(), "needle", std::nullopt);
    if (files > kSearchFileLimit) {
      EXPECT_EQ(result, ToolResult::success("no matches for \"needle\""));
    } else {
      EXPECT_EQ(result, ToolResult::success("x/deep/needle.txt:1: needle"));
    }
  }
}

TEST_F(Search, RefusesBlankAndBadPatterns) {
  // Whitespace-only and empty patterns are refused before any compile.
  EXPECT_EQ(search("  "), ToolResult::failure("pattern is empty"));
  EXPECT_EQ(search(""), ToolResult::failure("pattern is empty"));
  auto bad = search("(");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.output.starts_with("bad regular expression: ")) << bad.output;
  // Two 1000-fold Unicode classes exceed RE2's memory limit, so compiling fails with the same
  // prefix as a syntax error.
  auto huge = search("\\pL{1000}\\pL{1000}");  // far beyond the compiled-size limit
  EXPECT_FALSE(huge.ok);
  EXPECT_TRUE(huge.output.starts_with("bad regular expression: ")) << huge.output;
  // RE2 has no backreferences, so this pattern fails to compile. Only ok is checked here.
  auto backreference = search("(a)\\1");
  EXPECT_FALSE(backreference.ok);
}

TEST_F(Search, IsCaseSensitiveAndUnicodeAware) {
  write_text(dir / "f.txt", "Stra\xC3\x9F" "e\nstrasse\n");
  // Matching is case-sensitive by default, so "stra" misses "Stra…".
  EXPECT_EQ(search("stra"), ToolResult::success("f.txt:2: strasse"));
  // "." matches the two-byte ß as a single character.
  EXPECT_EQ(search("^Stra.e$"), ToolResult::success("f.txt:1: Stra\xC3\x9F" "e"));
  EXPECT_EQ(search("(?i)STRA"), ToolResult::success("f.txt:1: Stra\xC3\x9F" "e\nf.txt:2: strasse"));
}

TEST_F(Search, ShowsNonUtf8NamesWithReplacement) {
  write_text(dir / "d\xFF" / "f\xFE.txt", "needle\n");
  // Each invalid byte in both the folder and the file name is shown as U+FFFD, and the file is
  // still searched.
  EXPECT_EQ(search("needle"), ToolResult::success("d\xEF\xBF\xBD/f\xEF\xBF\xBD.txt:1: needle"));
}

TEST(QuotedLiteral, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\nnew\rret", "\"tab\\there\\nnew\\rret\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"esc\x1b", "\"esc\\u{1b}\""},
      {"caf\xC3\xA9 it's", "\"caf\xC3\xA9 it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.text), c.quoted);
}

TEST(FoldCrlf, RemovesOnlyCarriageReturnsBeforeLineFeeds) {
  std::string text = "a\r\nb\rc\r\n\r\r\nd\r";
  // fold_crlf edits the buffer in place and returns the new length, so the caller must resize.
  // Only "\r\n" loses its "\r": "\r\r\n" becomes "\r\n", and a lone or final "\r" stays.
  text.resize(fold_crlf(text.data(), text.size()));
  EXPECT_EQ(text, "a\nb\rc\n\r\nd\r");
}

TEST(LiteralSearch, FindsLiteralsAndCaseFoldedPieces) {
  LiteralFinder finder("aab");
  // Returns the first offset at or after start. The partial "aa" at offset 1 does not hide the
  // match at 2.
  EXPECT_EQ(finder.find("xaaab aab", 0), 2u);
  EXPECT_EQ(finder.find("xaaab aab", 3), 6u);
  EXPECT_EQ(finder.find("xaaab aab", 7), std::string_view::npos);
  // A text shorter than the needle gives npos.
  EXPECT_EQ(finder.find("aa", 0), std::string_view::npos);
  // NUL bytes in the searched text are ordinary bytes.
  EXPECT_EQ(LiteralFinder("zq").find(std::string("\0zzq", 4), 0), 2u);

  struct Case {
    std::string text, piece;
    bool found;
  } cases[] = {
      {"Hello World", "world", true},   {"HELLO", "hello", true},         {"hell", "hello", false},
      {"xx_Handler(y", "_handler(", true}, {"", "a", false},             {"abc", "abc", true},
      {"ab", "abc", false},             {std::string("a\0B", 3), "b", true}, {"a-b", "a_b", false},
      {"fN fn", "fn", true},            {"f n", "fn", false},             {"\xC3\x89x", "\xc3\x89x", true},
  };
  // Only ASCII letters are folded. "-" never equals "_", non-ASCII bytes must match exactly, and
  // an empty text contains nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(contains_ignoring_ascii_case(c.text, c.piece), c.found) << c.text << " / " << c.piece;
  }
}

TEST(RequiredLiteralsFilter, RulesOutTextsThatLackAPieceEveryMatchNeeds) {
  RE2::Options options;
  options.set_log_errors(false);
  // No usable pieces, or pieces that ASCII case folding could miss.
  for (const char* pattern : {"\\w+", "(?i)handler", "caf\xC3\xA9s", "\xC4\xB0stanbul", "a.b"}) {
    // A null result means no prefilter is built for the pattern.
    EXPECT_EQ(RequiredLiterals::for_pattern(pattern, options), nullptr) << pattern;
  }
  auto both = RequiredLiterals::for_pattern("fn [a-z]+_handler\\(", options);
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(both->may_match("fn get_handler(req)"));
  // Pieces are checked ignoring ASCII case and anywhere in the text, even across a newline. So
  // this passes although the expression itself would not match.
  EXPECT_TRUE(both->may_match("FN x\n_HANDLER("));  // a superset: the expression decides
  // No "(" here, so the "_handler(" piece is missing.
  EXPECT_FALSE(both->may_match("fn get_handler req"));
  // Lacks the "fn" piece that every match needs.
  EXPECT_FALSE(both->may_match("get_handler(req)"));
  // With an alternation, containing any one branch's piece is enough.
  auto either = RequiredLiterals::for_pattern("foo|bar", options);
  ASSERT_NE(either, nullptr);
  EXPECT_TRUE(either->may_match("xbarx"));
  EXPECT_TRUE(either->may_match("foo"));
  EXPECT_FALSE(either->may_match("fo ba"));
}

// The whole-text scan must find exactly the lines that searching each line alone finds.
TEST(LineMatcherScan, AgreesWithSearchingEachLineAlone) {
  // Includes a blank line, a CRLF line, non-ASCII text and a final line without a newline, so
  // anchors and line edges are exercised.
  const std::string text =
      "fn main() {\n"
      "  let foo = bar;\n"
      "\n"
      "foo\n"
      "  foo bar baz\n"
      "barfoo\n"
      "a\n"
      "b\n"
      "caf\xC3\xA9 \xC3\xA9t\xC3\xA9\n"
      "\tindented\n"
      "trailing space \n"
      "ends with cr\r\n"
      "xaaab zz zzz Qq\n"
      "last line without newline";
  const char* patterns[] = {
      "foo",         "^foo",     "foo$",        "\\bbar\\b", "bar\\b",      "(?i)FOO",      "a\nb",     "x*",
      "^$",          "\\Afoo",   "foo\\z",      "(?m)^foo",  "(?-m)^foo$", "[^a]+",        "\\s+b",    "\xC3\xA9",
      ".",           "\\r",      "cr$",         "\\s$",      "^\\s",        "newline$",     "^",        "$",
      "o\\s*$",      "(?s).",    "(?s)a.b",     "\\n",       "[\\n]",       "(?U)f.*o",     "\\pL+$",   "^[a-z]+$",
      "foo|^b$",     "b|a",      "\\Ab\\z",     "\\Bo",      "e?$",         "let (\\w+)",   "bar;$",    "a$|^b",
      // Literals, found by their rarest byte.
      "aab",         "zzz",      "z z",         "Qq",        "ar;",         "oo b",         "line",     "t newline",
      // Expressions with required pieces, looked for before the expression runs.
      "Q[q]",        "xaa+b",    "(zz|yy) z",   "[Ll]ast line", "caf\xC3\xA9 ", "(?i)LAST",  "LAST",     "fn (main)",
  };
  RE2::Options options;
  // Uses the tool's own memory limit, so the patterns compile as they would in a real search.
  options.set_max_mem(kSearchRegexMaxMem);
  options.set_log_errors(false);
  // Four layouts: the text as is, with one trailing newline, with leading and extra trailing
  // newlines, and one line without a newline. CRLF is folded first, as in a search.
  for (std::string folded : {text, text + "\n", "\n" + text + "\n\n", std::string("single")}) {
    folded.resize(fold_crlf(folded.data(), folded.size()));
    for (const char* pattern : patterns) {
      RE2 expression(pattern, options);
      ASSERT_TRUE(expression.ok()) << pattern << ": " << expression.error();
      std::vector<size_t> expected;
      size_t number = 1, start = 0;
      // Splits at '\n' and numbers lines from 1. The loop stops when start reaches the end, so a
      // final "\n" adds no empty line, while a final "\n\n" adds one.
      while (start < folded.size()) {
        size_t end = folded.find('\n', start);
        if (end == std::string::npos) end = folded.size();
        if (RE2::PartialMatch(std::string_view(folded).substr(start, end - start), expression)) expected.push_back(number);
        start = end + 1;
        ++number;
      }
      std::vector<size_t> found;
      // The callback returns true so the scan reports every matching line.
      LineMatcher(expression, pattern, options).scan(folded, [&](size_t line, std::string_view) {
        found.push_back(line);
        return true;
      });
      EXPECT_EQ(found, expected) << "pattern " << ::testing::PrintToString(std::string(pattern)) << " in "
                                 << ::testing::PrintToString(folded);
    }
  }
}

}  // namespace
}  // namespace halvern
