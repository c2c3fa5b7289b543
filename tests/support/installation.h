// An installed game made directly, as a finished update leaves one: the files below a
// package directory (update/package_dirs.h) inside that package, enciphered with the
// built-in key; every other file plain; and "Ver.dat" listing every file as confirmed.
// Tests and benchmarks use it to start from an installation without running updates.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pw::test {

// Builds the installation of `keys` ('/' between the parts, e.g. "bld/ui/a.tga") in
// `gameDir` (created when missing).  `content(i)` makes the bytes of keys[i]; it is
// called once per key, when that file is written, so a large scene need not be held in
// memory.  A package is made (afresh) for each package directory that has files, its
// entries in byte order of their keys; package directory names are matched without
// regard to letter case.  Returns false with the reason in *error; the directory may
// then hold part of the installation.
bool BuildInstallation(const std::string& gameDir, const std::vector<std::string>& keys,
                       const std::function<std::string(size_t)>& content, std::string* error);

// The same from a map of keys to contents.
bool BuildInstallation(const std::string& gameDir, const std::map<std::string, std::string>& files,
                       std::string* error);

}  // namespace pw::test
