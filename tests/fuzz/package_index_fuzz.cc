// A package triple from arbitrary bytes (see Triple for the framing, after one flag
// byte).  The reader either refuses it or holds a sound tree: every child is found by
// its name, every listing matches the records, every entry either fails or delivers
// exactly its size, and seeks land where they say.  With flag bit 0 the triple also goes
// to disk for the writer and the compactor, which must refuse it or keep it readable.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pack/package_compact.h"
#include "pack/package_writer.h"
#include "tests/fuzz/fuzz_support.h"

namespace pw::fuzz {
namespace {

const char kKey[] = "fuzz key";

// Reads every file of a loaded reader; the contents of those that read in full, by
// record index.
std::map<int32_t, std::string> ReadEverything(PackageReader& r) {
  std::map<int32_t, std::string> contents;
  for (int32_t i = 0; i < r.RecordCount(); ++i) {
    if (!r.Record(i).IsFile()) continue;
    std::unique_ptr<Stream> s(r.OpenFileAt(i));
    if (!s) continue;
    FUZZ_CHECK(s->GetSize() == static_cast<int32_t>(r.Record(i).sizeOrSpan), "entry size");
    std::string all;
    if (!ReadStream(s.get(), &all, 1000)) continue;
    // A seek into the middle reads the rest of the same content.
    const int32_t mid = static_cast<int32_t>(all.size() / 2);
    FUZZ_CHECK(s->Seek(mid, kSeekSet) == 0, "seek back into a readable entry");
    FUZZ_CHECK(s->Tell() == mid, "tell after seek");
    std::string rest;
    char buf[777];
    for (int32_t got; (got = s->Read(buf, sizeof buf)) != 0;) {
      FUZZ_CHECK(got > 0, "a readable entry fails after a seek");
      rest.append(buf, static_cast<size_t>(got));
    }
    FUZZ_CHECK(all.compare(static_cast<size_t>(mid), std::string::npos, rest) == 0 &&
                   rest.size() == all.size() - static_cast<size_t>(mid),
               "the rest after a seek differs");
    FUZZ_CHECK(s->IsEOF(), "not at the end after reading everything");
    contents[i] = all;
  }
  return contents;
}

// The tree of a loaded reader is what its lookups and listings say.
void CheckTree(PackageReader& r) {
  const int32_t n = r.RecordCount();
  FUZZ_CHECK(n >= 2 && r.Record(0).IsDirStart() && r.Record(n - 1).IsDirEnd(), "root");
  FUZZ_CHECK(r.FindPath("") == 0, "the empty path is the root");
  for (int32_t d = 0; d < n; ++d) {
    const IndexRecord& dir = r.Record(d);
    if (!dir.IsDirStart()) continue;
    const int32_t end = d + 1 + static_cast<int32_t>(dir.sizeOrSpan);
    FUZZ_CHECK(end < n && r.Record(end).IsDirEnd(), "a directory's span ends at its end record");
    uint32_t children = 0;
    for (int32_t i = d + 1; i < end;) {
      ++children;
      FUZZ_CHECK(r.FindChild(d, r.NameOf(i)) == i, "a child is not found by its own name");
      i += r.Record(i).IsDirStart() ? static_cast<int32_t>(r.Record(i).sizeOrSpan) + 2 : 1;
    }
    FUZZ_CHECK(children == dir.dataOrCount, "child count");
    std::unique_ptr<DirIterator> it(r.OpenDirAt(d));
    FUZZ_CHECK(it != nullptr, "a directory does not list");
    uint32_t listed = 0;
    while (it->Next()) ++listed;
    FUZZ_CHECK(listed == children, "listing");
  }
}

}  // namespace
}  // namespace pw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::fuzz;
  static ScratchDir scratch;
  InputReader in(data, size);
  const uint8_t flags = in.U8();
  const Triple t = Triple::Split(&in);

  MemoryTriple files("mem", t);
  PackageReader r;
  FUZZ_CHECK(r.Open("mem", &files).ok(), "the triple in memory does not open");
  if (flags & 2) r.SetKeyString(kKey);
  const bool loaded = r.LoadIndex().ok();
  std::map<int32_t, std::string> contents;
  if (loaded) {
    CheckTree(r);
    contents = ReadEverything(r);
  } else {
    FUZZ_CHECK(r.RecordCount() == 0, "a refused index left records behind");
    FUZZ_CHECK(r.FindPath("") == -1 && r.OpenDir("") == nullptr, "a refused index lists");
  }
  if ((flags & 1) == 0) return 0;

  // On disk: the compactor and the writer.
  scratch.Reset();
  const std::string base = scratch.File("p");
  const std::string compacted = scratch.File("c");
  FUZZ_CHECK(scratch.Write("p.idx", t.idx) && scratch.Write("p.nam", t.nam) &&
                 scratch.Write("p.dat", t.dat),
             "cannot write the scratch triple");
  if (CompactPackage(base.c_str(), compacted.c_str()).ok() && loaded) {
    PackageReader c;
    FUZZ_CHECK(c.Open(compacted.c_str(), nullptr).ok(), "the compacted triple does not open");
    if (flags & 2) c.SetKeyString(kKey);
    FUZZ_CHECK(c.LoadIndex().ok(), "a compacted readable package does not load");
    FUZZ_CHECK(c.RecordCount() == r.RecordCount(), "compaction changed the record count");
    for (const auto& [i, content] : contents) {
      std::unique_ptr<Stream> s(c.OpenFileAt(i));
      FUZZ_CHECK(s != nullptr, "a readable entry does not open after compaction");
      std::string again;
      FUZZ_CHECK(ReadStream(s.get(), &again) && again == content,
                 "compaction changed an entry's content");
    }
  }

  PackageWriter w;
  if (!w.OpenForUpdate(base.c_str()).ok()) return 0;
  if (flags & 2) w.SetKeyString(kKey);
  std::string added = t.dat.substr(0, 300);
  std::unique_ptr<Stream> src(OpenMemoryStream(added.data(), static_cast<int32_t>(added.size())));
  const bool addedOk = w.AddFile("fuzz/added.bin", src.get(), flags & 4 ? 1 : 0).ok();
  if (w.RecordCount() > 2) (void)w.Delete(w.NameOf(1));
  FUZZ_CHECK(w.Close().ok(), "the writer cannot close an edited package");
  if (!loaded) return 0;
  PackageReader after;
  FUZZ_CHECK(after.Open(base.c_str(), nullptr).ok(), "the edited triple does not open");
  if (flags & 2) after.SetKeyString(kKey);
  FUZZ_CHECK(after.LoadIndex().ok(), "an edited readable package does not load");
  if (addedOk) {
    std::unique_ptr<Stream> s(after.OpenFile("fuzz/added.bin"));
    std::string back;
    FUZZ_CHECK(s && ReadStream(s.get(), &back) && back == added, "the added entry reads back wrong");
  }
  return 0;
}
