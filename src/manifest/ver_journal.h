// The journal of the local manifest: entries verified since "Ver.dat" was last written
// whole.
//
// Writing "Ver.dat" whole takes time in proportion to the installation.  The update
// client records each group of verified files by appending the group's entries to the
// journal instead, in time proportional to the group, and writes "Ver.dat" whole once at
// the end of the run, when the journal goes.  The journal is there only between a crash
// and the next run, which applies it to "Ver.dat" as it reads it.  A client that does
// not know the journal reads "Ver.dat" alone: an older, still true manifest, so it
// fetches the journal's files again.
//
// Format (integers little-endian): a 24-byte header, "PWVJ", u32 version 1, and the MD5
// of the "Ver.dat" the journal extends (its bytes as on disk); then records, one per
// append: u32 payload length, the payload, the MD5 of the payload.  A payload is a run
// of entries: u8 key length (1 to kMaxVerKeyLength), the key, u32 size, 16 digest
// bytes.  A journal whose header names another "Ver.dat" is not used; reading stops at
// the first record that is cut short or whose digest does not match (an append a crash
// interrupted).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/ver_file.h"
#include "support/status.h"

namespace pw {

// Starts the journal at `path` afresh, replacing any, for the manifest whose bytes have
// the MD5 `base`: the header alone, on disk when this returns.  The failure (kNoSpace
// for a full disk) when it could not be written.
Status StartVerJournal(const char* path, const uint8_t base[16]);
// Appends the entries of `keys` in `map` to the journal at `path` as one record, on disk
// when this returns; keys missing from the map or that a manifest cannot carry
// (FitsManifest) are left out.  The failure when it could not be written; a record cut
// short by it is never read back, nor is anything appended after it.
Status AppendVerJournal(const char* path, const FileVerMap& map, const std::vector<std::string>& keys);

// Applies the journal at `path` to `map` when it extends the manifest whose bytes have
// the MD5 `base`: each entry replaces or adds the entry of its key (state 1), in the
// order appended.  The number of entries applied; -1 when there is no journal, it does
// not read as one, or it extends another manifest.  Never more than kMaxManifestEntries
// entries end up in `map`.
int ReplayVerJournal(const char* path, const uint8_t base[16], FileVerMap* map);

}  // namespace pw
