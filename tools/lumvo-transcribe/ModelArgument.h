// What lumvo-transcribe's --model names: a model directory, or a model of the store by the
// name the app uses ("openai_whisper-large-v3") or its short form ("large-v3").
#pragma once

#include <string>

struct ModelArgument {
    enum class Kind { directory, storeModel };
    Kind kind;
    std::string value;  // the directory as given, or the store's model name
};

// A path (it holds a "/", or names an existing directory) is a directory. Otherwise a name
// with an owner ("openai_whisper-tiny.en") is the store's name as it stands, and a bare name
// is one of OpenAI's Whisper models: "large-v3" and "whisper-large-v3" both become
// "openai_whisper-large-v3".
ModelArgument resolveModelArgument(const std::string& argument);
