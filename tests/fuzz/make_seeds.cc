// Writes the generated seed files of the fuzz targets into tests/fuzz/seeds/<target>/
// (built in the fuzz tree as fuzz_make_seeds; run it from the source tree or give the
// seeds folder as its argument).  Each seed is a small valid input in the target's own
// framing, so that fuzzing starts from inputs that reach deep into the code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "manifest/ver_file.h"
#include "pack/block_codec.h"
#include "pack/package_writer.h"
#include "pack/single_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using namespace pw;

namespace {

fs::path g_root;

// A seed that cannot be made is a fault of the generator: stop at once.
void Must(const Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "make_seeds: %s\n", s.ToString().c_str());
    std::exit(1);
  }
}

void Save(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary) << bytes;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string Text(int n, int seed) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>("patchwell seed text "[(i * 7 + seed) % 20]);
  return s;
}

void Manifests() {
  FileVerMap map;
  const char* keys[] = {"readme.txt", "data/a.bin", "data/sub/b.bin", "Data/c", "z/y/x/w.txt"};
  int i = 0;
  for (const char* k : keys) {
    FileVerInfo info;
    info.SetName(k);
    uint8_t d[16];
    for (int b = 0; b < 16; ++b) d[b] = static_cast<uint8_t>(i * 16 + b);
    info.SetDigest(d);
    info.size = static_cast<uint32_t>(1000 * ++i);
    info.state = kVerStateSame;
    map.emplace(k, info);
  }
  std::string out;
  EncodeVerFile(map, &out);
  Save("manifest", "five_entries", out.substr(kVerSignatureSize));
  Save("manifest", "empty", "");
  // Enter, file, leave, an unknown type byte, and a record cut short.
  Save("manifest", "odd_records", std::string("\x00\x01q\x01\x01z", 6) + std::string(20, '\x11') +
                                      std::string("\x02\x02\x07\x01\x05short", 10));
}

// A package made by the writer, as its three files.
pw::fuzz::Triple MakePackage(const fs::path& dir, const char* key, int compress, uint32_t blockSize) {
  const std::string base = (dir / "seedpkg").string();
  PackageWriter w;
  Must(w.Create(base.c_str(), blockSize));
  Must(w.BeginDir(""));
  w.EndDir();
  Must(w.Close());
  Must(w.OpenForUpdate(base.c_str()));
  w.SetKeyString(key);
  const char* paths[] = {"a.txt", "dir/b.bin", "dir/sub/c", "empty"};
  int n = 0;
  for (const char* p : paths) {
    std::string content = Text(n == 3 ? 0 : 40 + 150 * n, n);
    ++n;
    std::unique_ptr<Stream> s(OpenMemoryStream(content.data(), static_cast<int32_t>(content.size())));
    Must(w.AddFile(p, s.get(), compress));
  }
  Must(w.Close());
  pw::fuzz::Triple t;
  t.idx = Slurp(base + ".idx");
  t.nam = Slurp(base + ".nam");
  t.dat = Slurp(base + ".dat");
  return t;
}

void Packages(const fs::path& tmp) {
  // Flag bit 0: also on disk (compactor, writer); bit 1: the fuzz target's key.
  Save("package_index", "plain", std::string(1, '\0') + MakePackage(tmp, nullptr, 0, 64).Join());
  Save("package_index", "zlib_on_disk", std::string(1, '\1') + MakePackage(tmp, nullptr, 1, 100).Join());
  Save("package_index", "keyed_on_disk",
       std::string(1, '\3') + MakePackage(tmp, "fuzz key", 1, 4096).Join());
}

// An entry as the writer lays it out: header, table, blocks.
std::string Entry(const std::string& content, uint32_t blockSize, const char* key, bool compress) {
  EntryCipher cipher;
  cipher.SetKey(key);
  const int32_t b = BlockCount(static_cast<uint32_t>(content.size()), blockSize);
  EntryHeader eh;
  eh.blockCount = static_cast<uint32_t>(b);
  uint8_t ehb[kEntryHeaderSize];
  eh.EncodeTo(ehb);
  std::string out(reinterpret_cast<char*>(ehb), sizeof ehb);
  std::string blocks, scratchTable;
  std::vector<uint8_t> scratch;
  for (int32_t k = 0; k < b; ++k) {
    uint8_t word[4];
    PutU32(word, static_cast<uint32_t>(blocks.size()));
    scratchTable.append(reinterpret_cast<char*>(word), 4);
    std::string part = content.substr(static_cast<size_t>(k) * blockSize, blockSize);
    BlockHeader bh;
    const uint8_t* stored = EncodeBlock(reinterpret_cast<uint8_t*>(part.data()),
                                        static_cast<uint32_t>(part.size()), compress, &cipher,
                                        &scratch, &bh);
    uint8_t hb[kBlockHeaderSize];
    bh.EncodeTo(hb);
    blocks.append(reinterpret_cast<char*>(hb), sizeof hb);
    blocks.append(reinterpret_cast<const char*>(stored), bh.storedLength);
  }
  return out + scratchTable + blocks;
}

