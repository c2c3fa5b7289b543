#include "pack/file_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pack/format.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/md5.h"
#include "tests/support/content.h"
#include "tests/support/full_disk.h"
#include "tests/support/package_fixtures.h"
#include "tests/support/temp_dir.h"

namespace pw {
namespace {

namespace fs = std::filesystem;
using pw::test::TempDir;

const char kKey[] = "tobranekilvasume";
using test::FakeStream;


// Builds a package with the writer: files by inner path, empty directories by a path
// ending in '/'.
void MakePackage(const std::string& base,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 const char* key = kKey) {
  fs::create_directories(fs::path(base).parent_path());
  PackageWriter w;
  ASSERT_TRUE(w.Create(base.c_str()).ok());
  ASSERT_TRUE(w.BeginDir("").ok());
  w.EndDir();
  ASSERT_TRUE(w.Close().ok());
  ASSERT_TRUE(w.OpenForUpdate(base.c_str()).ok());
  w.SetKeyString(key);
  for (const auto& [path, content] : files) {
    if (!path.empty() && path.back() == '/') {
      ASSERT_TRUE(w.MakeDirPath(path.substr(0, path.size() - 1).c_str()).ok()) << path;
      continue;
    }
    FakeStream s(content);
    ASSERT_TRUE(w.AddFile(path.c_str(), &s, 1).ok()) << path;
  }
  ASSERT_TRUE(w.Close().ok());
}

// The whole content of a stream (and closes it); "<null>" for a null stream.
std::string ReadAndClose(Stream* s) {
  if (!s) return "<null>";
  std::string out;
  char buf[333];
  for (;;) {
    int32_t n = s->Read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  CloseStream(s);
  return out;
}

// The entries of a listing as "name" for files and "name/" for directories, sorted,
// without "." and ".."; {"<null>"} for a null listing.
std::vector<std::string> List(DirIterator* it) {
  if (!it) return {"<null>"};
  std::vector<std::string> names;
  while (DirEntry* e = it->Next()) {
    std::string n = e->name;
    if (n == "." || n == "..") continue;
    names.push_back(n + (e->isDirectory ? "/" : ""));
  }
  delete it;
  std::sort(names.begin(), names.end());
  return names;
}

// The names in a plain directory, sorted.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

// ---- reading --------------------------------------------------------------------------------

// game/data is both a package (x.txt, pkonly.txt, sub/deep/d.txt, empty dir) and a plain
// directory (x.txt, plonly.txt).
class ReadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    game = dir.file("game");
    MakePackage(game + "/data", {{"x.txt", "packed x"},
                                 {"pkonly.txt", "only in the package"},
                                 {"sub/deep/d.txt", "deep file"},
                                 {"sub/s.txt", "s"},
                                 {"emptydir/", ""}});
    dir.Write("game/data/x.txt", "plain x");
    dir.Write("game/data/plonly.txt", "only plain");
  }
  std::string P(const std::string& rel) const { return game + "/" + rel; }

  TempDir dir;
  std::string game;
};

struct ModeCase {
  uint32_t mode;
  const char* x;       // content of data/x.txt
  const char* pkonly;  // content of data/pkonly.txt
  const char* plonly;  // content of data/plonly.txt
};

TEST_F(ReadFixture, ModesChooseBetweenPackageAndPlainFile) {
  const ModeCase cases[] = {
      {0, "packed x", "only in the package", "only plain"},
      {1, "plain x", "only in the package", "only plain"},
      {2, "packed x", "only in the package", "<null>"},
      {3, "plain x", "<null>", "only plain"},
      {4, "<null>", "<null>", "<null>"},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    FileManager fm;
    EXPECT_EQ(c.mode, fm.SetAccessMode(c.mode));
    fm.SetKey(kKey);
    EXPECT_EQ(ReadAndClose(fm.OpenFile(P("data/x.txt").c_str(), nullptr)), c.x);
    EXPECT_EQ(ReadAndClose(fm.OpenFile(P("data/pkonly.txt").c_str(), "rb")), c.pkonly);
    EXPECT_EQ(ReadAndClose(fm.OpenFile(P("data/plonly.txt").c_str(), nullptr)), c.plonly);

    auto sizeOf = [](const char* content) {
      return std::string(content) == "<null>" ? -1 : static_cast<int32_t>(std::strlen(content));
    };
    EXPECT_EQ(fm.GetSize(P("data/x.txt").c_str()), sizeOf(c.x));
    EXPECT_EQ(fm.GetSize(P("data/pkonly.txt").c_str()), sizeOf(c.pkonly));
    EXPECT_EQ(fm.GetSize(P("data/plonly.txt").c_str()), sizeOf(c.plonly));
    EXPECT_EQ(fm.Exists(P("data/pkonly.txt").c_str()), std::string(c.pkonly) != "<null>");
    EXPECT_EQ(fm.Exists(P("data/plonly.txt").c_str()), std::string(c.plonly) != "<null>");
    // A directory inside a package is not a file.
    if (c.mode == 2) {
      EXPECT_FALSE(fm.Exists(P("data/sub").c_str()));
    }
  }
}

TEST_F(ReadFixture, DeepestPackageWins) {
  // A package nested in the plain directory game/data/sub, shadowing the outer
  // package's sub/s.txt.
  MakePackage(P("data/sub"), {{"s.txt", "inner package"}});
  FileManager fm;
  fm.SetKey(kKey);
  std::string base, inner;
  ASSERT_TRUE(fm.SplitPackagePath(P("data/sub/s.txt").c_str(), false, &base, &inner));
  EXPECT_EQ(base, P("data/sub"));
  EXPECT_EQ(inner, "s.txt");
  EXPECT_EQ(ReadAndClose(fm.OpenFile(P("data/sub/s.txt").c_str(), nullptr)), "inner package");
  EXPECT_FALSE(fm.SplitPackagePath(P("other/s.txt").c_str(), false, &base, &inner));
}

TEST_F(ReadFixture, ModeTextOtherThanRbOpensThePlainFile) {
  FileManager fm;
  Stream* s = fm.OpenFile(P("data/x.txt").c_str(), "r+b");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->GetHandle(), nullptr);
  EXPECT_EQ(ReadAndClose(s), "plain x");
}

