/*
 * Checks the text helpers against fixed expected strings, and the capture console against the
 * exact bytes a terminal and a pipe receive. The size table sits on each unit and precision
 * boundary. The bar test keeps the width fixed for out-of-range and NaN fractions. The JSON test
 * feeds invalid UTF-8. The console tests trace how the status line is drawn, blanked, redrawn and
 * cut.
 */
#include "tools/patchwell/text.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/capture_console.h"

namespace pw::tool {
namespace {

TEST(TextTest, FormatsSizesSpeedsAndDurations) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},        {1024, "1.00 KiB"},
               {1536, "1.50 KiB"},   {10 * 1024, "10.0 KiB"}, {5u << 20, "5.00 MiB"},
               {700ull << 20, "700 MiB"}, {3ull << 30, "3.00 GiB"}};
  // Streaming c.bytes names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(c.text, FormatBytes(c.bytes)) << c.bytes;
  EXPECT_EQ("-", FormatSpeed(0));
  EXPECT_EQ("2.00 MiB/s", FormatSpeed(2.0 * 1024 * 1024));
  EXPECT_EQ("0:00", FormatDuration(0));
  EXPECT_EQ("0:08", FormatDuration(7.2));  // rounded up: never promise less than is left
  EXPECT_EQ("12:34", FormatDuration(754));
  EXPECT_EQ("1:02:03", FormatDuration(3723));
  EXPECT_EQ("--:--", FormatDuration(-1));
  // 1e12 seconds is above the 359999 limit, so it gets the placeholder.
  EXPECT_EQ("--:--", FormatDuration(1e12));
}

TEST(TextTest, BarsHaveTheirWidthWhateverTheFraction) {
  EXPECT_EQ("[>         ]", RenderBar(0, 12));
  EXPECT_EQ("[=====>    ]", RenderBar(0.5, 12));
  EXPECT_EQ("[==========]", RenderBar(1, 12));
  // Negative values, values above 1 and NaN are clamped to 0 or 1, so every bar stays exactly 30
  // characters.
  for (double f : {-3.0, 0.0, 0.01, 0.33, 0.999, 1.0, 7.0, std::nan("")}) {
    EXPECT_EQ(30u, RenderBar(f, 30).size()) << f;
  }
}

TEST(TextTest, JsonStringsAreValidWhateverTheBytes) {
  EXPECT_EQ("\"plain\"", JsonString("plain"));
  EXPECT_EQ("\"a\\\"b\\\\c\\n\\r\\t\\u0001\"", JsonString("a\"b\\c\n\r\t\x01"));
  // Valid UTF-8 passes through; bytes of a legacy code page become \u00XX.
  EXPECT_EQ("\"caf\xC3\xA9\"", JsonString("caf\xC3\xA9"));
  // 0xC3 followed by 'x' is a cut-off sequence: 0xC3 is escaped on its own and 'x' passes through
  // unchanged.
  EXPECT_EQ("\"\\u00b0\\u00c3x\"", JsonString("\xB0\xC3x"));
  EXPECT_EQ("\"\\u00ed\\u00a0\\u0080\"", JsonString("\xED\xA0\x80"));  // a surrogate is not UTF-8
  EXPECT_EQ("\"\\u007f\"", JsonString("\x7F"));
}

TEST(TextTest, EscapeNameShowsControlBytesAsEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {std::string("t\tb.txt"), "t\\x09b.txt"},
      {std::string("line\nbreak"), "line\\x0Abreak"},
      {std::string("esc\x1B[2J"), "esc\\x1B[2J"},
      {std::string("del\x7F"), "del\\x7F"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // bytes of other code pages pass unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, EscapeName(c.in)) << c.out;
}

TEST(ConsoleTest, StatusLineOnlyOnATerminalAndClearedBeforeOtherLines) {
  test::CaptureConsole tty(true, 40);
  tty.Status("progress 1");
  tty.Out("a line");
  // The status is written after a carriage return. Out first blanks it with ten spaces (the length
  // of "progress 1"), writes the line with its newline, and then redraws the status.
  EXPECT_EQ("\rprogress 1\r          \ra line\n\rprogress 1", tty.out);
  tty.Status("p2");  // shorter: the rest of the old text is blanked
  // "p2" plus eight spaces covers the ten old characters; the second "\rp2" leaves the cursor just
  // after the new text.
  EXPECT_NE(std::string::npos, tty.out.find("\rp2        \rp2"));

  test::CaptureConsole pipe(false, 40);
  pipe.Status("progress 1");
  pipe.Out("a line");
  pipe.Err("oops");
  // Without a terminal, Status writes nothing, and Out and Err go to separate channels.
  EXPECT_EQ("a line\n", pipe.out);
  EXPECT_EQ("oops\n", pipe.err);
}

TEST(ConsoleTest, StatusIsCutToTheWidth) {
  test::CaptureConsole tty(true, 20);
  tty.Status(std::string(100, 'x'));
  // With 20 columns only 19 characters are kept, so the last column stays free.
  EXPECT_EQ("\r" + std::string(19, 'x'), tty.out);
}

}  // namespace
}  // namespace pw::tool