void Entries() {
  // flags, block size index, entry count - 1, (size u16, offset u16) per entry, read
  // piece, four seek targets, then the data file.
  struct Case {
    const char* name;
    uint8_t flags, blockIndex;
    bool compress;
  };
  const uint32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 16, 31, 64, 100, 256, 1000, 4096, 65536};
  for (const Case& c : {Case{"stored_bs16", 0, 7, false}, Case{"zlib_bs100", 0, 10, true},
                        Case{"keyed_zlib_bs64", 1, 9, true}, Case{"bs1", 0, 0, false}}) {
    const char* key = (c.flags & 1) ? "entry fuzz key" : nullptr;
    std::string data;
    std::string head;
    head += static_cast<char>(c.flags);
    head += static_cast<char>(c.blockIndex);
    head += static_cast<char>(2);  // three entries
    for (int e = 0; e < 3; ++e) {
      const std::string content = Text(e == 2 ? 0 : 30 + 70 * e, e);
      const uint16_t off = static_cast<uint16_t>(data.size());
      data += Entry(content, sizes[c.blockIndex], key, c.compress);
      head += static_cast<char>(content.size() & 0xff);
      head += static_cast<char>(content.size() >> 8);
      head += static_cast<char>(off & 0xff);
      head += static_cast<char>(off >> 8);
    }
    head += static_cast<char>(16);
    head += std::string("\x05\x00\x20\x00\xff\xff\x00\x00", 8);
    Save("package_entries", c.name, head + data);
  }
}

void SingleFiles(const fs::path& tmp) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t blockSize;
    bool compress;
    int size;
  };
  for (const Case& c : {Case{"zlib", 0, 64, true, 300}, Case{"stored_keyed", 1, 100, false, 250},
                        Case{"empty", 0, 65536, true, 0}}) {
    std::string content = Text(c.size, 3);
    std::unique_ptr<Stream> s(OpenMemoryStream(content.data(), static_cast<int32_t>(content.size())));
    SingleFileOptions o;
    o.blockSize = c.blockSize;
    o.compress = c.compress;
    o.time = 1000;
    if (c.flags & 1) o.key = "single fuzz key";
    const std::string out = (tmp / "seed.single").string();
    Must(WriteSingleFile(s.get(), out, o));
    Save("single_file", c.name, std::string(1, static_cast<char>(c.flags)) + '\x01' + Slurp(out));
  }
}

void Urls() {
  Save("url", "plain", "http://patch.example.com/game/");
  Save("url", "port_query", "HTTP://10.0.0.1:8080/a b/c?x=1#frag");
  Save("url", "no_path", "http://host:65535");
  Save("url", "refused", "http://user@host:0/[x]");
  Save("url", "ipv6", "http://[::1]:8080/bld/Update.txt");
  Save("url", "relative_redirect", "../up/NewVer.dat?x=1");
}

void Responses() {
  // piece size byte, then a response header and a body.
  Save("http_response", "length",
       std::string("\x05") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: x\r\n\r\nhello");
  Save("http_response", "chunked",
       std::string("\x03") + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: t\r\n\r\n");
  Save("http_response", "range",
       std::string("\x00") + "HTTP/1.1 206 Partial Content\nContent-Range: bytes 100-199/1000\n"
       "ETag: \"x\"\n\n");
  Save("http_response", "retry",
       std::string("\x07") + "HTTP/1.0 503 Busy\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       " continued\r\n\r\n");
}

void Fields() {
  // format NUL, delimiter kind (0: null, 1: "", 2: the text), delimiter NUL, line NUL,
  // four text sizes.
  const auto z = [](const std::string& text) { return text + '\0'; };
  const std::string sizes("\x10\x08\x01\x00", 4);
  Save("scan_fields", "ip_rule", z("ssd") + '\x02' + z("/") + z("192.168.0.0/255.255.0.0/1") + sizes);
  Save("scan_fields", "blanks", z("*yob") + '\x00' + z("") + z("  skip 0x1ff 70000 TRUE  ") + sizes);
  Save("scan_fields", "rest", z("fa") + '\x02' + z(",,") + z("1.5,,\x81,tail,,end") + sizes);
}

void WriterModel() {
  // setup byte, then operations: op byte (kind in bits 0-2, depth in bits 4-5), one name
  // index per component, operands.
  auto add = [](int depth, std::vector<int> names, std::string content) {
    std::string s(1, static_cast<char>(0 | (depth << 4)));
    for (int n : names) s += static_cast<char>(n);
    s += static_cast<char>(content.size());
    return s + content;
  };
  std::string ops;
  ops += add(2, {0, 6}, Text(40, 1));        // a/x.txt
  ops += add(3, {4, 2, 8}, Text(200, 2));    // dir/b/f
  ops += add(2, {1, 7}, Text(5, 3));         // A/X.Txt: exists already
  ops += std::string(1, '\x06');             // close and reopen
  ops += std::string("\x21\x05\x07\x0a", 4) + Text(10, 4);  // replace DIR/B... (missing)
  ops += std::string("\x23\x02\x03", 3);     // make directories b/B: B exists
  ops += std::string("\x12\x04", 2);         // delete dir
  ops += std::string("\x07", 1);             // compact
  ops += add(1, {9}, "");                    // the empty name at the root: the root itself
  Save("writer_model", "mixed_bs16_key", std::string(1, static_cast<char>(4 | (2 << 3) | 32)) + ops);
  Save("writer_model", "mixed_bs1", std::string(1, '\0') + ops);
}

}  // namespace

int main(int argc, char** argv) {
  g_root = argc > 1 ? fs::path(argv[1]) : fs::path("tests/fuzz/seeds");
  const fs::path tmp = fs::temp_directory_path() / "pw-make-seeds";
  fs::create_directories(tmp);
  Manifests();
  Packages(tmp);
  Entries();
  SingleFiles(tmp);
  Urls();
  Responses();
  Fields();
  WriterModel();
  fs::remove_all(tmp);
  std::printf("seeds written below %s\n", g_root.string().c_str());
  return 0;
}
