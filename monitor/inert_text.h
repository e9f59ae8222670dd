// One rule for every log line the monitor writes (the Windows log file, the Linux runner's log, a CUPS job's name):
// text that came from whoever wrote a job, made unable to act on the terminal or editor that shows it.
#pragma once

#include <string>
#include <string_view>

namespace monitor {

// The text with nothing in it that a terminal or an editor acts on, byte for
// byte the same on every platform:
// - line breaks, tabs, the Unicode line and paragraph separators (U+2028,
//   U+2029, where editors and some terminals break lines) and the invisible
//   direction marks (U+200E, U+200F, U+061C) become one space, so one event
//   stays one line that reads in its own order;
// - every other C0 control, DEL, the C1 controls (U+0080 to U+009F: CSI and
//   OSC start terminal commands) and the bidirectional embeddings, overrides
//   and isolates (U+202A to U+202E, U+2066 to U+2069, which make a name read
//   backwards) are written as "<U+XXXX>": the character is named, so whoever
//   reads the log later sees that a name carried one;
// - each byte that is not part of well-formed UTF-8 (a lone 0x9B, which a
//   terminal in an 8-bit locale takes as CSI; an overlong or cut sequence; an
//   encoded surrogate) becomes U+FFFD.
// Everything else, accents and other scripts included, stays as it is.
std::string InertText(std::string_view text);

}  // namespace monitor
