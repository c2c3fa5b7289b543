// patchwell pack: list, read, change, compact and check a package triple.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pack/package_reader.h"
#include "pack/package_swap.h"
#include "pack/package_writer.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/atomic_file.h"
#include "support/md5.h"
#include "tools/patchwell/cli.h"
#include "tools/patchwell/paths.h"
#include "tools/patchwell/system.h"
#include "tools/patchwell/text.h"
#include "update/package_dirs.h"

namespace pw::tool {

namespace {

// Shown by -h or --help; CmdPack enforces that -C, --to and --json belong to extract, add and ls
// respectively, and that --key and --no-key are not combined.
const char kHelp[] =
    "Usage: patchwell pack SUBCOMMAND BASE [ARGS...] [--key TEXT | --no-key]\n"
    "\n"
    "BASE names a package triple BASE.idx, BASE.nam, BASE.dat (BASE.idx etc. are accepted\n"
    "too).  Paths inside a package use '/' or '\\' and ignore letter case.\n"
    "\n"
    "Subcommands:\n"
    "  ls BASE [PATH] [--json]      list the tree (or a part of it) with sizes\n"
    "  cat BASE PATH...             write entries to standard output\n"
    "  extract BASE [PATH...] [-C DIR]\n"
    "                               extract entries (all by default) below DIR (default .)\n"
    "  add BASE FILE... [--to DIR]  add files (directories recursively) into the package\n"
    "                               directory DIR, replacing entries of the same path;\n"
    "                               creates the package when none of its files exist\n"
    "  rm BASE PATH...              remove entries (a directory with all it holds)\n"
    "  compact BASE                 drop the space of replaced and removed entries\n"
    "  check BASE                   read every entry: blocks readable, digest matches\n"
    "\n"
    "Options:\n"
    "  --key TEXT   the cipher key of the entries (default: the updater's built-in key)\n"
    "  --no-key     entries are not enciphered\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 success, 1 failure (check: a damaged entry), 2 usage error.";

struct PackCtx {
  CommandContext ctx;
  std::string base;
  std::string key;
  ParsedArgs args;
};

// Joins package paths with '/'; an empty directory part gives the bare name, so ("", "a") is "a"
// and ("a", "b") is "a/b", and no path starts with a slash.
std::string JoinInner(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Opens the reader of a package; prints the reason and returns null when it cannot.
std::unique_ptr<PackageReader> OpenReader(const PackCtx& pc, int* status) {
  // The existence check comes first so the message can name the missing file; the key is set only
  // once the index has loaded, and status is written only on the failure paths.
  std::string missing;
  if (!PackageExists(pc.base, &missing)) {
    *status = pc.ctx.Fail("no package " + pc.base + " (missing " + missing + ")");
    return nullptr;
  }
  auto reader = std::make_unique<PackageReader>();
  if (Status s = reader->Open(pc.base.c_str(), nullptr); !s.ok()) {
    *status = pc.ctx.Fail("cannot open the files of package " + pc.base + ": " + s.message());
    return nullptr;
  }
  if (!reader->LoadIndex().ok()) {
    *status = pc.ctx.Fail("package " + pc.base + " is damaged: its index or name table is not a sound tree");
    return nullptr;
  }
  reader->SetKeyString(pc.key.c_str());
  return reader;
}

// Every file record below record `index` (itself when it is a file), with its path.
void CollectFiles(PackageReader& r, int32_t index, const std::string& path,
                  std::vector<std::pair<int32_t, std::string>>* out, std::vector<std::pair<int32_t, std::string>>* dirs) {
  // A directory-start record holds in sizeOrSpan the number of records inside it, and its children
  // occupy index+1 up to index+span; records that are neither files nor directory starts add
  // nothing, and dirs may be null.
  const IndexRecord& rec = r.Record(index);
  if (rec.IsFile()) {
    out->emplace_back(index, path);
    return;
  }
  if (!rec.IsDirStart()) return;
  if (dirs) dirs->emplace_back(index, path);
  int32_t end = index + static_cast<int32_t>(rec.sizeOrSpan) + 1;
  for (int32_t i = index + 1; i < end;) {
    const IndexRecord& c = r.Record(i);
    CollectFiles(r, i, JoinInner(path, r.NameOf(i)), out, dirs);
    // A child directory is stepped over as its span plus two records. Example: root at 0 with span
    // 3 holding a file at 1 and an empty directory at 2 (span 0) gives end 4; the file moves i to
    // 2, the directory moves it by 0+2 to 4, and the loop ends.
    i += c.IsDirStart() ? static_cast<int32_t>(c.sizeOrSpan) + 2 : 1;
  }
}

// Reads a whole entry and checks it: "" when sound, else the reason.
std::string CheckEntry(PackageReader& r, int32_t index, FILE* sink) {
  const IndexRecord& rec = r.Record(index);
  Stream* s = r.OpenFileAt(index);
  if (!s) return "its entry header does not match the index";
  Md5Context md5;
  Md5Init(&md5);
  std::vector<uint8_t> buf(65536);
  int64_t total = 0;
  std::string problem;
  // Reads in 64 KiB chunks until Read returns zero or less, hashing every chunk and copying it to
  // sink when one is given; bytes already written to sink stay there even if the entry later fails
  // a check.
  for (;;) {
    int32_t n = s->Read(buf.data(), static_cast<int32_t>(buf.size()));
    if (n <= 0) break;
    Md5Update(&md5, buf.data(), n);
    if (sink && fwrite(buf.data(), 1, static_cast<size_t>(n), sink) != static_cast<size_t>(n)) {
      problem = "cannot write the output";
      break;
    }
    total += n;
  }
  CloseStream(s);
  if (!problem.empty()) return problem;
  // A short read is reported with the block it stopped in: with block size 4096 and 8192 of 10000
  // bytes read, that is block 2; a block size of 0 reports block 0 instead of dividing.
  if (total != rec.sizeOrSpan) {
    uint32_t bs = r.BlockSize();
    return "block " + std::to_string(bs ? total / bs : 0) + " cannot be read (damaged, or a wrong key); " +
           std::to_string(total) + " of " + std::to_string(rec.sizeOrSpan) + " bytes readable";
  }
  uint8_t digest[16];
  Md5Final(&md5, digest);
  // The digest is compared only after the full recorded length was read.
  if (std::memcmp(digest, rec.digest, 16) != 0) return "its content does not match its MD5 digest";
  return "";
}

// Positionals are ls, BASE and an optional PATH; with no PATH the empty string is looked up.
int Ls(PackCtx& pc) {
  if (pc.args.positional.size() > 3) return pc.ctx.Usage("unexpected argument '" + pc.args.positional[3] + "'");
  int status = 0;
  auto r = OpenReader(pc, &status);
  if (!r) return status;
  std::string path = pc.args.positional.size() == 3 ? pc.args.positional[2] : "";
  int32_t index = r->FindPath(path.c_str());
  if (index < 0) return pc.ctx.Fail("no entry " + path + " in package " + pc.base);
  std::vector<std::pair<int32_t, std::string>> files, dirs;
  CollectFiles(*r, index, path, &files, &dirs);
  // Directories first in tree order, each followed by its files, as the index holds them.
  std::vector<std::pair<int32_t, std::string>> all(files);
  all.insert(all.end(), dirs.begin(), dirs.end());
  // Pairs sort by record index first, so the merged list follows index order, with each directory
  // before what it holds.
  std::sort(all.begin(), all.end());
  uint64_t total = 0;
  const bool json = pc.args.Has("json");
  std::string entries;
  for (const auto& [i, p] : all) {
    const IndexRecord& rec = r->Record(i);
    if (rec.IsDirStart()) {
      // Record 0 is the package root and has no name to print.
      if (i == 0) continue;
      if (json) {
        entries += (entries.empty() ? "" : ",") + std::string("{\"path\":") + JsonString(p) + ",\"type\":\"dir\"}";
      } else {
        pc.ctx.console->Out("     <dir>  " + EscapeName(p) + "/");
      }
    } else {
      if (json) {
        char hex[33];
        entries += (entries.empty() ? "" : ",") + std::string("{\"path\":") + JsonString(p) +
                   ",\"type\":\"file\",\"size\":" + std::to_string(rec.sizeOrSpan) + ",\"md5\":\"" +
                   Md5ToHex(rec.digest, hex) + "\",\"time\":" + std::to_string(rec.time) + "}";
      } else {
        char size[24];
        snprintf(size, sizeof size, "%10u", static_cast<unsigned>(rec.sizeOrSpan));
        pc.ctx.console->Out(std::string(size) + "  " + EscapeName(p));
      }
      total += rec.sizeOrSpan;
    }
  }
  if (json) {
    std::string o = "{\"command\":\"pack ls\",\"package\":" + JsonString(pc.base) + ",\"path\":" + JsonString(path) +
                    ",\"files\":" + std::to_string(files.size()) + ",\"bytes\":" + std::to_string(total);
    // Dead space and block size describe the whole package, so they are shown only when the
    // listing starts at the root.
    if (index == 0) {
      o += ",\"deadBytes\":" + std::to_string(r->Header().deadBytes) + ",\"blockSize\":" + std::to_string(r->BlockSize());
    }
    pc.ctx.console->Out(o + ",\"entries\":[" + entries + "]}");
    return kExitOk;
  }
  std::string summary = std::to_string(files.size()) + (files.size() == 1 ? " file, " : " files, ") + FormatBytes(total);
  if (index == 0) {
    summary += "; dead space " + FormatBytes(r->Header().deadBytes) + "; block size " + std::to_string(r->BlockSize());
  }
  pc.ctx.console->Out(summary);
  return kExitOk;
}

// Every PATH is resolved to a file before anything is written, so a missing one fails with no
// output at all.
int Cat(PackCtx& pc) {
  if (pc.args.positional.size() < 3) return pc.ctx.Usage("missing PATH");
  int status = 0;
  auto r = OpenReader(pc, &status);
  if (!r) return status;
  std::vector<int32_t> indices;
  for (size_t k = 2; k < pc.args.positional.size(); ++k) {
    const std::string& p = pc.args.positional[k];
    int32_t i = r->FindPath(p.c_str());
    if (i < 0 || !r->Record(i).IsFile()) return pc.ctx.Fail("no file " + EscapeName(p) + " in package " + pc.base);
    indices.push_back(i);
  }
  // Entries are raw bytes; binary mode keeps the platform from translating line ends.
  SetStdoutBinary();
  for (size_t k = 0; k < indices.size(); ++k) {
    std::string problem = CheckEntry(*r, indices[k], stdout);
    // Flushing after each entry puts what was read on stdout before any failure message;
    // positional k+2 is the PATH that indices[k] came from.
    fflush(stdout);
    if (!problem.empty()) return pc.ctx.Fail(pc.args.positional[k + 2] + ": " + problem);
  }
  return kExitOk;
}

// A path inside a package that can be written below a directory: no empty, "." or ".."
// component, no drive colon.
bool SafeInnerPath(const std::string& p) {
  if (p.empty() || p.find(':') != std::string::npos) return false;
  size_t start = 0;
  // start may equal the size, so a trailing separator yields an empty last component: "a/b/" gives
  // "a", "b", "" and is refused, as are "/a" and "a//b".
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string::npos) end = p.size();
    std::string c = p.substr(start, end - start);
    if (c.empty() || c == "." || c == "..") return false;
    start = end + 1;
  }
  return true;
}

// With only BASE given, the whole tree from the root is taken with an empty prefix; -C sets the
// destination, "." by default.
int Extract(PackCtx& pc) {
  int status = 0;
  auto r = OpenReader(pc, &status);
  if (!r) return status;
  std::string dest = pc.args.Get("directory", ".");
  std::vector<std::pair<int32_t, std::string>> files, dirs;
  if (pc.args.positional.size() == 2) {
    CollectFiles(*r, 0, "", &files, &dirs);
  } else {
    for (size_t k = 2; k < pc.args.positional.size(); ++k) {
      const std::string& p = pc.args.positional[k];
      int32_t i = r->FindPath(p.c_str());
      if (i < 0) return pc.ctx.Fail("no entry " + EscapeName(p) + " in package " + pc.base);
      // Spell the path as the package does.
      std::string spelled;
      PathComponents parts;
      parts.Split(p.c_str());
      int32_t cur = 0;
      // FindPath already succeeded, so each FindChild step from the root (record 0) is expected to
      // find its component; the result uses the package's letter case rather than the argument's.
      for (int c = 0; c < parts.Count(); ++c) {
        cur = r->FindChild(cur, parts.At(c));
        spelled = JoinInner(spelled, r->NameOf(cur));
      }
      CollectFiles(*r, i, spelled, &files, &dirs);
    }
  }
  // Every path is checked before the first file is written, so a refused name leaves nothing
  // extracted; a later failure keeps the files already extracted.
  for (const auto& [i, p] : files) {
    if (!SafeInnerPath(p)) return pc.ctx.Fail("refusing to extract " + EscapeName(p) + ": not a safe relative path");
  }
  size_t count = 0;
  for (const auto& [i, p] : files) {
    std::string target = dest + "/" + p;
    // target always contains the '/' added just above, so the parent is everything before its last
    // '/'.
    size_t slash = target.find_last_of('/');
    std::string parent = target.substr(0, slash);
    if (!plat::Exists(parent.c_str()) && !MakeDirs(parent.c_str()).ok()) {
      return pc.ctx.Fail("cannot create directory " + parent);
    }
    AtomicFile out;
    if (Status s = out.Open(target); !s.ok()) return pc.ctx.Fail(s.message());
    // Commit runs only after CheckEntry reports the entry sound; any failure returns before it.
    std::string problem = CheckEntry(*r, i, out.file());
    if (!problem.empty()) return pc.ctx.Fail(EscapeName(p) + ": " + problem);
    if (Status s = out.Commit(); !s.ok()) return pc.ctx.Fail(s.message());
    uint32_t t = r->Record(i).time;
    // A time of 0 leaves the file with the time it got when written.
    if (t > 0) plat::SetFileTimes(target.c_str(), t);
    ++count;
  }
  pc.ctx.console->Out("Extracted " + std::to_string(count) + (count == 1 ? " file" : " files") + " to " + dest);
  return kExitOk;
}

// Opens the package for editing, creating it when none of its three files exists.
int OpenWriter(PackCtx& pc, PackageWriter* w, bool mayCreate, bool* created) {
  std::string missing;
  *created = false;
  if (!PackageExists(pc.base, &missing)) {
    bool none = true;
    // A package is created only when all three files are absent; with one or two present, the
    // missing-file error is returned instead.
    for (const char* ext : {".idx", ".nam", ".dat"}) none = none && !plat::Exists((pc.base + ext).c_str());
    if (!mayCreate || !none) return pc.ctx.Fail("no package " + pc.base + " (missing " + missing + ")");
    // The new package is written with an empty root directory and closed, then reopened below by
    // the same OpenForUpdate path an existing package takes.
    Status s = w->Create(pc.base.c_str());
    if (s.ok()) s = w->BeginDir("");
    if (s.ok()) {
      w->EndDir();
      s = w->Close();
    }
    if (!s.ok()) return pc.ctx.Fail("cannot create package " + pc.base + ": " + s.message());
    *created = true;
  }
  if (!w->OpenForUpdate(pc.base.c_str()).ok()) {
    return pc.ctx.Fail("package " + pc.base + " cannot be opened for update (damaged, or read-only)");
  }
  w->SetKeyString(pc.key.c_str());
  // Callers return any nonzero result at once, so kExitOk must be the zero status for them to go
  // on.
  return kExitOk;
}

// The files to add: (package path, plain path), directories walked recursively.
bool CollectPlain(const std::string& plain, const std::string& inner, std::vector<std::pair<std::string, std::string>>* out,
                  std::string* error) {
  plat::FileInfo info;
  // A path that cannot be found stops the whole collection with the error set.
  if (!plat::Stat(plain.c_str(), &info)) {
    *error = "cannot find " + plain;
    return false;
  }
  if (!info.isDirectory) {
    out->emplace_back(inner, plain);
    return true;
  }
  plat::DirSearch search;
  if (!search.Open(plain.c_str())) {
    *error = "cannot list directory " + plain;
    return false;
  }
  plat::DirItem item;
  std::vector<std::string> names;
  while (search.Next(&item)) {
    if (std::strcmp(item.name, ".") && std::strcmp(item.name, "..")) names.push_back(item.name);
  }
  // Directory names are sorted, so entries are added in byte order of their names whatever order
  // the listing gives; "." and ".." are skipped above.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (!CollectPlain(plain + "/" + n, JoinInner(inner, n), out, error)) return false;
  }
  return true;
}

