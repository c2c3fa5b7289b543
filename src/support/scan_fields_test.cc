#include "support/scan_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace pw {
namespace {

TEST(ScanFields, DottedNumbers) {
  struct Case {
    const char* line;
    int result;
    int32_t v[4];
  };
  const Case cases[] = {
      {"192.168.1.20", 4, {192, 168, 1, 20}},
      {"10.0.0", 3, {10, 0, 0, -1}},
      {"10.0.0.", 3, {10, 0, 0, -1}},  // a trailing delimiter opens no field
      {"  7 . 8 .9.10  \r\n", 4, {7, 8, 9, 10}},
      {"0x1F.0XfF.0x.-3", 4, {31, 255, 0, -3}},
      {"1.2.3.4.5", 4, {1, 2, 3, 4}},  // the format ends the scan
      {"", 0, {-1, -1, -1, -1}},
      {" \t\r\n", 0, {-1, -1, -1, -1}},
      {"5", 1, {5, -1, -1, -1}},
      {"..", 2, {0, 0, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int32_t v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ScanFields("dddd", c.line, ".", &v[0], &v[1], &v[2], &v[3]), c.result);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.v[i]) << "field " << i;
  }
}

TEST(ScanFields, TextFieldsLeaveMissingOutputsUntouched) {
  char a[32], b[32];
  std::strcpy(b, "untouched");
  EXPECT_EQ(ScanFields("ss", "10.1.0.0/255.255.0.0", "/", a, sizeof a, b, sizeof b), 2);
  EXPECT_STREQ(a, "10.1.0.0");
  EXPECT_STREQ(b, "255.255.0.0");

  std::strcpy(b, "untouched");
  EXPECT_EQ(ScanFields("ss", "10.1.2.3", "/", a, sizeof a, b, sizeof b), 1);
  EXPECT_STREQ(a, "10.1.2.3");
  EXPECT_STREQ(b, "untouched");
}

TEST(ScanFields, NumberWidths) {
  int32_t d = 0;
  uint16_t o = 0;
  uint8_t y = 0;
  EXPECT_EQ(ScanFields("doy", "0x1F,70000,300", ",", &d, &o, &y), 3);
  EXPECT_EQ(d, 31);
  EXPECT_EQ(o, 70000 & 0xFFFF);
  EXPECT_EQ(y, 44);  // 300 truncated to 8 bits

  EXPECT_EQ(ScanFields("d", "99999999999", ",", &d), 1);
  EXPECT_EQ(d, INT32_MAX);  // clamped, never undefined
  EXPECT_EQ(ScanFields("d", "0xFFFFFFFF", ",", &d), 1);
  EXPECT_EQ(d, -1);
  EXPECT_EQ(ScanFields("d", "12abc", ",", &d), 1);
  EXPECT_EQ(d, 12);
  EXPECT_EQ(ScanFields("d", "\t", ",", &d), 0);
}

TEST(ScanFields, Booleans) {
  struct Case {
    const char* field;
    uint8_t value;
  };
  const Case cases[] = {{"TRUE", 1}, {"true", 1}, {" True ", 1}, {"1", 1}, {"10", 1},
                        {"yes", 0},  {"0", 0},    {"truex", 0},  {"false", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    uint8_t v = 99;
    EXPECT_EQ(ScanFields("b", c.field, ",", &v), 1);
    EXPECT_EQ(v, c.value);
  }
}

TEST(ScanFields, FloatsAndSkippedFields) {
  float f = 0;
  int32_t d = 0;
  EXPECT_EQ(ScanFields("*f*d", "skip;2.5;skip too;42", ";", &f, &d), 4);
  EXPECT_FLOAT_EQ(f, 2.5f);
  EXPECT_EQ(d, 42);
}

TEST(ScanFields, RestOfLineField) {
  char name[32], rest[64];
  std::strcpy(rest, "");
  EXPECT_EQ(ScanFields("sa", "key = value = more  ", "=", name, sizeof name, rest, sizeof rest),
            2);
  EXPECT_STREQ(name, "key");
  EXPECT_STREQ(rest, "value = more");

  // 'a' in the middle of the line ends the scan; later outputs stay untouched.
  int32_t after = -7;
  EXPECT_EQ(ScanFields("sad", "a,b,c,d", ",", name, sizeof name, rest, sizeof rest, &after), 2);
  EXPECT_STREQ(rest, "b,c,d");
  EXPECT_EQ(after, -7);
}

TEST(ScanFields, WhitespaceMode) {
  char a[8], b[8];
  EXPECT_EQ(ScanFields("ss", "a   b", "", a, sizeof a, b, sizeof b), 2);
  EXPECT_STREQ(a, "a");
  EXPECT_STREQ(b, "b");

  int32_t x = 0, y = 0, z = 0;
  EXPECT_EQ(ScanFields("ddd", " \t 1 \t\r\n  22\t333 \n", "", &x, &y, &z), 3);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 22);
  EXPECT_EQ(z, 333);

  EXPECT_EQ(ScanFields("ddd", "4 5", nullptr, &x, &y, &z), 2);  // null means blanks too
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 5);
}

