// Reading a manifest file strictly: unlike the update client, which takes whatever it
// can from a damaged manifest, the tool refuses one and says why.
#pragma once

#include <string>

#include "manifest/ver_file.h"

namespace pw::tool {

// Reads the manifest at `path` into `map` (emptied first).  false with a one-line
// reason in *error when the file cannot be opened, lacks the signature, ends inside a
// record, holds an unknown record type, or a record the client would drop (a key too
// long, a duplicate key).
bool ReadManifestStrict(const std::string& path, FileVerMap* map, std::string* error);

}  // namespace pw::tool
