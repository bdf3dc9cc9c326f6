// The X clipboard against a private Xvfb, read back by another client (xclip) as any
// application on the desktop would read it.

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <X11/Xlib.h>

#include "platform/clipboard.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/scoped_env.h"
#include "support/thread_observation.h"
#include "support/xvfb_display.h"

namespace murmlet {
namespace {

using testing::ScopedEnv;
using namespace std::chrono_literals;

// One server serves the whole suite, while DISPLAY and the clipboard backend are set anew for each
// test. Every test ends by stopping the owner, so neither its thread nor its text reaches the next
// one.
struct X11Clipboard : ::testing::Test {
  // A plain pointer, so that the server ends at a chosen point in the suite's teardown and not at
  // some later static destruction.
  static inline testing::XvfbDisplay* server = nullptr;
  static void SetUpTestSuite() { server = new testing::XvfbDisplay(); }
  static void TearDownTestSuite() {
    // The owner's connection goes before the server does.
    platform::stop_clipboard_owner();
    delete server;
    server = nullptr;
  }

  // Optional because it is filled in SetUp. It is destroyed with the fixture, after TearDown, so
  // DISPLAY still names the server while the owner is being stopped.
  std::optional<ScopedEnv> display;
  void SetUp() override {
    display.emplace("DISPLAY", server->name().c_str());
    platform::clipboard_backend_slot().replace(platform::x11_clipboard_backend());
  }
  void TearDown() override { platform::stop_clipboard_owner(); }

  // What another client reads for `target`; a client that gets no answer gives up after the
  // bound of a process wait (a clipboard nobody owns it is told of at once).
  testing::ProgramRun read_back(const std::string& target = "UTF8_STRING") const {
    // The timeout program takes its limit as text in seconds, and ends with a nonzero status when
    // the limit strikes.
    const std::string bound =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(testing::kProcessWaitBound).count());
    // The list begins with argv[0], hence "timeout" twice. DISPLAY is passed expressly, so the
    // client asks the suite's server whatever this process's own DISPLAY says.
    return testing::run_program("/usr/bin/timeout",
                                {"timeout", bound, "xclip", "-o", "-selection", "clipboard", "-target", target},
                                {{"DISPLAY", server->name()}});
  }