// Trailing separators are removed before the last component is taken, so "maps/" and "maps\\" give
// "maps" and "a/b" gives "b"; a lone "/" is kept and yields "".
std::string BaseName(std::string p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t sep = p.find_last_of("/\\");
  return sep == std::string::npos ? p : p.substr(sep + 1);
}

int Add(PackCtx& pc) {
  if (pc.args.positional.size() < 3) return pc.ctx.Usage("missing FILE");
  // Trailing separators are dropped, so --to "data/" places "x.bin" at "data/x.bin"; each FILE
  // lands at its base name below that directory.
  std::string to = pc.args.Get("to");
  while (!to.empty() && (to.back() == '/' || to.back() == '\\')) to.pop_back();
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;
  for (size_t k = 2; k < pc.args.positional.size(); ++k) {
    const std::string& f = pc.args.positional[k];
    if (!CollectPlain(f, JoinInner(to, BaseName(f)), &files, &error)) return pc.ctx.Fail(error);
  }
  // Every package path is checked for component count and name length before the writer opens, so
  // a bad name leaves the package untouched.
  for (const auto& [inner, plain] : files) {
    PathComponents parts;
    if (!parts.Split(inner.c_str())) return pc.ctx.Fail(inner + ": more than 64 path components");
    for (int c = 0; c < parts.Count(); ++c) {
      if (std::strlen(parts.At(c)) > static_cast<size_t>(kMaxNameLength)) {
        return pc.ctx.Fail(inner + ": a name is longer than 254 characters");
      }
    }
  }
  PackageWriter w;
  bool created = false;
  if (int s = OpenWriter(pc, &w, true, &created)) return s;
  size_t added = 0, replaced = 0;
  for (const auto& [inner, plain] : files) {
    Stream* in = OpenFileStream(plain.c_str(), "rb");
    if (!in) return pc.ctx.Fail("cannot open " + plain);
    // A path that names an existing file is replaced; any other path, including one naming a
    // directory, goes to AddFile; the counts feed only the final message.
    int32_t i = w.FindPath(inner.c_str());
    Status rc;
    if (i >= 0 && w.Record(i).IsFile()) {
      rc = w.ReplaceFile(inner.c_str(), in, 1);
      ++replaced;
    } else {
      rc = w.AddFile(inner.c_str(), in, 1);
      ++added;
    }
    CloseStream(in);
    // The writer is closed with its result ignored, so the store error is the one reported.
    if (!rc.ok()) {
      (void)w.Close();
      return pc.ctx.Fail("cannot store " + plain + " as " + inner +
                         (i >= 0 ? " (a directory of that name exists)" : " (a file stands where a directory is needed, or the write failed)"));
    }
  }
  if (Status s = w.Close(); !s.ok()) {
    return pc.ctx.Fail("cannot write the index of " + pc.base + ": " + s.message());
  }
  pc.ctx.console->Out(std::string(created ? "Created " + pc.base + "; added " : "Added ") + std::to_string(added) +
                      ", replaced " + std::to_string(replaced) + (added + replaced == 1 ? " file" : " files"));
  return kExitOk;
}

