// The Whisper speech engine's load through the model store: a model that fails to load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ModelManifest.h"
#include "ModelStore.h"
#include "WhisperSpeechEngine.h"

namespace {

namespace fs = std::filesystem;

// A model marked complete whose files cannot be loaded (a download cut short and marked
// complete by an older version) stops counting as complete, and the error says that the next
// start fetches it again; offline, so that nothing is fetched here.
TEST(WhisperSpeechEngineTest, AModelThatFailsToLoadIsNoLongerComplete) {
    char pattern[] = "/tmp/lumvo-speech-engine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path data = pattern;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    const std::string name = "openai_whisper-test";
    const fs::path directory = data / "lumvo" / "models" / name;
    fs::create_directories(directory);
    const std::pair<const char*, const char*> files[] = {
        {"config.json", "{\n  \"d_model\": 384,\n  \"encoder_la"},
        {"tokenizer.json", "{}"},
        {"model.safetensors", "12345678{}"},
    };
    std::vector<engine::ManifestEntry> entries;
    for (const auto& [file, bytes] : files) {
        std::ofstream(directory / file) << bytes;
        entries.push_back({file, std::string(bytes).size(), ""});
    }
    engine::ModelManifest::write(directory, "openai/whisper-test", entries);
    ASSERT_TRUE(engine::ModelStore().isComplete(name));

    try {
        makeWhisperSpeechEngine(name, {});
        ADD_FAILURE() << "the model loaded";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find((directory / "config.json").string()), std::string::npos) << message;
        EXPECT_NE(message.find("downloaded again on the next start"), std::string::npos) << message;
    }
    EXPECT_FALSE(engine::ModelStore().isComplete(name));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HF_HUB_OFFLINE");
    fs::remove_all(data);
}

}  // namespace
