// MD5 digests (RFC 1321): one incremental context and the convenience operations that
// the manifest scan, the stream digest, the package writer and the download check share.
#pragma once

#include <cstdint>

namespace pw {

struct Md5Context {
  uint32_t count[2];   // message length in bits, low word first
  uint32_t state[4];   // A, B, C, D
  uint8_t buffer[64];  // the bytes of an incomplete block
};

// Starts a digest.
void Md5Init(Md5Context* ctx);
// Adds `length` bytes; a length below 1 does nothing.
void Md5Update(Md5Context* ctx, const void* data, int32_t length);
// Pads, appends the length and writes the 16 digest bytes.  The context must be
// initialised again before it is reused.
void Md5Final(Md5Context* ctx, uint8_t digest[16]);

// Digest of a buffer; returns `digest`.
uint8_t* Md5Buffer(const void* data, int32_t length, uint8_t digest[16]);
// Digest of a buffer as 32 lowercase hexadecimal characters plus NUL (33 bytes of room).
char* Md5BufferHex(const void* data, int32_t length, char text[33]);
// Digest of a file read in 64 KiB pieces; null (digest untouched) when it cannot be opened.
uint8_t* Md5File(const char* path, uint8_t digest[16]);
// Text digest of a file; 32 "0" characters when it cannot be opened.
char* Md5FileHex(const char* path, char text[33]);
// 16 digest bytes as 32 lowercase hexadecimal characters plus NUL.
char* Md5ToHex(const uint8_t digest[16], char text[33]);

}  // namespace pw