int Rm(PackCtx& pc) {
  if (pc.args.positional.size() < 3) return pc.ctx.Usage("missing PATH");
  PackageWriter w;
  bool created = false;
  if (int s = OpenWriter(pc, &w, false, &created)) return s;
  for (size_t k = 2; k < pc.args.positional.size(); ++k) {
    const std::string& p = pc.args.positional[k];
    // Every PATH is checked before the first Delete, so one unknown path or the root (record 0)
    // changes nothing.
    int32_t i = w.FindPath(p.c_str());
    if (i < 0) return pc.ctx.Fail("no entry " + EscapeName(p) + " in package " + pc.base);
    if (i == 0) return pc.ctx.Fail("refusing to remove the package root");
  }
  for (size_t k = 2; k < pc.args.positional.size(); ++k) {
    if (!w.Delete(pc.args.positional[k].c_str()).ok()) {
      (void)w.Close();
      return pc.ctx.Fail("cannot remove " + pc.args.positional[k]);
    }
  }
  if (Status s = w.Close(); !s.ok()) {
    return pc.ctx.Fail("cannot write the index of " + pc.base + ": " + s.message());
  }
  // The count is of PATH arguments, a directory counting as one entry however much it held.
  size_t n = pc.args.positional.size() - 2;
  pc.ctx.console->Out("Removed " + std::to_string(n) + (n == 1 ? " entry" : " entries"));
  return kExitOk;
}

