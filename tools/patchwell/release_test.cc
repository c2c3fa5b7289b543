#include "tools/patchwell/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "manifest/key_rules.h"
#include "manifest/ver_file.h"
#include "pack/package_reader.h"
#include "pack/package_writer.h"
#include "pack/single_file.h"
#include "pack/stream.h"
#include "support/md5.h"
#include "support/signature.h"
#include "tests/support/temp_dir.h"
#include "tools/patchwell/signing.h"
#include "update/package_dirs.h"

namespace pw::tool {
namespace {

namespace fs = std::filesystem;
using pw::test::TempDir;

std::string Md5Hex(const std::string& s) {
  char hex[33];
  return Md5BufferHex(s.data(), static_cast<int32_t>(s.size()), hex);
}

// The manifest the release must produce, encoded by the library.
std::string ExpectedManifest(const std::vector<std::pair<std::string, std::string>>& files) {
  FileVerMap map;
  for (const auto& [key, content] : files) {
    FileVerInfo v;
    v.SetName(key);
    uint8_t d[16];
    v.SetDigest(Md5Buffer(content.data(), static_cast<int32_t>(content.size()), d));
    v.size = static_cast<uint32_t>(content.size());
    v.state = kVerStateSame;
    map.emplace(key, v);
  }
  std::string out;
  EncodeVerFile(map, &out);
  return out;
}

std::string Unwrap(const std::string& path) {
  Stream* file = OpenFileStream(path.c_str(), "rb");
  if (!file) return "<missing>";
  Stream* s = OpenSingleFileStream(file, kPackageKey);
  std::string out;
  if (s) {
    out.resize(static_cast<size_t>(s->GetSize()));
    int32_t got = 0;
    while (got < s->GetSize()) {
      int32_t n = s->Read(out.data() + got, s->GetSize() - got);
      if (n <= 0) break;
      got += n;
    }
    out.resize(static_cast<size_t>(got));
    CloseStream(s);
  } else {
    out = "<not a single-file package>";
  }
  CloseStream(file);
  return out;
}

// Every file below a directory, relative path -> content.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> m;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) m[fs::relative(e.path(), root).generic_string()] = TempDir::ReadFile(e.path().string());
  }
  return m;
}

TEST(ReleaseTest, PublishesFilesManifestAndDigest) {
  TempDir src, out;
  std::vector<std::pair<std::string, std::string>> files = {
      {"DuRedida.exe", std::string(5000, 'e')},
      {"bld/ui/a b.dat", "space in name"},
      {"data/x.txt", ""},
      {"map/data/y.txt", "yyy"},
      {"Readme.txt", std::string(70000, 'r')},
  };
  for (const auto& [k, c] : files) src.Write(k, c);
  // Never published: the scan skips Thumbs.db, and the updater's own files stay home.
  src.Write("data/Thumbs.db", "thumbs");
  src.Write("Ver.dat", "local manifest");
  src.Write("UpdateLog.txt", "log");

  ReleaseResult result;
  std::string error;
  ASSERT_TRUE(BuildRelease(src.str(), out.str(), 4096, &error, &result)) << error;

  std::string manifest = out.Read("NewVer.dat");
  EXPECT_EQ(ExpectedManifest(files), manifest);
  EXPECT_EQ(Md5Hex(manifest) + "\n", out.Read("Update.txt"));
  EXPECT_EQ(Md5Hex(manifest), result.manifestDigest);
  EXPECT_EQ(std::vector<std::string>({"UpdateLog.txt", "Ver.dat"}), result.skipped);

  // Small files are copies; files of at least 4096 bytes are single-file packages.
  EXPECT_EQ("space in name", out.Read("bld/ui/a b.dat"));
  EXPECT_EQ("", out.Read("data/x.txt"));
  EXPECT_TRUE(fs::exists(out.file("data/x.txt")));
  EXPECT_EQ(files[0].second, Unwrap(out.file("DuRedida.exe")));
  EXPECT_EQ(files[4].second, Unwrap(out.file("Readme.txt")));
  EXPECT_EQ(0u, out.Read("Readme.txt").find(std::string("pkv_single", 10)));
  auto tree = Tree(out.path());
  EXPECT_EQ(7u, tree.size());  // five files, NewVer.dat, Update.txt: no temporary leftovers
  ASSERT_EQ(5u, result.entries.size());
  EXPECT_EQ(75016u, result.totalBytes);
}

