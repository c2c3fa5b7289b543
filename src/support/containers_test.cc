#include "support/containers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace pw {
namespace {

struct Twelve {
  uint32_t a, b, c;
};

// The growth rule is the same for every element size.
template <typename Array>
void CheckGrowthTable(Array& array) {
  struct Step {
    uint32_t count;
    uint32_t size;
    uint32_t capacity;
  };
  const Step steps[] = {
      {0, 0, 0},     // a new array reserves nothing
      {5, 5, 5},     // capacity 0 becomes the count
      {6, 6, 10},    // doubling
      {25, 25, 25},  // the count, when larger than double
      {3, 3, 25},    // never shrinks
      {26, 26, 50},  // doubling again
      {0, 0, 50},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    EXPECT_TRUE(array.Resize(s.count));
    EXPECT_EQ(array.Size(), s.size);
    EXPECT_EQ(array.Capacity(), s.capacity);
  }
}

TEST(GrowStorage, GrowthRuleForEveryElementSize) {
  {
    GrowBuffer b;
    CheckGrowthTable(b);
  }
  {
    GrowArray<uint32_t> a;
    CheckGrowthTable(a);
  }
  {
    GrowArray<Twelve> a;
    CheckGrowthTable(a);
  }
}

TEST(GrowStorage, NewArrayHasNoStorageUntilSomethingIsReserved) {
  GrowBuffer b;
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_TRUE(b.Resize(0));
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_TRUE(b.Resize(1));
  EXPECT_NE(b.Data(), nullptr);
}

TEST(GrowStorage, GrowingKeepsTheElements) {
  GrowArray<uint32_t> a;
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(a.Append(i * 7));
  EXPECT_EQ(a.Size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(a[i], i * 7);

  a.Resize(10);  // shrinking the size keeps the storage and the elements
  a.Resize(1000);
  EXPECT_EQ(a[999], 999u * 7);
}

TEST(GrowStorage, FreeReturnsToTheNewState) {
  GrowArray<Twelve> a;
  ASSERT_TRUE(a.Append({1, 2, 3}));
  a.Free();
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Capacity(), 0u);
  EXPECT_TRUE(a.Resize(7));  // capacity 0 again: becomes the count
  EXPECT_EQ(a.Capacity(), 7u);
}

struct Page {
  uint8_t bytes[65536];
};

// A size that no allocation can satisfy is refused and the array keeps what it had.
TEST(GrowStorage, ImpossibleGrowthFailsAndKeepsTheArray) {
  GrowArray<Page> a;
  ASSERT_TRUE(a.Resize(2));
  a[1].bytes[100] = 42;
  const Page* before = a.Data();
  // 2^32 - 1 pages of 64 KiB: beyond any 32- or 64-bit address space.
  EXPECT_FALSE(a.Resize(UINT32_MAX));
  EXPECT_EQ(a.Size(), 2u);
  EXPECT_EQ(a.Capacity(), 2u);
  EXPECT_EQ(a.Data(), before);
  EXPECT_EQ(a[1].bytes[100], 42);
  EXPECT_TRUE(a.Resize(3));
  EXPECT_EQ(a.Capacity(), 4u);
  EXPECT_EQ(a[1].bytes[100], 42);
}

// ---- PathStack ---------------------------------------------------------------------

std::vector<std::string> Components(const PathStack& p) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < p.Count(); ++i) {
    const uint32_t end = (i + 1 < p.Count()) ? p.Start(i + 1) - 1 : p.TextSize() - 1;
    out.emplace_back(p.At(i), end - p.Start(i));
  }
  return out;
}

TEST(PathStack, PushJoinsWithTheSeparator) {
  PathStack p('/');
  EXPECT_EQ(p.Push("a"), 0);
  EXPECT_EQ(p.Push("b"), 0);
  EXPECT_EQ(p.Push("c"), 0);
  EXPECT_STREQ(p.Text(), "a/b/c");
  EXPECT_EQ(p.TextSize(), 6u);
  ASSERT_EQ(p.Count(), 3u);
  EXPECT_EQ(p.Start(0), 0u);
  EXPECT_EQ(p.Start(1), 2u);
  EXPECT_EQ(p.Start(2), 4u);
}