// A file that cannot be stat'ed counts as 0 bytes in the sizes reported.
int64_t SizeOf(const std::string& path) {
  plat::FileInfo info;
  return plat::Stat(path.c_str(), &info) ? info.size : 0;
}

int Compact(PackCtx& pc) {
  if (pc.args.positional.size() > 2) return pc.ctx.Usage("unexpected argument '" + pc.args.positional[2] + "'");
  // The compacted copy is the triple BASE.pwtmp, swapped in as the update client's tidy
  // pass does (pack/package_swap.h); its marker BASE.pwtmp.swap names the package.
  const PackageSwap swap(pc.base, pc.base + AtomicFile::kTempSuffix);
  const std::string name = BaseName(pc.base);
  SwapRecovery recovered = SwapRecovery::kNothing;
  // A swap left half done is finished here before a new compaction starts; the marker's text must
  // equal the package's base name to be matched to this package, and any other text maps to an
  // empty path.
  Status r = RecoverPackageSwap(
      swap.tempBase(), [&](const std::string& text) { return text == name ? pc.base : std::string(); },
      &recovered);
  if (!r.ok()) {
    return pc.ctx.Fail("an earlier compaction of " + pc.base + " was interrupted and cannot be finished: " +
                       r.message());
  }
  if (recovered == SwapRecovery::kFinished) {
    pc.ctx.console->Out("Finished the interrupted compaction of " + pc.base);
  }
  std::string missing;
  if (!PackageExists(pc.base, &missing)) return pc.ctx.Fail("no package " + pc.base + " (missing " + missing + ")");
  // Sum of the three files before the swap, kept for the report.
  int64_t before = SizeOf(pc.base + ".idx") + SizeOf(pc.base + ".nam") + SizeOf(pc.base + ".dat");
  if (Status s = swap.Run(name); !s.ok()) {
    // With the marker still present the failure came during the swap; the recovery step at the
    // start of the next compact run finishes it.
    if (swap.MarkerExists()) {
      return pc.ctx.Fail("cannot swap the compacted copy of " + pc.base + " in: " + s.message() +
                         "; run compact again to finish");
    }
    return pc.ctx.Fail("cannot compact " + pc.base + ": " + s.message());
  }
  int64_t after = SizeOf(pc.base + ".idx") + SizeOf(pc.base + ".nam") + SizeOf(pc.base + ".dat");
  pc.ctx.console->Out("Compacted " + pc.base + ": " + FormatBytes(static_cast<uint64_t>(before)) + " -> " +
                      FormatBytes(static_cast<uint64_t>(after)));
  return kExitOk;
}

