#include "shell/user_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel::shell {
namespace {

using Clock = UserInputGate::Clock;
using Answer = UserInputGate::DialogAnswer;
using std::chrono::milliseconds;

// A dialog or a clipboard read needs the user's input of the same window within the window
// of time.
TEST(UserInputGate, OnlyAFreshInputOfTheWindowAnswers) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    std::optional<milliseconds> input_before;  // none: no input at all
    const char* input_window;
    bool answers;
  };
  const Case cases[] = {
      {"no input", std::nullopt, "main", false},
      {"at once", milliseconds(0), "main", true},
      {"a moment later", milliseconds(300), "main", true},
      {"at the edge", milliseconds(1000), "main", true},
      {"too late", milliseconds(1001), "main", false},
      {"long ago", milliseconds(60000), "main", false},
      {"in another window", milliseconds(0), "canvas", false},
      // A clock that stands before the input is no answer to it.
      {"before the input", milliseconds(-5), "main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserInputGate dialog;
    UserInputGate paste;
    if (c.input_before) {
      dialog.note_input(c.input_window, t0 - *c.input_before);
      paste.note_input(c.input_window, t0 - *c.input_before);
    }
    EXPECT_EQ(dialog.take_for_dialog("main", t0), c.answers ? Answer::Opens : Answer::NoInput);
    EXPECT_EQ(paste.take_for_clipboard("main", t0), c.answers);
  }
}

// One input has one use: a dialog, or the reads of one paste (its picture and its text).
TEST(UserInputGate, OneInputOpensOneDialogOrServesOnePaste) {
  UserInputGate gate;
  const Clock::time_point t0 = Clock::now();
  gate.note_input("main", t0);
  ASSERT_EQ(gate.take_for_dialog("main", t0), Answer::Opens);
  // The same click again, the clipboard, or the page's calls made while the dialog is up:
  // nothing more.
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(1)), Answer::AnotherOpen);
  EXPECT_FALSE(gate.take_for_clipboard("main", t0 + milliseconds(1)));
  gate.note_input("main", t0 + milliseconds(2));
  gate.dialog_closed();
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(3)), Answer::NoInput);
  EXPECT_FALSE(gate.take_for_clipboard("main", t0 + milliseconds(3)));

  // A new click reads the clipboard as often as the paste needs, and opens no dialog.
  gate.note_input("main", t0 + milliseconds(500));
  EXPECT_TRUE(gate.take_for_clipboard("main", t0 + milliseconds(510)));
  EXPECT_TRUE(gate.take_for_clipboard("main", t0 + milliseconds(900)));
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(900)), Answer::NoInput);
  EXPECT_FALSE(gate.take_for_clipboard("main", t0 + milliseconds(1501)));

  // The next click opens the next dialog.
  gate.note_input("main", t0 + milliseconds(2000));
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(2100)), Answer::Opens);
  gate.dialog_closed();
  gate.note_input("main", t0 + milliseconds(2200));
  gate.reset();
  EXPECT_FALSE(gate.take_for_clipboard("main", t0 + milliseconds(2200)));
}

// The windows note input on the GTK thread while facilities ask from others.
TEST(UserInputGate, InputAndQuestionsFromManyThreads) {
  UserInputGate gate;
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 500; ++n) {
        const auto now = Clock::now();
        if (i % 2 == 0) {
          gate.note_input("main", now);
        } else if (gate.take_for_dialog("main", now) == Answer::Opens) {
          ++opened;
          gate.dialog_closed();
        }
        (void)gate.take_for_clipboard("main", now);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(opened.load(), 1000);
}

TEST(UserInputGate, OnlyTheMarkOfThePagesOriginIsOne) {
  const std::string origin = "ostrelai://localhost";
  struct Case {
    std::string uri;
    bool mark;
  };
  const Case cases[] = {
      {origin + "/__user-input", true},
      {origin + "/__user-input?x", true},
      {origin + "/__user-input#x", true},
      {origin + "/__user-inputs", false},
      {origin + "/a/__user-input", false},
      {"https://example.com/__user-input", false},
      {"ostrelai://localhost.example/__user-input", false},
      {origin, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_input_mark_uri(c.uri, origin), c.mark) << c.uri;
}

}  // namespace
}  // namespace ostrel::shell
