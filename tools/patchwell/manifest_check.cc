/*
 * Reads a version manifest one record at a time and fills the map only when the whole file is
 * sound. A stack of names from enter and leave records turns each file record's name into a full
 * key. Any fault clears the map, closes the file and gives a one-line reason that names the
 * failing record's position.
 */
#include "tools/patchwell/manifest_check.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "tools/patchwell/text.h"

namespace pw::tool {

bool ReadManifestStrict(const std::string& path, FileVerMap* map, std::string* error) {
  map->clear();
  plat::FileInfo info;
  if (plat::Stat(path.c_str(), &info) && info.isDirectory) {
    *error = path + " is a directory, not a manifest";
    return false;
  }
  FILE* f = plat::OpenFile(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  VerByteSource in(f);
  char sig[kVerSignatureSize];
  // A file shorter than the signature fails the same way as one whose signature bytes differ.
  bool ok = in.Read(sig, sizeof sig) == sizeof sig && std::memcmp(sig, kVerFileSignature, sizeof sig) == 0;
  if (!ok) {
    fclose(f);
    *error = path + " is not a version manifest (no \"FileVer 2004 Quill\" signature)";
    return false;
  }
  std::vector<std::string> dirs;
  size_t records = 0;
  uint8_t type;
  // Records are counted from one in messages: if three records read cleanly and the fourth fails,
  // the reason says "record 4".
  auto corrupt = [&](const std::string& why) {
    fclose(f);
    *error = path + " is damaged: " + why + " (record " + std::to_string(records + 1) + ")";
    map->clear();
    return false;
  };
  while (in.ReadByte(&type)) {
    if (type == kVerEnterDir) {
      VerEnterDirRecord r;
      if (r.DecodeFrom(&in) != VerDecode::kOk) return corrupt("it ends inside a directory record");
      dirs.push_back(r.name);
    } else if (type == kVerFile) {
      VerFileRecord r;
      VerDecode d = r.DecodeFrom(&in);
      if (d == VerDecode::kTruncated) return corrupt("it ends inside a file record");
      // A file record that decodes as neither kOk nor kTruncated adds no entry and is not an
      // error, though it still counts as a record.
      if (d == VerDecode::kOk) {
        std::string key;
        // With directories "data" and "maps" open and the name "a.bin", the key is
        // "data/maps/a.bin".
        for (const auto& dname : dirs) key += dname + "/";
        key += r.name;
        if (!FitsManifest(key)) {
          return corrupt("a file record's path is longer than 254 bytes or holds a NUL byte");
        }
        FileVerInfo v;
        v.SetName(key);
        v.SetDigest(r.md5);
        v.size = r.size;
        v.state = kVerStateSame;
        if (!map->emplace(key, v).second) return corrupt("the path " + EscapeName(key) + " is listed twice");
      }
    } else if (type == kVerLeaveDir) {
      // A leave record with no directory open is ignored rather than treated as damage.
      if (!dirs.empty()) dirs.pop_back();
    } else {
      return corrupt("unknown record type " + std::to_string(type));
    }
    ++records;
  }
  // The loop also stops on a failed read, so ferror separates a read error from a clean end of
  // file.
  bool readError = ferror(f) != 0;
  fclose(f);
  if (readError) {
    *error = "cannot read " + path;
    map->clear();
    return false;
  }
  return true;
}

}  // namespace pw::tool