int Check(PackCtx& pc) {
  if (pc.args.positional.size() > 2) return pc.ctx.Usage("unexpected argument '" + pc.args.positional[2] + "'");
  int status = 0;
  auto r = OpenReader(pc, &status);
  if (!r) return status;
  std::vector<std::pair<int32_t, std::string>> files;
  CollectFiles(*r, 0, "", &files, nullptr);
  size_t bad = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const auto& [i, p] = files[k];
    // The bar shows entries done before this one: the fourth of 12 entries (k=3) gives 0.25; the
    // division runs only inside the loop, so an empty package never divides by zero.
    pc.ctx.console->Status("Checking " + RenderBar(static_cast<double>(k) / files.size(), 30) + " " + EscapeName(p));
    std::string problem = CheckEntry(*r, i, nullptr);
    // A damaged entry is reported and the walk goes on, so one run lists every bad entry.
    if (!problem.empty()) {
      pc.ctx.console->Out("BAD  " + EscapeName(p) + ": " + problem);
      ++bad;
    }
  }
  pc.ctx.console->ClearStatus();
  pc.ctx.console->Out(std::to_string(files.size()) + (files.size() == 1 ? " entry" : " entries") + " checked, " +
                      (bad ? std::to_string(bad) + " damaged" : std::string("all sound")));
  return bad ? kExitFailure : kExitOk;
}

}  // namespace

