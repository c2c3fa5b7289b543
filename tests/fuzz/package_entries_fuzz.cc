// Entry streams over an arbitrary data file.  The input names a block size, a key, and a
// few entries (size and offset each); they become the files of a sound index, so that
// every input reaches the entry headers, block tables and blocks.  Every entry either
// fails to open, or reads exactly its size, or fails and then stays at its end; seeks
// into a readable entry read the same bytes again.
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_support.h"

namespace {

// Block sizes from the smallest to the largest any reader accepts.
const uint32_t kBlockSizes[16] = {1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 256, 1000, 4096, 65536,
                                  pw::kMaxBlockSize};

std::string Encode(const pw::IndexRecord& rec) {
  uint8_t b[pw::kIndexRecordSize];
  rec.EncodeTo(b);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::fuzz;
  InputReader in(data, size);
  const uint8_t flags = in.U8();
  const uint32_t blockSize = kBlockSizes[in.U8() % 16];
  const int entries = 1 + in.U8() % 8;

  Triple t;
  PackageHeader header;
  header.blockSize = blockSize;
  uint8_t hb[kPackageHeaderSize];
  header.EncodeTo(hb);
  t.idx.assign(reinterpret_cast<char*>(hb), sizeof hb);
  IndexRecord root;
  root.type = kRecordDirStart;
  root.nameOffset = 0;
  root.dataOrCount = static_cast<uint32_t>(entries);
  root.sizeOrSpan = static_cast<uint32_t>(entries);
  t.nam.assign("\x01\0", 2);
  t.idx += Encode(root);
  for (int e = 0; e < entries; ++e) {
    IndexRecord file;
    file.type = kRecordFile;
    file.nameOffset = static_cast<uint32_t>(t.nam.size());
    t.nam += '\x03';
    t.nam += 'e';
    t.nam += static_cast<char>('0' + e);
    t.nam += '\0';
    // Mostly small sizes, now and then one that claims far more than the data holds.
    const uint16_t s = in.U16();
    file.sizeOrSpan = (s & 0x8000) ? (static_cast<uint32_t>(s & 0x7fff) << 16) : s;
    file.dataOrCount = in.U16();
    t.idx += Encode(file);
  }
  IndexRecord end;
  end.type = kRecordDirEnd;
  t.idx += Encode(end);
  const uint32_t piece = 1 + in.U8();
  uint16_t seeks[4];
  for (uint16_t& s : seeks) s = in.U16();
  t.dat = in.Rest();

  MemoryTriple files("mem", t);
  PackageReader r;
  FUZZ_CHECK(r.Open("mem", &files).ok(), "the triple in memory does not open");
  if (flags & 1) r.SetKeyString("entry fuzz key");
  FUZZ_CHECK(r.LoadIndex().ok(), "a sound index does not load");
  for (int32_t i = 1; i <= entries; ++i) {
    std::unique_ptr<Stream> s(r.OpenFileAt(i));
    if (!s) continue;
    const int32_t total = s->GetSize();
    FUZZ_CHECK(total == static_cast<int32_t>(r.Record(i).sizeOrSpan), "size");
    std::string all;
    if (!ReadStream(s.get(), &all, static_cast<int32_t>(piece))) {
      // A damaged entry ends where it fails and stays ended.
      char b[16];
      FUZZ_CHECK(s->Read(b, sizeof b) == 0, "a failed entry reads on");
      FUZZ_CHECK(s->IsEOF(), "a failed entry is not at its end");
      continue;
    }
    FUZZ_CHECK(s->IsEOF(), "not at the end after reading everything");
    for (uint16_t target : seeks) {
      const int32_t pos = total == 0 ? 0 : static_cast<int32_t>(target % (total + 1));
      FUZZ_CHECK(s->Seek(pos, kSeekSet) == 0, "seek in a readable entry");
      FUZZ_CHECK(s->Tell() == pos, "tell after seek");
      std::string rest;
      char b[333];
      for (int32_t got; (got = s->Read(b, sizeof b)) != 0;) {
        FUZZ_CHECK(got > 0, "a readable entry fails after a seek");
        rest.append(b, static_cast<size_t>(got));
      }
      FUZZ_CHECK(all.compare(static_cast<size_t>(pos), std::string::npos, rest) == 0 &&
                     rest.size() == all.size() - static_cast<size_t>(pos),
                 "the rest after a seek differs");
    }
  }
  return 0;
}