TEST(ScanFields, MultiCharacterDelimiter) {
  int32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(ScanFields("ddd", "1::2:3::4", "::", &a, &b, &c), 3);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);  // "2:3" reads as 2
  EXPECT_EQ(c, 4);
}

// A delimiter byte that is the second half of a double-byte character does not cut.
TEST(ScanFields, DoubleByteCharactersAreNotCut) {
  char a[16], b[16];
  // 0x83 0x5C is one double-byte character whose second byte is a backslash.
  const char line[] = "\x83\x5C" "x\\y";
  EXPECT_EQ(ScanFields("ss", line, "\\", a, sizeof a, b, sizeof b), 2);
  EXPECT_STREQ(a, "\x83\x5C" "x");
  EXPECT_STREQ(b, "y");

  // A lead byte at the very end does not step past the terminator.
  const char tail[] = "ab\x83";
  EXPECT_EQ(ScanFields("s", tail, ",", a, sizeof a), 1);
  EXPECT_STREQ(a, tail);
}

TEST(ScanFields, SmallTextBufferIsRespected) {
  struct {
    char small[6];
    char guard[4];
  } out;
  std::memset(out.small, 'x', sizeof out.small);
  std::memcpy(out.guard, "zzz", 4);
  char b[16];
  EXPECT_EQ(ScanFields("ss", "  a-long-field /second", "/", out.small, sizeof out.small, b,
                       sizeof b),
            2);
  EXPECT_STREQ(out.small, "a-lon");  // cut to size - 1, after leading blanks are dropped
  EXPECT_STREQ(out.guard, "zzz");
  EXPECT_STREQ(b, "second");

  // A size of zero receives nothing at all.
  char none[2] = {'q', 'q'};
  EXPECT_EQ(ScanFields("s", "abc", ",", none, size_t{0}), 1);
  EXPECT_EQ(none[0], 'q');
}

TEST(ScanFields, OverlongFieldIsCutToTheWorkBuffer) {
  // 200 digits: only 127 fit the work buffer; the conversion sees the cut text.
  std::string digits(126, '0');
  digits += "7";              // character 127
  digits += std::string(73, '9');
  int32_t v = 0;
  EXPECT_EQ(ScanFields("d", digits.c_str(), ",", &v), 1);
  EXPECT_EQ(v, 7);

  std::string longTrue = std::string(130, ' ') + "true";  // the cut leaves only blanks
  uint8_t flag = 9;
  EXPECT_EQ(ScanFields("b", longTrue.c_str(), ",", &flag), 1);
  EXPECT_EQ(flag, 0);

  // Text fields are not limited by the work buffer, only by their own buffer.
  std::string longText(300, 'k');
  char big[400];
  EXPECT_EQ(ScanFields("s", longText.c_str(), ",", big, sizeof big), 1);
  EXPECT_EQ(std::string(big), longText);
}

TEST(ScanFields, BadFormatOrNullOutputStopsWithoutCounting) {
  int32_t a = -1, b = -1;
  EXPECT_EQ(ScanFields("dqd", "1,2,3", ",", &a, &b), 1);  // 'q' is not a conversion
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -1);

  EXPECT_EQ(ScanFields("dd", "1,2,3", ",", &a, static_cast<int32_t*>(nullptr)), 1);
  // The final field counts only when it is converted or skipped.
  EXPECT_EQ(ScanFields("dq", "1,2", ",", &a), 1);
  EXPECT_EQ(ScanFields("d*", "1,2", ",", &a), 2);
  EXPECT_EQ(ScanFields("dd", "1,2", ",", &a, static_cast<int32_t*>(nullptr)), 1);

  EXPECT_EQ(ScanFields(nullptr, "1", ","), 0);
  EXPECT_EQ(ScanFields("d", nullptr, ",", &a), 0);
  EXPECT_EQ(ScanFields("", "1,2", ","), 0);
}

}  // namespace
}  // namespace pw
