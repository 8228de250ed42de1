// lumvo's command line: a table of options, parsed before the application object exists so
// that --help and --version work without a display.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CommandLine {
    enum class Action {
        run,          // start Lumvo
        showHelp,     // print commandLineHelp() on standard output, exit 0
        showVersion,  // print versionLine() on standard output, exit 0
        usageError,   // print `error` and a hint on standard error, exit kUsageErrorStatus
    };
    static constexpr int kUsageErrorStatus = 2;

    Action action = Action::run;
    bool verbose = false;
    std::string error;  // what was wrong, for usageError
};

struct CommandLineOption {
    std::vector<std::string> names;  // "--name" or "-n", the first one shown first
    std::string description;         // one line of help
    std::function<void(CommandLine&)> apply;
};

// Every option lumvo accepts, in the order --help lists them. A new option is one more row.
const std::vector<CommandLineOption>& commandLineOptions();

// `arguments` without the program name. The first of --help and --version wins over
// everything after it; an unknown option or any other argument is a usage error.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The usage line, a sentence of what lumvo does and one line per option.
std::string commandLineHelp();

// "lumvo <version>".
std::string versionLine();
