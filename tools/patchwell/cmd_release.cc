// patchwell release: publish a game tree as an update server tree.
#include "tools/patchwell/cli.h"
#include "tools/patchwell/publish.h"
#include "tools/patchwell/signing.h"
#include "tools/patchwell/system.h"
#include "tools/patchwell/text.h"

namespace pw::tool {

namespace {

// The help text printed for -h; the options it names are exactly the ones in the ParseArgs table
// of CmdRelease, and the statuses it lists come back through ctx.Usage, ctx.Fail, ctx.FailWith and
// kExitOk there.
const char kHelp[] =
    "Usage: patchwell release SRC_DIR OUT_DIR [--single-file-min BYTES] [--sign-key PRIVATE.pem]\n"
    "                         [--in-place] [--dry-run] [--prune] [--json] [-q | -v]\n"
    "\n"
    "Publishes the game tree SRC_DIR as an update server tree in OUT_DIR: every file at\n"
    "its path, \"NewVer.dat\" (the manifest, byte for byte what an up-to-date installation\n"
    "has as \"Ver.dat\") and \"Update.txt\" (the MD5 of NewVer.dat, 32 lowercase hex digits\n"
    "and a line feed).  Package triples in SRC_DIR (name.idx/.nam/.dat) are published as\n"
    "the files they hold.\n"
    "\n"
    "Each release is a complete tree of its own in OUT_DIR/releases/<digest>/, and the\n"
    "web server serves the link OUT_DIR/current, which one rename switches to the new\n"
    "release once it is complete.  Files whose name and content did not change are hard\n"
    "links to the served release's, not written again.\n"
    "\n"
    "With --sign-key the release is signed: \"NewVer.sig\" in the release's own folder\n"
    "holds the ECDSA P-256 signature of the exact bytes of NewVer.dat (SHA-256), written\n"
    "after NewVer.dat and before Update.txt.  Launchers that trust the key's public half\n"
    "install only releases it signed.  Keep the private key on the machine that builds\n"
    "releases, never on the update server.  Without --sign-key the release has no\n"
    "NewVer.sig: one of an earlier release in the same place is removed.\n"
    "\n"
    "Options:\n"
    "  --single-file-min BYTES  serve files of at least BYTES bytes (suffixes k, M, G) as\n"
    "                           compressed, enciphered single-file packages\n"
    "  --sign-key PRIVATE.pem   sign with this private key (from 'patchwell keygen'); give\n"
    "                           it twice to sign with an old and a new key at once\n"
    "  --in-place               write into OUT_DIR itself (the layout of earlier versions;\n"
    "                           content first, Update.txt last, every file rewritten)\n"
    "  --dry-run                say what would be published; write nothing\n"
    "  --prune                  remove what no kept release lists: every release but the\n"
    "                           served one and the one before it (in place: the files the\n"
    "                           new manifest does not list)\n"
    "  --json                   print one JSON object with the result\n"
    "  -q, --quiet              print nothing but errors\n"
    "  -v, --verbose            list every file: new, changed, unchanged, removed\n"
    "  -h, --help               show this help\n"
    "\n"
    "Exit status: 0 published (or, with --dry-run, publishable), 1 failure, 2 usage\n"
    "error, 130 stopped by Ctrl-C (the served release is unchanged).";

// Builds a JSON array from the items, each quoted by JsonString, with a comma only between
// neighbours; an empty vector gives "[]", and {"a","b"} gives ["a","b"].
std::string JsonList(const std::vector<std::string>& items) {
  std::string o = "[";
  for (size_t i = 0; i < items.size(); ++i) o += (i ? "," : "") + JsonString(items[i]);
  return o + "]";
}

// The --json shape of release (docs/USAGE.md).
std::string ResultJson(const PublishResult& r, bool dryRun) {
  // The number of single-file packages is counted from the entries here, the same way PrintResult
  // counts it, so the JSON and the human summary always agree.
  size_t wrapped = 0;
  for (const auto& e : r.release.entries) wrapped += e.wrapped ? 1 : 0;
  // The object is built by concatenation in a fixed key order; previousDigest becomes JSON null,
  // not an empty string, when the result carries none.
  return "{\"command\":\"release\",\"layout\":\"" + r.layout + "\",\"dryRun\":" + (dryRun ? "true" : "false") +
         ",\"manifestDigest\":\"" + r.release.manifestDigest + "\",\"servedDir\":" + JsonString(r.servedDir) +
         ",\"releaseDir\":" + JsonString(r.releaseDir) + ",\"previousDigest\":" +
         (r.previousDigest.empty() ? std::string("null") : "\"" + r.previousDigest + "\"") +
         ",\"alreadyPublished\":" + (r.alreadyPublished ? "true" : "false") +
         ",\"signatures\":" + std::to_string(r.release.signatures) +
         ",\"removedStaleSignature\":" + (r.release.removedStaleSignature ? "true" : "false") +
         ",\"previousSigned\":" + (r.previousSigned ? "true" : "false") +
         ",\"files\":" + std::to_string(r.release.entries.size()) + ",\"bytes\":" + std::to_string(r.release.totalBytes) +
         ",\"wrapped\":" + std::to_string(wrapped) + ",\"written\":" + std::to_string(r.written) +
         ",\"reused\":" + std::to_string(r.reused) + ",\"unchanged\":" + std::to_string(r.unchanged) +
         ",\"added\":" + JsonList(r.added) + ",\"changed\":" + JsonList(r.changed) + ",\"removed\":" +
         JsonList(r.removed) + ",\"pruned\":" + JsonList(r.pruned) + ",\"skipped\":" + JsonList(r.release.skipped) +
         ",\"emptyInPackage\":" + JsonList(r.release.emptyInPackage) + "}";
}

// With -q this returns before printing anything, but the warnings CmdRelease prints afterwards are
// separate calls that this does not silence.
void PrintResult(Console* console, const PublishResult& r, const std::string& outDir, bool dryRun, Verbosity verbosity) {
  if (verbosity == Verbosity::kQuiet) return;
  // Skipped updater files are listed at normal verbosity too; only the new, changed and removed
  // lines below need -v.
  for (const auto& s : r.release.skipped) console->Out("skipped " + EscapeName(s) + " (a file of the updater itself)");
  if (verbosity == Verbosity::kVerbose) {
    for (const auto& k : r.added) console->Out("new      " + EscapeName(k));
    for (const auto& k : r.changed) console->Out("changed  " + EscapeName(k));
    for (const auto& k : r.removed) console->Out("removed  " + EscapeName(k));
  }
  // Inserted into the live-layout lines so that a dry run reads, for example, "12 files would be
  // written" instead of "12 files written".
  const std::string would = dryRun ? "would be " : "";
  for (const auto& p : r.pruned) console->Out((dryRun ? "would prune " : "pruned ") + EscapeName(p));
  size_t wrapped = 0;
  for (const auto& e : r.release.entries) wrapped += e.wrapped ? 1 : 0;
  // For 3 entries of which 1 is wrapped this prints "Published 3 files (<size>, 1 as single-file
  // packages) to OUT_DIR"; with no wrapped entry the bracket holds only the size.
  console->Out(std::string(dryRun ? "Would publish " : "Published ") + std::to_string(r.release.entries.size()) +
               " files (" + FormatBytes(r.release.totalBytes) +
               (wrapped ? ", " + std::to_string(wrapped) + " as single-file packages" : "") + ") to " + outDir);
  // The new/changed/removed counts are printed only when there is a previous digest or the layout
  // is in-place; a live release with no previous digest leaves the line out.
  if (!r.previousDigest.empty() || r.layout == "in-place") {
    console->Out(std::to_string(r.added.size()) + " new, " + std::to_string(r.changed.size()) + " changed, " +
                 std::to_string(r.removed.size()) + " removed, " + std::to_string(r.unchanged) + " unchanged");
  }
  // Only the live layout has a written/reused split and a served link, so these lines are skipped
  // for the in-place layout.
  if (r.layout == "live") {
    console->Out(std::to_string(r.written) + " files " + would + "written, " + std::to_string(r.reused) +
                 " taken over from the served release");
    if (r.alreadyPublished) console->Out("This release was published before: " + would + "served again");
    console->Out(std::string(dryRun ? "Would serve " : "Serving ") + r.releaseDir + " as " + r.servedDir);
  }
  console->Out("NewVer.dat digest " + r.release.manifestDigest);
  // The signature line appears only for a signed release, with "signature" or "signatures" chosen
  // by the count.
  if (r.release.signatures > 0) {
    console->Out(std::string(dryRun ? "NewVer.sig would hold " : "NewVer.sig holds ") +
                 std::to_string(r.release.signatures) + (r.release.signatures == 1 ? " signature" : " signatures"));
  }
}

// What a publish without --sign-key does to a signed server: launchers that trust a key
// refuse what it serves next.  On standard error, as every warning.
void WarnAboutSignatures(Console* console, const PublishResult& r, bool dryRun) {
  // A signed release needs no warning; otherwise a removed stale NewVer.sig takes precedence over
  // the previousSigned note, so at most one warning is printed.
  if (r.release.signatures > 0) return;
  if (r.release.removedStaleSignature) {
    console->Err(std::string(dryRun ? "warning: would remove" : "warning: removed") +
                 " the NewVer.sig of an earlier release; launchers that trust a key refuse this unsigned release");
  } else if (r.previousSigned) {
    console->Err("warning: the release served before is signed and this one is not; launchers that trust a key "
                 "refuse it");
  }
}

}  // namespace

// Parses and checks the command line, fills PublishOptions, runs Publish with a progress callback,
// then prints the result and warnings; every usage error returns before Publish is called.
int CmdRelease(const CommandContext& ctx, const std::vector<std::string>& args) {
  ParsedArgs p;
  std::string error;
  // Each table row gives the long name, a short letter or 0 for none, and whether the option takes
  // a value.
  if (!ParseArgs(args,
                 {{"single-file-min", 0, true}, {"sign-key", 0, true}, {"in-place", 0, false}, {"dry-run", 'n', false},
                  {"prune", 0, false}, {"json", 0, false}, {kQuietOption, 'q', false}, {kVerboseOption, 'v', false}},
                 &p, &error)) {
    return ctx.Usage(error);
  }
  if (p.help) {
    ctx.console->Out(kHelp);
    return kExitOk;
  }
  Verbosity verbosity;
  if (!GetVerbosity(p, &verbosity, &error)) return ctx.Usage(error);
  // Exactly two positional arguments are needed; the message names whichever of the two is
  // missing.
  if (p.positional.size() < 2) return ctx.Usage(p.positional.empty() ? "missing SRC_DIR and OUT_DIR" : "missing OUT_DIR");
  if (p.positional.size() > 2) return ctx.Usage("unexpected argument '" + p.positional[2] + "'");
  PublishOptions options;
  // The raw text is quoted back in the usage message when ParseByteCount rejects it; without the
  // option, singleFileMin keeps its default.
  if (p.Has("single-file-min") && !ParseByteCount(p.Get("single-file-min"), &options.singleFileMin)) {
    return ctx.Usage("--single-file-min needs a byte count such as 65536 or 1M, not '" + p.Get("single-file-min") + "'");
  }
  // GetAll keeps every --sign-key given, which is how two keys sign one release.
  options.signKeyFiles = p.GetAll("sign-key");
  // A build where CanSign is false reports this through ctx.Fail, not ctx.Usage, even though the
  // command line itself parsed.
  if (!options.signKeyFiles.empty() && !CanSign()) {
    return ctx.Fail("--sign-key: the Windows tool does not sign releases; sign them with the Linux tool");
  }
  options.inPlace = p.Has("in-place");
  options.dryRun = p.Has("dry-run");
  options.prune = p.Has("prune");
  // The stop predicate lets Publish ask whether Ctrl-C has been pressed.
  options.stop = [] { return InterruptRequested(); };
  const bool json = p.Has("json");

  Console* console = ctx.console;
  // Phase 0 is shown as "Hashing" and any other phase as "Writing"; a total of 0 draws a full bar
  // (f = 1) rather than dividing by zero, and done 5 of total 20 gives f = 0.25. It prints nothing
  // with -q or --json, so the JSON object stays alone on standard output.
  auto progress = [console, verbosity, json](int phase, size_t done, size_t total, const std::string&) {
    if (verbosity == Verbosity::kQuiet || json) return;
    double f = total ? static_cast<double>(done) / static_cast<double>(total) : 1;
    console->Status(std::string(phase == 0 ? "Hashing " : "Writing ") + RenderBar(f, 30) + " " +
                    std::to_string(done) + "/" + std::to_string(total) + " files");
  };
  // Installed right before Publish, so that Ctrl-C during the run sets the flag that options.stop
  // and the failure branch below read.
  InstallInterruptHandler();
  PublishResult result;
  bool ok = Publish(p.positional[0], p.positional[1], options, &result, &error, progress);
  // The status line is cleared before any error or result is printed, so no message is written
  // over the progress bar.
  console->ClearStatus();
  // After a failed Publish, the interrupt flag decides between the interrupted status and a plain
  // failure.
  if (!ok) return ctx.FailWith(InterruptRequested() ? kExitInterrupted : kExitFailure, error);
  // These warnings go to standard error whatever the verbosity and even with --json.
  for (const auto& s : result.release.emptyInPackage) {
    console->Err("warning: " + EscapeName(s) +
                 " is empty; clients remove empty files from their packages instead of storing them");
  }
  if (json) {
    console->Out(ResultJson(result, options.dryRun));
  } else {
    PrintResult(console, result, p.positional[1], options.dryRun, verbosity);
  }
  // Runs after either output form, so the signature warning also reaches standard error when
  // --json is used.
  WarnAboutSignatures(console, result, options.dryRun);
  return kExitOk;
}

}  // namespace pw::tool
