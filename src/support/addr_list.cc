#include "support/addr_list.h"

#include <cstring>
#include <new>

#include "support/scan_fields.h"

// Referenced by name from the shared library's link line (-u), so that this object file,
// and with it the module's load-time registration below, is kept when the library is
// linked from static archives although nothing calls into it.
extern "C" {
int pw_addr_module_anchor = 0;
}

namespace pw {
namespace {

uint32_t PackOctets(const uint8_t o[4]) {
  return uint32_t{o[0]} | (uint32_t{o[1]} << 8) | (uint32_t{o[2]} << 16) | (uint32_t{o[3]} << 24);
}

int HandleAddrKey(ConfigModule* instance, const char* value) {
  auto* module = dynamic_cast<AddrListModule*>(instance);
  if (!module) return -1;
  return module->List().AddRule(value);
}

ConfigModule* CreateAddrModule(void* target) {
  if (!target) return nullptr;
  return new (std::nothrow) AddrListModule(*static_cast<AddrList*>(target));
}

constexpr ConfigKey kAddrKeys[] = {
    {"ADDR", kAddrKeyType, &HandleAddrKey},
};

constexpr ConfigModuleDescriptor kAddrDescriptor = {
    kAddrModuleName,
    kAddrKeys,
    sizeof(kAddrKeys) / sizeof(kAddrKeys[0]),
    &CreateAddrModule,
};

ConfigModuleNode g_addrNode = {nullptr, &kAddrDescriptor};

// Load-time registration at the head of the module list.
struct AddrModuleRegistration {
  AddrModuleRegistration() { RegisterConfigModule(&g_addrNode); }
};
AddrModuleRegistration g_addrRegistration;

}  // namespace

int ParseAddress(const char* text, uint8_t out[4]) {
  int32_t v[4];
  // The trailing "*" counts a fifth field, so that "1.2.3.4.5" is refused rather than
  // read as its first four octets.
  if (ScanFields("dddd*", text, ".", &v[0], &v[1], &v[2], &v[3]) != 4) return -1;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return 0;
}

int AddrList::AddAddress(const char* address, const char* mask) {
  uint8_t a[4];
  uint8_t m[4];
  if (ParseAddress(address, a) != 0 || ParseAddress(mask, m) != 0) return -1;
  const uint32_t addr = PackOctets(a);
  const uint32_t msk = PackOctets(m);
  return rules_.Append(AddrRule{addr, msk, addr & msk}) ? 0 : -1;
}

int AddrList::AddRule(const char* value) {
  char address[256];
  char mask[256];
  // A third "/" part is counted by "*" and refused: the value is not address/mask.
  const int fields =
      ScanFields("ss*", value, "/", address, sizeof(address), mask, sizeof(mask));
  if (fields < 1 || fields > 2) return -1;
  if (fields == 1) std::strcpy(mask, "255.255.255.255");
  return AddAddress(address, mask);
}

const ConfigModuleDescriptor& AddrModuleDescriptor() { return kAddrDescriptor; }

}  // namespace pw
