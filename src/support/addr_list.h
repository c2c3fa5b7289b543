// IPv4 address rules (address and mask) filled from a configuration key, one rule per
// value, and the configuration module "CMN_ADDR_ALLOWDENY_INIT" that carries the key
// "ADDR".  The module registers itself when the library loads; deciding whether an
// address matches is left to whoever uses the list.
#pragma once

#include <cstdint>

#include "support/config_module.h"
#include "support/containers.h"

namespace pw {

// One rule: three words, the four octets of each in text order with the first octet in
// the lowest byte.
struct AddrRule {
  uint32_t address;
  uint32_t mask;
  uint32_t masked;  // address & mask
};
static_assert(sizeof(AddrRule) == 12, "a rule is three 32-bit words");

// Reads a dotted IPv4 address: exactly four fields separated by "."; each field's
// number is truncated to its low 8 bits (300 becomes 44) and stored in `out` in text
// order.  Returns 0, or -1 (out untouched) when the text has fewer or more than four
// fields.
int ParseAddress(const char* text, uint8_t out[4]);

// A growable list of rules.
class AddrList {
 public:
  // Parses the address and the mask with ParseAddress and appends the rule
  // {address, mask, address & mask}.  Returns 0, or -1 (nothing added) when either text
  // is not an address or memory runs out.
  int AddAddress(const char* address, const char* mask);
  // Takes one "ADDR" value: "address/mask", or a lone address, whose mask is then
  // 255.255.255.255.  Each part is cut to 255 characters.  Returns AddAddress's result;
  // -1 for an empty value.
  int AddRule(const char* value);

  uint32_t Count() const { return rules_.Size(); }
  // Rule i, i < Count().
  const AddrRule& At(uint32_t i) const { return rules_[i]; }
  // Removes every rule.
  void Clear() { rules_.Resize(0); }

 private:
  GrowArray<AddrRule> rules_;
};

// The module instance: refers to the rule list the "ADDR" key fills (not owned).
class AddrListModule : public ConfigModule {
 public:
  explicit AddrListModule(AddrList& list) : list_(list) {}
  AddrList& List() { return list_; }

 private:
  AddrList& list_;
};

// The module's name, and the type code of its "ADDR" key.
inline constexpr const char kAddrModuleName[] = "CMN_ADDR_ALLOWDENY_INIT";
inline constexpr int kAddrKeyType = 17;

// The module descriptor (also reachable through the registry).  Its factory takes an
// AddrList* and returns a new AddrListModule working on it, or null for a null list.
const ConfigModuleDescriptor& AddrModuleDescriptor();

}  // namespace pw
