#include "manifest/key_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw {
namespace {

TEST(KeyRules, WhatAManifestCarries) {
  EXPECT_TRUE(FitsManifest("a"));
  EXPECT_TRUE(FitsManifest(std::string(kMaxVerKeyLength, 'x')));
  EXPECT_FALSE(FitsManifest(std::string(kMaxVerKeyLength + 1, 'x')));
  EXPECT_FALSE(FitsManifest(""));
  EXPECT_FALSE(FitsManifest(std::string("a\0b", 3)));
  // Fitting says nothing about safety.
  EXPECT_TRUE(FitsManifest("../x"));
  EXPECT_EQ(254u, kMaxVerKeyLength);
}

TEST(KeyRules, KeysInsideTheGameDirectoryAreSafe) {
  for (const std::string key :
       {"a.txt", "bld/ui/a.tga", "BLD\\ui\\a.tga", "dir/.hidden", ".hidden", "a..b/c", "a.b.c",
        "cfg/client/VOZ_cfg.txt", "data/a b.dat", "a .txt", " lead.txt", "\xb0\xa1.txt", "readme.txt.bak",
        // Near misses of the device names.
        "console.txt", "CONFIG.SYS", "nul_file", "auxiliary/x", "com10.txt", "lpt.txt", "com1x", "COM\xb4",
        "xcon", "CONIN$x", "a.con", "data/PRN2.dat"}) {
    EXPECT_TRUE(IsSafeKey(key)) << key << ": " << CheckKey(key).ToString();
  }
  EXPECT_TRUE(IsSafeKey(std::string(254, 'x')));
  EXPECT_TRUE(IsSafeKey("a.txt"));  // the const char* form
}

TEST(KeyRules, KeysThatEscapeOrNameAnotherFileAreRefused) {
  struct Case {
    std::string key;
    const char* reason;  // a part of the reason
  } cases[] = {
      // Leaving the game directory.
      {"", "empty"},
      {"/etc/passwd", "absolute"},
      {"\\windows\\x.dll", "absolute"},
      {"C:\\x.dll", "colon"},
      {"C:/x", "colon"},
      {"c:x", "colon"},
      {"a/b:stream", "colon"},
      {"..", "\"..\""},
      {"../x", "\"..\""},
      {"a/../../x", "\"..\""},
      {"a\\..\\x", "\"..\""},
      {"a/..", "\"..\""},
      {".", "\".\""},
      {"./a", "\".\""},
      {"a/./b", "\".\""},
      // Bytes no file name should hold.
      {"a\tb", "control byte (0x09)"},
      {"a\nb", "control byte (0x0A)"},
      {"a\x7f", "control byte (0x7F)"},
      {"a\x01", "control byte (0x01)"},
      {std::string("a\0b", 3), "NUL"},
      {std::string(255, 'x'), "254"},
      // Empty components name the same file as the key without them.
      {"a//b", "empty path component"},
      {"a/", "empty path component"},
      {"a\\/b", "empty path component"},
      // Windows drops trailing dots and spaces: these name other files there.
      {"readme.txt.", "\"readme.txt.\" ends in a dot or a space"},
      {"UpdateLog.txt.", "ends in a dot or a space"},
      {"Ver.dat ", "\"Ver.dat \" ends in a dot or a space"},
      {"...", "ends in a dot or a space"},
      {"data./level.map", "\"data.\" ends in a dot"},
      {"dir /x", "ends in a dot or a space"},
      {"a. .", "ends in a dot or a space"},
      // Device names, in any case, with or without an extension, as any component.
      {"CON", "\"CON\" is a device name"},
      {"con", "device name"},
      {"Aux.txt", "device name"},
      {"data/NUL", "\"NUL\" is a device name"},
      {"nul.tar.gz", "device name"},
      {"PRN", "device name"},
      {"NUL .txt", "device name"},
      {"COM1", "device name"},
      {"com9.dat", "device name"},
      {"COM0", "device name"},
      {"LPT1", "device name"},
      {"lpt9.log", "device name"},
      {"LPT0", "device name"},
      {"bld/com3/x.tga", "\"com3\" is a device name"},
      {"COM\xb9", "device name"},
      {"lpt\xb2.txt", "device name"},
      {"Lpt\xb3", "device name"},
      {"CONIN$", "device name"},
      {"conout$.txt", "device name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PrintableKey(c.key));
    EXPECT_FALSE(IsSafeKey(c.key));
    Status s = CheckKey(c.key);
    EXPECT_TRUE(s.code() == Status::Code::kInvalidArgument) << s.ToString();
    EXPECT_NE(std::string::npos, s.message().find(c.reason)) << s.message();
    // The reason may go into a log line: no control byte of the key reaches it.
    for (char ch : s.message()) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
  }
  EXPECT_FALSE(IsSafeKey(nullptr));
  EXPECT_FALSE(IsSafeKey(std::string(255, 'x').c_str()));
}

TEST(KeyRules, PrintableKeyHidesControlBytes) {
  EXPECT_EQ("a?b?c", PrintableKey("a\nb\x7f" "c"));
  EXPECT_EQ("../x", PrintableKey("../x"));
  EXPECT_EQ("a?b", PrintableKey(std::string("a\0b", 3)));
}

TEST(KeyRules, UpdaterFilesAndTheirRoles) {
  // The working files of a run are recognised in any letter case, whole keys only.
  // The tidy pass's temporary package and the executables' waiting content count too: a
  // game file by one of those names would be overwritten behind the manifest's back.
  for (const char* key : {"Ver.dat", "VER.DAT", "NewVer.dat", "TempVer.dat", "Update.txt", "update.tmp",
                          "UpdateLog.txt", "tmp.swap", "tmp.idx", "TMP.nam", "tmp.dat", "DuRedida.new",
                          "xelonline.NEW", "NewVer.sig", "newver.SIG",
                          "update.PART", "Update.part.inf"}) {
    EXPECT_TRUE(IsUpdaterFile(key, kUpdaterWorkingFile)) << key;
    EXPECT_TRUE(IsUpdaterFile(key)) << key;
  }
  for (const char* key : {"sub/Ver.dat", "Ver.dat.bak", "NewVer.txt", "VerManager.exe", "sub/tmp.idx",
                          "tmp.idx2", "DuRedidaD.new", "Ver.da", "Update.part.inf.x", "sub/Update.part", ""}) {
    EXPECT_FALSE(IsUpdaterFile(key, kUpdaterWorkingFile)) << key;
  }
  // Names never written into a manifest, in the manager's order.
  std::vector<std::string> notInManifest;
  for (const UpdaterFile& f : UpdaterFiles()) {
    if (f.roles & kUpdaterNotInManifest) notInManifest.push_back(f.name);
  }
  EXPECT_EQ((std::vector<std::string>{"Ver.dat", "NewVer.dat", "NewVer.txt", "Update.txt", "VerManager.exe"}),
            notInManifest);
  EXPECT_TRUE(IsUpdaterFile("newver.TXT", kUpdaterNotInManifest));
  EXPECT_FALSE(IsUpdaterFile("UpdateLog.txt", kUpdaterNotInManifest));
  // Every own file, whatever its roles, is one: none is ever published.
  for (const char* key : {"Ver.dat", "NewVer.dat", "NewVer.txt", "Update.txt", "VerManager.exe", "TempVer.dat",
                          "Update.tmp", "UpdateLog.txt", "TMP.SWAP", "ver.JOURNAL"}) {
    EXPECT_TRUE(IsUpdaterFile(key)) << key;
  }
  EXPECT_EQ(18u, UpdaterFiles().size());
  for (const char* key : {"readme.txt", "bld/Update.txt", "Update.txt2", "DuRedidaD.new", "sub/NewVer.sig"}) {
    EXPECT_FALSE(IsUpdaterFile(key)) << key;
  }
}

TEST(KeyRules, OnlyTheTwoGameExecutablesWaitAsNewFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"XelOnline.exe", "XelOnline.new"}, {"xelonline.EXE", "XelOnline.new"}, {"DuRedida.exe", "DuRedida.new"},
      {"DUREDIDA.EXE", "DuRedida.new"},   {"DuRedidaD.exe", "DuRedidaD.exe"}, {"Zy.exe", "Zy.exe"},
      {"sub/DuRedida.exe", "sub/DuRedida.exe"}, {"DuRedida.exe.bak", "DuRedida.exe.bak"},
      {"DuRedida.new", "DuRedida.new"},   {"readme.txt", "readme.txt"},
  };
  for (const auto& [key, target] : cases) EXPECT_EQ(target, InstallTarget(key)) << key;
}

}  // namespace
}  // namespace pw