TEST(ReleaseTest, SameTreeGivesSameBytes) {
  TempDir src, out1, out2;
  src.Write("a.bin", std::string(200000, 'a'));
  src.Write("d/b.txt", "b");
  std::string error;
  ASSERT_TRUE(BuildRelease(src.str(), out1.str(), 0, &error)) << error;
  ASSERT_TRUE(BuildRelease(src.str(), out2.str(), 0, &error)) << error;
  EXPECT_EQ(Tree(out1.path()), Tree(out2.path()));
  // Releasing again into the same place changes nothing either.
  ASSERT_TRUE(BuildRelease(src.str(), out1.str(), 0, &error)) << error;
  EXPECT_EQ(Tree(out1.path()), Tree(out2.path()));
}

TEST(ReleaseTest, PackageTriplesArePublishedAsTheFilesTheyHold) {
  TempDir src, out;
  {
    PackageWriter w;
    ASSERT_TRUE(w.Create(src.file("cj").c_str()).ok());
    ASSERT_TRUE(w.BeginDir("").ok());
    w.EndDir();
    ASSERT_TRUE(w.Close().ok());
    ASSERT_TRUE(w.OpenForUpdate(src.file("cj").c_str()).ok());
    w.SetKeyString(kPackageKey);
    std::string content = "inside the package";
    Stream* s = OpenMemoryStream(content.data(), static_cast<int32_t>(content.size()));
    ASSERT_TRUE(w.AddFile("maps/m1.txt", s, 1).ok());
    CloseStream(s);
    ASSERT_TRUE(w.Close().ok());
  }
  src.Write("plain.txt", "plain");
  std::string error;
  ASSERT_TRUE(BuildRelease(src.str(), out.str(), -1, &error)) << error;
  EXPECT_EQ("inside the package", out.Read("cj/maps/m1.txt"));
  EXPECT_FALSE(fs::exists(out.file("cj.idx")));
  EXPECT_EQ(ExpectedManifest({{"cj/maps/m1.txt", "inside the package"}, {"plain.txt", "plain"}}), out.Read("NewVer.dat"));
}

