#include "shell/user_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::shell {
namespace {

using Clock = UserInputGate::Clock;
using Answer = UserInputGate::DialogAnswer;
using std::chrono::milliseconds;

using Read = UserInputGate::Read;

// The user's input: the press the window sees natively, then the engine's mark.
void press(UserInputGate& gate, std::string_view window, Clock::time_point at) {
  gate.note_native_input(window, at);
  gate.note_input(window, at);
}

// A dialog or an address opened needs the user's press in the same window, within the window
// of time, and the engine's mark for it.
TEST(UserInputGate, OnlyAFreshPressOfTheWindowAnswers) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    const char* what;
    std::optional<milliseconds> press_before;  // none: no press at all
    const char* press_window;
    bool native;  // the window saw the press
    bool marked;  // the engine's mark came for it
    bool answers;
  };
  const Case cases[] = {
      {"no input", std::nullopt, "main", false, false, false},
      {"at once", milliseconds(0), "main", true, true, true},
      {"a moment later", milliseconds(300), "main", true, true, true},
      {"at the edge", milliseconds(1000), "main", true, true, true},
      {"too late", milliseconds(1001), "main", true, true, false},
      {"long ago", milliseconds(60000), "main", true, true, false},
      {"in another window", milliseconds(0), "canvas", true, true, false},
      // A clock that stands before the input is no answer to it.
      {"before the input", milliseconds(-5), "main", true, true, false},
      // The engine's mark alone (no press the window saw), or a press no handler marked (a
      // timer of the page's running while the user types).
      {"a mark with no press", milliseconds(0), "main", false, true, false},
      {"a press with no mark", milliseconds(0), "main", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserInputGate dialog;
    UserInputGate opener;
    for (UserInputGate* g : {&dialog, &opener}) {
      if (!c.press_before) continue;
      if (c.native) g->note_native_input(c.press_window, t0 - *c.press_before);
      if (c.marked) g->note_input(c.press_window, t0 - *c.press_before);
    }
    EXPECT_EQ(dialog.take_for_dialog("main", t0), c.answers ? Answer::Opens : Answer::NoInput);
    EXPECT_EQ(opener.take_for_opener("main", t0).has_value(), c.answers);
    // A page's file field: the engine asks its chooser only while the page handles the user's
    // input, so a press needs no mark there; everything else holds as for a dialog.
    UserInputGate field;
    if (c.press_before && c.native) field.note_native_input(c.press_window, t0 - *c.press_before);
    const bool field_answers = c.answers || (c.native && !c.marked);
    EXPECT_EQ(field.take_for_file_field("main", t0), field_answers ? Answer::Opens : Answer::NoInput);
    // No press, however fresh, reads the clipboard: only a paste does.
    EXPECT_FALSE(dialog.take_for_clipboard("main", Read::Text, t0));
    EXPECT_FALSE(opener.take_for_clipboard("main", Read::Image, t0));
  }
}

// One press has one use, whatever marks follow it: a chain of timers started in one click
// marks again and again, and opens one dialog; a dialog just closed opens no other from it.
TEST(UserInputGate, OnePressIsSpentByItsFirstUse) {
  UserInputGate gate;
  const Clock::time_point t0 = Clock::now();
  press(gate, "main", t0);
  ASSERT_EQ(gate.take_for_dialog("main", t0), Answer::Opens);
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(1)), Answer::AnotherOpen);
  // Presses inside the dialog belong to it.
  press(gate, "main", t0 + milliseconds(2));
  gate.dialog_closed("main", {});
  for (int timer = 1; timer <= 10; ++timer) {
    gate.note_input("main", t0 + milliseconds(10 * timer));
    EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(10 * timer)), Answer::NoInput) << timer;
    EXPECT_FALSE(gate.take_for_opener("main", t0 + milliseconds(10 * timer)));
    EXPECT_FALSE(gate.take_for_link("main", t0 + milliseconds(10 * timer)));
  }
  // The next press opens the next one; an address opened spends it too, and so does a link.
  press(gate, "main", t0 + milliseconds(2000));
  EXPECT_TRUE(gate.take_for_opener("main", t0 + milliseconds(2001)));
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(2002)), Answer::NoInput);
  gate.note_native_input("main", t0 + milliseconds(3000));
  EXPECT_TRUE(gate.take_for_link("main", t0 + milliseconds(3001)));
  EXPECT_FALSE(gate.take_for_link("main", t0 + milliseconds(3002)));
  // A file field's chooser is a dialog of its own press: the click that opened it opens no
  // save dialog, during it or after.
  gate.note_native_input("main", t0 + milliseconds(3500));
  ASSERT_EQ(gate.take_for_file_field("main", t0 + milliseconds(3501)), Answer::Opens);
  gate.note_input("main", t0 + milliseconds(3502));
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(3502)), Answer::AnotherOpen);
  EXPECT_EQ(gate.take_for_file_field("main", t0 + milliseconds(3502)), Answer::AnotherOpen);
  gate.dialog_closed("main", {});
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(3503)), Answer::NoInput);
  EXPECT_EQ(gate.take_for_file_field("main", t0 + milliseconds(3503)), Answer::NoInput);
  press(gate, "main", t0 + milliseconds(4000));
  gate.reset();
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(4000)), Answer::NoInput);
}

