// The programs as a user meets them (--version, --help, a wrong option, a model fetched by
// name) and the Debian package made from the install rules: its files, its version, its
// dependencies, and nothing in it that points into the build or source tree.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HubServer.h"

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string buildDir() {
    return env("LUMVO_BUILD_DIR");
}
std::string sourceDir() {
    return env("LUMVO_SOURCE_DIR");
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "lumvo-package-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs a shell command line; standard output and error are kept apart.
ProgramRun run(const std::string& command) {
    TempDir dir;
    const fs::path out = dir.path / "out", err = dir.path / "err";
    const int raw = std::system(("{ " + command + "; } >" + quote(out.string()) + " 2>" +
                                 quote(err.string()) + " </dev/null")
                                    .c_str());
    ProgramRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The version every program and the package carry, as the built lumvo prints it.
std::string builtVersion() {
    const ProgramRun r = run("env -u DISPLAY " + quote(buildDir() + "/lumvo") + " --version");
    return r.out.rfind("lumvo ", 0) == 0 ? r.out.substr(6, r.out.size() - 7) : "";
}

// --help, --version and a usage error need no display: they must work where none is.
TEST(Programs, VersionHelpAndUsageErrors) {
    const std::string noDisplay = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb ";
    const std::string lumvo = noDisplay + quote(buildDir() + "/lumvo");
    const std::string transcribe = noDisplay + quote(buildDir() + "/lumvo-transcribe");

    // The project version, with the git description on a development build.
    const ProgramRun version = run(lumvo + " --version");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(std::regex_match(version.out,
                                 std::regex("lumvo " +
                                            std::regex_replace(std::string(LUMVO_PROJECT_VERSION),
                                                               std::regex("\\."), "\\.") +
                                            "(\\+git[0-9]+\\.g[0-9a-f]+)?\n")))
        << version.out;
    EXPECT_EQ(version.err, "");

    const ProgramRun help = run(lumvo + " --help");
    EXPECT_EQ(help.status, 0) << help.err;
    for (const char* option : {"--verbose", "--version", "--help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    EXPECT_EQ(help.err, "");

    // A usage error: status 2, said on standard error; the [Lumvo] log stays clean.
    for (const char* wrong : {"--bogus", "--version=1", "file.wav"}) {
        const ProgramRun r = run(lumvo + " " + wrong);
        EXPECT_EQ(r.status, 2) << wrong;
        EXPECT_EQ(r.out, "") << wrong;
        EXPECT_NE(r.err.find(wrong), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("lumvo --help"), std::string::npos) << r.err;
    }

    const ProgramRun transcribeVersion = run(transcribe + " --version");
    EXPECT_EQ(transcribeVersion.status, 0) << transcribeVersion.err;
    EXPECT_EQ(transcribeVersion.out, "lumvo-transcribe " + builtVersion() + "\n");
    // --version answers even where the CPU level setting is unusable.
    EXPECT_EQ(run("LUMVO_CPU_ISA=bogus " + transcribe + " --version").status, 0);
}

// --model NAME: a missing model comes through the store (progress on standard error, the
// transcript alone on standard output) into the models folder, and later runs use it as it is.
TEST(Programs, TranscribeFetchesAModelByItsName) {
    TempDir dir;
    const fs::path golden = fs::path(sourceDir()) / "tests/engine/golden/tiny-random";
    const fs::path repo = dir.path / "hub/openai/whisper-tiny-random";
    fs::create_directories(repo);
    for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"})
        fs::copy_file(golden / file, repo / file);
    HubServer hub(dir.path / "hub", dir.path);
    const std::string clip =
        quote(sourceDir() + "/tests/engine/fixtures/audio/picovoice_test_de.wav");
    const std::string program = quote(buildDir() + "/lumvo-transcribe");
    const std::string data = "XDG_DATA_HOME=" + quote((dir.path / "data").string()) + " ";

    const ProgramRun fetched = run(data + "HF_ENDPOINT=" + hub.endpoint() + " " + program +
                                   " --model tiny-random " + clip);
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_NE(fetched.err.find("[Lumvo] Downloading model.safetensors: 100%"), std::string::npos)
        << fetched.err;
    EXPECT_EQ(lines(fetched.out).size(), 1u) << fetched.out;
    EXPECT_TRUE(
        fs::exists(dir.path / "data/lumvo/models/openai_whisper-tiny-random/model.safetensors"));

    // The same text from the directory, and by the full name with no hub to ask.
    const ProgramRun direct = run(program + " --model " + quote(golden.string()) + " " + clip);
    EXPECT_EQ(direct.out, fetched.out) << direct.err;
    hub.stop();
    const ProgramRun offline = run(data + "HF_ENDPOINT=http://127.0.0.1:9 " + program +
                                   " --model openai_whisper-tiny-random " + clip);
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(offline.out, fetched.out);

    // A name the hub does not know: status 1 and the model's name in one clear message.
    HubServer empty(dir.path / "none", dir.path);
    const ProgramRun unknown = run(data + "HF_ENDPOINT=" + empty.endpoint() + " " + program +
                                   " --model no-such-model " + clip);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("cannot fetch the model openai_whisper-no-such-model"),
              std::string::npos)
        << unknown.err;
    EXPECT_EQ(unknown.out, "");
}

// scripts/run installs building and running only: none of it may come from the test list, and
// neither Python nor a sound server or X server may be among it.
TEST(InstallDeps, BuildingAndRunningHoldNothingOfTheTestList) {
    const std::string script = quote(sourceDir() + "/scripts/install-deps") + " --list ";
    const ProgramRun product = run(script + "building running");
    const ProgramRun testing = run(script + "testing");
    ASSERT_EQ(product.status, 0) << product.err;
    ASSERT_EQ(testing.status, 0) << testing.err;
    const std::vector<std::string> productList = lines(product.out);
    const std::set<std::string> productSet(productList.begin(), productList.end());
    const std::vector<std::string> testList = lines(testing.out);
    for (const std::string& package : testList)
        EXPECT_EQ(productSet.count(package), 0u) << package << " is in both lists";
    for (const char* package : {"python3", "python3-torch", "pulseaudio", "pipewire", "xvfb"})
        EXPECT_EQ(productSet.count(package), 0u) << package;
    for (const char* package : {"qt6-base-dev", "qt6-qpa-plugins", "ca-certificates"})
        EXPECT_EQ(productSet.count(package), 1u) << package;
    EXPECT_EQ(std::count(testList.begin(), testList.end(), "python3-torch"), 1);
    EXPECT_EQ(run(script + "everything").status, 2);
}

// Every byte of `tree`'s regular files searched for `needle`; the files that hold it.
std::vector<std::string> filesHolding(const fs::path& tree, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (!entry.is_regular_file()) continue;
        if (readFile(entry.path()).find(needle) != std::string::npos)
            found.push_back(fs::relative(entry.path(), tree).string());
    }
    return found;
}

TEST(Package, HoldsTheInstalledFilesAndNothingOfTheBuildTree) {
    TempDir dir;
    const ProgramRun made =
        run("cd " + quote(buildDir()) + " && cpack -G DEB -B " + quote(dir.path.string()));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(dir.path))
        if (entry.path().extension() == ".deb") debs.push_back(entry.path());
    ASSERT_EQ(debs.size(), 1u) << made.out;
    const fs::path deb = debs.front();
    const std::string version = builtVersion();
    ASSERT_NE(version, "");
    EXPECT_EQ(deb.filename().string().rfind("lumvo_" + version + "_", 0), 0u) << deb;

    // Control fields: the version of the programs; libraries found from the binaries, and
    // what is loaded at run time added to them.
    const std::string debArg = quote(deb.string());
    EXPECT_EQ(run("dpkg-deb -f " + debArg + " Package").out, "lumvo\n");
    EXPECT_EQ(run("dpkg-deb -f " + debArg + " Version").out, version + "\n");
    const std::string depends = run("dpkg-deb -f " + debArg + " Depends").out;
    for (const char* dependency : {"libqt6widgets6", "libpulse0", "libsoxr0", "libcurl4", "libdnnl",
                                   "qt6-qpa-plugins", "ca-certificates"})
        EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << ": " << depends;

    // Exactly these files, every one under /usr, owned by root.
    const ProgramRun listing =
        run("dpkg-deb --fsys-tarfile " + debArg + " | tar -t --numeric-owner -v");
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::set<std::string> files;
    for (const std::string& line : lines(listing.out)) {
        EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
        const std::string path = line.substr(line.rfind(' ') + 1);
        if (path.back() != '/') files.insert(path);
    }
    const std::string icons = "./usr/share/icons/hicolor/";
    const std::set<std::string> expected = {
        "./usr/bin/lumvo",
        "./usr/bin/lumvo-transcribe",
        "./usr/libexec/lumvo/lumvo-clipboard-keeper",
        "./usr/share/applications/org.lumvo.Lumvo.desktop",
        "./usr/share/metainfo/org.lumvo.Lumvo.metainfo.xml",
        icons + "scalable/apps/org.lumvo.Lumvo.svg",
        icons + "symbolic/apps/org.lumvo.Lumvo-symbolic.svg",
        icons + "scalable/status/org.lumvo.Lumvo-ready-symbolic.svg",
        icons + "scalable/status/org.lumvo.Lumvo-recording-symbolic.svg",
        icons + "scalable/status/org.lumvo.Lumvo-transcribing-symbolic.svg",
        icons + "scalable/status/org.lumvo.Lumvo-loading-symbolic.svg",
        icons + "scalable/status/org.lumvo.Lumvo-error-symbolic.svg",
        "./usr/share/man/man1/lumvo.1.gz",
        "./usr/share/man/man1/lumvo-transcribe.1.gz",
        "./usr/share/doc/lumvo/copyright",
        "./usr/share/doc/lumvo/changelog.gz",
        "./usr/share/doc/lumvo/README.md",
    };
    EXPECT_EQ(files, expected);

    // Nothing installed names the build or the source tree: no path compiled in, no run path.
    const fs::path tree = dir.path / "tree";
    ASSERT_EQ(run("dpkg-deb -x " + debArg + " " + quote(tree.string())).status, 0);
    for (const std::string& place : {buildDir(), sourceDir()}) {
        EXPECT_EQ(filesHolding(tree, place), std::vector<std::string>{}) << place;
    }
    for (const char* program : {"usr/bin/lumvo", "usr/bin/lumvo-transcribe",
                                "usr/libexec/lumvo/lumvo-clipboard-keeper"}) {
        const ProgramRun dynamic = run("readelf -d " + quote((tree / program).string()));
        EXPECT_EQ(dynamic.status, 0) << program << dynamic.err;
        EXPECT_EQ(dynamic.out.find("PATH"), std::string::npos) << program << "\n" << dynamic.out;
    }
    // The programs as installed run from where they are, with the system's libraries.
    const ProgramRun installed =
        run("env -u DISPLAY " + quote((tree / "usr/bin/lumvo").string()) + " --version");
    EXPECT_EQ(installed.out, "lumvo " + version + "\n") << installed.err;

    // The metadata as desktops read it (lintian runs in scripts/package: it costs more than
    // the rest of this test).
    const fs::path desktopFile = tree / "usr/share/applications/org.lumvo.Lumvo.desktop";
    const ProgramRun desktop = run("desktop-file-validate " + quote(desktopFile.string()));
    EXPECT_EQ(desktop.status, 0) << desktop.out << desktop.err;
    const std::string desktopText = readFile(desktopFile);
    for (const char* key : {"\nExec=lumvo\n", "\nTerminal=false\n", "\nIcon=org.lumvo.Lumvo\n"})
        EXPECT_NE(desktopText.find(key), std::string::npos) << key;
    const fs::path metainfoFile = tree / "usr/share/metainfo/org.lumvo.Lumvo.metainfo.xml";
    const ProgramRun metainfo =
        run("appstreamcli validate --no-net " + quote(metainfoFile.string()));
    EXPECT_EQ(metainfo.status, 0) << metainfo.out << metainfo.err;
}

}  // namespace
