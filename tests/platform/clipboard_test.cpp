/*
 * Checks the refusals of write_general_pasteboard: unfit text against a FakeClipboard that counts
 * the writes reaching it, and a missing display against the X11 backend itself.
 */
#include "platform/clipboard.h"

#include <gtest/gtest.h>

#include "support/fake_clipboard.h"
#include "support/scoped_env.h"

namespace murmlet::platform {
namespace {

TEST(Clipboard, RefusesTextsItCannotHoldBeforeTheClipboardIsTouched) {
  testing::FakeClipboard clipboard;
  struct Case {
    std::string text;
    std::string_view error;
  };
  // The length 12 is 6 + 1 + 5 and keeps the NUL inside the string; without it the text would end
  // at "before" and be accepted.
  const Case cases[] = {
      {std::string("before\0after", 12), kClipboardNulText},
      {"caf\xE9", kClipboardTextUnprepared},  // Latin-1, not UTF-8
  };
  for (const Case& c : cases) {
    auto written = write_general_pasteboard(c.text);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, c.error);
  }
  EXPECT_EQ(clipboard.writes_started(), 0u);
}

TEST(Clipboard, WithoutADisplayThereIsNoClipboard) {
  testing::ScopedEnv no_display("DISPLAY", nullptr);
  // The X11 backend is what looks for a display, so it has to be in the slot for this error to
  // arise.
  ScopedSlotValue real_clipboard(clipboard_backend_slot(), x11_clipboard_backend());
  auto written = write_general_pasteboard("text");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, kClipboardUnavailable);
}

}  // namespace
}  // namespace murmlet::platform
