// Single-file packages from arbitrary bytes (after one flag byte and one read-size
// byte): either refused at open, or a stream that reads exactly its size or fails with
// -1 and keeps failing; seeks into a readable one read the same bytes again.
#include <cstring>
#include <memory>
#include <string>

#include "pack/single_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pw;
  using namespace pw::fuzz;
  InputReader in(data, size);
  const uint8_t flags = in.U8();
  const int32_t piece = 1 + in.U8() * 64;
  std::string bytes = in.Rest();
  std::unique_ptr<Stream> source(OpenMemoryStream(bytes.data(), static_cast<int32_t>(bytes.size())));
  FUZZ_CHECK(source != nullptr, "memory stream");
  std::unique_ptr<Stream> s(OpenSingleFileStream(source.get(), (flags & 1) ? "single fuzz key" : nullptr));
  if (!s) return 0;

  SingleFileHeader header;
  header.DecodeFrom(reinterpret_cast<const uint8_t*>(bytes.data()));
  FUZZ_CHECK(s->GetSize() == static_cast<int32_t>(header.size), "size");
  FUZZ_CHECK(s->Write("x", 1) == -1, "a single-file package is read-only");
  uint8_t digest[16];
  FUZZ_CHECK(s->GetDigest(digest) == 0 && std::memcmp(digest, header.digest, 16) == 0, "digest");

  std::string all;
  if (!ReadStream(s.get(), &all, piece)) {
    char b[8];
    FUZZ_CHECK(s->Read(b, sizeof b) <= 0, "a failed package reads on");
    return 0;
  }
  FUZZ_CHECK(s->IsEOF(), "not at the end after reading everything");
  for (int k = 0; k < 3; ++k) {
    const int32_t total = s->GetSize();
    const int32_t pos = total == 0 ? 0 : static_cast<int32_t>((flags * 7919u + k * 104729u) % (total + 1));
    FUZZ_CHECK(s->Seek(pos, kSeekSet) == 0 && s->Tell() == pos, "seek");
    std::string rest;
    char b[513];
    for (int32_t got; (got = s->Read(b, sizeof b)) != 0;) {
      FUZZ_CHECK(got > 0, "a readable package fails after a seek");
      rest.append(b, static_cast<size_t>(got));
    }
    FUZZ_CHECK(all.compare(static_cast<size_t>(pos), std::string::npos, rest) == 0 &&
                   rest.size() == all.size() - static_cast<size_t>(pos),
               "the rest after a seek differs");
  }
  return 0;
}