// A press given back (a reveal that showed nothing) serves the page's fallback once, within
// its second; after the second it opens nothing. Only the gate makes a press, and a press is
// handed on, never copied: no code gives back or spends a press it was not given.
static_assert(!std::is_copy_constructible_v<SpentPress> && !std::is_copy_assignable_v<SpentPress>);
static_assert(!std::is_constructible_v<SpentPress, std::string> && !std::is_default_constructible_v<SpentPress>);
TEST(UserInputGate, APressGivenBackServesOneMoreUseInItsSecond) {
  UserInputGate gate;
  const Clock::time_point t0 = Clock::now();
  press(gate, "main", t0);
  auto taken = gate.take_for_opener("main", t0 + milliseconds(1));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(gate.take_for_opener("main", t0 + milliseconds(2)));
  gate.give_back(std::move(*taken));
  EXPECT_FALSE(gate.take_for_opener("canvas", t0 + milliseconds(3)));
  auto again = gate.take_for_opener("main", t0 + milliseconds(3));
  ASSERT_TRUE(again);
  EXPECT_FALSE(gate.take_for_opener("main", t0 + milliseconds(4)));
  // A press handed on is gone from where it was: giving that back gives nothing.
  SpentPress handed = std::move(*again);
  gate.give_back(std::move(*again));
  EXPECT_FALSE(gate.take_for_opener("main", t0 + milliseconds(5)));
  gate.give_back(std::move(handed));
  EXPECT_FALSE(gate.take_for_opener("main", t0 + milliseconds(1500)));
}

// The clipboard answers the user's paste only: one read of text and one of a picture, within
// the window of time; the press that pasted opens no dialog and no address.
TEST(UserInputGate, APasteServesOneReadOfEachAndNothingElse) {
  UserInputGate gate;
  const Clock::time_point t0 = Clock::now();
  // Clicks and keys: nothing, however many (a listener on each).
  for (int n = 0; n < 5; ++n) press(gate, "main", t0 + milliseconds(n));
  EXPECT_FALSE(gate.take_for_clipboard("main", Read::Text, t0 + milliseconds(5)));
  // Ctrl+V: the press, its paste, the engine's mark as the page handles the key.
  gate.note_native_input("main", t0 + milliseconds(100));
  gate.note_paste("main", t0 + milliseconds(100));
  gate.note_input("main", t0 + milliseconds(101));
  EXPECT_EQ(gate.take_for_dialog("main", t0 + milliseconds(102)), Answer::NoInput);
  EXPECT_FALSE(gate.take_for_opener("main", t0 + milliseconds(102)));
  EXPECT_FALSE(gate.take_for_clipboard("canvas", Read::Text, t0 + milliseconds(102)));
  EXPECT_TRUE(gate.take_for_clipboard("main", Read::Image, t0 + milliseconds(103)));
  EXPECT_TRUE(gate.take_for_clipboard("main", Read::Text, t0 + milliseconds(900)));
  EXPECT_FALSE(gate.take_for_clipboard("main", Read::Text, t0 + milliseconds(901)));
  EXPECT_FALSE(gate.take_for_clipboard("main", Read::Image, t0 + milliseconds(901)));
  // The menu's 粘贴 (no press on the view): a fresh pair of reads, for a second.
  gate.note_paste("main", t0 + milliseconds(2000));
  EXPECT_TRUE(gate.take_for_clipboard("main", Read::Text, t0 + milliseconds(3000)));
  EXPECT_FALSE(gate.take_for_clipboard("main", Read::Image, t0 + milliseconds(3001)));
  // A paste while a dialog is open belongs to the dialog.
  press(gate, "main", t0 + milliseconds(4000));
  ASSERT_EQ(gate.take_for_dialog("main", t0 + milliseconds(4000)), Answer::Opens);
  gate.note_paste("main", t0 + milliseconds(4001));
  EXPECT_FALSE(gate.take_for_clipboard("main", Read::Text, t0 + milliseconds(4002)));
  gate.dialog_closed("main", {});
}

