/*
 * Turns --model's argument into a directory or a store model name. An argument with "/", "." or
 * "..", or an existing directory, is a directory; a failing directory check counts as no
 * directory. A name with "_" stands as it is, and any other name gets "openai_" and, if it is
 * missing, "whisper-" (for example "tiny.en" becomes "openai_whisper-tiny.en").
 */
#include "ModelArgument.h"

#include <filesystem>
#include <system_error>

ModelArgument resolveModelArgument(const std::string& argument) {
    std::error_code error;
    if (argument.find('/') != std::string::npos || argument == "." || argument == ".." ||
        std::filesystem::is_directory(argument, error)) {
        return {ModelArgument::Kind::directory, argument};
    }
    if (argument.find('_') != std::string::npos) return {ModelArgument::Kind::storeModel, argument};
    const std::string prefix = "whisper-";
    const bool named = argument.compare(0, prefix.size(), prefix) == 0;
    return {ModelArgument::Kind::storeModel, "openai_" + (named ? argument : prefix + argument)};
}