  // For tests that do not need the count: as an AssertionResult, a failed write prints its error
  // message.
  static ::testing::AssertionResult written(const std::string& text) {
    auto count = platform::write_general_pasteboard(text);
    if (count) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << count.error().message;
  }
};

TEST_F(X11Clipboard, AnotherClientReadsTheTextInEveryOfferedForm) {
  auto count = platform::write_general_pasteboard("Grüße, naïve café \u2014 ok");
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(testing::threads_named_soon("clipboard", 1), 1);

  struct Case {
    std::string target;
    std::string expected;
  };
  // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
  // and the e would join it. In Latin-1 ü is FC and ß is DF, but the dash, U+2014, lies above FF
  // and so becomes a question mark.
  const Case cases[] = {
      {"UTF8_STRING", "Grüße, naïve café \u2014 ok"},
      {"TEXT", "Grüße, naïve café \u2014 ok"},
      // Latin-1, with the dash it cannot hold replaced.
      {"STRING",
       "Gr\xFC\xDF"
       "e, na\xEFve caf\xE9 ? ok"},
  };
  for (const Case& c : cases) {
    testing::ProgramRun run = read_back(c.target);
    EXPECT_EQ(run.exit_status, 0) << c.target << ": " << run.standard_error;
    EXPECT_EQ(run.standard_output, c.expected) << c.target;
  }
  // TARGETS asks the owner which forms it can deliver; the answer has to name TARGETS too.
  testing::ProgramRun targets = read_back("TARGETS");
  EXPECT_EQ(targets.exit_status, 0) << targets.standard_error;
  for (const char* offered : {"TARGETS", "UTF8_STRING", "STRING", "TEXT"}) {
    EXPECT_NE(targets.standard_output.find(offered), std::string::npos) << targets.standard_output;
  }
}

TEST_F(X11Clipboard, EveryWriteGivesANewCountAndAnEmptyTextIsWrittenAsEmpty) {
  auto first = platform::write_general_pasteboard("first");
  auto empty = platform::write_general_pasteboard("");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  // Growth is all that is asked for, not a step of exactly one.
  EXPECT_GT(*empty, *first);
  testing::ProgramRun run = read_back();
  // Status 0 with no output tells an empty text from a clipboard without an owner, where the
  // client fails.
  EXPECT_EQ(run.exit_status, 0) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");
}

TEST_F(X11Clipboard, AWriteTakesTheClipboardBackFromAnotherClient) {
  ASSERT_TRUE(written("ours"));
  // Another client takes the selection away.
  Display* other = XOpenDisplay(server->name().c_str());
  ASSERT_NE(other, nullptr);
  // A selection belongs to a window, but that window need not be shown, so one pixel that is never
  // mapped will do.
  Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(other, "CLIPBOARD", False);
  XSetSelectionOwner(other, clipboard, window, CurrentTime);
  // Waits until the server has handled the request, so the takeover is in force before the next
  // write.
  XSync(other, False);
  ASSERT_EQ(XGetSelectionOwner(other, clipboard), window);

  auto again = platform::write_general_pasteboard("ours again");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Compared before the connection closes, since closing it destroys the window.
  EXPECT_NE(XGetSelectionOwner(other, clipboard), window);
  XCloseDisplay(other);
  EXPECT_EQ(read_back().standard_output, "ours again");
}

TEST_F(X11Clipboard, StoppingTheOwnerGivesTheClipboardUpAndTheNextWriteStartsItAgain) {
  ASSERT_TRUE(written("before"));
  platform::stop_clipboard_owner();
  EXPECT_EQ(testing::threads_named_soon("clipboard", 0), 0);
  // With no owner there is nobody to answer the request, so the client ends with an error.
  EXPECT_NE(read_back().exit_status, 0);
  ASSERT_TRUE(written("after"));
  EXPECT_EQ(read_back().standard_output, "after");
}

TEST_F(X11Clipboard, RefusesATextLargerThanTheServerTakesInOneRequest) {
  Display* own = XOpenDisplay(server->name().c_str());
  ASSERT_NE(own, nullptr);
  // The extended size is 0 when the server lacks large requests; the ordinary maximum then
  // applies. Both are counted in units of four bytes.
  long units = XExtendedMaxRequestSize(own);
  if (units == 0) units = XMaxRequestSize(own);
  XCloseDisplay(own);
  // With 65535 units, for example, this is 262140 - 24 = 262116 bytes, and the text of 262117
  // bytes below is refused.
  const std::size_t limit = static_cast<std::size_t>(units) * 4 - 24;

  ASSERT_TRUE(written("kept"));
  auto refused = platform::write_general_pasteboard(std::string(limit + 1, 'a'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, platform::kClipboardTextTooLarge);
  // What was there before stays.
  EXPECT_EQ(read_back().standard_output, "kept");
}

TEST_F(X11Clipboard, AServerThatGoesAwayEndsTheOwnerNotTheProcess) {
  // A server of its own, so that ending it leaves the suite's running; on the heap, so that it can
  // end in the middle of the test.
  auto passing = std::make_unique<testing::XvfbDisplay>();
  ScopedEnv own_display("DISPLAY", passing->name().c_str());
  ASSERT_TRUE(written("held"));
  passing.reset();
  // The owner learns of the loss when it next reads its connection; the next write then finds
  // no server to open a connection to.
  Result<std::uint32_t> later;
  // A write may still succeed before the loss is noticed, so writing is repeated until one fails.
  // `later` lives outside the lambda to keep that last result.
  testing::eventually(
      [&] {
        later = platform::write_general_pasteboard("later");
        return !later.has_value();
      },
      testing::kProcessWaitBound, 50ms);
  // Xlib's default answer to a lost connection is to exit the process, so getting here at all is
  // part of what is tested.
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, platform::kClipboardUnavailable);
  EXPECT_EQ(testing::threads_named_soon("clipboard", 0), 0);
}

}  // namespace
}  // namespace murmlet
