// lumvo's option table and lumvo-transcribe's --model argument, in process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ModelArgument.h"

namespace {

using Action = CommandLine::Action;

// Each row feeds parseCommandLine one argument list and checks all three results together. A
// successful parse leaves the error text empty, and a usage error leaves verbose false.
TEST(LumvoCommandLine, ParsesTheOptionTable) {
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        bool verbose;
        std::string error;
    };
    // Only the exact long spellings and -h count as options. An "=value" form, the short "-v" and
    // a Qt-style "-platform" are unknown options. Anything without a leading dash, and a lone "-",
    // is an unexpected argument.
    const Case cases[] = {
        {{}, Action::run, false, ""},
        {{"--verbose"}, Action::run, true, ""},
        {{"--version"}, Action::showVersion, false, ""},
        {{"--help"}, Action::showHelp, false, ""},
        {{"-h"}, Action::showHelp, false, ""},
        // The first of --help and --version ends the parse; an error before it stands.
        {{"--verbose", "--help", "--bogus"}, Action::showHelp, true, ""},
        {{"--bogus", "--help"}, Action::usageError, false, "unknown option '--bogus'"},
        {{"--verbose=yes"}, Action::usageError, false, "unknown option '--verbose=yes'"},
        {{"-v"}, Action::usageError, false, "unknown option '-v'"},
        {{"-platform", "offscreen"}, Action::usageError, false, "unknown option '-platform'"},
        {{"notes.txt"}, Action::usageError, false, "unexpected argument 'notes.txt'"},
        {{"-"}, Action::usageError, false, "unexpected argument '-'"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.arguments) joined += a + " ";
        // The joined arguments, for example "--verbose --help --bogus ", label any failure so the
        // failing row can be found. The empty row gives an empty trace.
        SCOPED_TRACE(joined);
        const CommandLine parsed = parseCommandLine(c.arguments);
        EXPECT_EQ(parsed.action, c.action);
        EXPECT_EQ(parsed.verbose, c.verbose);
        EXPECT_EQ(parsed.error, c.error);
    }
}

// Adding an option to commandLineOptions() without putting each of its names and its description
// into the help text makes this test fail.
TEST(LumvoCommandLine, HelpListsEveryOptionOfTheTable) {
    const std::string help = commandLineHelp();
    // rfind starting at position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(help.rfind("Usage: lumvo", 0), 0u) << help;
    for (const CommandLineOption& option : commandLineOptions()) {
        for (const std::string& name : option.names)
            EXPECT_NE(help.find(name), std::string::npos) << name << "\n" << help;
        EXPECT_NE(help.find(option.description), std::string::npos) << help;
    }
    EXPECT_EQ(help.back(), '\n');
}

// The table's rules are these. A bare name such as "large-v3" gains "openai_whisper-".
// "whisper-tiny.en" gains only "openai_". A name already carrying an owner and underscore is kept
// as written. Anything with a slash, and "." or "..", is kept verbatim as a directory.
TEST(ModelArgument, NamesBecomeStoreModelsAndPathsStayDirectories) {
    using Kind = ModelArgument::Kind;
    const std::pair<std::string, ModelArgument> cases[] = {
        {"large-v3", {Kind::storeModel, "openai_whisper-large-v3"}},
        {"openai_whisper-large-v3", {Kind::storeModel, "openai_whisper-large-v3"}},
        {"whisper-tiny.en", {Kind::storeModel, "openai_whisper-tiny.en"}},
        {"tiny.en", {Kind::storeModel, "openai_whisper-tiny.en"}},
        {"distil-whisper_distil-large-v3", {Kind::storeModel, "distil-whisper_distil-large-v3"}},
        {"/opt/models/large-v3", {Kind::directory, "/opt/models/large-v3"}},
        {"models/large-v3", {Kind::directory, "models/large-v3"}},
        {".", {Kind::directory, "."}},
        {"..", {Kind::directory, ".."}},
    };
    for (const auto& [argument, expected] : cases) {
        SCOPED_TRACE(argument);
        const ModelArgument resolved = resolveModelArgument(argument);
        EXPECT_EQ(resolved.kind, expected.kind);
        EXPECT_EQ(resolved.value, expected.value);
    }

    // A directory in the working directory wins over the name it looks like.
    const std::filesystem::path before = std::filesystem::current_path();
    // The process id in the name keeps two concurrent runs from sharing or deleting each other's
    // folder.
    const std::filesystem::path here =
        std::filesystem::temp_directory_path() / ("lumvo-model-arg-" + std::to_string(getpid()));
    std::filesystem::create_directories(here / "tiny.en");
    // The resolution depends on the working directory, so it is changed only around the one call.
    // It is restored, and the folder removed, before any expectation, so a failure never leaves
    // the process inside the temporary tree.
    std::filesystem::current_path(here);
    const ModelArgument local = resolveModelArgument("tiny.en");
    std::filesystem::current_path(before);
    std::filesystem::remove_all(here);
    // Without this folder, "tiny.en" resolves to the store model "openai_whisper-tiny.en", as the
    // table above shows.
    EXPECT_EQ(local.kind, Kind::directory);
    EXPECT_EQ(local.value, "tiny.en");
}

}  // namespace
