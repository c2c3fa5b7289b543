// patchwell manifest show|diff: reading version manifests.
#include <cstdio>

#include "manifest/file_ver_mgr.h"
#include "support/md5.h"
#include "tools/patchwell/cli.h"
#include "tools/patchwell/manifest_check.h"
#include "tools/patchwell/text.h"

namespace pw::tool {

namespace {

// Shown by -h or --help of the manifest command; only diff accepts --json, and CmdManifest
// enforces that before dispatching.
const char kHelp[] =
    "Usage: patchwell manifest show FILE\n"
    "       patchwell manifest diff OLD NEW [--json]\n"
    "\n"
    "show  lists the entries of a version manifest (Ver.dat, NewVer.dat): MD5, size and\n"
    "      path, in manifest order, and the total.\n"
    "diff  lists what an update from the installation described by OLD (its Ver.dat) to\n"
    "      the server manifest NEW would fetch, in download order, with the total size,\n"
    "      and the entries NEW no longer lists.  --json prints one JSON object instead.\n"
    "\n"
    "A manifest that is missing, not a manifest, or damaged is an error (exit status 1).";

// Builds one row of show and diff output: 32 hex digits of the MD5 (hex holds them plus the
// terminator), the size right-aligned in ten columns, then the escaped key; a size of 1234 becomes
// six spaces and "1234".
std::string Line(const FileVerInfo& v, const std::string& key) {
  char hex[33];
  char size[24];
  snprintf(size, sizeof size, "%10u", static_cast<unsigned>(v.size));
  return std::string(Md5ToHex(v.md5, hex)) + "  " + size + "  " + EscapeName(key);
}

// One entry in the --json shapes: {"key":...,"md5":...,"size":...}.
std::string EntryJson(const FileVerInfo& v, const std::string& key, const char* state) {
  // Without a state the member is left out, so dropped entries carry only key, md5 and size.
  char hex[33];
  return std::string("{\"key\":") + JsonString(key) + (state ? std::string(",\"state\":\"") + state + "\"" : "") +
         ",\"md5\":\"" + Md5ToHex(v.md5, hex) + "\",\"size\":" + std::to_string(v.size) + "}";
}

// pos[0] is the subcommand word, so FILE is pos[1] and exactly two positionals are accepted; the
// total is summed in 64 bits over every entry in manifest order.
int Show(const CommandContext& ctx, const std::vector<std::string>& pos) {
  if (pos.size() < 2) return ctx.Usage("missing FILE");
  if (pos.size() > 2) return ctx.Usage("unexpected argument '" + pos[2] + "'");
  FileVerMap map;
  std::string error;
  if (!ReadManifestStrict(pos[1], &map, &error)) return ctx.Fail(error);
  uint64_t total = 0;
  for (const auto& [key, v] : map) {
    ctx.console->Out(Line(v, key));
    total += v.size;
  }
  ctx.console->Out(std::to_string(map.size()) + (map.size() == 1 ? " file, " : " files, ") + FormatBytes(total) +
                   " (" + std::to_string(total) + " bytes)");
  return kExitOk;
}

// OLD is read into the manager's local map and NEW into its server map before CompareVer, which
// fills m_listDownload in the order the loop below prints it.
int Diff(const CommandContext& ctx, const std::vector<std::string>& pos, bool json) {
  if (pos.size() < 3) return ctx.Usage(pos.size() < 2 ? "missing OLD and NEW" : "missing NEW");
  if (pos.size() > 3) return ctx.Usage("unexpected argument '" + pos[3] + "'");
  FileVerMgr mgr;
  std::string error;
  if (!ReadManifestStrict(pos[1], &mgr.m_mapLocal, &error)) return ctx.Fail(error);
  if (!ReadManifestStrict(pos[2], &mgr.m_mapServer, &error)) return ctx.Fail(error);
  mgr.CompareVer();
  uint64_t total = 0;
  std::string fetchJson, droppedJson;
  for (const std::string& key : mgr.m_listDownload) {
    auto server = mgr.m_mapServer.find(key);
    // Keys with no server entry are neither printed nor added to total, but n below still counts
    // the whole download list.
    if (server == mgr.m_mapServer.end()) continue;
    // An entry that OLD also lists is labelled changed; one that only NEW lists is labelled new.
    bool known = mgr.m_mapLocal.count(key) != 0;
    if (json) {
      fetchJson += (fetchJson.empty() ? "" : ",") + EntryJson(server->second, key, known ? "changed" : "new");
    } else {
      ctx.console->Out(std::string(known ? "changed  " : "new      ") + Line(server->second, key));
    }
    total += server->second.size;
  }
  size_t dropped = 0;
  // Local entries that CompareVer leaves in kVerStateUnconfirmed are the ones reported as dropped;
  // they are only listed, never deleted.
  for (const auto& [key, v] : mgr.m_mapLocal) {
    if (v.state == kVerStateUnconfirmed) {
      if (json) {
        droppedJson += (droppedJson.empty() ? "" : ",") + EntryJson(v, key, nullptr);
      } else {
        ctx.console->Out("dropped  " + Line(v, key));
      }
      ++dropped;
    }
  }
  size_t n = mgr.m_listDownload.size();
  // In JSON mode no row has been printed, so this single object is the whole output; the fetch and
  // dropped arrays are the comma-joined pieces built above.
  if (json) {
    ctx.console->Out("{\"command\":\"manifest diff\",\"old\":" + JsonString(pos[1]) + ",\"new\":" +
                     JsonString(pos[2]) + ",\"files\":" + std::to_string(n) + ",\"bytes\":" + std::to_string(total) +
                     ",\"fetch\":[" + fetchJson + "],\"dropped\":[" + droppedJson + "]}");
    return kExitOk;
  }
  ctx.console->Out(std::to_string(n) + (n == 1 ? " file" : " files") + " to fetch, " + FormatBytes(total) + " (" +
                   std::to_string(total) + " bytes)" +
                   (dropped ? "; " + std::to_string(dropped) + " no longer listed (left on disk)" : ""));
  return kExitOk;
}

}  // namespace

int CmdManifest(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  if (!ParseArgs(args, {{"json", 0, false}}, &p, &error)) return ctx.Usage(error);
  if (p.help) {
    ctx.console->Out(kHelp);
    return kExitOk;
  }
  if (p.positional.empty()) return ctx.Usage("missing subcommand: show or diff");
  const std::string& sub = p.positional[0];
  // The sub-context's name adds the subcommand, so usage messages read "manifest show" or
  // "manifest diff".
  CommandContext sctx{ctx.name + " " + sub, ctx.console};
  if (p.Has("json") && sub != "diff") return sctx.Usage("--json is an option of diff only");
  if (sub == "show") return Show(sctx, p.positional);
  if (sub == "diff") return Diff(sctx, p.positional, p.Has("json"));
  // An unknown word is reported under the outer name, since no subcommand applies.
  return ctx.Usage("unknown subcommand '" + sub + "' (show or diff)");
}

}  // namespace pw::tool
