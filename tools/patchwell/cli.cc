/*
 * Dispatches the patchwell command line. Main takes argv[1] as the command, looks it up in a fixed
 * table and passes the remaining words to its handler, together with a CommandContext carrying the
 * command's full name. Handlers split their words with ParseArgs against their OptionSpec list.
 * Usage and Fail print prefixed messages and return the exit status to hand back. An exception
 * escaping a handler becomes a failure exit with its message.
 */
#include "tools/patchwell/cli.h"

#include <cctype>
#include <exception>

#include "patchwell/patchwell.h"

namespace pw::tool {

namespace {

const char kTopHelp[] =
    "Usage: patchwell COMMAND [ARGS...]\n"
    "\n"
    "The game updater's command-line tool.\n"
    "\n"
    "Commands:\n"
    "  update GAME_DIR BASE_URL   bring an installation up to date from an update server\n"
    "  release SRC_DIR OUT_DIR    publish a game tree as an update server tree\n"
    "  keygen PRIVATE PUBLIC      make a key pair for signing releases\n"
    "  pack SUBCOMMAND BASE ...   list, read, change, compact and check a package\n"
    "  manifest show FILE         list a version manifest\n"
    "  manifest diff OLD NEW      what an update from OLD to NEW would fetch\n"
    "  scan GAME_DIR [-o FILE]    build the manifest of an installation\n"
    "  verify GAME_DIR [MANIFEST] compare an installation with a manifest (--repair)\n"
    "\n"
    "Run 'patchwell COMMAND --help' for the options of a command.\n"
    "Exit status: 0 success, 1 failure or difference found, 2 usage error,\n"
    "3 verify could not check, 130 stopped by Ctrl-C.\n";

}  // namespace

// Resets *out first. A later spec with the same name wins the lookup, since the search does not
// stop at the first match. A value-taking option given twice keeps its last value in values and
// every value in lists, e.g. "--x a --x b" gives values x=b and lists x={a,b}.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* out,
               std::string* error) {
  *out = ParsedArgs();
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than 2 characters and so is positional, as is every word after "--".
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out->positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out->help = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::string inlineValue;
    bool hasInline = false;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasInline = true;
      }
      for (const auto& s : specs) {
        if (name == s.name) spec = &s;
      }
    } else if (a.size() == 2) {
      for (const auto& s : specs) {
        if (s.shortName && a[1] == s.shortName) spec = &s;
      }
    } else if (std::isdigit(static_cast<unsigned char>(a[1]))) {
      out->positional.push_back(a);  // a negative number is an argument
      continue;
    }
    if (!spec) {
      *error = "unknown option '" + a + "'";
      return false;
    }
    if (spec->takesValue) {
      if (hasInline) {
        out->values[spec->name] = inlineValue;
      } else if (i + 1 < args.size()) {
        // The next word becomes the value even when it starts with '-', e.g. "-o -x" sets o to
        // "-x".
        out->values[spec->name] = args[++i];
      } else {
        *error = "option '" + a + "' needs a value";
        return false;
      }
      out->lists[spec->name].push_back(out->values[spec->name]);
    } else {
      if (hasInline) {
        *error = "option '--" + std::string(spec->name) + "' takes no value";
        return false;
      }
      // A flag is stored with an empty value; its presence in values is what marks it as given.
      out->values[spec->name] = "";
    }
  }
  return true;
}

bool GetVerbosity(const ParsedArgs& args, Verbosity* out, std::string* error) {
  const bool quiet = args.Has(kQuietOption), verbose = args.Has(kVerboseOption);
  if (quiet && verbose) {
    *error = "-q and -v exclude each other";
    return false;
  }
  *out = quiet ? Verbosity::kQuiet : verbose ? Verbosity::kVerbose : Verbosity::kNormal;
  return true;
}

// Accepts digits followed by an optional binary unit, e.g. "64K" gives 64 × 1024 = 65536. Signs,
// spaces and any other suffix are rejected. The check before each digit keeps v at most about
// 10·2^50, so v * 10 stays within int64.
bool ParseByteCount(const std::string& text, int64_t* out) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t i = 0;
  int64_t v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    if (v > (INT64_C(1) << 50)) return false;
    v = v * 10 + (text[i] - '0');
    ++i;
  }
  std::string suffix = text.substr(i);
  int64_t mult = 1;
  if (suffix == "" || suffix == "B" || suffix == "b") mult = 1;
  else if (suffix == "k" || suffix == "K" || suffix == "KiB") mult = INT64_C(1) << 10;
  else if (suffix == "m" || suffix == "M" || suffix == "MiB") mult = INT64_C(1) << 20;
  else if (suffix == "g" || suffix == "G" || suffix == "GiB") mult = INT64_C(1) << 30;
  else return false;
  *out = v * mult;
  return true;
}

// The message names the command, e.g. "patchwell pack", and points to that command's --help.
int CommandContext::Usage(const std::string& message) const {
  console->Err(name + ": " + message + " (see '" + name + " --help')");
  return kExitUsage;
}

int CommandContext::Fail(const std::string& message) const { return FailWith(kExitFailure, message); }

int CommandContext::FailWith(int status, const std::string& message) const {
  console->Err(name + ": error: " + message);
  return status;
}

int Main(int argc, char** argv, Console* console) {
  std::vector<std::string> args;
  // argv[0] and the command word are skipped; only the words after them reach the handler.
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  std::string command = argc >= 2 ? argv[1] : "";
  if (command.empty()) {
    console->Err("patchwell: missing command (see 'patchwell --help')");
    return kExitUsage;
  }
  if (command == "-h" || command == "--help" || command == "help") {
    // The substring drops the help text's final newline: sizeof also counts the terminating zero,
    // hence the 2.
    console->Out(std::string(kTopHelp).substr(0, sizeof(kTopHelp) - 2));
    return kExitOk;
  }
  if (command == "--version") {
    console->Out("patchwell " PATCHWELL_VERSION_STRING);
    return kExitOk;
  }
  struct Entry {
    const char* name;
    int (*fn)(const CommandContext&, const std::vector<std::string>&);
  };
  static const Entry kCommands[] = {{"update", CmdUpdate}, {"release", CmdRelease},   {"keygen", CmdKeygen},
                                    {"pack", CmdPack},     {"manifest", CmdManifest}, {"scan", CmdScan},
                                    {"verify", CmdVerify}};
  for (const Entry& e : kCommands) {
    if (command == e.name) {
      // This name, e.g. "patchwell update", prefixes every message the handler prints through
      // Usage or Fail.
      CommandContext ctx{std::string("patchwell ") + e.name, console};
      try {
        return e.fn(ctx, args);
      } catch (const std::exception& ex) {
        return ctx.Fail(ex.what());
      }
    }
  }
  console->Err("patchwell: unknown command '" + command + "' (see 'patchwell --help')");
  return kExitUsage;
}

}  // namespace pw::tool
