// Which manifest keys the updater may write: only paths that stay inside the game
// directory.
#pragma once

namespace pw {

// False for a key that is empty, longer than 254 bytes, absolute (starts with "/" or
// "\\"), holds a ":" (a drive or a stream), a control byte, or a "." or ".." component
// (components end at "/" or "\\").  Such keys are never downloaded or written.
bool IsSafeKey(const char* key);

}  // namespace pw