TEST_F(ReadFixture, WrongKeyDoesNotReadTheContent) {
  FileManager fm;
  fm.SetKey("some other key");
  EXPECT_NE(ReadAndClose(fm.OpenFile(P("data/pkonly.txt").c_str(), nullptr)),
            "only in the package");
  // The key in force at open time is used, also for a reader opened before.
  fm.SetKey(kKey);
  EXPECT_EQ(ReadAndClose(fm.OpenFile(P("data/pkonly.txt").c_str(), nullptr)),
            "only in the package");
}

TEST_F(ReadFixture, ListingsThroughPackagesAndPlainDirectories) {
  FileManager fm;
  // The package's base path, with or without trailing separators, lists its root.
  for (const std::string& p : {P("data/"), P("data"), P("data//"), P("data\\")}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(List(fm.OpenDir(p.c_str())), (Names{"emptydir/", "pkonly.txt", "sub/", "x.txt"}));
  }
  // Directories inside the package, by either separator and with a trailing one.
  EXPECT_EQ(List(fm.OpenDir(P("data/sub").c_str())), (Names{"deep/", "s.txt"}));
  EXPECT_EQ(List(fm.OpenDir(P("data\\sub\\").c_str())), (Names{"deep/", "s.txt"}));
  EXPECT_EQ(List(fm.OpenDir(P("data/sub/deep").c_str())), (Names{"d.txt"}));
  EXPECT_EQ(List(fm.OpenDir(P("data/emptydir").c_str())), Names{});
  EXPECT_EQ(List(fm.OpenDir(P("data/missing").c_str())), Names{"<null>"});
  EXPECT_EQ(List(fm.OpenDir(P("data/x.txt").c_str())), Names{"<null>"});

  // Plain first: the plain directory game/data exists and wins; a directory that only
  // the package has is still found.
  fm.SetAccessMode(kAccessPlainFirst);
  EXPECT_EQ(List(fm.OpenDir(P("data").c_str())), (Names{"plonly.txt", "x.txt"}));
  EXPECT_EQ(List(fm.OpenDir(P("data/sub").c_str())), (Names{"deep/", "s.txt"}));
  fm.SetAccessMode(kAccessPlainOnly);
  EXPECT_EQ(List(fm.OpenDir(P("data/sub").c_str())), Names{"<null>"});
}

TEST(FileManagerListing, PlainListingShowsPackagesAsDirectories) {
  TempDir dir;
  const std::string game = dir.file("game");
  MakePackage(game + "/data", {{"a.txt", "a"}});
  dir.Write("game/readme.txt", "r");
  dir.Write("game/lonely.idx", "not a package");
  FileManager fm;
  EXPECT_EQ(List(fm.OpenDir(game.c_str())), (Names{"data/", "lonely.idx", "readme.txt"}));
  EXPECT_EQ(List(fm.OpenDir((game + "/data/").c_str())), Names{"a.txt"});
}

// Game data is authored for Windows: a path in other letter case, with backslashes, finds
// the package and its entries on every platform.
TEST(FileManagerCase, PackageFoundWhateverTheLetterCase) {
  TempDir dir;
  MakePackage(dir.file("bld"), {{"ui/a.tga", "targa"}});
  FileManager fm;
  fm.SetKey(kKey);
  for (const std::string& p : {dir.file("BLD/ui/a.tga"), dir.file("bld/UI/A.TGA"),
                               dir.str() + "\\Bld\\Ui\\a.tga"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ReadAndClose(fm.OpenFile(p.c_str(), nullptr)), "targa");
    EXPECT_EQ(fm.GetSize(p.c_str()), 5);
  }
  EXPECT_EQ(List(fm.OpenDir(dir.file("BLD/UI").c_str())), Names{"a.tga"});
}

