#include "tools/patchwell/release.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>

#include "manifest/file_ver_mgr.h"
#include "manifest/key_rules.h"
#include "manifest/ver_file.h"
#include "pack/package_reader.h"
#include "pack/single_file.h"
#include "pack/stream.h"
#include "platform/platform.h"
#include "support/atomic_file.h"
#include "support/md5.h"
#include "support/signature.h"
#include "support/status.h"
#include "support/strings.h"
#include "tools/patchwell/signing.h"
#include "tools/patchwell/system.h"
#include "update/package_dirs.h"

namespace pw::tool {

namespace {

namespace fs = std::filesystem;

// Where one published file's content comes from: a plain file or a package entry.
struct Source {
  std::string key;
  std::string plainPath;     // empty for a package entry
  PackageReader* reader = nullptr;
  int32_t record = -1;
  std::string origin;        // for messages: the plain path or "package:entry"
};

bool EndsWithICase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() > n && StrICmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string JoinKey(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

// Why a key cannot be published, or "" when it can.  Every key the update client
// refuses (the one key rule, CheckKey) is refused here too, or each client would skip it
// and stay out of date on every run; the publisher refuses a few more of its own.
std::string KeyProblem(const std::string& key) {
  if (key.find('\\') != std::string::npos) return "its name holds a backslash, which clients read as a separator";
  if (key.find('%') != std::string::npos || key.find('#') != std::string::npos) {
    return "its name holds '%' or '#', which the update client does not escape in URLs";
  }
  if (key.find_first_of("<>\"|?*") != std::string::npos) {
    return "its name holds one of < > \" | ? *, which Windows does not allow in file names";
  }
  Status rule = CheckKey(key);
  if (!rule.ok()) return rule.message() + "; the update client refuses such keys";
  return "";
}

// Walks the source tree once and gathers every file to publish with its key, checking
// each key as it comes (see KeyProblem) and keeping the package readers that package
// entries are read through later.
class Collector {
 public:
  explicit Collector(ReleaseResult* result) : result_(result) {}

  // Adds the files below `dir` under the key prefix `prefix` ("" for the root), package
  // triples as the files they hold.  false with a one-line reason at the first problem.
  bool WalkDir(const std::string& dir, const std::string& prefix, std::string* error);
  // What was gathered, in walk order.
  std::vector<Source>& sources() { return sources_; }

 private:
  bool AddPackage(const std::string& base, const std::string& prefix, std::string* error);
  bool Add(Source src, std::string* error);

  ReleaseResult* result_;
  std::vector<Source> sources_;
  std::map<std::string, std::string, VerKeyLess> seen_;  // key -> origin
  std::vector<std::unique_ptr<PackageReader>> readers_;  // the packages the sources read from
};

bool Collector::Add(Source src, std::string* error) {
  std::string problem = KeyProblem(src.key);
  if (!problem.empty()) {
    *error = "cannot publish " + PrintableKey(src.origin) + ": " + problem;
    return false;
  }
  auto [it, inserted] = seen_.emplace(src.key, src.origin);
  if (!inserted) {
    *error = "cannot publish both " + it->second + " and " + src.origin +
             ": their names differ only in letter case, and clients see one file";
    return false;
  }
  sources_.push_back(std::move(src));
  return true;
}

bool Collector::WalkDir(const std::string& dir, const std::string& prefix, std::string* error) {
  if (prefix.size() > kMaxVerKeyLength) {
    *error = "cannot publish " + dir + ": its path is longer than 254 bytes";
    return false;
  }
  plat::DirSearch search;
  if (!search.Open(dir.c_str())) {
    *error = "cannot list directory " + dir;
    return false;
  }
  std::vector<plat::DirItem> items;
  plat::DirItem item;
  while (search.Next(&item)) {
    if (std::strcmp(item.name, ".") == 0 || std::strcmp(item.name, "..") == 0) continue;
    items.push_back(item);
  }
  search.Close();

  // Package triples: name.idx, name.nam and name.dat side by side.
  auto findFile = [&](const std::string& name) -> const plat::DirItem* {
    for (const auto& it : items) {
      if (!it.isDirectory && StrICmp(it.name, name.c_str()) == 0) return &it;
    }
    return nullptr;
  };
  std::vector<std::string> packageFiles;
  for (const auto& it : items) {
    std::string name = it.name;
    if (it.isDirectory || !EndsWithICase(name, ".idx")) continue;
    std::string stem = name.substr(0, name.size() - 4);
    const plat::DirItem* nam = findFile(stem + ".nam");
    const plat::DirItem* dat = findFile(stem + ".dat");
    if (!nam || !dat) continue;
    // The tidy pass's temporary package left in a game directory is the updater's, not
    // the game's: its files are skipped with the other own files below.
    if (IsUpdaterFile(JoinKey(prefix, name))) continue;
    if (!AddPackage(dir + "/" + stem, JoinKey(prefix, stem), error)) return false;
    packageFiles.push_back(name);
    packageFiles.push_back(nam->name);
    packageFiles.push_back(dat->name);
  }

  for (const auto& it : items) {
    std::string name = it.name;
    std::string path = dir + "/" + name;
    std::string key = JoinKey(prefix, name);
    if (it.isDirectory) {
      if (!WalkDir(path, key, error)) return false;
      continue;
    }
    bool inPackage = false;
    for (const auto& p : packageFiles) inPackage = inPackage || p == name;
    if (inPackage) continue;
    // The directory scan of the client never records these either.
    if (StrICmp(name.c_str(), "Thumbs.db") == 0) continue;
    if (IsUpdaterFile(key)) {
      if (result_) result_->skipped.push_back(key);
      continue;
    }
    Source src;
    src.key = key;
    src.plainPath = path;
    src.origin = path;
    if (!Add(std::move(src), error)) return false;
  }
  return true;
}

bool Collector::AddPackage(const std::string& base, const std::string& prefix, std::string* error) {
  auto reader = std::make_unique<PackageReader>();
  if (!reader->Open(base.c_str(), nullptr).ok() || !reader->LoadIndex().ok()) {
    *error = "cannot read package " + base + " (.idx/.nam/.dat): not a package or damaged";
    return false;
  }
  reader->SetKeyString(kPackageKey);
  std::vector<std::string> dirs;  // names of the open directories below the root
  for (int32_t i = 1; i < reader->RecordCount(); ++i) {
    const IndexRecord& rec = reader->Record(i);
    if (rec.IsDirStart()) {
      dirs.push_back(reader->NameOf(i));
    } else if (rec.IsDirEnd()) {
      if (!dirs.empty()) dirs.pop_back();
    } else if (rec.IsFile()) {
      std::string key = prefix;
      for (const auto& d : dirs) key += "/" + d;
      key += "/";
      key += reader->NameOf(i);
      Source src;
      src.key = key;
      src.reader = reader.get();
      src.record = i;
      src.origin = key.substr(0, prefix.size()) + " (package " + base + ")" + key.substr(prefix.size());
      if (!Add(std::move(src), error)) return false;
    }
  }
  readers_.push_back(std::move(reader));
  return true;
}

Stream* OpenSource(const Source& src) {
  if (!src.plainPath.empty()) return OpenFileStream(src.plainPath.c_str(), "rb");
  return src.reader->OpenFileAt(src.record);
}

// Reads a source to its end: its size and digest.  Copies to `out` when given.
bool ReadSource(const Source& src, AtomicFile* out, ReleaseEntry* entry, std::string* error) {
  Stream* in = OpenSource(src);
  if (!in) {
    *error = "cannot open " + src.origin;
    return false;
  }
  int32_t announced = in->GetSize();
  if (announced < 0) {
    CloseStream(in);
    *error = "cannot publish " + src.origin + ": files of 2 GiB or more are not supported";
    return false;
  }
  Md5Context md5;
  Md5Init(&md5);
  std::vector<uint8_t> buf(65536);
  int64_t total = 0;
  for (;;) {
    int32_t n = in->Read(buf.data(), static_cast<int32_t>(buf.size()));
    if (n < 0) {
      total = -1;
      break;
    }
    if (n == 0) break;
    Md5Update(&md5, buf.data(), n);
    total += n;
    if (out) {
      if (Status s = out->Write(buf.data(), static_cast<size_t>(n)); !s.ok()) {
        CloseStream(in);
        *error = s.message();
        return false;
      }
    }
    if (total > announced) break;
  }
  CloseStream(in);
  if (total != announced) {
    *error = "cannot read " + src.origin + " in full (" + (total < 0 ? "read error" : std::to_string(total) + " of " + std::to_string(announced) + " bytes") + ")";
    return false;
  }
  entry->size = static_cast<uint32_t>(announced);
  Md5Final(&md5, entry->md5);
  return true;
}

bool MakeParentDirs(const std::string& path, std::string* error) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  std::string parent = path.substr(0, slash);
  if (plat::Exists(parent.c_str())) return true;
  if (!MakeDirs(parent.c_str()).ok()) {
    *error = "cannot create directory " + parent;
    return false;
  }
  return true;
}

bool Overlaps(const std::string& a, const std::string& b) {
  std::error_code ec;
  fs::path pa = fs::weakly_canonical(fs::absolute(a, ec), ec);
  fs::path pb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  auto inside = [](const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin(), o = outer.begin();
    for (; o != outer.end(); ++o, ++i) {
      if (o->empty()) continue;  // a trailing separator
      if (i == inner.end() || *i != *o) return false;
    }
    return true;
  };
  return inside(pa, pb) || inside(pb, pa);
}

// Signs the exact bytes of the manifest file with every key and writes the signatures,
// each first checked the way clients check it, through an AtomicFile.
bool SignManifest(const std::string& manifest, const std::vector<std::unique_ptr<SigningKey>>& signers,
                  const std::string& target, std::string* error) {
  uint8_t digest[plat::kSha256Size];
  if (Status s = Sha256File(manifest.c_str(), digest); !s.ok()) {
    *error = "cannot sign " + manifest + ": " + s.message();
    return false;
  }
  std::string file;
  for (const auto& signer : signers) {
    std::string der;
    if (!signer->SignDigest(digest, &der, error)) return false;
    std::vector<P256Signature> parsed;
    Status check = ParseSignatureFile(der, &parsed);
    if (check.ok()) check = VerifySignedDigest(digest, parsed, {signer->publicKey()});
    if (!check.ok()) {
      *error = "a signature just made does not verify (" + check.message() + ")";
      return false;
    }
    file += der;
  }
  if (Status s = WriteFileAtomically(target, file); !s.ok()) {
    *error = s.message();
    return false;
  }
  return true;
}

}  // namespace

bool BuildRelease(const std::string& srcDir, const std::string& outDir, int64_t singleFileMin,
                  std::string* error, ReleaseResult* result, const ReleaseProgress& progress) {
  ReleaseOptions options;
  options.singleFileMin = singleFileMin;
  return BuildRelease(srcDir, outDir, options, error, result, progress);
}

namespace {

// The manifest digest a release will have, computed without writing anything: the
// entries encoded as the manifest writer encodes them.
std::string PlannedManifestDigest(const std::vector<ReleaseEntry>& entries) {
  FileVerMap map;
  for (const ReleaseEntry& e : entries) {
    FileVerInfo v;
    v.SetName(e.key);
    v.SetDigest(e.md5);
    v.size = e.size;
    v.state = kVerStateSame;
    map.emplace(e.key, v);
  }
  std::string bytes;
  EncodeVerFile(map, &bytes);
  char hex[33];
  return Md5BufferHex(bytes.data(), static_cast<int32_t>(bytes.size()), hex);
}

// Puts an earlier release's file in place of writing it again.  False with a reason.
bool ReuseFile(const std::string& from, const std::string& target, std::string* error) {
  if (LinkOrCopyFile(from, target).ok()) return true;
  *error = "cannot take " + from + " over as " + target;
  return false;
}

}  // namespace

bool BuildRelease(const std::string& srcDir, const std::string& outDir, const ReleaseOptions& options,
                  std::string* error, ReleaseResult* result, const ReleaseProgress& progress) {
  const int64_t singleFileMin = options.singleFileMin;
  ReleaseResult local;
  ReleaseResult* res = result ? result : &local;
  *res = ReleaseResult();

  plat::FileInfo info;
  if (!plat::Stat(srcDir.c_str(), &info) || !info.isDirectory) {
    *error = "source directory " + srcDir + " does not exist or is not a directory";
    return false;
  }
  if (plat::Stat(outDir.c_str(), &info) && !info.isDirectory) {
    *error = "output " + outDir + " exists and is not a directory";
    return false;
  }
  if (Overlaps(srcDir, outDir)) {
    *error = "the output directory " + outDir + " and the source directory " + srcDir + " overlap";
    return false;
  }

  // The signing keys, before anything is written.
  std::vector<std::unique_ptr<SigningKey>> signers;
  for (const std::string& path : options.signKeyFiles) {
    signers.push_back(std::make_unique<SigningKey>());
    if (!signers.back()->Load(path, error)) return false;
  }

  // 1. Collect and check every name before anything is written.
  Collector collector(res);
  if (!collector.WalkDir(srcDir, "", error)) return false;
  std::vector<Source>& sources = collector.sources();

  // 2. Sizes and digests.
  FileVerMgr mgr;
  std::map<std::string, size_t, VerKeyLess> order;
  for (size_t i = 0; i < sources.size(); ++i) order.emplace(sources[i].key, i);
  size_t done = 0;
  for (auto& [key, index] : order) {
    ReleaseEntry e;
    e.key = key;
    e.fromPackage = sources[index].plainPath.empty();
    if (!ReadSource(sources[index], nullptr, &e, error)) return false;
    e.wrapped = singleFileMin >= 0 && static_cast<int64_t>(e.size) >= singleFileMin;
    if (e.size == 0) {
      size_t slash = key.find('/');
      if (slash != std::string::npos && FindPackageDir(key.substr(0, slash).c_str()) >= 0) {
        res->emptyInPackage.push_back(key);
      }
    }
    res->totalBytes += e.size;
    res->entries.push_back(e);
    if (progress) progress(0, ++done, order.size(), key);
    if (options.stop && options.stop()) {
      *error = "interrupted; nothing written";
      return false;
    }
  }
  const std::string signature = outDir + "/" + kManifestSignature;
  if (options.dryRun) {
    // What the release would sign, or which earlier signature it would remove.
    res->manifestDigest = PlannedManifestDigest(res->entries);
    res->signatures = signers.size();
    res->removedStaleSignature = signers.empty() && plat::Exists(signature.c_str());
    return true;
  }
  if (options.beforeWrite && !options.beforeWrite(error)) return false;

  // 3. The content files.
  if (!plat::Exists(outDir.c_str()) && !MakeDirs(outDir.c_str()).ok()) {
    *error = "cannot create directory " + outDir;
    return false;
  }
  done = 0;
  for (ReleaseEntry& e : res->entries) {
    const Source& src = sources[order.at(e.key)];
    std::string target = outDir + "/" + e.key;
    if (!MakeParentDirs(target, error)) return false;
    uint8_t written[16];
    const std::string earlier = options.reuse ? options.reuse(e) : std::string();
    if (!earlier.empty()) {
      if (!ReuseFile(earlier, target, error)) return false;
      e.reused = true;
      std::memcpy(written, e.md5, 16);
    } else if (e.wrapped) {
      Stream* in = OpenSource(src);
      if (!in) {
        *error = "cannot open " + src.origin;
        return false;
      }
      SingleFileOptions opts;
      opts.key = kPackageKey;  // the key the update client unwraps with
      Status s = WriteSingleFile(in, target, opts, written);
      CloseStream(in);
      if (!s.ok()) {
        *error = "cannot wrap " + src.origin + ": " + s.message();
        return false;
      }
    } else {
      AtomicFile out;
      if (Status s = out.Open(target); !s.ok()) {
        *error = s.message();
        return false;
      }
      ReleaseEntry copy;
      if (!ReadSource(src, &out, &copy, error)) return false;
      if (Status s = out.Commit(); !s.ok()) {
        *error = s.message();
        return false;
      }
      std::memcpy(written, copy.md5, 16);
    }
    if (std::memcmp(written, e.md5, 16) != 0) {
      *error = src.origin + " changed while the release was being written; run it again";
      return false;
    }
    FileVerInfo v;
    v.SetName(e.key);
    v.SetDigest(e.md5);
    v.size = e.size;
    v.state = kVerStateSame;
    mgr.m_mapLocal.emplace(e.key, v);
    if (progress) progress(1, ++done, res->entries.size(), e.key);
    if (options.stop && options.stop()) {
      *error = "interrupted";
      return false;
    }
  }

  // 4. The manifest, by the writer the update client uses for "Ver.dat", then its digest.
  std::string manifest = outDir + "/" + kServerManifest;
  if (Status w = mgr.WriteVerFile(manifest.c_str()); !w.ok()) {
    *error = "cannot write " + manifest + ": " + w.message();
    return false;
  }
  char hex[33];
  uint8_t digest[16];
  if (!Md5File(manifest.c_str(), digest)) {
    *error = "cannot read back " + manifest;
    return false;
  }
  res->manifestDigest = Md5ToHex(digest, hex);

  // 5. Its signatures: in place before the digest file announces the manifest.
  if (!signers.empty()) {
    if (!SignManifest(manifest, signers, signature, error)) return false;
    res->signatures = signers.size();
  } else if (plat::Exists(signature.c_str())) {
    if (!plat::DeleteFile(signature.c_str())) {
      *error = "cannot remove " + signature + ", the signature of an earlier release, which does not sign this one";
      return false;
    }
    res->removedStaleSignature = true;
  }

  if (Status s = WriteFileAtomically(outDir + "/" + kDigestFile, res->manifestDigest + "\n"); !s.ok()) {
    *error = s.message();
    return false;
  }
  return true;
}

}  // namespace pw::tool
