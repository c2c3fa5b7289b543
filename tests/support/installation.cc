/*
 * Builds a test game directory from keys and their contents. Keys whose first part PackageOf maps
 * to a package directory go, package by package, into package files written with PackageWriter;
 * keys without a package go into plain files under the game directory. Every file written gets a
 * FileVerInfo entry with its MD5 and size, and Ver.dat is written from these entries last. The map
 * overload passes its keys in the map's order and reads contents by index through the callback.
 */
#include "tests/support/installation.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "manifest/ver_file.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "support/md5.h"
#include "update/package_dirs.h"

namespace pw::test {

namespace {

namespace fs = std::filesystem;

// The parts of a key between its slashes.
std::vector<std::string> SplitKey(const std::string& key) {
  // Empty parts are kept: "a//b" gives "a", "" and "b", and a key without a slash gives itself.
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t slash = key.find('/', at);
    if (slash == std::string::npos) {
      parts.push_back(key.substr(at));
      return parts;
    }
    parts.push_back(key.substr(at, slash - at));
    at = slash + 1;
  }
}

// The package directory a key belongs to, or -1 for a plain file.
int PackageOf(const std::string& key) {
  size_t slash = key.find('/');
  return slash == std::string::npos ? -1 : FindPackageDir(key.substr(0, slash).c_str());
}

bool WritePlainFile(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // A failure to create the directories shows up as a failed stream, which decides the result.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool BuildInstallation(const std::string& gameDir, const std::vector<std::string>& keys,
                       const std::function<std::string(size_t)>& content, std::string* error) {
  const fs::path game(gameDir);
  std::error_code ec;
  fs::create_directories(game, ec);
  FileVerMap ver;
  // Stores each file's digest and byte size in the version map with the state kVerStateSame.
  auto record = [&ver](const std::string& key, const std::string& bytes) {
    uint8_t md5[16];
    Md5Buffer(bytes.data(), static_cast<int32_t>(bytes.size()), md5);
    FileVerInfo info;
    info.SetName(key);
    info.SetDigest(md5);
    info.size = static_cast<uint32_t>(bytes.size());
    info.state = kVerStateSame;
    ver.emplace(key, info);
  };

  for (int p = 0; p < kPackageDirCount; ++p) {
    // The package's keys in byte order: the files of one directory are then together,
    // as the sequential style of the writer needs them.
    std::vector<size_t> order;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (PackageOf(keys[i]) == p) order.push_back(i);
    }
    if (order.empty()) continue;
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });

    const std::string base = (game / g_PackageDirs[p]).string();
    PackageWriter w;
    // BeginDir("") opens the root that the final EndDir closes.
    if (!w.Create(base.c_str(), kDefaultBlockSize).ok() || !w.BeginDir("").ok()) {
      *error = "cannot create package " + base;
      return false;
    }
    w.SetKeyString(kPackageKey);
    std::vector<std::string> open;  // directories open below the root
    for (size_t i : order) {
      std::vector<std::string> parts = SplitKey(keys[i]);
      parts.erase(parts.begin());  // the package directory itself
      const std::string name = parts.back();
      parts.pop_back();
      // open is a stack of directories: the common prefix stays open, deeper directories are
      // closed, and the rest are opened. Example: open {"a","b"} and a key <package>/a/c/f give
      // parts {"a","c"}, one EndDir for "b", then BeginDir("c"), and f is added there.
      size_t same = 0;
      while (same < open.size() && same < parts.size() && open[same] == parts[same]) ++same;
      while (open.size() > same) {
        w.EndDir();
        open.pop_back();
      }
      for (size_t d = same; d < parts.size(); ++d) {
        if (!w.BeginDir(parts[d].c_str()).ok()) {
          *error = "cannot open directory " + parts[d] + " in " + base;
          return false;
        }
        open.push_back(parts[d]);
      }
      // Content is asked for only when its file is added, so an earlier failure skips the
      // remaining calls.
      std::string bytes = content(i);
      MemoryStream s(bytes.data(), static_cast<int32_t>(bytes.size()));
      if (!w.AddFileHere(name.c_str(), &s, 1).ok()) {
        *error = "cannot add " + keys[i];
        return false;
      }
      record(keys[i], bytes);
    }
    while (!open.empty()) {
      w.EndDir();
      open.pop_back();
    }
    w.EndDir();
    if (!w.Close().ok()) {
      *error = "cannot close package " + base;
      return false;
    }
  }

  // Plain files are written after every package, so a failing package leaves none of them written.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (PackageOf(keys[i]) >= 0) continue;
    const std::string bytes = content(i);
    if (!WritePlainFile(game / keys[i], bytes)) {
      *error = "cannot write " + keys[i];
      return false;
    }
    record(keys[i], bytes);
  }
  // Ver.dat is written only when every file before it succeeded, and it lists package and plain
  // files alike.
  if (!WriteVerMap((game / "Ver.dat").string().c_str(), ver).ok()) {
    *error = "cannot write Ver.dat";
    return false;
  }
  return true;
}

bool BuildInstallation(const std::string& gameDir, const std::map<std::string, std::string>& files,
                       std::string* error) {
  std::vector<std::string> keys;
  std::vector<const std::string*> contents;
  // Pointers into the map stay valid for the whole call; the callback copies the content each time
  // it is asked.
  for (const auto& [key, bytes] : files) {
    keys.push_back(key);
    contents.push_back(&bytes);
  }
  return BuildInstallation(gameDir, keys, [&contents](size_t i) { return *contents[i]; }, error);
}

}  // namespace pw::test
