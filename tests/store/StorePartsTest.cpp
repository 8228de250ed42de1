// The store's pure parts: model names and settings from the environment.
#include <gtest/gtest.h>

#include <map>

#include "ModelStore.h"

using engine::ModelStore;
using engine::ModelStoreError;
using engine::ModelStoreOptions;

// Valid names must map only their first underscore to a slash, so later underscores stay in the
// model part, and a name with no underscore comes back unchanged. Every refused name must throw an
// InvalidName error whose message quotes the name.
TEST(ModelStoreNames, MapsTheFirstUnderscoreToASlashAndRefusesUnsafeNames) {
    const std::pair<const char*, const char*> valid[] = {
        {"openai_whisper-large-v3", "openai/whisper-large-v3"},
        {"openai_whisper-tiny.en", "openai/whisper-tiny.en"},
        {"someone_model_with_underscores", "someone/model_with_underscores"},
        {"gpt2", "gpt2"},
    };
    for (const auto& [name, repository] : valid)
        EXPECT_EQ(ModelStore::repositoryFor(name), repository);

    // The refused names include an empty name, dot paths, a slash already present, an empty owner
    // or model part, a part that starts with a dot, and a space.
    for (const char* name : {"", "..", "../etc", "openai/whisper", "openai_..", "_whisper",
                             "openai_", ".hidden_model", "openai_whisper large", "openai_.x"}) {
        try {
            ModelStore::repositoryFor(name);
            // ADD_FAILURE records the failure without leaving the loop, so one accepted name does
            // not hide the checks on the rest.
            ADD_FAILURE() << "accepted \"" << name << "\"";
        } catch (const ModelStoreError& error) {
            EXPECT_EQ(error.kind(), ModelStoreError::Kind::InvalidName) << name;
            // For the empty name, find matches at position 0, so only the error kind is really
            // tested there.
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
}

// fromEnvironment reads variables through the lookup it is given, so each case feeds in its own
// map instead of the process environment.
TEST(ModelStoreOptions, FollowTheHubAndXdgEnvironmentVariables) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string endpoint;
        bool offline;
        std::string root;
        std::string token;
        std::string caBundle;
    };
    const Case cases[] = {
        {{{"HOME", "/home/u"}},
         "https://huggingface.co",
         false,
         "/home/u/.local/share/lumvo/models",
         "",
         ""},
        {{{"HOME", "/home/u"},
          {"XDG_DATA_HOME", "/data"},
          {"HF_ENDPOINT", "http://mirror:8080/hf//"},
          {"HF_HUB_OFFLINE", "1"},
          {"HF_TOKEN", "hf_abc"},
          {"SSL_CERT_FILE", "/etc/ca.pem"}},
         "http://mirror:8080/hf",
         true,
         "/data/lumvo/models",
         "hf_abc",
         "/etc/ca.pem"},
        // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}, {"HF_HUB_OFFLINE", "TRUE"}},
         "https://huggingface.co",
         true,
         "/home/u/.local/share/lumvo/models",
         "",
         ""},
        {{{"HOME", "/home/u"}, {"HF_HUB_OFFLINE", "0"}, {"HF_ENDPOINT", ""}},
         "https://huggingface.co",
         false,
         "/home/u/.local/share/lumvo/models",
         "",
         ""},
    };
    for (const Case& c : cases) {
        const auto options =
            ModelStoreOptions::fromEnvironment([&](const char* name) -> const char* {
                const auto found = c.environment.find(name);
                // nullptr stands for an unset variable, which is not the same as one set to an
                // empty value. The c_str pointer stays valid because the case's map outlives the
                // call.
                return found == c.environment.end() ? nullptr : found->second.c_str();
            });
        EXPECT_EQ(options.endpoint, c.endpoint);
        EXPECT_EQ(options.offline, c.offline);
        EXPECT_EQ(options.root, c.root);
        EXPECT_EQ(options.token, c.token);
        EXPECT_EQ(options.caBundle, c.caBundle);
    }
}
