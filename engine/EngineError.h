// Typed errors of the speech engine; messages name the file, the value and what was expected.
#pragma once

#include <stdexcept>
#include <string>

namespace engine {

class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A model directory, config.json or model.safetensors that cannot be used.
class ModelError : public EngineError {
public:
    using EngineError::EngineError;
};

// A tokenizer.json that cannot be used.
class TokenizerError : public EngineError {
public:
    using EngineError::EngineError;
};

// An audio file that cannot be read or is not a supported WAV file.
class AudioFileError : public EngineError {
public:
    using EngineError::EngineError;
};

// Invalid arguments to an engine call (bad settings, unknown backend, ...).
class ArgumentError : public EngineError {
public:
    using EngineError::EngineError;
};

}  // namespace engine
