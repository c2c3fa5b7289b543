// The process-wide registry of configuration modules.  A module describes itself with
// a name, a table of keys (each with a type and a handler that receives one value text)
// and a factory for its instance.  Modules put themselves at the head of the registry
// while the library loads, before any code of the library runs; nothing is ever removed.
#pragma once

#include <cstddef>

namespace pw {

// A module instance: a small polymorphic object that the key handlers act on.  Whoever
// creates one through a descriptor's factory deletes it through this destructor.
class ConfigModule {
 public:
  virtual ~ConfigModule() = default;
};

// One configuration key: its name, its type code and the handler that takes one value
// text for it (the result is the handler's own: 0 on success, -1 on a refused value).
struct ConfigKey {
  const char* name;
  int type;
  int (*handler)(ConfigModule* instance, const char* value);
};

// A module: name, key table and factory.  The factory's argument is the object the
// instance works on (its type is the module's business); it returns a new instance, or
// null when the argument is not acceptable or memory runs out.
struct ConfigModuleDescriptor {
  const char* name;
  const ConfigKey* keys;
  size_t keyCount;
  ConfigModule* (*create)(void* target);
};

// One node of the registry's singly linked list.
struct ConfigModuleNode {
  ConfigModuleNode* next;
  const ConfigModuleDescriptor* descriptor;
};

// Puts `node` (owned by the caller, usually a static object) at the head of the registry.
// Meant for load-time registration; not safe against concurrent callers.
void RegisterConfigModule(ConfigModuleNode* node);

// The first node of the registry (the module registered last), or null when none is.
const ConfigModuleNode* ConfigModuleList();

// The descriptor registered under `name` (exact match), or null.
const ConfigModuleDescriptor* FindConfigModule(const char* name);

}  // namespace pw
