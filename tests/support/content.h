// Generated file contents for tests and benchmarks: text, compressible binary and
// incompressible bytes.  Each is a function of its size and seed only, the same bytes on
// every platform and in every run, so a failure or a figure can be reproduced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pw::test {

enum class ContentKind { kText = 0, kBinary = 1, kRandom = 2 };

// Text-like content: words of a small vocabulary with a number now and then; compresses
// about as well as game texts and scripts do.
std::string TextContent(size_t n, uint32_t seed = 1);

// Binary content with long runs of a few byte values (compresses well).
std::string CompressibleBinary(size_t n, uint32_t seed = 2);

// Random bytes (do not compress).
std::string RandomBytes(size_t n, uint32_t seed = 3);

// One of the three above by kind.
std::string Content(ContentKind kind, size_t n, uint32_t seed);

}  // namespace pw::test