TEST(ReleaseTest, RefusesWhatClientsCannotFetchBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::string name;
    const char* message;
  } cases[] = {
      {"key too long", std::string(120, 'd') + "/" + std::string(140, 'f'), "254"},
      {"percent sign", "100%.txt", "'%'"},
      {"number sign", "a#b.txt", "'#'"},
      {"backslash", "a\\b.txt", "backslash"},
      {"colon", "a:b.txt", "colon"},
      // Every key the update client refuses: a client would skip it on every run.
      {"tab", "a\tb.txt", "control byte (0x09)"},
      {"line feed", "data/a\nb.txt", "control byte (0x0A)"},
      {"trailing dot", "readme.txt.", "\"readme.txt.\" ends in a dot or a space"},
      {"trailing space", "notes.txt ", "ends in a dot or a space"},
      {"directory with a trailing dot", "data./x.txt", "\"data.\" ends in a dot"},
      {"device name", "CON", "device name"},
      {"device name with an extension", "aux.txt", "device name"},
      {"device name as a directory", "maps/nul/x.txt", "\"nul\" is a device name"},
      {"serial port", "COM1.dat", "device name"},
      // Names Windows cannot hold at all.
      {"question mark", "a?b.txt", "Windows does not allow"},
      {"pipe", "a|b.txt", "Windows does not allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir src, out;
    src.Write("good.txt", "fine");
    try {
      src.Write(c.name, "x");
    } catch (const std::exception&) {
      continue;  // not a name this file system takes
    }
    // Names this file system cannot hold (a backslash or colon on Windows, a path past
    // its length limit) cannot reach a release from it either.
    bool present = false;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(src.path(), ec)) {
      present = present || fs::relative(e.path(), src.path()).generic_string() == c.name;
    }
    if (!present) continue;
    std::string error;
    EXPECT_FALSE(BuildRelease(src.str(), out.str() + "/rel", -1, &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
    // The reason says which file, printably.
    EXPECT_NE(std::string::npos, error.find(PrintableKey(c.name))) << error;
    for (char ch : error) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << error;
    EXPECT_FALSE(fs::exists(out.file("rel"))) << "nothing may be written";
    // The publisher refuses at least what the client refuses.
    if (!IsSafeKey(c.name)) {
      EXPECT_NE(std::string::npos, error.find("the update client refuses")) << error;
    }
  }
}

TEST(ReleaseTest, UpdaterOwnFilesAreNeverPublished) {
  TempDir src, out;
  src.Write("game.txt", "game");
  std::vector<std::string> own;
  for (const UpdaterFile& f : UpdaterFiles()) {
    src.Write(f.name, std::string("own file ") + f.name);
    own.push_back(f.name);
  }
  src.Write("sub/Ver.dat", "a game file of the same name, not in the game directory");
  ReleaseResult result;
  std::string error;
  ASSERT_TRUE(BuildRelease(src.str(), out.str(), -1, &error, &result)) << error;
  std::sort(own.begin(), own.end());
  std::sort(result.skipped.begin(), result.skipped.end());
  EXPECT_EQ(own, result.skipped);
  EXPECT_EQ(ExpectedManifest({{"game.txt", "game"}, {"sub/Ver.dat", "a game file of the same name, not in the game directory"}}),
            out.Read("NewVer.dat"));
  EXPECT_FALSE(fs::exists(out.file("tmp.swap")));
  EXPECT_FALSE(fs::exists(out.file("UpdateLog.txt")));
}

TEST(ReleaseTest, RefusesCaseCollisionsMissingSourceAndOverlap) {
  TempDir src, out;
  src.Write("Data/a.txt", "1");
  std::string error;
  if (!fs::exists(src.file("data/A.TXT"))) {  // a case-sensitive file system
    src.Write("data/A.TXT", "2");
    EXPECT_FALSE(BuildRelease(src.str(), out.str(), -1, &error));
    EXPECT_NE(std::string::npos, error.find("letter case")) << error;
    fs::remove_all(src.file("data"));
  }
  EXPECT_FALSE(BuildRelease(src.file("missing"), out.str(), -1, &error));
  EXPECT_NE(std::string::npos, error.find("does not exist")) << error;
  EXPECT_FALSE(BuildRelease(src.str(), src.file("Data/out"), -1, &error));
  EXPECT_NE(std::string::npos, error.find("overlap")) << error;
  EXPECT_FALSE(fs::exists(src.file("Data/out")));
  EXPECT_FALSE(BuildRelease(src.str(), src.str(), -1, &error));
}

TEST(ReleaseTest, DamagedPackageInTheSourceIsAnError) {
  TempDir src, out;
  src.Write("bld.idx", "not an index");
  src.Write("bld.nam", "");
  src.Write("bld.dat", "");
  std::string error;
  EXPECT_FALSE(BuildRelease(src.str(), out.str() + "/rel", -1, &error));
  EXPECT_NE(std::string::npos, error.find("bld")) << error;
  EXPECT_FALSE(fs::exists(out.file("rel")));
}

// A signed release: NewVer.sig holds one signature per key, over the exact bytes of
// NewVer.dat, that the library's own check accepts with that key and no other.
TEST(ReleaseTest, SignedReleaseCarriesSignaturesOfTheManifest) {
  TempDir src, out, keys;
  src.Write("a.txt", "a");
  src.Write("NewVer.sig", "a game file by the signature's name");  // never published
  ReleaseOptions options;
  options.signKeyFiles = {keys.file("old.pem"), keys.file("new.pem")};
  std::string error;
  ReleaseResult result;
  if (!CanSign()) {
    // The Windows tool signs nothing, and says so before writing anything.
    EXPECT_FALSE(BuildRelease(src.str(), out.str(), options, &error, &result));
    EXPECT_NE(std::string::npos, error.find("Windows")) << error;
    EXPECT_TRUE(Tree(out.path()).empty());
    return;
  }
  ASSERT_TRUE(GenerateKeyFiles(keys.file("old.pem"), keys.file("old.pub"), &error)) << error;
  ASSERT_TRUE(GenerateKeyFiles(keys.file("new.pem"), keys.file("new.pub"), &error)) << error;
  ASSERT_TRUE(GenerateKeyFiles(keys.file("other.pem"), keys.file("other.pub"), &error)) << error;
  ASSERT_TRUE(BuildRelease(src.str(), out.str(), options, &error, &result)) << error;
  EXPECT_EQ(2u, result.signatures);
  EXPECT_EQ(std::vector<std::string>({"NewVer.sig"}), result.skipped);

  auto key = [&](const char* name) {
    std::vector<P256Point> k;
    EXPECT_TRUE(ParseTrustedKeys(keys.Read(name), &k).ok());
    return k.at(0);
  };
  std::vector<P256Signature> sigs;
  ASSERT_TRUE(ParseSignatureFile(out.Read("NewVer.sig"), &sigs).ok());
  ASSERT_EQ(2u, sigs.size());
  const std::string manifest = out.file("NewVer.dat");
  size_t which = 99;
  EXPECT_TRUE(VerifySignedFile(manifest.c_str(), {sigs[0]}, {key("old.pub"), key("new.pub")}, &which).ok());
  EXPECT_EQ(0u, which);
  EXPECT_TRUE(VerifySignedFile(manifest.c_str(), {sigs[1]}, {key("old.pub"), key("new.pub")}, &which).ok());
  EXPECT_EQ(1u, which);
  EXPECT_TRUE(VerifySignedFile(manifest.c_str(), sigs, {key("other.pub")}).IsCorrupt());
  EXPECT_EQ(4u, Tree(out.path()).size());  // a.txt, NewVer.dat, NewVer.sig, Update.txt

  // A later unsigned release into the same place removes the signature, which would not
  // sign its manifest.
  src.Write("a.txt", "a2");
  ASSERT_TRUE(BuildRelease(src.str(), out.str(), 0, &error, &result)) << error;
  EXPECT_TRUE(result.removedStaleSignature);
  EXPECT_FALSE(fs::exists(out.file("NewVer.sig")));
  EXPECT_EQ(3u, Tree(out.path()).size());
}

TEST(ReleaseTest, SigningKeysAreCheckedBeforeAnythingIsWritten) {
  if (!CanSign()) GTEST_SKIP() << "this tool does not sign (see SignedReleaseCarriesSignaturesOfTheManifest)";
  TempDir src, out, keys;
  src.Write("a.txt", "a");
  std::string error;
  ASSERT_TRUE(GenerateKeyFiles(keys.file("k.pem"), keys.file("k.pub"), &error)) << error;
  keys.Write("garbage.pem", "not a key\n");
  keys.Write("encrypted.pem",
             "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgS\n"
             "-----END ENCRYPTED PRIVATE KEY-----\n");
  // A throwaway key on another curve.
  keys.Write("p384.pem",
             "-----BEGIN PRIVATE KEY-----\n"
             "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAh4wia72OGamN5E/yC\n"
             "fgFN0Hr+LxCkktpVQgIM/19nKFPVS4QU8kBwb24LZKM4aCqhZANiAAQuOXYsn8/v\n"
             "mTPD+TdIyoonE1xpgzJVz96iLqlOnCfmA8PhWtqFtPzCq/82WfpewJwSK35jU4/e\n"
             "4tnlKaKFE6CSnKSQgetOecMOTTNpqcy2qRMg1tvoUSMsn1bv+QK3Vzg=\n"
             "-----END PRIVATE KEY-----\n");
  const struct {
    std::string file;
    const char* reason;
  } cases[] = {
      {keys.file("p384.pem"), "is not an ECDSA P-256 key"},
      {keys.file("k.pub"), "is a public key"},
      {keys.file("garbage.pem"), "not an unencrypted PEM private key"},
      {keys.file("encrypted.pem"), "not an unencrypted PEM private key"},
      {keys.file("none.pem"), "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ReleaseOptions options;
    options.signKeyFiles = {keys.file("k.pem"), c.file};
    EXPECT_FALSE(BuildRelease(src.str(), out.file("srv"), options, &error));
    EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
    EXPECT_FALSE(fs::exists(out.file("srv")));
  }
}

// A dry run describes the release it would write, digest included, and writes nothing.
TEST(ReleaseTest, DryRunWritesNothingAndPlansTheSameDigest) {
  TempDir src, out;
  src.Write("a.txt", "alpha");
  src.Write("big/b.bin", std::string(100000, 'b'));
  ReleaseOptions dry;
  dry.singleFileMin = 65536;
  dry.dryRun = true;
  ReleaseResult planned, written;
  std::string error;
  ASSERT_TRUE(BuildRelease(src.str(), out.file("www"), dry, &error, &planned)) << error;
  EXPECT_FALSE(fs::exists(out.file("www")));
  ASSERT_EQ(2u, planned.entries.size());
  EXPECT_TRUE(planned.entries[1].wrapped);
  ASSERT_TRUE(BuildRelease(src.str(), out.file("www"), 65536, &error, &written)) << error;
  EXPECT_EQ(written.manifestDigest, planned.manifestDigest);
  EXPECT_EQ(Md5Hex(out.Read("www/NewVer.dat")), planned.manifestDigest);
}

// A file the reuse hook names is linked into place instead of being written; the
// manifest still describes the content.
TEST(ReleaseTest, ReusedFilesAreLinkedNotWritten) {
  TempDir src, out;
  src.Write("keep.txt", "same");
  src.Write("new.txt", "fresh");
  out.Write("earlier/keep.txt", "same");
  ReleaseOptions options;
  std::vector<std::string> asked;
  options.reuse = [&](const ReleaseEntry& e) {
    asked.push_back(e.key);
    return e.key == "keep.txt" ? out.file("earlier/keep.txt") : std::string();
  };
  ReleaseResult result;
  std::string error;
  ASSERT_TRUE(BuildRelease(src.str(), out.file("www"), options, &error, &result)) << error;
  EXPECT_EQ(std::vector<std::string>({"keep.txt", "new.txt"}), asked);
  ASSERT_EQ(2u, result.entries.size());
  EXPECT_TRUE(result.entries[0].reused);
  EXPECT_FALSE(result.entries[1].reused);
  EXPECT_TRUE(fs::equivalent(out.file("earlier/keep.txt"), out.file("www/keep.txt")));
  EXPECT_EQ("fresh", out.Read("www/new.txt"));
  EXPECT_EQ(ExpectedManifest({{"keep.txt", "same"}, {"new.txt", "fresh"}}), out.Read("www/NewVer.dat"));
}

// Asked to stop, a release ends with an error and serves nothing new.
TEST(ReleaseTest, StopEndsTheReleaseBeforeTheManifest) {
  TempDir src, out;
  src.Write("a.txt", "a");
  src.Write("b.txt", "b");
  ReleaseOptions options;
  int asked = 0;
  options.stop = [&] { return ++asked == 3; };  // after hashing both, at the first write
  std::string error;
  EXPECT_FALSE(BuildRelease(src.str(), out.file("www"), options, &error));
  EXPECT_EQ("interrupted", error);
  EXPECT_FALSE(fs::exists(out.file("www/NewVer.dat")));
  EXPECT_FALSE(fs::exists(out.file("www/Update.txt")));
}

}  // namespace
}  // namespace pw::tool
