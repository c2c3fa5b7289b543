/*
 * Checks the record text, the choice of validator, the resumability test and the life of a
 * PartialFile on real files in a temporary directory. The fixture's Leave plays an interrupted
 * transfer (Load, Begin without append, write, Interrupt). Each test then opens a fresh
 * PartialFile on the same two paths and checks what Load returns and which files remain.
 */
#include "download/partial_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace pw {
namespace {

namespace fs = std::filesystem;

const char kMd5[] = "0123456789abcdef0123456789abcdef";

// The default size, 5 << 20 = 5 MiB, is above kMinResumableBytes. The validator stays empty
// because the PartialFile constructor does not use it.
PartialRecord Entry(const std::string& key = "maps/big map.dat", int64_t size = 5 << 20,
                    const std::string& md5 = kMd5) {
  PartialRecord r;
  r.key = key;
  r.size = size;
  r.md5 = md5;
  return r;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PartialRecord, TextRoundTrip) {
  // A key with a non-ASCII byte and a space, a size past 32 bits and a mixed-case digest; the
  // expected text below shows the digest written in lowercase.
  PartialRecord r = Entry("data/\xB0 x.dat", 123456789012LL, "0123456789ABCDEF0123456789abcdef");
  r.validator = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string text = FormatPartialRecord(r);
  EXPECT_EQ(text,
            "patchwell-partial 1\nkey data/\xB0 x.dat\nsize 123456789012\n"
            "md5 0123456789abcdef0123456789abcdef\nvalidator Sun, 06 Nov 1994 08:49:37 GMT\n");
  PartialRecord back;
  ASSERT_TRUE(ParsePartialRecord(text, &back));
  EXPECT_EQ(back.key, r.key);
  EXPECT_EQ(back.size, r.size);
  EXPECT_EQ(back.md5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(back.validator, r.validator);
}

TEST(PartialRecord, DamagedTextIsRefused) {
  PartialRecord good = Entry();
  good.validator = "\"v1\"";
  const std::string text = FormatPartialRecord(good);
  // "patchwell-partial 1" is 19 characters, so substr(19) keeps everything after the version. The
  // validator case replaces the 15 characters "validator \"v1\"\n" and leaves an empty value,
  // which must be refused.
  const std::string cases[] = {
      "",
      text.substr(0, text.size() - 1),                  // the last line end is missing
      text + "extra\n",                                  // more than a record
      "patchwell-partial 2" + text.substr(19),           // another version
      std::string(text).replace(text.find("size 5"), 6, "size x"),
      std::string(text).replace(text.find("md5 0"), 5, "md5 g"),
      std::string(text).replace(text.find("validator "), 15, "validator \n"),
      std::string(text).replace(text.find("key "), 4, "kex "),
      std::string(text).replace(text.find("maps"), 1, "\t"),  // a control byte in the key
  };
  for (const std::string& bad : cases) {
    // Preset so that a refused parse can be seen to leave the output as it was.
    PartialRecord out = Entry("untouched");
    EXPECT_FALSE(ParsePartialRecord(bad, &out)) << bad;
    EXPECT_EQ(out.key, "untouched");
  }
}

TEST(ResumeValidator, StrongTagFirstThenDate) {
  const std::string strong = "\"5f3-1a\"", weak = "W/\"5f3\"", date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // The long tag is 302 bytes, past the 200-byte limit of a request line value.
  const std::string control = "\"a\rb\"", longTag = "\"" + std::string(300, 'x') + "\"";
  EXPECT_EQ(ResumeValidator(&strong, &date), strong);
  EXPECT_EQ(ResumeValidator(&weak, &date), date);
  EXPECT_EQ(ResumeValidator(&weak, nullptr), "");
  EXPECT_EQ(ResumeValidator(nullptr, &date), date);
  EXPECT_EQ(ResumeValidator(&control, nullptr), "");
  // A strong tag too long to send falls back to the date instead of giving nothing.
  EXPECT_EQ(ResumeValidator(&longTag, &date), date);
  EXPECT_EQ(ResumeValidator(nullptr, nullptr), "");
}

TEST(ResumeValidator, OnlyLargeFilesWithAKnownEntry) {
  EXPECT_TRUE(IsResumable("a.dat", kMinResumableBytes, kMd5));
  EXPECT_FALSE(IsResumable("a.dat", kMinResumableBytes - 1, kMd5));
  EXPECT_FALSE(IsResumable("a.dat", -1, kMd5));
  EXPECT_FALSE(IsResumable("a.dat", kMinResumableBytes, ""));
  EXPECT_FALSE(IsResumable("a.dat", kMinResumableBytes, "xyz"));
  EXPECT_FALSE(IsResumable("", kMinResumableBytes, kMd5));
  // A line break in the key would split the record's "key" line.
  EXPECT_FALSE(IsResumable("a\n.dat", kMinResumableBytes, kMd5));
}

class PartialFileTest : public ::testing::Test {
 protected:
  std::string Data() const { return dir_.file("Update.part"); }
  std::string Record() const { return dir_.file("Update.part.inf"); }
  std::string Target() const { return dir_.file("Update.tmp"); }

  // What an interrupted transfer of `entry` with `validator` leaves: `bytes` kept.
  void Leave(const PartialRecord& entry, const std::string& validator, const std::string& bytes) {
    // Load before Begin so that leftovers of an earlier iteration are judged first. Begin(false)
    // then drops them and writes the record for this validator, and Interrupt keeps both files
    // only when the validator is non-empty and at least one byte was written.
    PartialFile p(Data(), Record(), entry);
    p.Load(kMaxBytes);
    FILE* f = p.Begin(false, validator);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    p.Interrupt();
  }

  // 10 MiB: above the 5 MiB entry size, so the bound never refuses the kept bytes here.
  static constexpr int64_t kMaxBytes = 10 << 20;
  test::TempDir dir_;
};

TEST_F(PartialFileTest, InterruptedBytesAreKeptForTheSameEntryOnly) {
  Leave(Entry(), "\"v1\"", "first part");
  ASSERT_TRUE(fs::exists(Data()));
  ASSERT_TRUE(fs::exists(Record()));

  PartialFile same(Data(), Record(), Entry());
  // "first part" is 10 bytes.
  EXPECT_EQ(same.Load(kMaxBytes), 10);
  EXPECT_EQ(same.validator(), "\"v1\"");
  // The rest is appended; the whole file moves to the target.
  FILE* f = same.Begin(true, same.validator());
  ASSERT_NE(f, nullptr);
  std::fputs(" and the rest", f);
  // Finish must remove the record and rename the data to Target, as the next checks confirm.
  ASSERT_TRUE(same.Finish(Target()).ok());
  EXPECT_EQ(Slurp(Target()), "first part and the rest");
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(PartialFileTest, BytesOfAnotherEntryAreDiscarded) {
  const struct {
    const char* name;
    PartialRecord entry;
  } others[] = {
      {"key", Entry("maps/other.dat")},
      {"key_case", Entry("MAPS/big map.dat")},
      {"size", Entry("maps/big map.dat", (5 << 20) + 1)},
      {"digest", Entry("maps/big map.dat", 5 << 20, "ffffffffffffffffffffffffffffffff")},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    // Left again on every pass because the previous Load deleted the files.
    Leave(Entry(), "\"v1\"", "kept bytes");
    PartialFile p(Data(), Record(), o.entry);
    EXPECT_EQ(p.Load(kMaxBytes), 0);
    EXPECT_FALSE(fs::exists(Data()));
    EXPECT_FALSE(fs::exists(Record()));
  }
  // The digest compares in any letter case.
  Leave(Entry(), "\"v1\"", "kept bytes");
  // Only the digest letter case differs, and the bytes are kept.
  PartialFile upper(Data(), Record(), Entry("maps/big map.dat", 5 << 20, "0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_EQ(upper.Load(kMaxBytes), 10);
}

TEST_F(PartialFileTest, UnusableLeftoversAreDiscarded) {
  const struct {
    const char* name;
    bool data, record;
    std::string recordText;
    int64_t maxBytes;
  } cases[] = {
      {"data_without_record", true, false, "", kMaxBytes},
      {"record_without_data", false, true, "", kMaxBytes},
      {"damaged_record", true, true, "patchwell-partial 1\nkey x\n", kMaxBytes},
      {"more_than_the_file_may_have", true, true, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leave(Entry(), "\"v1\"", "kept bytes");
    if (!c.data) fs::remove(Data());
    if (!c.record) fs::remove(Record());
    // ofstream truncates, so the record holds only the damaged text.
    if (!c.recordText.empty()) std::ofstream(Record(), std::ios::binary) << c.recordText;
    PartialFile p(Data(), Record(), Entry());
    EXPECT_EQ(p.Load(c.maxBytes), 0);
    EXPECT_FALSE(fs::exists(Data()));
    EXPECT_FALSE(fs::exists(Record()));
  }
  // An empty data file holds nothing to continue.
  Leave(Entry(), "\"v1\"", "");
  EXPECT_FALSE(fs::exists(Data()));
}

TEST_F(PartialFileTest, NothingIsKeptWithoutAValidator) {
  Leave(Entry(), "", "bytes the server gave no tag for");
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(PartialFileTest, WholeBodyStartsOverAndRecordsTheNewValidator) {
  // The old content is longer than the new, so the next checks show that Begin(false) truncates
  // rather than overwrites in place.
  Leave(Entry(), "\"v1\"", "old content, longer than the new");
  PartialFile p(Data(), Record(), Entry());
  ASSERT_GT(p.Load(kMaxBytes), 0);
  FILE* f = p.Begin(false, "\"v2\"");
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  p.Interrupt();
  EXPECT_EQ(Slurp(Data()), "new");
  PartialFile again(Data(), Record(), Entry());
  // "new" is 3 bytes, kept under the validator of the second Begin.
  EXPECT_EQ(again.Load(kMaxBytes), 3);
  EXPECT_EQ(again.validator(), "\"v2\"");
}

TEST_F(PartialFileTest, InterruptBeforeTheBodyKeepsWhatWasThere) {
  Leave(Entry(), "\"v1\"", "kept bytes");
  {
    PartialFile p(Data(), Record(), Entry());
    ASSERT_EQ(p.Load(kMaxBytes), 10);
    // Without Begin, Interrupt leaves the earlier files and record as they were.
    p.Interrupt();  // e.g. the connection could not be made
  }
  PartialFile again(Data(), Record(), Entry());
  EXPECT_EQ(again.Load(kMaxBytes), 10);
  again.Discard();
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(PartialFileTest, KeptBytesThatChangedAreNoBase) {
  Leave(Entry(), "\"v1\"", "kept bytes");
  PartialFile p(Data(), Record(), Entry());
  ASSERT_EQ(p.Load(kMaxBytes), 10);
  // Bytes appended behind the object's back make the data longer than kept(), so Begin(true)
  // returns null instead of appending after them.
  std::ofstream(Data(), std::ios::binary | std::ios::app) << "someone else's";
  EXPECT_EQ(p.Begin(true, p.validator()), nullptr);
}

}  // namespace
}  // namespace pw
