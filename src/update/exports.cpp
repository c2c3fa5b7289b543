// The library's one export.  No exception crosses this boundary.
#define PATCHWELL_BUILDING_LIBRARY 1
#include "patchwell/patchwell.h"

#include <memory>
#include <new>

#include "update/update_client.h"

extern "C" PATCHWELL_API void PATCHWELL_CDECL UpdateGame(HostCallback callback, int mode) {
  try {
    std::unique_ptr<pw::IUpdateClient> client(new (std::nothrow) pw::UpdateClient2());
    if (!client) return;
    client->Run(callback, mode);
  } catch (...) {
    // A failure the run could not report is still not the launcher's crash; the
    // callback is not called again after UpdateGame returns.
    pw::g_pCallback = nullptr;
  }
}
