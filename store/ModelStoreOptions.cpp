// Reads the model store's settings from the environment.
#include "ModelStoreOptions.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace engine {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain negative
// char would not be; the copy is changed in place and returned.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// HOME wins when it is set and non-empty; otherwise the password database entry of the real user;
// "/" is the last resort, so the result is never an empty path.
std::filesystem::path homeDirectory(const std::function<const char*(const char*)>& lookup) {
    const char* home = lookup("HOME");
    if (home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

}  // namespace

// Reads the real process environment through std::getenv; the overload below takes any lookup, so
// settings can be read without touching the environment.
ModelStoreOptions ModelStoreOptions::fromEnvironment() {
    return fromEnvironment([](const char* name) { return std::getenv(name); });
}

ModelStoreOptions ModelStoreOptions::fromEnvironment(
    const std::function<const char*(const char*)>& lookup) {
    ModelStoreOptions options;
    if (const char* endpoint = lookup("HF_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
        options.endpoint = endpoint;
        while (!options.endpoint.empty() && options.endpoint.back() == '/')
            options.endpoint.pop_back();
    }
    // Case-insensitive: "1", "TRUE", "Yes" or "on" turn offline mode on; any other value,
    // including an empty one or "0", sets it to false.
    if (const char* offline = lookup("HF_HUB_OFFLINE"); offline != nullptr) {
        const std::string value = lowered(offline);
        options.offline = value == "1" || value == "true" || value == "yes" || value == "on";
    }
    // A set but empty HF_TOKEN or SSL_CERT_FILE is taken as it stands and leaves the field empty.
    if (const char* token = lookup("HF_TOKEN"); token != nullptr) options.token = token;
    if (const char* bundle = lookup("SSL_CERT_FILE"); bundle != nullptr) options.caBundle = bundle;

    // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
    std::filesystem::path dataHome;
    // Only an absolute path counts: XDG_DATA_HOME=/data gives /data/lumvo/models, while unset or
    // "data" gives <home>/.local/share/lumvo/models.
    if (const char* xdg = lookup("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        dataHome = xdg;
    else
        dataHome = homeDirectory(lookup) / ".local" / "share";
    options.root = dataHome / "lumvo" / "models";
    return options;
}

}  // namespace engine
