// How repetitive a window's text is: its byte count over its zlib-compressed byte count.
#pragma once

#include <string>

namespace engine {

// zlib at the default level (6), as Whisper measures it; 0 for empty text.
double compressionRatio(const std::string& text);

}  // namespace engine
