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

// Starts a digest: bit count 0, state the RFC 1321 initial values.
void Md5Init(Md5Context* ctx);
// Adds `length` bytes.  A length below 1 (or null data) leaves the context unchanged.
// Whole 64-byte blocks are digested straight from `data`; fewer than 64 bytes left over
// wait in the context's block buffer for the next call.
void Md5Update(Md5Context* ctx, const void* data, int32_t length);
// Pads, appends the bit length and writes the 16 digest bytes (context first, then the
// output).  The context is not cleared and must be initialised again before reuse.
void Md5Final(Md5Context* ctx, uint8_t digest[16]);

// Digest of a buffer (Init, one Update, Final); returns `digest`.
uint8_t* Md5Buffer(const void* data, int32_t length, uint8_t digest[16]);
// Digest of a buffer as 32 lowercase hexadecimal characters plus NUL (33 bytes of room);
// returns `text`.
char* Md5BufferHex(const void* data, int32_t length, char text[33]);
// Digest of a file opened "rb" through the platform layer and read in 65536-byte pieces;
// returns `digest`.  Returns null and leaves `digest` untouched when the file cannot be
// opened, or when reading it fails part way (a digest of part of a file is not its digest).
uint8_t* Md5File(const char* path, uint8_t digest[16]);
// Text digest of a file; 32 "0" characters when Md5File fails.  Returns `text`.
char* Md5FileHex(const char* path, char text[33]);
// 16 digest bytes as 32 lowercase hexadecimal characters ("%02x" per byte, first byte
// first) plus NUL; returns `text`.
char* Md5ToHex(const uint8_t digest[16], char text[33]);

}  // namespace pw
