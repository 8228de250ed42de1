// Lumvo's own Whisper engine behind the SpeechEngine seam.
#pragma once

#include "SpeechEngine.h"

// Resolves `name` through the model store (downloading when missing, progress to
// `progress`), then loads it; engine diagnostics go to the log at the informational level.
std::shared_ptr<SpeechEngine> makeWhisperSpeechEngine(const std::string& name,
                                                      const DownloadProgress& progress);
