/*
 * Parses arguments against one static option table, builds the help text from the same table, and
 * gives the version line. Each option's apply sets fields of a CommandLine. Parsing stops at the
 * first argument no option names, and at the first option that moves the action away from run.
 */
#include "CommandLine.h"

#include <algorithm>

#include "LumvoVersion.h"

const std::vector<CommandLineOption>& commandLineOptions() {
    // Built once on first use and shared by parsing and help, so the row order here is the listing
    // order.
    static const std::vector<CommandLineOption> options = {
        {{"--verbose"},
         "also log each transcribed segment with its times",
         [](CommandLine& c) { c.verbose = true; }},
        {{"--version"},
         "print the version and exit",
         [](CommandLine& c) { c.action = CommandLine::Action::showVersion; }},
        {{"--help", "-h"},
         "print this help and exit",
         [](CommandLine& c) { c.action = CommandLine::Action::showHelp; }},
    };
    return options;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    for (const std::string& argument : arguments) {
        const CommandLineOption* match = nullptr;
        for (const CommandLineOption& option : commandLineOptions()) {
            if (std::find(option.names.begin(), option.names.end(), argument) != option.names.end())
                match = &option;
        }
        if (!match) {
            result.action = CommandLine::Action::usageError;
            // "-x" is an unknown option, while "foo" or a lone "-" is an unexpected argument.
            result.error = argument.size() > 1 && argument[0] == '-'
                               ? "unknown option '" + argument + "'"
                               : "unexpected argument '" + argument + "'";
            return result;
        }
        match->apply(result);
        // For "--version --bogus" the result is showVersion and "--bogus" is never examined;
        // "--verbose" leaves run in place, so parsing continues.
        if (result.action != CommandLine::Action::run) return result;
    }
    return result;
}

std::string commandLineHelp() {
    std::string text =
        "Usage: lumvo [OPTION]...\n"
        "Push-to-talk dictation: hold the shortcut (Alt+Space unless changed in Settings), speak,\n"
        "and let go; the text is typed into the focused application. Lumvo lives in the system\n"
        "tray; diagnostics go to standard output.\n"
        "\n"
        "Options:\n";
    for (const CommandLineOption& option : commandLineOptions()) {
        std::string names;
        for (const std::string& name : option.names) names += (names.empty() ? "" : ", ") + name;
        std::string line = "  " + names;
        // Pads to at least 20 columns with at least two spaces: "  --help, -h" is 12 characters
        // and is padded to 20, so descriptions line up.
        line.resize(std::max<size_t>(line.size() + 2, 20), ' ');
        text += line + option.description + "\n";
    }
    return text;
}

std::string versionLine() {
    return std::string("lumvo ") + LUMVO_VERSION;
}