// Only a press that activates a control counts, once however long its key is held: a pointer
// button, Enter or Space; a letter, an arrow, Backspace or a modifier alone is no input, and
// the paste keystroke is the clipboard's. A key's auto-repeat comes with its hardware code
// and no release between.
TEST(UserInputGate, OnlyAPressThatActivatesCountsAndAHeldKeyOnce) {
  using Counted = UserInputGate::KeyCounted;
  // Hardware codes and key values as an X server with a US layout gives them.
  const KeyPress enter{.keycode = 36, .keyval = 0xff0d};
  const KeyPress space{.keycode = 65, .keyval = 0x020};
  const KeyPress keypad_enter{.keycode = 104, .keyval = 0xff8d};
  const KeyPress letter{.keycode = 38, .keyval = 'a'};
  const KeyPress shifted_letter{.keycode = 38, .keyval = 'A', .shift = true};
  const KeyPress right{.keycode = 114, .keyval = 0xff53};
  const KeyPress backspace{.keycode = 22, .keyval = 0xff08};
  const KeyPress shift{.keycode = 50, .keyval = 0xffe1};
  const KeyPress control{.keycode = 37, .keyval = 0xffe3};
  const KeyPress tab{.keycode = 23, .keyval = 0xff09};
  const KeyPress ctrl_v{.keycode = 55, .keyval = 'v', .control = true};
  const KeyPress shift_insert{.keycode = 118, .keyval = 0xff63, .shift = true};
  const KeyPress shift_enter{.keycode = 36, .keyval = 0xff0d, .shift = true};
  const KeyPress ctrl_enter{.keycode = 36, .keyval = 0xff0d, .control = true};
  const KeyPress alt_space{.keycode = 65, .keyval = 0x020, .alt = true};
  struct Step {
    enum { Press, Release, Pointer, FocusLost, FocusIn, Use, Read, Dialog, MessageBox } what;
    KeyPress key{};
    // The keys the keyboard says are down as the focus comes, or as a dialog closes.
    std::set<unsigned> down{};
  };
  const auto press_of = [](KeyPress k) { return Step{Step::Press, k}; };
  const auto release_of = [](KeyPress k) { return Step{Step::Release, k}; };
  const auto focus_in = [](std::set<unsigned> down) { return Step{Step::FocusIn, {}, std::move(down)}; };
  // The page handles the press and opens a file dialog with it, which closes with the keys
  // `down`; no focus event comes to the view (no window manager).
  const auto dialog = [](std::set<unsigned> down) { return Step{Step::Dialog, {}, std::move(down)}; };
  // A message box of the page's shows and closes with the keys `down`, with no focus event.
  const auto message_box = [](std::set<unsigned> down) { return Step{Step::MessageBox, {}, std::move(down)}; };
  const Step pointer{Step::Pointer};
  const Step focus_lost{Step::FocusLost};
  const Step use{Step::Use};    // the input spent on an address
  const Step read{Step::Read};  // the paste spent on a read of the text
  struct Case {
    const char* what;
    std::vector<Step> steps;  // the last is a press, key or pointer
    Counted counted;          // what the last press counted as
    bool opens;               // an address may then open
    bool reads;               // the clipboard's text may then be read
  };
  const Case cases[] = {
      {"pointer press", {pointer}, Counted::Input, true, false},
      {"Enter", {press_of(enter)}, Counted::Input, true, false},
      {"Space", {press_of(space)}, Counted::Input, true, false},
      {"keypad Enter", {press_of(keypad_enter)}, Counted::Input, true, false},
      {"Shift+Enter", {press_of(shift_enter)}, Counted::Input, true, false},
      {"Ctrl+Enter", {press_of(ctrl_enter)}, Counted::Nothing, false, false},
      {"Alt+Space", {press_of(alt_space)}, Counted::Nothing, false, false},
      {"typed letter", {press_of(letter)}, Counted::Nothing, false, false},
      {"typed capital", {press_of(shift), press_of(shifted_letter)}, Counted::Nothing, false, false},
      {"arrow", {press_of(right)}, Counted::Nothing, false, false},
      {"Backspace", {press_of(backspace)}, Counted::Nothing, false, false},
      {"Tab", {press_of(tab)}, Counted::Nothing, false, false},
      {"Shift alone", {press_of(shift)}, Counted::Nothing, false, false},
      {"Ctrl alone", {press_of(control)}, Counted::Nothing, false, false},
      {"Ctrl+V", {press_of(control), press_of(ctrl_v)}, Counted::Paste, false, true},
      {"Shift+Insert", {press_of(shift_insert)}, Counted::Paste, false, true},
      // A press after a click spends the click's input: it is the clipboard's.
      {"Ctrl+V after a click", {pointer, press_of(ctrl_v)}, Counted::Paste, false, true},
      {"letters typed after a click spend nothing",
       {pointer, press_of(letter), release_of(letter), press_of(right)},
       Counted::Nothing,
       true,
       false},
      {"repeat press of a held Enter", {press_of(enter), use, press_of(enter)}, Counted::Nothing, false, false},
      {"repeat press of a held Space", {press_of(space), use, press_of(space)}, Counted::Nothing, false, false},
      {"release then press", {press_of(enter), use, release_of(enter), press_of(enter)}, Counted::Input, true, false},
      {"another key let go while Enter is held",
       {press_of(enter), use, press_of(letter), release_of(letter), press_of(enter)},
       Counted::Nothing,
       false,
       false},
      {"a release of another key's code",
       {press_of(enter), use, release_of(space), press_of(enter)},
       Counted::Nothing,
       false,
       false},
      // The keyboard says which keys are down as the view gets it back: one let go elsewhere
      // is pressed anew, one still down (a focus move the page made while the user holds
      // Enter, a dialog or a message box closed) is held until its release.
      {"Enter let go elsewhere and pressed again",
       {press_of(enter), use, focus_lost, focus_in({}), press_of(enter)},
       Counted::Input,
       true,
       false},
      {"focus back with Enter still down: its repeat",
       {press_of(enter), use, focus_lost, focus_in({36}), press_of(enter)},
       Counted::Nothing,
       false,
       false},
      {"focus back with Enter still down: repeats, release, press",
       {press_of(enter), use, focus_lost, focus_in({36}), press_of(enter), press_of(enter), release_of(enter),
        press_of(enter)},
       Counted::Input,
       true,
       false},
      {"focus moved away and back twice while Enter is held",
       {press_of(enter), use, focus_lost, focus_in({36}), focus_lost, focus_in({36}), press_of(enter)},
       Counted::Nothing,
       false,
       false},
      {"a key down while another window had the keyboard",
       {focus_in({65}), press_of(space)},
       Counted::Nothing,
       false,
       false},
      {"a key held from before, let go and pressed",
       {focus_in({65}), press_of(space), release_of(space), press_of(space)},
       Counted::Input,
       true,
       false},
      {"another key down at the focus holds only that key",
       {focus_in({65}), press_of(enter)},
       Counted::Input,
       true,
       false},
      {"Ctrl+V held from before pastes nothing",
       {focus_in({37, 55}), press_of(ctrl_v)},
       Counted::Nothing,
       false,
       false},
      {"repeat press of a held Ctrl+V", {press_of(ctrl_v), read, press_of(ctrl_v)}, Counted::Nothing, false, false},
      {"Ctrl+V let go and pressed again",
       {press_of(ctrl_v), read, release_of(ctrl_v), press_of(ctrl_v)},
       Counted::Paste,
       false,
       true},
      // As a dialog or a message box closes the keyboard says which keys are down: the Enter
      // that opened it and was let go inside it is down no longer, though the view never saw
      // its release; one still down is held until its release.
      {"Enter let go in the dialog it opened, pressed again",
       {press_of(enter), dialog({}), press_of(enter)},
       Counted::Input,
       true,
       false},
      {"Enter still down as its dialog closes: its repeat",
       {press_of(enter), dialog({36}), press_of(enter)},
       Counted::Nothing,
       false,
       false},
      {"Enter still down as its dialog closes, let go and pressed",
       {press_of(enter), dialog({36}), press_of(enter), release_of(enter), press_of(enter)},
       Counted::Input,
       true,
       false},
      {"Enter let go in a message box, pressed again",
       {press_of(enter), message_box({}), press_of(enter)},
       Counted::Input,
       true,
       false},
      // A message box spends no press: the first one's input is still there.
      {"Enter still down as a message box closes: its repeat",
       {press_of(enter), message_box({36}), press_of(enter)},
       Counted::Nothing,
       true,
       false},
      // A click while Enter is held down is a press of its own.
      {"a pointer press while Enter is held", {press_of(enter), use, pointer}, Counted::Input, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserInputGate gate;
    Clock::time_point at = Clock::now();
    Counted counted = Counted::Nothing;
    for (const Step& step : c.steps) {
      at += milliseconds(30);
      switch (step.what) {
        case Step::Press: counted = gate.note_key_press("main", step.key, at); break;
        case Step::Release: gate.note_key_release("main", step.key.keycode, at); break;
        case Step::Pointer:
          // A button's press always counts (the rows show the key presses' rule beside it).
          counted = Counted::Input;
          gate.note_native_input("main", at);
          break;
        case Step::FocusLost: gate.note_focus_lost("main"); break;
        case Step::FocusIn: gate.note_focus_in("main", step.down); break;
        case Step::Use:
          gate.note_input("main", at);
          ASSERT_TRUE(gate.take_for_opener("main", at));
          break;
        case Step::Read: ASSERT_TRUE(gate.take_for_clipboard("main", Read::Text, at)); break;
        case Step::Dialog:
          gate.note_input("main", at);
          ASSERT_EQ(gate.take_for_dialog("main", at), Answer::Opens);
          gate.dialog_closed("main", step.down);
          break;
        case Step::MessageBox: gate.note_focus_in("main", step.down); break;
      }
    }
    EXPECT_EQ(counted, c.counted);
    at += milliseconds(1);
    // The page handles the press: its mark, then what it asks for.
    gate.note_input("main", at);
    EXPECT_EQ(gate.take_for_opener("main", at).has_value(), c.opens);
    EXPECT_EQ(gate.take_for_clipboard("main", Read::Text, at), c.reads);
  }
}

// A press's second runs from its release, when the view sees the release of the very press
// that counted: a control acts on the release of a click or a Space however long it was held.
// A repeat is no new press, and a release restarts nothing spent.
TEST(UserInputGate, APressHasItsSecondFromItsRelease) {
  const KeyPress enter{.keycode = 36, .keyval = 0xff0d};
  const KeyPress space{.keycode = 65, .keyval = 0x020};
  const KeyPress letter{.keycode = 38, .keyval = 'a'};
  struct Step {
    int at_ms;
    enum { ButtonDown, ButtonUp, KeyDown, KeyUp, FocusLost, FocusIn, Use } what;
    unsigned code = 0;  // the button, or the key's hardware code
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int ask_ms;  // when the control (or a listener) asks for an address
    bool opens;
  };
  const Case cases[] = {
      {"a click held 1.5 s", {{0, Step::ButtonDown, 1}, {1500, Step::ButtonUp, 1}}, 1510, true},
      {"Space held 1.5 s: its repeats, then the release",
       {{0, Step::KeyDown, space.keycode},
        {500, Step::KeyDown, space.keycode},
        {1400, Step::KeyDown, space.keycode},
        {1500, Step::KeyUp, space.keycode}},
       1510,
       true},
      {"Enter held 1.5 s, spent at its press",
       {{0, Step::KeyDown, enter.keycode}, {0, Step::Use}, {1500, Step::KeyUp, enter.keycode}},
       1510,
       false},
      {"a click still held after its second", {{0, Step::ButtonDown, 1}}, 1500, false},
      {"a second after the release", {{0, Step::ButtonDown, 1}, {1500, Step::ButtonUp, 1}}, 2501, false},
      {"at the release's edge", {{0, Step::ButtonDown, 1}, {1500, Step::ButtonUp, 1}}, 2500, true},
      {"another button let go", {{0, Step::ButtonDown, 1}, {1500, Step::ButtonUp, 3}}, 1510, false},
      {"a letter let go while a click is held",
       {{0, Step::ButtonDown, 1}, {100, Step::KeyDown, letter.keycode}, {1500, Step::KeyUp, letter.keycode}},
       1510,
       false},
      {"Enter pressed while the button is held: the button's release is not its",
       {{0, Step::ButtonDown, 1}, {100, Step::KeyDown, enter.keycode}, {1500, Step::ButtonUp, 1}},
       1510,
       false},
      {"the view lost the keyboard while the button was held",
       {{0, Step::ButtonDown, 1}, {100, Step::FocusLost}, {1500, Step::ButtonUp, 1}},
       1510,
       false},
      {"Space held from before the focus: its release gives nothing",
       {{0, Step::FocusIn, space.keycode}, {100, Step::KeyDown, space.keycode}, {1500, Step::KeyUp, space.keycode}},
       1510,
       false},
      {"Space pressed, focus gone and back while held: its release gives nothing",
       {{0, Step::KeyDown, space.keycode},
        {100, Step::FocusLost},
        {200, Step::FocusIn, space.keycode},
        {1500, Step::KeyUp, space.keycode}},
       1510,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserInputGate gate;
    const Clock::time_point t0 = Clock::now();
    for (const Step& step : c.steps) {
      const Clock::time_point at = t0 + milliseconds(step.at_ms);
      const KeyPress key{.keycode = step.code,
                         .keyval = step.code == enter.keycode   ? enter.keyval
                                   : step.code == space.keycode ? space.keyval
                                                                : letter.keyval};
      switch (step.what) {
        case Step::ButtonDown: gate.note_native_input("main", at, step.code); break;
        case Step::ButtonUp: gate.note_button_release("main", step.code, at); break;
        case Step::KeyDown: (void)gate.note_key_press("main", key, at); break;
        case Step::KeyUp: gate.note_key_release("main", step.code, at); break;
        case Step::FocusLost: gate.note_focus_lost("main"); break;
        case Step::FocusIn: gate.note_focus_in("main", {step.code}); break;
        case Step::Use:
          gate.note_input("main", at);
          ASSERT_TRUE(gate.take_for_opener("main", at));
          break;
      }
    }
    const Clock::time_point ask = t0 + milliseconds(c.ask_ms);
    gate.note_input("main", ask);
    EXPECT_EQ(gate.take_for_opener("main", ask).has_value(), c.opens);
    // One press, one use, however it was held.
    EXPECT_FALSE(gate.take_for_opener("main", ask));
  }
  // The release of a press that came while a dialog was open restarts nothing after it.
  UserInputGate gate;
  const Clock::time_point t0 = Clock::now();
  press(gate, "main", t0);
  ASSERT_EQ(gate.take_for_dialog("main", t0), Answer::Opens);
  gate.note_native_input("main", t0 + milliseconds(100));
  gate.note_button_release("main", 1, t0 + milliseconds(1500));
  gate.dialog_closed("main", {});
  gate.note_input("main", t0 + milliseconds(1510));
  EXPECT_FALSE(gate.take_for_opener("main", t0 + milliseconds(1510)));
}

// A dialog's keys: a key down when it showed (or got the keyboard back) is held from before
// until its release, and the dialog takes none of its presses; a key pressed in the dialog
// repeats there as usual (Backspace held in a file name).
TEST(HeldKeys, AKeyDownAsTheKeyboardComesIsHeldFromBeforeUntilItsRelease) {
  using Press = HeldKeys::Press;
  HeldKeys keys;
  keys.focus_in({36});
  EXPECT_EQ(keys.press(36), Press::HeldFromBefore);
  EXPECT_EQ(keys.press(36), Press::HeldFromBefore);
  EXPECT_EQ(keys.press(22), Press::New);
  EXPECT_EQ(keys.press(22), Press::Repeat);
  keys.release(36);
  EXPECT_EQ(keys.press(36), Press::New);
  EXPECT_EQ(keys.press(36), Press::Repeat);
  // The keyboard back with Backspace still down and Enter let go elsewhere.
  keys.focus_in({22});
  EXPECT_EQ(keys.press(22), Press::HeldFromBefore);
  EXPECT_EQ(keys.press(36), Press::New);
  keys.release(22);
  EXPECT_EQ(keys.press(22), Press::New);
}

// A dialog takes no input until it has shown for half a second (a click no sooner than the
// double-click time), the keyboard has been still for a second and no button was pressed for
// half a second, counting the presses before it showed; a press before then is ignored and
// starts its wait again. The clock is the test's own.
TEST(DialogWait, ADialogTakesInputOnlyOnceItHasWaited) {
  using Press = DialogWait::Press;
  struct Step {
    int at;  // milliseconds after the dialog showed
    enum { Key, Button, Shown, Asked } what;
    bool takes;  // a press taken, or the dialog taking input when asked (not for Shown)
  };
  const auto key = [](int at, bool takes) { return Step{at, Step::Key, takes}; };
  const auto click = [](int at, bool takes) { return Step{at, Step::Button, takes}; };
  const auto asked = [](int at, bool takes) { return Step{at, Step::Asked, takes}; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<int> key_before{};     // the last key pressed on the program's windows
    std::optional<int> button_before{};  // and the last button
    int double_click = 400;
  };
  // "hello world again" and Return typed at 120 ms a key, the dialog shown on the first Space.
  std::vector<Step> typing;
  for (int i = 1; i <= 12; ++i) typing.push_back(key(120 * i, false));
  typing.push_back(asked(120 * 12 + 999, false));
  typing.push_back(asked(120 * 12 + 1000, true));
  const Case cases[] = {
      {"opened by a click, the keyboard idle: a name typed at half a second",
       {key(499, false), asked(1498, false), asked(1499, true)},
       std::nullopt,
       -30},
      {"opened by a click: typed 0.7 s after it showed",
       {key(700, true), key(820, true), key(940, true)},
       std::nullopt,
       -30},
      {"still without a press", {asked(499, false), asked(500, true)}},
      {"opened by Enter: taken a second after it", {asked(989, false), asked(990, true)}, -10},
      {"opened by Enter: Down 0.4 s after it is ignored and waits again",
       {key(390, false), asked(1389, false), asked(1390, true)},
       -10},
      {"a key 0.8 s before the show", {asked(499, false), asked(500, true)}, -800},
      {"typing that runs on into it", typing, 0},
      {"two Enters 0.5 s apart", {key(500, false), asked(1499, false), asked(1500, true)}, 0},
      {"a pause of 1.5 s, then a name and Enter", {key(1500, true), key(1620, true), key(1740, true)}, -20},
      {"a click at half a second", {click(500, true)}, std::nullopt, -40},
      {"a double-click's second click 120 ms after the show",
       {click(120, false), asked(619, false), asked(620, true)},
       std::nullopt,
       -10},
      {"a triple-click on its first row",
       {click(100, false), click(220, false), asked(719, false), asked(720, true)},
       std::nullopt,
       -10},
      {"a click no sooner than a long double-click time",
       {click(550, false), asked(1049, false), asked(1050, true)},
       std::nullopt,
       std::nullopt,
       600},
      {"a click does not start the keyboard's second again", {click(100, false), key(600, true)}},
      {"a key does not start the clicks' half second again", {key(100, false), asked(1099, false), click(1100, true)}},
      {"once it takes input it takes quick ones", {key(500, true), key(501, true), click(502, true)}},
      {"shown again, it waits again",
       {key(600, true), Step{3000, Step::Shown, false}, key(3100, false), asked(4099, false), asked(4100, true)}},
      // A clock that stands before the show starts nothing earlier.
      {"a press dated before the show", {key(-5, false), asked(994, false), asked(995, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DialogWait::Clock::time_point shown = DialogWait::Clock::now();
    const auto at = [&](int ms) { return shown + milliseconds(ms); };
    DialogWait wait(shown, milliseconds(c.double_click));
    wait.shown(shown, c.key_before.transform(at), c.button_before.transform(at));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at);
      switch (step.what) {
        case Step::Key: EXPECT_EQ(wait.press(Press::Key, at(step.at)), step.takes); break;
        case Step::Button: EXPECT_EQ(wait.press(Press::Button, at(step.at)), step.takes); break;
        case Step::Shown: wait.shown(at(step.at)); break;
        case Step::Asked: EXPECT_EQ(wait.takes_input(at(step.at)), step.takes); break;
      }
    }
  }
}

// Each window's keys are its own: a key held in one is a new press in another.
TEST(UserInputGate, HeldKeysAreTheWindowsOwn) {
  UserInputGate gate;
  const Clock::time_point t0 = Clock::now();
  const KeyPress enter{.keycode = 36, .keyval = 0xff0d};
  EXPECT_EQ(gate.note_key_press("main", enter, t0), UserInputGate::KeyCounted::Input);
  EXPECT_EQ(gate.note_key_press("canvas", enter, t0), UserInputGate::KeyCounted::Input);
  EXPECT_EQ(gate.note_key_press("main", enter, t0), UserInputGate::KeyCounted::Nothing);
  // The canvas window lost the keyboard and got it back with Enter let go meanwhile.
  gate.note_focus_lost("canvas");
  gate.note_focus_in("canvas", {});
  EXPECT_EQ(gate.note_key_press("main", enter, t0), UserInputGate::KeyCounted::Nothing);
  EXPECT_EQ(gate.note_key_press("canvas", enter, t0), UserInputGate::KeyCounted::Input);
  // A key pressed while a dialog is open counts nothing, but is held when the dialog closes.
  gate.note_native_input("main", t0);
  gate.note_input("main", t0);
  ASSERT_EQ(gate.take_for_dialog("main", t0), Answer::Opens);
  const KeyPress space{.keycode = 65, .keyval = 0x020};
  EXPECT_EQ(gate.note_key_press("main", space, t0), UserInputGate::KeyCounted::Nothing);
  gate.dialog_closed("main", {65});
  EXPECT_EQ(gate.note_key_press("main", space, t0 + milliseconds(5)), UserInputGate::KeyCounted::Nothing);
  gate.note_key_release("main", space.keycode, t0 + milliseconds(6));
  EXPECT_EQ(gate.note_key_press("main", space, t0 + milliseconds(6)), UserInputGate::KeyCounted::Input);
}

TEST(UserInputGate, ThePasteKeystrokes) {
  struct Case {
    unsigned keyval;
    bool control, shift, alt;
    bool paste;
  };
  const Case cases[] = {
      {'v', true, false, false, true},      {'V', true, false, false, true},   {0xff63, false, true, false, true},
      {0xff9e, false, true, false, true},   {'v', false, false, false, false}, {'v', true, true, false, false},
      {'v', true, false, true, false},      {'c', true, false, false, false},  {0xff63, true, false, false, false},
      {0xff63, false, false, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_paste_keystroke(c.keyval, c.control, c.shift, c.alt), c.paste)
        << c.keyval << " ctrl=" << c.control << " shift=" << c.shift << " alt=" << c.alt;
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
          press(gate, "main", now);
          if (n % 7 == 0) gate.note_paste("main", now);
          const KeyPress key{
              .keycode = static_cast<unsigned>(n % 5), .keyval = n % 3 == 0 ? 0xff0du : 'v', .control = n % 2 == 0};
          (void)gate.note_key_press("main", key, now);
          if (n % 4 == 0) gate.note_key_release("main", key.keycode, now);
          if (n % 6 == 0) gate.note_native_input("main", now, 1 + n % 3);
          if (n % 9 == 0) gate.note_button_release("main", 1 + n % 2, now);
          if (n % 11 == 0) gate.note_focus_lost("main");
          if (n % 13 == 0) gate.note_focus_in("main", {static_cast<unsigned>(n % 5)});
        } else if (gate.take_for_dialog("main", now) == Answer::Opens) {
          ++opened;
          gate.dialog_closed("main", {});
        }
        (void)gate.take_for_clipboard("main", Read::Text, now);
        (void)gate.take_for_opener("main", now);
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