// ---- the cache ------------------------------------------------------------------------------

TEST(FileCacheTest, CacheFileRules) {
  TempDir dir;
  const std::string empty = dir.Write("empty.txt", "");
  const std::string full = dir.Write("full.txt", "content");
  FileManager fm;
  EXPECT_EQ(fm.CacheFile(empty.c_str()).code(), Status::Code::kInvalidArgument);
  EXPECT_TRUE(fm.CacheFile(dir.file("missing.txt").c_str()).IsNotFound());
  EXPECT_EQ(fm.CacheFile(dir.str().c_str()).code(), Status::Code::kInvalidArgument);  // a directory
  EXPECT_TRUE(fm.CacheFile(full.c_str()).ok());
  EXPECT_EQ(fm.CacheFile(full.c_str()).code(), Status::Code::kInvalidArgument);  // cached already
  EXPECT_TRUE(fm.UncacheFile(full.c_str()).ok());
  EXPECT_TRUE(fm.UncacheFile(full.c_str()).IsNotFound());
  // Whole files are held in memory: one larger than the cache takes is refused before
  // anything is allocated (a sparse file claims the size without taking the disk).
  const std::string huge = dir.Write("huge.bin", "x");
  fs::resize_file(huge, uintmax_t{FileCache::kMaxCachedFileBytes} + 1);
  EXPECT_EQ(fm.CacheFile(huge.c_str()).code(), Status::Code::kInvalidArgument);
  EXPECT_FALSE(fm.Cache().Contains(huge.c_str()));
}

TEST(FileCacheTest, CachedFileIsServedFromMemoryAndOutlivesUncaching) {
  TempDir dir;
  const std::string path = dir.Write("f.txt", "cached bytes");
  FileManager fm;
  ASSERT_TRUE(fm.CacheFile(path.c_str()).ok());
  fs::remove(path);
  Stream* s = fm.OpenFile(path.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Write("x", 1), -1);  // the cache is not written through a read stream
  EXPECT_EQ(fm.GetSize(path.c_str()), 12);
  EXPECT_TRUE(fm.Exists(path.c_str()));
  ASSERT_TRUE(fm.UncacheFile(path.c_str()).ok());
  EXPECT_EQ(ReadAndClose(s), "cached bytes");
  EXPECT_EQ(fm.OpenFile(path.c_str(), nullptr), nullptr);
}

