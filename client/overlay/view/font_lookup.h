// Finds a font file that covers Chinese text through fontconfig (every
// overlay text is Chinese).
#pragma once

#include <string>

namespace ov {

// The file of the best font for simplified Chinese that really has CJK
// glyphs, or empty when the machine has none. Any thread.
std::string FindCjkFontFile();

}  // namespace ov
