// The package writer against a model.  The input chooses a block size, a key and
// compression, then a sequence of edits (add, replace, delete, make directories, sources
// that deliver less than they announce, close and reopen, compaction swapped into
// place) on paths drawn from a small set of names that collide in letter case.  The
// model, a map from upper-cased path to node, says for every edit whether it must
// succeed and what the tree holds afterwards.  At the end the package is closed,
// reopened for reading, compacted, and every file and directory of the model is read
// back from both and compared, records and listings included.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pack/package_reader.h"
#include "pack/package_swap.h"
#include "pack/package_writer.h"
#include "tests/fuzz/fuzz_support.h"

namespace pw::fuzz {
namespace {

const uint32_t kBlockSizes[8] = {1, 2, 3, 7, 16, 64, 4096, 65536};
const char* const kKeys[4] = {nullptr, "k", "writer model key", nullptr};

// Path components: letter-case twins, an empty name, and names at and over the
// 254-character limit.
std::vector<std::string> Names() {
  return {"a", "A", "b", "B", "dir", "DIR", "x.txt", "X.Txt", "f", "",
          std::string(254, 'n'), std::string(255, 'm')};
}

std::string Upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return u;
}

struct Node {
  bool dir = false;
  std::string spelling;  // the last component as created
  std::string content;
};

// The tree as it must be: nodes by upper-cased path ("" is the root).
class Model {
 public:
  Model() { nodes_[""] = Node{true, "", ""}; }