// Checks run in order: options parse, help, subcommand known, BASE present, option combinations,
// key length; only then is BASE normalised and the subcommand run.
int CmdPack(const CommandContext& ctx, const std::vector<std::string>& args) {
  PackCtx pc{ctx, "", "", {}};
  std::string error;
  if (!ParseArgs(args,
                 {{"key", 0, true}, {"no-key", 0, false}, {"directory", 'C', true}, {"to", 0, true}, {"json", 0, false}},
                 &pc.args, &error)) {
    return ctx.Usage(error);
  }
  if (pc.args.help) {
    ctx.console->Out(kHelp);
    return kExitOk;
  }
  const auto& pos = pc.args.positional;
  if (pos.empty()) return ctx.Usage("missing subcommand (ls, cat, extract, add, rm, compact, check)");
  const std::string sub = pos[0];
  pc.ctx.name = ctx.name + " " + sub;
  static const char* const kSubs[] = {"ls", "cat", "extract", "add", "rm", "compact", "check"};
  bool known = false;
  for (const char* s : kSubs) known = known || sub == s;
  if (!known) return ctx.Usage("unknown subcommand '" + sub + "' (ls, cat, extract, add, rm, compact, check)");
  if (pos.size() < 2) return pc.ctx.Usage("missing BASE");
  if (pc.args.Has("key") && pc.args.Has("no-key")) return pc.ctx.Usage("--key and --no-key exclude each other");
  if (pc.args.Has("directory") && sub != "extract") return pc.ctx.Usage("-C is an option of extract only");
  if (pc.args.Has("to") && sub != "add") return pc.ctx.Usage("--to is an option of add only");
  if (pc.args.Has("json") && sub != "ls") return pc.ctx.Usage("--json is an option of ls only");
  // --no-key means an empty key, --key gives its text, and otherwise the updater's kPackageKey is
  // used; more than 127 characters is refused.
  pc.key = pc.args.Has("no-key") ? "" : pc.args.Get("key", kPackageKey);
  if (pc.key.size() > 127) return pc.ctx.Usage("--key takes at most 127 characters");
  pc.base = PackageBaseOf(pos[1]);
  if (sub == "ls") return Ls(pc);
  if (sub == "cat") return Cat(pc);
  if (sub == "extract") return Extract(pc);
  if (sub == "add") return Add(pc);
  if (sub == "rm") return Rm(pc);
  if (sub == "compact") return Compact(pc);
  // Only check is left, since unknown subcommands were refused above.
  return Check(pc);
}

}  // namespace pw::tool
