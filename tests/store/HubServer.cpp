// Starting, stopping and querying the stand-in hub process.
#include "HubServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Uses the source tree named by the environment variable when it is set and non-empty, so an empty
// value falls back to the path fixed at build time.
std::string serverScript() {
    if (const char* source = std::getenv("LUMVO_SOURCE_DIR"); source != nullptr && *source != '\0')
        return std::string(source) + "/tests/store/hub_server.py";
    return LUMVO_HUB_SERVER_SCRIPT;
}

}  // namespace

// The server is secure exactly when a certificate path is given, and the request log always lives
// in the work directory.
HubServer::HubServer(const std::filesystem::path& root, const std::filesystem::path& workDirectory,
                     const std::vector<std::string>& faults,
                     const std::filesystem::path& tlsCertificate)
    : secure_(!tlsCertificate.empty()), logFile_(workDirectory / "hub-requests.tsv") {
    // Clears the log left by an earlier server in the same work directory, so that requests() and
    // count() see only this server's requests.
    std::filesystem::remove(logFile_);
    const std::string script = serverScript();
    const std::string errors = (workDirectory / "hub-server.err").string();
    std::vector<std::string> arguments = {"python3",     script,  "--root",
                                          root.string(), "--log", logFile_.string()};
    if (secure_) {
        // The same PEM file is passed as both certificate and key, since it holds both.
        for (const char* option : {"--tls-cert", "--tls-key"}) {
            arguments.push_back(option);
            arguments.push_back(tlsCertificate.string());
        }
    }
    for (const std::string& fault : faults) {
        arguments.push_back("--fault");
        arguments.push_back(fault);
    }
    int ports[2];
    if (::pipe(ports) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child, stdout goes into the pipe so that the server's port line reaches the parent,
    // and stderr is appended to the error file that the exception message points to.
    if (pid_ == 0) {
        ::dup2(ports[1], STDOUT_FILENO);
        if (FILE* err = std::fopen(errors.c_str(), "a")) ::dup2(fileno(err), STDERR_FILENO);
        ::close(ports[0]);
        ::close(ports[1]);
        // execvp needs a null-terminated array of mutable pointers, which here point into the
        // strings of `arguments`.
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
    ::close(ports[1]);
    std::string line;
    pollfd watch{ports[0], POLLIN, 0};
    // Reads until a newline arrives, or until 20 s pass with no data, or the child closes its end:
    // a server that dies early gives EOF here rather than a hang.
    while (line.find('\n') == std::string::npos && ::poll(&watch, 1, 20000) > 0) {
        char buffer[128];
        const ssize_t got = ::read(ports[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    ::close(ports[0]);
    int storagePort = 0;
    // Expects a line such as "PORTS 41000 41001", which sets hubPort_ to 41000; on any other text
    // the child is killed before throwing, so no server outlives a failed constructor.
    if (std::sscanf(line.c_str(), "PORTS %d %d", &hubPort_, &storagePort) != 2) {
        stop();
        throw std::runtime_error("the test hub did not start; see " + errors);
    }
}

HubServer::~HubServer() {
    stop();
}

// Can be called repeatedly: pid_ becomes -1 after the child has been signalled and reaped, so the
// destructor's call after an explicit stop() does nothing.
void HubServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Reads the log file afresh on every call, one request per line with tab-separated fields; a
// missing log gives an empty list and missing trailing fields stay empty.
std::vector<HubServer::Request> HubServer::requests() const {
    std::vector<Request> result;
    std::ifstream in(logFile_);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Request request;
        std::getline(fields, request.server, '\t');
        std::getline(fields, request.method, '\t');
        std::getline(fields, request.path, '\t');
        std::getline(fields, request.range, '\t');
        std::getline(fields, request.authorization, '\t');
        result.push_back(request);
    }
    return result;
}

// Drops any query before matching, so "/a/b/config.json?x=1" counts for "config.json", and the
// leading "/" in the suffix keeps "myconfig.json" from matching.
int HubServer::count(const std::string& server, const std::string& method,
                     const std::string& file) const {
    int n = 0;
    const std::string suffix = "/" + file;
    for (const Request& request : requests()) {
        const std::string path = request.path.substr(0, request.path.find('?'));
        if (request.server == server && request.method == method && path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++n;
    }
    return n;
}