  // "/C1/C2..." upper-cased; "" for the root.  Names hold no separators, and an empty
  // name stays a component of its own ("/" is the root's child named "").
  static std::string Key(const std::vector<std::string>& comps, size_t n) {
    std::string k;
    for (size_t i = 0; i < n; ++i) k += "/" + Upper(comps[i]);
    return k;
  }
  // The components of a key.
  static std::vector<std::string> Split(const std::string& key) {
    std::vector<std::string> comps;
    if (key.empty()) return comps;
    size_t start = 1;
    for (;;) {
      const size_t slash = key.find('/', start);
      comps.push_back(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return comps;
  }
  const Node* Find(const std::string& key) const {
    auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  // The index of the first missing component, comps.size() when all exist; -1 when a
  // component before the last names a file.
  int Walk(const std::vector<std::string>& comps) const {
    for (size_t i = 0; i < comps.size(); ++i) {
      const Node* n = Find(Key(comps, i + 1));
      if (!n) return static_cast<int>(i);
      if (!n->dir && i + 1 < comps.size()) return -1;
    }
    return static_cast<int>(comps.size());
  }
  static bool NamesFit(const std::vector<std::string>& comps, int from) {
    for (size_t i = static_cast<size_t>(from); i < comps.size(); ++i) {
      if (comps[i].size() > 254) return false;
    }
    return true;
  }
  bool CanCreate(const std::vector<std::string>& comps) const {
    const int at = Walk(comps);
    return at >= 0 && at < static_cast<int>(comps.size()) && NamesFit(comps, at);
  }
  void CreateDirs(const std::vector<std::string>& comps, size_t upTo) {
    for (size_t i = 0; i < upTo; ++i) {
      const std::string k = Key(comps, i + 1);
      if (!Find(k)) nodes_[k] = Node{true, comps[i], ""};
    }
  }
  void AddFile(const std::vector<std::string>& comps, const std::string& content) {
    CreateDirs(comps, comps.size() - 1);
    nodes_[Key(comps, comps.size())] = Node{false, comps.back(), content};
  }
  void Remove(const std::string& key) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == key || it->first.compare(0, key.size() + 1, key + "/") == 0) {
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Node* Mutable(const std::string& key) {
    auto it = nodes_.find(key);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Node>& nodes() const { return nodes_; }

 private:
  std::map<std::string, Node> nodes_;
};

// A source that announces `announced` bytes and delivers `content`.
class ShortSource : public Stream {
 public:
  ShortSource(std::string content, int32_t announced)
      : content_(std::move(content)), announced_(announced) {}
  int32_t GetSize() override { return announced_; }
  uint32_t GetTime() override { return 7; }
  int32_t Read(void* buffer, int32_t count) override {
    if (count < 1) return 0;
    size_t n = content_.size() - pos_;
    if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
    std::memcpy(buffer, content_.data() + pos_, n);
    pos_ += n;
    return static_cast<int32_t>(n);
  }
  int32_t Seek(int32_t, int32_t) override { return -1; }
  bool IsEOF() override { return pos_ >= content_.size(); }
  int32_t Tell() override { return static_cast<int32_t>(pos_); }
  int32_t Write(const void*, int32_t) override { return -1; }

 private:
  std::string content_;
  int32_t announced_;
  size_t pos_ = 0;
};

std::string JoinPath(const std::vector<std::string>& comps) {
  std::string p;
  for (size_t i = 0; i < comps.size(); ++i) p += (i ? "/" : "") + comps[i];
  return p;
}

// Compares a package on disk with the model, record by record.
void CheckPackage(const std::string& base, const char* key, const Model& model) {
  PackageReader r;
  FUZZ_CHECK(r.Open(base.c_str(), nullptr).ok(), "the package does not open");
  r.SetKeyString(key);
  const Status loaded = r.LoadIndex();
  FUZZ_CHECK(loaded.ok(), loaded.ToString());
  size_t dirs = 0;
  for (const auto& [k, node] : model.nodes()) {
    if (node.dir) ++dirs;
    // Looked up child by child: a path string could not name a child called "".
    int32_t i = 0;
    for (const std::string& c : Model::Split(k)) {
      if (i >= 0) i = r.FindChild(i, c.c_str());
    }
    FUZZ_CHECK(i >= 0, "missing: " + k);
    FUZZ_CHECK(r.Record(i).IsDirStart() == node.dir, "kind of " + k);
    if (!k.empty()) FUZZ_CHECK(std::string(r.NameOf(i)) == node.spelling, "spelling of " + k);
    if (node.dir) {
      size_t children = 0;
      for (const auto& [k2, n2] : model.nodes()) {
        (void)n2;
        if (k2.size() > k.size() && k2.compare(0, k.size() + 1, k + "/") == 0 &&
            k2.find('/', k.size() + 1) == std::string::npos) {
          ++children;
        }
      }
      FUZZ_CHECK(r.Record(i).dataOrCount == children, "children of " + k);
      std::unique_ptr<DirIterator> it(r.OpenDirAt(i));
      size_t listed = 0;
      while (it && it->Next()) ++listed;
      FUZZ_CHECK(listed == children, "listing of " + k);
      continue;
    }
    std::unique_ptr<Stream> s(r.OpenFileAt(i));
    FUZZ_CHECK(s != nullptr, "cannot open " + k);
    std::string back;
    FUZZ_CHECK(ReadStream(s.get(), &back, 100) && back == node.content, "content of " + k);
  }
  // dirs counts the root: each directory has two records, each file one.
  FUZZ_CHECK(static_cast<size_t>(r.RecordCount()) == 2 * dirs + (model.nodes().size() - dirs),
             "record count");
}

}  // namespace
}  // namespace pw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::fuzz;
  static ScratchDir scratch;
  static const std::vector<std::string> names = Names();
  scratch.Reset();
  InputReader in(data, size);
  const uint8_t setup = in.U8();
  const uint32_t blockSize = kBlockSizes[setup & 7];
  const char* key = kKeys[(setup >> 3) & 3];
  const int compress = (setup >> 5) & 1;

  const std::string base = scratch.File("pkg");
  const std::string temp = scratch.File("tmp");
  {
    PackageWriter w;
    FUZZ_CHECK(w.Create(base.c_str(), blockSize).ok(), "create");
    FUZZ_CHECK(w.BeginDir("").ok(), "root");
    w.EndDir();
    FUZZ_CHECK(w.Close().ok(), "close a new package");
  }
  auto w = std::make_unique<PackageWriter>();
  FUZZ_CHECK(w->OpenForUpdate(base.c_str()).ok(), "open a new package");
  w->SetKeyString(key);
  Model model;

  int ops = 0;
  while (in.Remaining() > 0 && ops++ < 64) {
    const uint8_t op = in.U8();
    std::vector<std::string> comps;
    const int depth = (op >> 4) & 3;  // 0 names the root
    for (int i = 0; i < depth; ++i) comps.push_back(names[in.U8() % names.size()]);
    const std::string path = JoinPath(comps);
    if (path.empty()) comps.clear();  // a single empty name is the empty path: the root
    const std::string k = Model::Key(comps, comps.size());
    switch (op & 7) {
      case 0:    // add
      case 1: {  // replace
        std::string content = in.Bytes(in.U8());
        std::unique_ptr<Stream> s(OpenMemoryStream(content.data(), static_cast<int32_t>(content.size())));
        if ((op & 7) == 0) {
          const bool expect = model.CanCreate(comps);
          const Status st = w->AddFile(path.c_str(), s.get(), compress);
          FUZZ_CHECK(st.ok() == expect, "add " + path + ": " + st.ToString());
          if (expect) model.AddFile(comps, content);
        } else {
          const Node* n = model.Find(k);
          const bool expect = n && !n->dir;
          const Status st = w->ReplaceFile(path.c_str(), s.get(), compress);
          FUZZ_CHECK(st.ok() == expect, "replace " + path + ": " + st.ToString());
          if (expect) model.Mutable(k)->content = content;
        }
        break;
      }
      case 2: {  // delete
        const bool expect = !comps.empty() && model.Find(k) != nullptr;
        const Status st = w->Delete(path.c_str());
        FUZZ_CHECK(st.ok() == expect, "delete " + path + ": " + st.ToString());
        if (expect) model.Remove(k);
        break;
      }
      case 3: {  // make directories
        const int at = model.Walk(comps);
        const bool expect = at >= 0 && at < static_cast<int>(comps.size()) && Model::NamesFit(comps, at);
        const Status st = w->MakeDirPath(path.c_str());
        FUZZ_CHECK(st.ok() == expect, "mkdir " + path + ": " + st.ToString());
        if (expect) model.CreateDirs(comps, comps.size());
        break;
      }
      case 4:    // a source shorter than announced: add
      case 5: {  // and replace; both fail and change nothing
        std::string content = in.Bytes(in.U8() % 64);
        ShortSource s(content, static_cast<int32_t>(content.size()) + 1 + in.U8());
        const Status st = (op & 7) == 4 ? w->AddFile(path.c_str(), &s, compress)
                                        : w->ReplaceFile(path.c_str(), &s, compress);
        FUZZ_CHECK(!st.ok(), "a short source was taken for " + path);
        break;
      }
      case 6:  // close and reopen
        FUZZ_CHECK(w->Close().ok(), "close");
        FUZZ_CHECK(w->OpenForUpdate(base.c_str()).ok(), "reopen");
        break;
      case 7: {  // compact and swap into place
        FUZZ_CHECK(w->Close().ok(), "close before compaction");
        const Status st = PackageSwap(base, temp).Run("writer model");
        FUZZ_CHECK(st.ok(), "swap: " + st.ToString());
        FUZZ_CHECK(w->OpenForUpdate(base.c_str()).ok(), "reopen after compaction");
        FUZZ_CHECK(w->Header().deadBytes == 0, "dead bytes after compaction");
        break;
      }
    }
  }
  FUZZ_CHECK(w->Close().ok(), "final close");
  w.reset();
  CheckPackage(base, key, model);
  FUZZ_CHECK(PackageSwap(base, temp).Run("writer model").ok(), "final compaction");
  CheckPackage(base, key, model);
  return 0;
}
