// Text helpers of the tool: human-readable sizes, speeds and durations, progress bars,
// and JSON string literals.
#pragma once

#include <cstdint>
#include <string>

namespace pw::tool {

// "0 B", "999 B", "1.0 KiB", "12.3 MiB", "4.00 GiB" (binary units, three significant
// digits from KiB up).
std::string FormatBytes(uint64_t bytes);
// "1.2 MiB/s"; "-" for a speed of 0 or below.
std::string FormatSpeed(double bytesPerSecond);
// "0:07", "12:34", "1:02:03"; "--:--" for a negative or absurd value.
std::string FormatDuration(double seconds);
// A bar of exactly `width` characters (at least 3): "[=====>    ]" for fraction 0.5.
// The fraction is clamped to [0, 1]; a full bar has no arrow head.
std::string RenderBar(double fraction, int width);
// A JSON string literal (with the quotes) for a byte string: valid UTF-8 sequences pass
// through, control characters, quotes and backslashes are escaped, and every byte that
// is not part of valid UTF-8 becomes \u00XX (the byte read as Latin-1), so the result is
// always valid JSON whatever code page the text came from.
std::string JsonString(const std::string& text);
// A name for a human reader: control bytes (0x00-0x1F, 0x7F) become "\xNN", so a name
// can neither break a line nor move the cursor; every other byte stays as it is.
std::string EscapeName(const std::string& name);
// The text without trailing CR and LF characters.
std::string StripLineEnd(const std::string& text);

}  // namespace pw::tool