TEST(PathStack, PopRemovesTheLastComponent) {
  PathStack p('/');
  p.Push("dir");
  p.Push("sub");
  p.Push("file.txt");

  const char* last = p.Pop();
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last, "file.txt");
  EXPECT_STREQ(p.Text(), "dir/sub");
  EXPECT_EQ(p.TextSize(), 8u);

  EXPECT_STREQ(p.Pop(), "sub");
  EXPECT_STREQ(p.Text(), "dir");

  // The only component: returned, stack empty, characters still in the storage.
  const char* only = p.Pop();
  ASSERT_NE(only, nullptr);
  EXPECT_STREQ(only, "dir");
  EXPECT_EQ(p.Count(), 0u);
  EXPECT_EQ(p.TextSize(), 0u);
  EXPECT_STREQ(p.Text(), "");

  EXPECT_EQ(p.Pop(), nullptr);
}

TEST(PathStack, PushAfterPopReusesTheStorage) {
  PathStack p('/');
  p.Push("a");
  p.Push("bb");
  p.Pop();
  p.Push("c");
  EXPECT_STREQ(p.Text(), "a/c");
  EXPECT_EQ(Components(p), (std::vector<std::string>{"a", "c"}));

  // Pushing back what was just popped (a pointer into the stack's own text).
  const char* popped = p.Pop();
  EXPECT_EQ(p.Push(popped), 0);
  EXPECT_STREQ(p.Text(), "a/c");

  // Pushing the stack's own whole text, which has to grow the storage.
  EXPECT_EQ(p.Push(p.Text()), 0);
  EXPECT_STREQ(p.Text(), "a/c/a/c");
}

TEST(PathStack, SplitCases) {
  struct Case {
    const char* text;
    const char* delims;
    char sep;
    std::vector<std::string> parts;
    std::vector<uint32_t> starts;
  };
  const Case cases[] = {
      {"dir\\sub/file", "/\\", '\0', {"dir", "sub", "file"}, {0, 4, 8}},
      {"dir\\sub/file", "/\\", '/', {"dir", "sub", "file"}, {0, 4, 8}},
      {"/a//b/", "/", '/', {"", "a", "", "b", ""}, {0, 1, 3, 4, 6}},
      {"single", "/", '/', {"single"}, {0}},
      {"", "/", '/', {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PathStack p(c.sep);
    p.Push("old");  // Split replaces everything
    EXPECT_EQ(p.Split(c.text, c.delims), 0);
    EXPECT_EQ(Components(p), c.parts);
    std::vector<uint32_t> starts;
    for (uint32_t i = 0; i < p.Count(); ++i) starts.push_back(p.Start(i));
    EXPECT_EQ(starts, c.starts);
  }
}

TEST(PathStack, SplitWithNulSeparatorGivesSeparateStrings) {
  PathStack p('\0');
  ASSERT_EQ(p.Split("dir\\sub/file", "/\\"), 0);
  ASSERT_EQ(p.Count(), 3u);
  EXPECT_STREQ(p.At(0), "dir");
  EXPECT_STREQ(p.At(1), "sub");
  EXPECT_STREQ(p.At(2), "file");
  // A pop on a NUL-separated stack still returns the component alone.
  EXPECT_STREQ(p.Pop(), "file");
  EXPECT_STREQ(p.At(1), "sub");
}

TEST(PathStack, SplitThenPushContinuesThePath) {
  PathStack p('/');
  ASSERT_EQ(p.Split("a\\b", "\\/"), 0);
  p.Push("c");
  EXPECT_STREQ(p.Text(), "a/b/c");
  EXPECT_EQ(p.Count(), 3u);
  EXPECT_EQ(p.Split(nullptr, "/"), 0);
  EXPECT_EQ(p.Count(), 0u);
  EXPECT_STREQ(p.Text(), "");
}

TEST(PathStack, ClearKeepsStorageFreeStorageDropsIt) {
  PathStack p('/');
  p.Push("abc");
  p.Push("def");
  p.Clear();
  EXPECT_EQ(p.Count(), 0u);
  EXPECT_EQ(p.TextSize(), 0u);
  EXPECT_STREQ(p.Text(), "");
  EXPECT_EQ(p.Pop(), nullptr);
  p.Push("x");
  EXPECT_STREQ(p.Text(), "x");

  p.FreeStorage();
  EXPECT_EQ(p.Count(), 0u);
  EXPECT_STREQ(p.Text(), "");
  p.Push("again");
  EXPECT_STREQ(p.Text(), "again");
}

TEST(PathStack, DeepWalkPushesAndPopsInOrder) {
  PathStack p('/');
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string name = "d" + std::to_string(i);
    ASSERT_EQ(p.Push(name.c_str()), 0);
    expected += (i ? "/" : "") + name;
  }
  EXPECT_EQ(std::string(p.Text()), expected);
  for (int i = 199; i >= 0; --i) ASSERT_EQ(std::string(p.Pop()), "d" + std::to_string(i));
  EXPECT_EQ(p.Count(), 0u);
}

}  // namespace
}  // namespace pw
