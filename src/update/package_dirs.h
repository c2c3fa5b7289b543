// The fixed list of the game's package directories and the built-in package key.
#pragma once

namespace pw {

// "bld", "cj", "RESOURCE", "mb", "sy", "pm", in this order.  Every name may hold a
// package triple in the game directory; the tidy pass looks at the first four only.
inline constexpr int kPackageDirCount = 6;
inline constexpr int kTidyPackageCount = 4;
extern const char* const g_PackageDirs[kPackageDirCount];

// Index of `name` in g_PackageDirs, ignoring ASCII letter case; -1 when it is not there.
int FindPackageDir(const char* name);

// True when the first path component of `target` names one of the package directories
// (ignoring case): the component ends at the first "/" or "\\" at position 1 or later,
// so "/bld/a.tga" and "a.txt" have no first component.
bool IsPackageTarget(const char* target);

// The key of the package entry cipher, used for every package the updater touches.
inline constexpr const char kPackageKey[] = "tobranekilvasume";

}  // namespace pw
