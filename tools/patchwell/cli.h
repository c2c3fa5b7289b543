// The command line of `patchwell`: option parsing shared by every command, the command
// table, and the exit status convention (docs/USAGE.md has the table):
//   0    success
//   1    the command ran and failed, or found a difference
//   2    the command line is wrong
//   3    verify only: the installation could not be checked
//   130  stopped by Ctrl-C
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/patchwell/console.h"

namespace pw::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitUnchecked = 3;
inline constexpr int kExitInterrupted = 130;

// How much a command says: -q (nothing but errors and what was asked for), the default,
// or -v (every step).
enum class Verbosity { kQuiet = -1, kNormal = 0, kVerbose = 1 };

// The -q/--quiet and -v/--verbose options, for a command's option list.
inline constexpr const char* kQuietOption = "quiet";
inline constexpr const char* kVerboseOption = "verbose";

struct OptionSpec {
  const char* name;      // long name without "--"
  char shortName;        // 0 for none
  bool takesValue;
};

// The parsed arguments of one command.  "--name=value", "--name value" and "-x value"
// forms are accepted; "--" ends the options.  "-h" and "--help" are always known.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // option name -> value ("" for flags); the last one given
  std::map<std::string, std::vector<std::string>> lists;  // option name -> every value, in order
  bool help = false;

  bool Has(const std::string& name) const { return values.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  // Every value of an option given more than once ("--trust-key a --trust-key b").
  std::vector<std::string> GetAll(const std::string& name) const {
    auto it = lists.find(name);
    return it == lists.end() ? std::vector<std::string>() : it->second;
  }
};

// Parses args (the words after the command name).  false with a reason in *error for an
// unknown option or a missing value.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* out,
               std::string* error);

// The verbosity the arguments ask for; false with a reason when both -q and -v are given.
bool GetVerbosity(const ParsedArgs& args, Verbosity* out, std::string* error);

// Parses a non-negative byte count ("1048576", "64k", "16M", "1G"; binary multiples).
bool ParseByteCount(const std::string& text, int64_t* out);

// A command's context: its full name for messages ("patchwell pack ls") and the console.
struct CommandContext {
  std::string name;
  Console* console;

  // "patchwell pack ls: <message> (see 'patchwell pack ls --help')" on stderr; returns 2.
  int Usage(const std::string& message) const;
  // "patchwell pack ls: error: <message>" on stderr; returns 1.
  int Fail(const std::string& message) const;
  // The same, returning `status`.
  int FailWith(int status, const std::string& message) const;
};

// Every command: receives the words after its name.
int CmdUpdate(const CommandContext& ctx, const std::vector<std::string>& args);
int CmdRelease(const CommandContext& ctx, const std::vector<std::string>& args);
int CmdKeygen(const CommandContext& ctx, const std::vector<std::string>& args);
int CmdPack(const CommandContext& ctx, const std::vector<std::string>& args);
int CmdManifest(const CommandContext& ctx, const std::vector<std::string>& args);
int CmdScan(const CommandContext& ctx, const std::vector<std::string>& args);
int CmdVerify(const CommandContext& ctx, const std::vector<std::string>& args);

// One update run hosted by the tool (`patchwell update`, `verify --repair`): GAME_DIR is
// created when missing, the library loaded, the run drawn on the console.  Returns the
// exit status: 0 up to date, 1 failed, 2 a setting is unusable, 130 stopped by Ctrl-C.
struct UpdateRequest {
  std::string gameDir;
  std::string baseUrl;
  int mode = 1;  // PW_MODE_SOCKET
  bool json = false;
  Verbosity verbosity = Verbosity::kNormal;
  // PEM text of the public keys the run trusts (code 102), empty for an unsigned run;
  // shorter than PW_TRUSTED_KEYS_SIZE bytes.  Filled by ReadTrustedKeys.
  std::string trustedKeys;
  size_t trustedKeyCount = 0;
};
int RunUpdate(const CommandContext& ctx, const UpdateRequest& req);

// Reads the --trust-key files (ECDSA P-256 public keys in PEM, one or more each) into
// req->trustedKeys, rewritten in the one form the library reads.  false with a one-line
// reason naming the file when one cannot be read, holds no key or something else, or
// when the keys together do not fit the library's buffer.
bool ReadTrustedKeys(const std::vector<std::string>& files, UpdateRequest* req, std::string* error);

// The whole program: dispatches argv[1] to its command.  Returns the exit status.
int Main(int argc, char** argv, Console* console);

}  // namespace pw::tool
