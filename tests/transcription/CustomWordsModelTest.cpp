// Custom words with the real tiny.en model, through the model store and the Whisper engine as
// the program loads them: a name the model spells otherwise is spelled as given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ModelManifest.h"
#include "TranscriptionEngine.h"
#include "engine/io/WavReader.h"

namespace {

namespace fs = std::filesystem;

// A spoken sentence, what tiny.en makes of its name without help, and the spelling wanted.
struct Clip {
    const char* sentence;
    const char* heard;
    const char* name;
};
const Clip kClips[] = {
    {"Please call Jaxon tomorrow.", "Jackson", "Jaxon"},
    {"Please call Katelyn tomorrow.", "Caitlin", "Katelyn"},
};

class CustomWordsModelTest : public ::testing::Test {
protected:
    // The tiny.en files linked into a model store of its own, marked complete, offline.
    static void SetUpTestSuite() {
        const char* tiny = std::getenv("LUMVO_TINY_EN_DIR");
        ASSERT_TRUE(tiny && *tiny)
            << "LUMVO_TINY_EN_DIR is not set: run scripts/prepare-test-models "
               "and export the directory it prints on its last line";
        char pattern[] = "/tmp/lumvo-custom-words-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = new fs::path(pattern);
        const fs::path model = *root / "data" / "lumvo" / "models" / "openai_whisper-tiny.en";
        fs::create_directories(model);
        std::vector<engine::ManifestEntry> entries;
        for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"}) {
            fs::create_symlink(fs::path(tiny) / file, model / file);
            entries.push_back({file, fs::file_size(model / file), ""});
        }
        engine::ModelManifest::write(model, "openai/whisper-tiny.en", entries);
        ::setenv("XDG_DATA_HOME", (*root / "data").c_str(), 1);
        ::setenv("HF_HUB_OFFLINE", "1", 1);
        for (size_t i = 0; i < std::size(kClips); ++i) {
            const std::string wav = (*root / ("clip" + std::to_string(i) + ".wav")).string();
            const std::string command =
                "espeak-ng -s 140 -w '" + wav + "' '" + kClips[i].sentence + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        transcription = new TranscriptionEngine();
        transcription->loadModel("openai_whisper-tiny.en");
    }
    static void TearDownTestSuite() {
        delete transcription;
        transcription = nullptr;
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HF_HUB_OFFLINE");
        if (root) fs::remove_all(*root);
        delete root;
        root = nullptr;
    }
    static AudioFrames clip(size_t i) {
        return engine::readWavMono16k((*root / ("clip" + std::to_string(i) + ".wav")).string());
    }
    static bool contains(const std::string& text, const std::string& word) {
        return text.find(word) != std::string::npos;
    }

    static inline fs::path* root = nullptr;
    static inline TranscriptionEngine* transcription = nullptr;
};

// Without words the model writes its own spelling; with the name it writes the name; with the
// words cleared again the text is the first one exactly.
TEST_F(CustomWordsModelTest, ANameIsSpelledAsGivenAndEmptyWordsChangeNothing) {
    ASSERT_NE(transcription, nullptr);
    for (size_t i = 0; i < std::size(kClips); ++i) {
        const Clip& c = kClips[i];
        SCOPED_TRACE(c.sentence);
        const AudioFrames frames = clip(i);
        transcription->setCustomWords("");
        const std::string plain = transcription->transcribe(frames, false);
        EXPECT_TRUE(contains(plain, c.heard) && !contains(plain, c.name))
            << "tiny.en no longer misspells the name: \"" << plain << "\"";

        transcription->setCustomWords(std::string(c.name) + ", Kubernetes, Saoirse");
        const std::string prompted = transcription->transcribe(frames, false);
        EXPECT_TRUE(contains(prompted, c.name)) << prompted;

        transcription->setCustomWords(" ");
        EXPECT_EQ(transcription->transcribe(frames, false), plain);
    }
}

// Words beyond the prompt room (half the text context; this list is 284 tokens) are cut to
// their last tokens by the engine: the dictation still reads the sentence. (tiny.en spells the
// name less surely amid so many words, so only the sentence is checked.)
TEST_F(CustomWordsModelTest, AListLongerThanThePromptRoomStillDictates) {
    ASSERT_NE(transcription, nullptr);
    std::string words;
    for (const char* word : {"Anneliese",
                             "Wojciechowski",
                             "Oisín",
                             "Súilleabháin",
                             "Nguyễn",
                             "Xochitl",
                             "Cuauhtémoc",
                             "Bjørn",
                             "Ødegård",
                             "Krzysztof",
                             "Szczepański",
                             "Siobhán",
                             "Brzęczyszczykiewicz",
                             "Hääkkinen",
                             "Tāne",
                             "Llanfairpwllgwyngyll",
                             "Dzhugashvili",
                             "PostgreSQL",
                             "Nginx",
                             "Kotlin",
                             "TypeScript",
                             "Rustacean",
                             "Zigbee",
                             "Eyjafjallajökull",
                             "Popocatépetl",
                             "Wrocław",
                             "Ouagadougou",
                             "Tlaquepaque",
                             "Quetzalcoatl",
                             "Schwarzenegger",
                             "Kubectl",
                             "Terraform",
                             "Ansible",
                             "Grafana",
                             "Prometheus",
                             "Elasticsearch",
                             "Memcached",
                             "OAuth",
                             "Keycloak",
                             "Traefik",
                             "Caddy",
                             "Podman",
                             "Buildah",
                             "Skopeo",
                             "Flatpak",
                             "Pipewire",
                             "Wireplumber",
                             "Hyprland",
                             "Wayfire",
                             "Sway",
                             "Niri",
                             "Labwc",
                             "Xwayland",
                             "Mutter",
                             "Kwin",
                             "Plasma",
                             "Gnome",
                             "Xfce",
                             "Budgie",
                             "Cinnamon",
                             "Mate",
                             "Lxqt",
                             "Enlightenment"})
        words += std::string(word) + ", ";
    transcription->setCustomWords(words + kClips[0].name);
    const std::string text = transcription->transcribe(clip(0), false);
    EXPECT_TRUE(contains(text, "call") && contains(text, "tomorrow")) << text;
    transcription->setCustomWords("");
}

}  // namespace
