// What of a recording and its transcript is speech: a recording that stays below the
// silence level is not transcribed, and segments that only annotate sound ("[BLANK_AUDIO]",
// "(whistling)", "*sighs*", "♪") are not text to deliver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "AudioTypes.h"
#include "engine/WhisperEngine.h"

// Loudest 20 ms stretch of `frames` as RMS level in dBFS; -inf for digital silence.
double peakLevelDbfs(const AudioFrames& frames);

// A recording whose loudest 20 ms stays below this level holds no speech: a quiet speaker
// on a low-gain microphone is still some 15 dB above it.
constexpr double kSilenceLevelDbfs = -55.0;

// True when `text`, trimmed, is made only of non-speech annotations: each a whole run
// enclosed in [] or () or between asterisks, or music notes, with nothing but spaces and
// punctuation around them. Empty text is not an annotation.
bool isNonSpeechAnnotation(std::string_view text);

// The results' text with every non-speech segment left out; `dropped` receives the texts
// left out. A result without segments is judged by its whole text.
std::vector<std::string> speechTexts(const std::vector<engine::TranscriptionResult>& results,
                                     std::vector<std::string>& dropped);