TEST(FileCacheTest, CachedPackageReadsFromMemory) {
  TempDir dir;
  const std::string base = dir.file("pkg");
  std::string big;
  for (int i = 0; i < 70000; ++i) big += static_cast<char>('a' + (i * 7) % 26);
  MakePackage(base, {{"a/b.txt", "inside"}, {"big.bin", big}});
  FileManager fm;
  fm.SetKey(kKey);
  EXPECT_TRUE(fm.CachePackage(dir.file("nothing").c_str()).IsNotFound());
  ASSERT_TRUE(fm.CachePackage(base.c_str()).ok());
  for (const char* ext : {".idx", ".nam", ".dat"}) fs::remove(base + ext);
  EXPECT_EQ(ReadAndClose(fm.OpenFile((base + "/a/b.txt").c_str(), nullptr)), "inside");
  // A stream opened before uncaching reads its later blocks from the bytes that were
  // cached; once uncached (and gone from the disk) the package is not found any more.
  Stream* s = fm.OpenFile((base + "/big.bin").c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(fm.UncachePackage(base.c_str()).ok());
  EXPECT_TRUE(fm.UncachePackage(base.c_str()).IsNotFound());
  EXPECT_EQ(ReadAndClose(s), big);
  EXPECT_EQ(fm.OpenFile((base + "/a/b.txt").c_str(), nullptr), nullptr);
}

TEST(FileCacheTest, PartlyCachablePackageLeavesNothingCached) {
  TempDir dir;
  const std::string base = dir.file("pkg");
  MakePackage(base, {});
  fs::remove(base + ".nam");  // cached last
  FileManager fm;
  EXPECT_FALSE(fm.CachePackage(base.c_str()).ok());
  EXPECT_EQ(fm.Cache().Count(), 0u);
}

TEST(FileCacheTest, GrowsThroughThePrimesAndIgnoresCaseAndSeparators) {
  TempDir dir;
  FileCache cache;
  EXPECT_EQ(cache.BucketCount(), 53u);
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    paths.push_back(dir.Write("d/file" + std::to_string(i) + ".txt", "n" + std::to_string(i)));
    ASSERT_TRUE(cache.CacheFile(paths.back().c_str()).ok());
  }
  EXPECT_EQ(cache.Count(), 60u);
  EXPECT_EQ(cache.BucketCount(), 97u);
  for (int i = 0; i < 60; ++i) {
    std::string other = paths[i];
    std::transform(other.begin(), other.end(), other.begin(), [](char c) {
      return c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    auto f = cache.Find(other.c_str());
    ASSERT_NE(f, nullptr) << other;
    EXPECT_EQ(std::string(f->bytes.begin(), f->bytes.end()), "n" + std::to_string(i));
  }
}

// ---- the process-wide instance --------------------------------------------------------------

TEST(GlobalFileManager, InitOpenReadClose) {
  TempDir dir;
  MakePackage(dir.file("pkg"), {{"f.bin", "global read"}});
  FileManagerRelease();
  EXPECT_EQ(FileManagerOpen(dir.file("pkg/f.bin").c_str(), nullptr), nullptr);
  ASSERT_TRUE(FileManagerInit(0));
  EXPECT_TRUE(FileManagerInit(0));
  EXPECT_FALSE(FileManagerInit(3));  // the existing instance keeps its mode
  FileManagerSetKey(kKey);
  Stream* s = FileManagerOpen(dir.file("pkg/f.bin").c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  std::string buf(static_cast<size_t>(s->GetSize()), '\0');
  EXPECT_EQ(StreamRead(s, buf.data(), s->GetSize()), 11);
  EXPECT_EQ(buf, "global read");
  FileManagerClose(s);
  EXPECT_EQ(StreamRead(nullptr, buf.data(), 1), -1);
  FileManagerRelease();
  FileManagerRelease();  // none left: nothing happens
  EXPECT_TRUE(FileManagerInit(3));
  EXPECT_EQ(FileManagerOpen(dir.file("pkg/f.bin").c_str(), nullptr), nullptr);  // plain only
  FileManagerRelease();
}

// ---- installing -----------------------------------------------------------------------------

class InstallFixture : public ::testing::Test {
 protected:
  // Reads a path back as the update client does: a fresh manager in mode 0 with the key.
  std::string ReadBack(const std::string& path) {
    FileManager fm;
    fm.SetKey(kKey);
    return ReadAndClose(fm.OpenFile(path.c_str(), nullptr));
  }
  Status Put(FileInstaller& in, const std::string& path, const std::string& content,
             bool allowCreate) {
    FakeStream s(content);
    return in.PutFile(path.c_str(), &s, allowCreate, 1);
  }

  TempDir dir;
};

TEST_F(InstallFixture, ExistingPackageTakesThePathWithoutAllowCreate) {
  const std::string base = dir.file("game/data");
  MakePackage(base, {{"x.txt", "old"}});
  {
    FileInstaller in;
    in.SetKey(kKey);
    EXPECT_TRUE(Put(in, base + "/x.txt", "replaced", false).ok());
    EXPECT_TRUE(Put(in, base + "/new/y.txt", "added", false).ok());
  }
  EXPECT_FALSE(fs::exists(base));  // no plain directory game/data appeared
  EXPECT_EQ(ReadBack(base + "/x.txt"), "replaced");
  EXPECT_EQ(ReadBack(base + "/new/y.txt"), "added");
  PackageWriter w;
  ASSERT_TRUE(w.OpenForUpdate(base.c_str()).ok());
  EXPECT_EQ(w.Header().deadBytes, 3u);  // the old x.txt
}

TEST_F(InstallFixture, NewPackageLocations) {
  fs::create_directories(dir.file("a/existing"));
  struct Case {
    std::string path, base, inner;
  };
  const Case cases[] = {
      {dir.file("a/new/b/c.txt"), dir.file("a/new"), "b/c.txt"},
      {dir.file("a/new/c.txt"), dir.file("a/new"), "c.txt"},
      {dir.file("a/existing/c.txt"), dir.file("a/existing"), "c.txt"},
      {dir.file("a/existing/x/y/z.txt"), dir.file("a/existing/x"), "y/z.txt"},
      {dir.file("fresh/x/y.txt"), dir.file("fresh"), "x/y.txt"},
      {"nothere_pw/x/y.txt", "nothere_pw", "x/y.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string base, inner;
    ASSERT_TRUE(FileInstaller::NewPackageLocation(c.path.c_str(), &base, &inner));
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(inner, c.inner);
  }
  std::string base, inner;
  EXPECT_FALSE(FileInstaller::NewPackageLocation("file.txt", &base, &inner));
}

TEST_F(InstallFixture, AllowCreateMakesThePackageBelowTheDeepestExistingDirectory) {
  fs::create_directories(dir.file("a"));
  {
    FileInstaller in;
    in.SetFlags(kInstallMayCreatePackage);
    in.SetKey(kKey);
    EXPECT_TRUE(Put(in, dir.file("a/new/b/c.txt"), "new package", true).ok());
  }
  EXPECT_EQ(DirNames(dir.file("a")), (Names{"new.dat", "new.idx", "new.nam"}));
  EXPECT_EQ(ReadBack(dir.file("a/new/b/c.txt")), "new package");
  FileManager fm;
  EXPECT_EQ(List(fm.OpenDir(dir.file("a/new").c_str())), Names{"b/"});
}

TEST_F(InstallFixture, AllowCreateNeedsTheFlag) {
  fs::create_directories(dir.file("a"));
  FileInstaller in;
  EXPECT_EQ(Put(in, dir.file("a/new/b/c.txt"), "x", true).code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(DirNames(dir.file("a")), Names{});
}

TEST_F(InstallFixture, PlainFileWithDirectoriesAndTime) {
  FileInstaller in;
  FakeStream s("plain content", 1000000000u);
  const std::string path = dir.file("p/q/r.txt");
  ASSERT_TRUE(in.PutFile(path.c_str(), &s, false, 1).ok());
  EXPECT_EQ(dir.Read("p/q/r.txt"), "plain content");
  plat::FileInfo info;
  ASSERT_TRUE(plat::Stat(path.c_str(), &info));
  EXPECT_EQ(info.mtime, 1000000000u);
  EXPECT_EQ(DirNames(dir.file("p/q")), Names{"r.txt"});  // no temporary left behind
}

TEST_F(InstallFixture, EmptyStreamRemovesTheEntryAndCreatesNothing) {
  const std::string base = dir.file("game/data");
  MakePackage(base, {{"x.txt", "doomed"}, {"keep.txt", "kept"}, {"d/inner.txt", "i"}});
  fs::create_directories(dir.file("b"));
  {
    FileInstaller in;
    in.SetFlags(kInstallMayCreatePackage);
    in.SetKey(kKey);
    EXPECT_TRUE(Put(in, base + "/x.txt", "", true).ok());
    EXPECT_TRUE(Put(in, base + "/never/was.txt", "", true).ok());
    // No package is created to hold nothing.
    EXPECT_TRUE(Put(in, dir.file("b/new/c.txt"), "", true).ok());
  }
  EXPECT_EQ(DirNames(dir.file("game")), (Names{"data.dat", "data.idx", "data.nam"}));
  EXPECT_EQ(DirNames(dir.file("b")), Names{});
  EXPECT_EQ(ReadBack(base + "/x.txt"), "<null>");
  EXPECT_EQ(ReadBack(base + "/keep.txt"), "kept");
  EXPECT_EQ(ReadBack(base + "/d/inner.txt"), "i");
}

// An empty file aimed at a directory inside a package removes the directory with
// everything in it and succeeds (it once failed and kept the directory); the package's
// root is never removed that way.
TEST_F(InstallFixture, EmptyStreamRemovesADirectoryWithItsContent) {
  const std::string base = dir.file("game/data");
  MakePackage(base, {{"keep.txt", "kept"}, {"d/inner.txt", "i"}, {"d/sub/deep.txt", "deep"},
                     {"e/other.txt", "o"}});
  {
    FileInstaller in;
    in.SetKey(kKey);
    EXPECT_TRUE(Put(in, base + "/D", "", true).ok());  // letter case does not matter
    EXPECT_EQ(Put(in, base + "/", "", true).code(), Status::Code::kInvalidArgument);
  }
  EXPECT_EQ(ReadBack(base + "/d/inner.txt"), "<null>");
  EXPECT_EQ(ReadBack(base + "/d/sub/deep.txt"), "<null>");
  EXPECT_EQ(ReadBack(base + "/keep.txt"), "kept");
  EXPECT_EQ(ReadBack(base + "/e/other.txt"), "o");
  FileManager fm;
  fm.SetKey(kKey);
  fm.SetAccessMode(kAccessPackageOnly);
  EXPECT_EQ(List(fm.OpenDir((base + "/d").c_str())), Names{"<null>"});
  EXPECT_EQ(List(fm.OpenDir(base.c_str())), (Names{"e/", "keep.txt"}));
}

TEST_F(InstallFixture, LetterCaseNeverMakesASecondPackage) {
  MakePackage(dir.file("bld"), {{"ui/a.tga", "a"}});
  fs::create_directories(dir.file("a"));
  {
    FileInstaller in;
    in.SetFlags(kInstallMayCreatePackage);
    in.SetKey(kKey);
    EXPECT_TRUE(Put(in, dir.file("BLD/ui/b.tga"), "b", true).ok());
    EXPECT_TRUE(Put(in, dir.str() + "\\Bld\\UI\\c.tga", "c", true).ok());
    EXPECT_TRUE(Put(in, dir.file("a/NEW/x.txt"), "x", true).ok());
    EXPECT_TRUE(Put(in, dir.file("a/new/y.txt"), "y", true).ok());
  }
  {
    FileInstaller in;  // a later run, with the package on disk only
    in.SetFlags(kInstallMayCreatePackage);
    in.SetKey(kKey);
    EXPECT_TRUE(Put(in, dir.file("a/New/z.txt"), "z", true).ok());
  }
  std::vector<std::string> top = DirNames(dir.str());
  EXPECT_EQ(top, (Names{"a", "bld.dat", "bld.idx", "bld.nam"}));
  EXPECT_EQ(DirNames(dir.file("a")).size(), 3u);
  for (const char* p : {"bld/ui/a.tga", "bld/ui/b.tga", "bld/ui/c.tga"}) {
    EXPECT_EQ(ReadBack(dir.file(p)).size(), 1u) << p;
  }
  EXPECT_EQ(ReadBack(dir.file("a/new/x.txt")), "x");
  EXPECT_EQ(ReadBack(dir.file("a/NEW/y.txt")), "y");
  EXPECT_EQ(ReadBack(dir.file("A/new/Z.TXT")), "z");
}

// Creating a package that fails half way (here: its index cannot be written) leaves no
// triple behind, so the next attempt creates it afresh instead of failing on a package
// that never opens.
TEST_F(InstallFixture, ANewPackageAppearsWholeOrNotAtAll) {
  fs::create_directories(dir.file("game"));
  const std::string base = dir.file("game/bld");
  ASSERT_TRUE(MakeDirs((base + ".idx.pwtmp/in-the-way").c_str()).ok());
  {
    FileInstaller in;
    in.SetFlags(kInstallMayCreatePackage);
    in.SetKey(kKey);
    EXPECT_FALSE(Put(in, base + "/ui/a.tga", "a", true).ok());
  }
  std::string found, inner;
  EXPECT_FALSE(FileInstaller::FindPackageOnDisk((base + "/ui/a.tga").c_str(), &found, &inner));
  EXPECT_FALSE(fs::exists(base + ".idx"));

  fs::remove_all(base + ".idx.pwtmp");
  {
    FileInstaller in;
    in.SetFlags(kInstallMayCreatePackage);
    in.SetKey(kKey);
    EXPECT_TRUE(Put(in, base + "/ui/a.tga", "a", true).ok());
  }
  EXPECT_EQ(ReadBack(base + "/ui/a.tga"), "a");
}

// A package whose index does not read is never written to; PutFile names it, and once it
// is set aside (its three files renamed, the index first) a new package takes its place.
// Other failures name no package.
TEST_F(InstallFixture, ADamagedPackageIsNamedAndCanBeSetAside) {
  fs::create_directories(dir.file("game"));
  const std::string base = dir.file("game/bld");
  MakePackage(base, {{"ui/a.tga", "a"}, {"ui/b.tga", "b"}});
  const std::string dat = dir.Read("game/bld.dat"), nam = dir.Read("game/bld.nam");
  test::WriteFileBytes(base + ".idx", "");  // what an interrupted creation used to leave
  FileInstaller in;
  in.SetFlags(kInstallMayCreatePackage);
  in.SetKey(kKey);
  Status s = Put(in, base + "/ui/a.tga", "new a", true);
  EXPECT_TRUE(s.IsCorrupt()) << s.ToString();
  EXPECT_EQ(in.DamagedPackage(), base);
  EXPECT_EQ(dir.Read("game/bld.dat"), dat);  // untouched

  ASSERT_TRUE(FileInstaller::SetAsidePackage(in.DamagedPackage()).ok());
  EXPECT_EQ(DirNames(dir.file("game")),
            (Names{"bld.dat.damaged", "bld.idx.damaged", "bld.nam.damaged"}));
  EXPECT_EQ(dir.Read("game/bld.dat.damaged"), dat);
  EXPECT_EQ(dir.Read("game/bld.nam.damaged"), nam);
  EXPECT_TRUE(Put(in, base + "/ui/a.tga", "new a", true).ok());
  EXPECT_EQ(in.DamagedPackage(), "");
  ASSERT_TRUE(in.FlushAll().ok());
  EXPECT_EQ(ReadBack(base + "/ui/a.tga"), "new a");
  EXPECT_EQ(ReadBack(base + "/ui/b.tga"), "<null>");

  // A source that ends early is no damage of the package, and neither is a plain file.
  FakeStream lie("short");
  lie.Announce(500);
  EXPECT_TRUE(in.PutFile((base + "/ui/c.tga").c_str(), &lie, true, 1).IsCorrupt());
  EXPECT_EQ(in.DamagedPackage(), "");
  // Setting aside again replaces the older copy.
  ASSERT_TRUE(in.FlushAll().ok());
  ASSERT_TRUE(FileInstaller::SetAsidePackage(base).ok());
  EXPECT_EQ(DirNames(dir.file("game")),
            (Names{"bld.dat.damaged", "bld.idx.damaged", "bld.nam.damaged"}));
  EXPECT_NE(dir.Read("game/bld.dat.damaged"), dat);
}

TEST_F(InstallFixture, FlushAllWritesTheIndexWhileTheInstallerLives) {
  MakePackage(dir.file("pkg"), {});
  FileInstaller in;
  in.SetKey(kKey);
  EXPECT_TRUE(Put(in, dir.file("pkg/f.txt"), "flushed", false).ok());
  EXPECT_TRUE(in.FlushAll().ok());
  EXPECT_EQ(ReadBack(dir.file("pkg/f.txt")), "flushed");
  EXPECT_TRUE(Put(in, dir.file("pkg/g.txt"), "after", false).ok());  // reopens the writer
  EXPECT_TRUE(in.FlushAll().ok());
  EXPECT_EQ(ReadBack(dir.file("pkg/g.txt")), "after");
}

// The update client's sequence: files stored one after the other through one installer,
// whose writers stay open; each PutFile tells the digest of what it stored and where; a
// commit writes each changed index once; then every file reads back from the disk.
TEST_F(InstallFixture, CommitKeepsTheWritersOpenAndStoredFilesReadBack) {
  MakePackage(dir.file("game/bld"), {{"ui/old.tga", "old entry"}, {"gone.txt", "to be removed"}});
  fs::create_directories(dir.file("game/data"));
  struct Case {
    const char* path;
    std::string content;
    bool allowCreate;
    const char* package;  // relative to the game, "" for a plain file
  };
  const std::vector<Case> cases = {
      {"bld/ui/old.tga", "replaced entry", true, "bld"},
      {"bld/ui/new.tga", test::RandomBytes(70000, 5), true, "bld"},
      {"bld/gone.txt", "", true, "bld"},  // an empty file removes the entry
      {"RESOURCE/map/m.dat", std::string(90000, 'm'), true, "RESOURCE"},  // a new package
      {"data/plain.txt", "a plain file", false, ""},
      {"data/empty.txt", "", false, ""},
  };
  FileInstaller in;
  in.SetFlags(kInstallMayCreatePackage);
  in.SetKey(kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(Put(in, dir.file(std::string("game/") + c.path), c.content, c.allowCreate).ok());
    uint8_t want[16];
    Md5Buffer(c.content.data(), static_cast<int32_t>(c.content.size()), want);
    EXPECT_EQ(0, std::memcmp(in.StoredDigest(), want, 16));
    EXPECT_EQ(in.StoredPackage(), *c.package ? dir.file(std::string("game/") + c.package) : "");
  }
  // Until the commit the packages' edits are not on disk: nothing reads them back.
  EXPECT_EQ(ReadBack(dir.file("game/bld/ui/old.tga")), "old entry");
  EXPECT_EQ(in.OpenStored(dir.file("game/bld/ui/old.tga").c_str(), kKey), nullptr);
  EXPECT_EQ(ReadAndClose(in.OpenStored(dir.file("game/data/plain.txt").c_str(), kKey)), "a plain file");

  std::vector<std::string> failed;
  ASSERT_TRUE(in.Commit(&failed).ok());
  EXPECT_TRUE(failed.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = dir.file(std::string("game/") + c.path);
    const std::string want = c.content.empty() && *c.package ? "<null>" : c.content;
    EXPECT_EQ(ReadAndClose(in.OpenStored(path.c_str(), kKey)), want);
    EXPECT_EQ(ReadBack(path), want);  // and so does a reader that loads the index afresh
  }
  // The installer goes on with the same writers.
  EXPECT_TRUE(Put(in, dir.file("game/bld/ui/later.tga"), "later", true).ok());
  EXPECT_TRUE(in.Commit(nullptr).ok());
  EXPECT_EQ(ReadBack(dir.file("game/bld/ui/later.tga")), "later");
}

// A package whose index cannot be written at the commit keeps its old index; its writer
// is abandoned and named, and the next file for it opens the package afresh.
TEST_F(InstallFixture, AFailedCommitNamesThePackageAndKeepsItsOldIndex) {
  const std::string a = dir.file("a"), b = dir.file("b");
  MakePackage(a, {{"x.txt", "old a"}});
  MakePackage(b, {{"x.txt", "old b"}});
  FileInstaller in;
  in.SetKey(kKey);
  ASSERT_TRUE(Put(in, a + "/x.txt", "new a", false).ok());
  ASSERT_TRUE(Put(in, b + "/x.txt", "new b", false).ok());
  ASSERT_TRUE(MakeDir((a + ".idx.pwtmp").c_str()).ok());  // in the way of a's new index
  std::vector<std::string> failed;
  EXPECT_FALSE(in.Commit(&failed).ok());
  EXPECT_EQ(failed, std::vector<std::string>{a});
  EXPECT_EQ(ReadBack(a + "/x.txt"), "old a");
  EXPECT_EQ(ReadBack(b + "/x.txt"), "new b");
  EXPECT_EQ(ReadAndClose(in.OpenStored((b + "/x.txt").c_str(), kKey)), "new b");
  ASSERT_TRUE(fs::remove(a + ".idx.pwtmp"));
  ASSERT_TRUE(Put(in, a + "/x.txt", "newer a", false).ok());
  EXPECT_TRUE(in.Commit(&failed).ok());
  EXPECT_EQ(ReadBack(a + "/x.txt"), "newer a");
}

// The update client's sequence: install with the key, destroy the installer, read back
// through the process-wide manager in mode 0 with the key.
TEST_F(InstallFixture, InstalledFileReadsBackThroughTheGlobalInterface) {
  fs::create_directories(dir.file("game"));
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>("patchwell"[i % 9] + i / 7000);
  const std::string path = dir.file("game/RESOURCE/map/m1.dat");
  {
    FileInstaller in;
    in.SetFlags(kInstallMayCreatePackage);
    in.SetKey(kKey);
    FakeStream s(content);
    ASSERT_TRUE(in.PutFile(path.c_str(), &s, true, 1).ok());
  }
  EXPECT_TRUE(fs::exists(dir.file("game/RESOURCE.idx")));
  FileManagerRelease();
  ASSERT_TRUE(FileManagerInit(0));
  FileManagerSetKey(kKey);
  Stream* s = FileManagerOpen(path.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->GetSize(), static_cast<int32_t>(content.size()));
  std::string buf(content.size(), '\0');
  EXPECT_EQ(StreamRead(s, buf.data(), s->GetSize()), static_cast<int32_t>(content.size()));
  EXPECT_EQ(buf, content);
  FileManagerClose(s);
  FileManagerRelease();
}

// ---- plain files that cannot be written completely --------------------------------------------

struct PlainFailure {
  const char* what;
  void (*setup)(FakeStream* s);
};

const PlainFailure kPlainFailures[] = {
    {"source fails part way", [](FakeStream* s) { s->FailAfter(5000); }},
    {"source ends before its announced size", [](FakeStream* s) { s->Announce(20000); }},
};

class PlainFailureTest : public ::testing::TestWithParam<PlainFailure> {};

TEST_P(PlainFailureTest, IsReportedAndLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Write("t/f.bin", "old content");
  FakeStream s(std::string(10000, 'n'));
  GetParam().setup(&s);
  EXPECT_TRUE(FileInstaller::PutPlainFile(path.c_str(), &s).IsCorrupt());
  EXPECT_EQ(dir.Read("t/f.bin"), "old content");
  EXPECT_EQ(DirNames(dir.file("t")), Names{"f.bin"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlainFailureTest, ::testing::ValuesIn(kPlainFailures),
                         [](const ::testing::TestParamInfo<PlainFailure>& info) {
                           std::string n;
                           for (const char* p = info.param.what; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

TEST(PutPlainFileTest, UnwritablePlaceFails) {
  TempDir dir;
  dir.Write("blocker", "a file where a directory should be");
  FakeStream s("x");
  EXPECT_FALSE(FileInstaller::PutPlainFile(dir.file("blocker/f.txt").c_str(), &s).ok());
  // A directory cannot be replaced by a file either.
  fs::create_directories(dir.file("isdir"));
  FakeStream t("x");
  EXPECT_FALSE(FileInstaller::PutPlainFile(dir.file("isdir").c_str(), &t).ok());
  EXPECT_TRUE(fs::is_directory(dir.file("isdir")));
}

TEST(PutPlainFileTest, ReadOnlyTargetIsReplaced) {
  TempDir dir;
  const std::string path = dir.Write("ro.txt", "old");
  ASSERT_TRUE(plat::SetReadOnly(path.c_str()));
  FakeStream s("new");
  EXPECT_TRUE(FileInstaller::PutPlainFile(path.c_str(), &s).ok());
  EXPECT_EQ(dir.Read("ro.txt"), "new");
}

TEST(PutPlainFileTest, EmptyStreamMakesAnEmptyFile) {
  TempDir dir;
  FakeStream s("");
  EXPECT_TRUE(FileInstaller::PutPlainFile(dir.file("e.txt").c_str(), &s).ok());
  EXPECT_TRUE(fs::exists(dir.file("e.txt")));
  EXPECT_EQ(fs::file_size(dir.file("e.txt")), 0u);
}

// A full disk reaches the caller as kNoSpace and leaves the installed files as they were:
// the temporary file of the plain file, and of the package's index, is made a link to a
// device that is always full, where the system offers one.
TEST_F(InstallFixture, AFullDiskIsReportedAsNoSpace) {
  const std::string plain = dir.Write("plain.txt", "old plain");
  const std::string base = dir.file("pkg");
  MakePackage(base, {{"x.txt", "old entry"}});
  if (!pw::test::LinkToFullDevice(plain + ".pwtmp") ||
      !pw::test::LinkToFullDevice(base + ".idx.pwtmp")) {
    GTEST_SKIP() << "no full device";
  }

  FileInstaller in;
  in.SetKey(kKey);
  FakeStream s(std::string(100000, 'p'));
  EXPECT_TRUE(in.PutFile(plain.c_str(), &s, false, 1).IsNoSpace());
  EXPECT_EQ(dir.Read("plain.txt"), "old plain");
  EXPECT_TRUE(Put(in, base + "/x.txt", "new entry", false).ok());
  Status flushed = in.FlushAll();
  EXPECT_TRUE(flushed.IsNoSpace()) << flushed.ToString();
  EXPECT_EQ(ReadBack(base + "/x.txt"), "old entry");
  EXPECT_EQ(DirNames(dir.path().string()), (Names{"pkg.dat", "pkg.idx", "pkg.nam", "plain.txt"}));
}

}  // namespace
}  // namespace pw
