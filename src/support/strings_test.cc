/*
 * Table-driven tests of the string helpers: each case copies its input into a writable buffer,
 * runs the routine and checks the result and the new contents. Buffers filled with 'x' and token
 * arrays set to null let the tests show nothing is written past the documented bytes or slots.
 */
#include "support/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace pw {
namespace {

// One case: the input, the text expected in the buffer afterwards, and the expected return value.
struct TrimCase {
  const char* in;
  const char* out;
  int result;
};

TEST(Trim, RemovesBlanksAtBothEnds) {
  const TrimCase cases[] = {
      {"  abc  ", "abc", 3},
      {"\t\r\n x y \n", "x y", 3},
      {"abc", "abc", 3},
      {" \t \t", "", 0},  // only blanks
      {"", "", 0},
      {"a", "a", 1},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(Trim(buf), c.result);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(TrimSet, UsesTheGivenSet) {
  char buf[32] = "--==a-b==--";
  EXPECT_EQ(TrimSet(buf, "-="), 3);
  EXPECT_STREQ(buf, "a-b");
  char blanks[8] = " x ";
  // No character of " x " is in "-", so the text and its length stay as they are.
  EXPECT_EQ(TrimSet(blanks, "-"), 3);  // space is not in the set
  EXPECT_STREQ(blanks, " x ");
}

TEST(TrimSlashes, RemovesTrailingSeparatorsOnly) {
  const TrimCase cases[] = {
      {"a/b//", "a/b", 3},
      {"dir\\sub\\/", "dir\\sub", 7},
      {"/a", "/a", 2},  // leading ones stay
      {"/", "/", 0},    // nothing but separators: unchanged, result 0
      {"\\\\//", "\\\\//", 0},
      {"", "", 0},
      {"name", "name", 4},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    std::strcpy(buf, c.in);
    EXPECT_EQ(TrimSlashes(buf), c.result);
    EXPECT_STREQ(buf, c.out);
  }
}

TEST(CopyBounded, CopiesAtMostNAndTerminatesAtN) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(CopyBounded(buf, "abcdefghij", 5), buf);
  EXPECT_STREQ(buf, "abcde");
  // With n 5 the routine writes indices 0 through 5, so index 6 keeps its fill.
  EXPECT_EQ(buf[6], 'x');  // n + 1 bytes written, nothing more

  std::memset(buf, 'x', sizeof buf);
  CopyBounded(buf, "ab", 5);
  EXPECT_STREQ(buf, "ab");
  for (int i = 2; i <= 5; ++i) EXPECT_EQ(buf[i], '\0');  // padded like strncpy
  EXPECT_EQ(buf[6], 'x');

  CopyBounded(buf, "abc", 0);
  EXPECT_STREQ(buf, "");
}

// Builds strings from the first count token pointers, each read up to its NUL inside the split
// buffer.
std::vector<std::string> Tokens(char** tokens, int count) {
  return std::vector<std::string>(tokens, tokens + count);
}

TEST(SplitToPointers, SplitsWithinCapacity) {
  struct Case {
    const char* text;
    const char* delims;
    int capacity;
    int result;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"a,b,c", ",", 2, -1, {"a", "b"}},
      {"a,b,c", ",", 3, 0, {"a", "b", "c"}},
      {"a,b,c", ",", 8, 0, {"a", "b", "c"}},
      {"a,,b,", ",", 8, 0, {"a", "", "b", ""}},
      {"", ",", 4, 0, {""}},
      {"x y;z", " ;", 4, 0, {"x", "y", "z"}},
      {"a,b", ",", 1, -1, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " cap " + std::to_string(c.capacity));
    char out[64];
    std::memset(out, 'x', sizeof out);
    char* tokens[8] = {};
    int count = c.capacity;
    EXPECT_EQ(SplitToPointers(c.text, c.delims, out, tokens, &count), c.result);
    ASSERT_EQ(count, static_cast<int>(c.tokens.size()));
    EXPECT_EQ(Tokens(tokens, count), c.tokens);
    // Slots past count must still hold their initial null, showing no pointer is stored beyond the
    // capacity.
    for (int i = count; i < 8; ++i) EXPECT_EQ(tokens[i], nullptr);  // capacity respected
  }
}

TEST(SplitToPointers, StopsCopyingAtCapacity) {
  char out[16];
  std::memset(out, 'x', sizeof out);
  char* tokens[2];
  int count = 2;
  EXPECT_EQ(SplitToPointers("a,b,cdef", ",", out, tokens, &count), -1);
  // With capacity 2 the split stops at the second comma: out holds "a", NUL, "b", NUL, and index 4
  // keeps its fill.
  EXPECT_EQ(std::string(out, 4), std::string("a\0b\0", 4));
  EXPECT_EQ(out[4], 'x');  // the rest of the text was not copied
}

TEST(SplitToPointers, ZeroCapacityHoldsNothing) {
  char out[8];
  char* tokens[1] = {nullptr};
  int count = 0;
  // With no slot at all the call fails, writes only a NUL at out[0] and leaves tokens untouched.
  EXPECT_EQ(SplitToPointers("a,b", ",", out, tokens, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(tokens[0], nullptr);
}

TEST(JoinWith, JoinsWithSeparator) {
  char a[] = "dir", b[] = "sub", c[] = "file";
  char* parts[] = {a, b, c};
  char out[64];
  EXPECT_EQ(JoinWith(parts, 3, "/", out), 0);
  EXPECT_STREQ(out, "dir/sub/file");
  JoinWith(parts, 3, ", ", out);
  EXPECT_STREQ(out, "dir, sub, file");
  JoinWith(parts, 1, "/", out);
  EXPECT_STREQ(out, "dir");
  std::strcpy(out, "junk");
  EXPECT_EQ(JoinWith(parts, 0, "/", out), 0);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  // A negative count behaves like zero: the loop never runs and only the terminator is written.
  JoinWith(parts, -3, "/", out);
  EXPECT_STREQ(out, "");
}

TEST(JoinWith, UndoesSplitToPointers) {
  char out[32];
  char* tokens[8];
  int count = 8;
  ASSERT_EQ(SplitToPointers("a,,b,c", ",", out, tokens, &count), 0);
  char joined[32];
  // Empty tokens reappear as nothing between two separators, so splitting and joining round-trips
  // "a,,b,c".
  JoinWith(tokens, count, ",", joined);
  EXPECT_STREQ(joined, "a,,b,c");
}

TEST(StrICmp, IgnoresAsciiCaseOnly) {
  EXPECT_EQ(StrICmp("Data/File.TXT", "data/file.txt"), 0);
  EXPECT_LT(StrICmp("abc", "ABD"), 0);
  EXPECT_GT(StrICmp("abcd", "ABC"), 0);
  // Both bytes lie above 127 and AsciiLower changes only A to Z, so they compare as raw bytes.
  EXPECT_NE(StrICmp("\xC4", "\xE4"), 0);  // bytes above ASCII compare as they are
  EXPECT_EQ(StrNICmp("PREFIXrest", "prefixREST", 6), 0);
  EXPECT_NE(StrNICmp("abc", "abd", 3), 0);
}

TEST(FormatBounded, NeverOverflows) {
  char buf[6];
  // "abc-12345" needs 9 characters but 6 bytes hold 5 plus the NUL, so the truncated length is
  // returned.
  EXPECT_EQ(FormatBounded(buf, sizeof buf, "%s-%d", "abc", 12345), 5);
  EXPECT_STREQ(buf, "abc-1");
  EXPECT_EQ(FormatBounded(buf, sizeof buf, "%d", 42), 2);
  EXPECT_STREQ(buf, "42");
}

}  // namespace
}  // namespace pw
