// lumvo-transcribe as a program: output forms and exit codes, on the small committed model.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "TestSupport.h"

using namespace enginetest;

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs the program with stderr merged into the captured output.
ProgramRun run(const std::string& args) {
    const char* build = std::getenv("LUMVO_BUILD_DIR");
    const std::string cmd = std::string(build ? build : LUMVO_DEFAULT_BUILD_DIR) + "/lumvo-transcribe " + args + " 2>&1";
    ProgramRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int s = pclose(p);
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return r;
}

const std::string kModel = "--backend fast --model " + goldenDir() + "/tiny-random";

TEST(CommandLine, PrintsOneLinePerFileOrJson) {
    const std::string clip = fixtureDir() + "/audio/picovoice_test_de.wav";
    const ProgramRun text = run(kModel + " --language de " + clip + " " + clip);
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;

    const ProgramRun json = run(kModel + " --json --translate " + clip);
    ASSERT_EQ(json.status, 0) << json.out;
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_TRUE(j.contains("text"));
    EXPECT_TRUE(j["segments"].is_array());
    EXPECT_FALSE(j["language"].get<std::string>().empty());
    EXPECT_GT(j["timings"]["encoder_s"].get<double>(), 0.0);
}

TEST(CommandLine, BadInputExitsNonZeroWithAClearMessage) {
    struct Case {
        std::string args, needle;
        int status;
    };
    const Case cases[] = {
        {kModel + " /nonexistent/clip.wav", "/nonexistent/clip.wav: cannot open", 1},
        {kModel + " " + goldenDir() + "/CONVENTIONS.md", "not a WAV file", 1},
        {"--model /nonexistent/model " + fixtureDir() + "/audio/picovoice_test_de.wav", "/nonexistent/model", 1},
        {kModel + " --backend gpu " + fixtureDir() + "/audio/picovoice_test_de.wav", "unknown backend", 1},
        {kModel + " --compute-type fp16 " + fixtureDir() + "/audio/picovoice_test_de.wav", "unknown compute type \"fp16\"", 2},
        {kModel + " --language xx " + fixtureDir() + "/audio/picovoice_test_de.wav", "\"xx\"", 1},
        {kModel, "usage", 2},
        {kModel + " --frobnicate x.wav", "unknown option", 2},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.needle), std::string::npos) << c.args << "\n" << r.out;
    }
}

}  // namespace
