// Path helpers of the tool.
#pragma once

#include <string>

namespace pw::tool {

// True for "/x", "\\x" and "C:\\x" / "C:/x".
bool IsAbsolutePath(const std::string& path);
// The path made absolute against the current directory (unchanged when it already is,
// or when the current directory cannot be told).  Trailing separators are kept.
std::string AbsolutePath(const std::string& path);
// The package base path of a command-line argument: "game/bld", "game/bld.idx",
// "game/bld.nam" and "game/bld.dat" all name the package "game/bld".
std::string PackageBaseOf(const std::string& arg);
// True when the three files of the package exist; otherwise false and the missing file
// names in *missing.
bool PackageExists(const std::string& base, std::string* missing);

}  // namespace pw::tool
