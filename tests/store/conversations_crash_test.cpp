// A process killed in the middle of saving never leaves a conversation that does not load.
#include <csignal>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/conversations.h"
#include "support/temp_dir.h"

namespace halvern {
namespace {

// All messages share one id, so both versions are saved to the same file; each message has 2000
// bytes of content and roles alternate user and assistant.
Conversation sized_conversation(const std::string& title, size_t messages) {
  Conversation c;
  c.id = "0c5b1f8e-7d0a-4c4b-9a55-3f1d2e6b7c80";
  c.title = title;
  c.provider = "openai";
  c.model = "gpt-4.1";
  c.updated_at = "2025-03-01T10:00:00.000Z";
  for (size_t i = 0; i < messages; ++i) {
    StoredMessage m;
    m.role = i % 2 ? "assistant" : "user";
    m.content = std::string(2000, static_cast<char>('a' + i % 26));
    m.created_at = "2025-03-01T10:00:00.000Z";
    c.messages.push_back(std::move(m));
  }
  return c;
}

// Each round forks a child that saves without pause, kills it after a random delay, then requires
// the file to load as exactly one of the two versions and the listing to hold exactly one record.
TEST(ConversationCrash, KilledWhileSavingTheFileAlwaysLoads) {
  testing::TempHome home;
  const Conversation small = sized_conversation("small", 2);
  const Conversation large = sized_conversation("large", 400);  // about 1 MB: many write calls
  // Saved once before any fork, so a file exists even if the first child dies before its first
  // save ends.
  ASSERT_TRUE(save_conversation(small));

  // A fixed seed gives the same kill delays, 0 to 20000 microseconds, on every run.
  std::mt19937 random(20250301);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  constexpr int kKills = 60;
  for (int round = 0; round < kKills; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Save the two versions in turn as fast as possible until killed.
      for (;;) {
        // A failed save exits with status 3, which the parent reports as the child stopping by
        // itself.
        if (!save_conversation(large) || !save_conversation(small)) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped by itself: " << status;

    auto loaded = load_conversation(small.id);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    // Equality with one whole version rules out a file holding parts of both.
    ASSERT_TRUE(*loaded == small || *loaded == large) << "round " << round << ": a mixed record";
    auto listed = read_all_conversations();
    ASSERT_TRUE(listed);
    // One record means no temporary file left by the kill is listed as a second conversation.
    ASSERT_EQ(listed->size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace halvern
