#include "support/config_module.h"

#include <cstring>

namespace pw {
namespace {

// Constant-initialised, so it is null before any registration runs, whatever the order
// in which the static initialisers of the library's objects run.
ConfigModuleNode* g_moduleList = nullptr;

}  // namespace

void RegisterConfigModule(ConfigModuleNode* node) {
  if (!node) return;
  node->next = g_moduleList;
  g_moduleList = node;
}

const ConfigModuleNode* ConfigModuleList() { return g_moduleList; }

const ConfigModuleDescriptor* FindConfigModule(const char* name) {
  if (!name) return nullptr;
  for (const ConfigModuleNode* n = g_moduleList; n; n = n->next) {
    if (n->descriptor && n->descriptor->name && std::strcmp(n->descriptor->name, name) == 0)
      return n->descriptor;
  }
  return nullptr;
}

}  // namespace pw
