// lumvo-transcribe as a program: output forms and exit codes, on the small committed model.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "engine/cpu/CpuLevel.h"
#include "engine/io/ModelConfig.h"

using namespace enginetest;

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs the program with stderr merged into the captured output, LUMVO_CPU_ISA set to cpuIsa
// when given.
ProgramRun run(const std::string& args, const std::string& cpuIsa = "") {
    const char* build = std::getenv("LUMVO_BUILD_DIR");
    const std::string env = cpuIsa.empty() ? "" : "LUMVO_CPU_ISA='" + cpuIsa + "' ";
    const std::string cmd = env + std::string(build ? build : LUMVO_DEFAULT_BUILD_DIR) +
                            "/lumvo-transcribe " + args + " 2>&1";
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

    // A CTranslate2 directory: its config.json lacks every key the engine reads, and that is
    // not what the user needs to hear.
    TempDir ct2;
    writeFile(ct2.file("config.json"),
              R"({"alignment_heads": [[3, 1]], "lang_ids": [50259], "suppress_ids": [1]})");
    writeFile(ct2.file("model.bin"), std::string(64, '\0'));
    writeFile(ct2.file("vocabulary.txt"), "!\n");
    const ProgramRun r =
        run("--model " + ct2.path.string() + " " + fixtureDir() + "/audio/picovoice_test_de.wav");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("CTranslate2 model (model.bin), which must be converted"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("d_model"), std::string::npos) << r.out;
}

}  // namespace

namespace {

struct MeasuredRun {
    int status = -1;
    std::string out;
    long peakKilobytes = -1;  // the program's largest resident set
};

// Runs lumvo-transcribe with `args` under /usr/bin/time, stdout and stderr captured together.
// The peak comes from time, a small process the program is forked from: a process started
// straight from this one would count this test program's memory as its own.
MeasuredRun runMeasured(const std::vector<std::string>& args) {
    const char* build = std::getenv("LUMVO_BUILD_DIR");
    const std::string program =
        std::string(build ? build : LUMVO_DEFAULT_BUILD_DIR) + "/lumvo-transcribe";
    TempDir tmp;
    const std::string peakFile = tmp.file("peak");
    std::vector<std::string> all = {"/usr/bin/time", "-f", "%M", "-o", peakFile, program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    MeasuredRun r;
    if (pipe(pipeFds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        r.out = "cannot run /usr/bin/time";
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The last line; a failing program's exit status is reported on the line before.
    std::ifstream peak(peakFile);
    for (std::string line; std::getline(peak, line);)
        if (!line.empty()) r.peakKilobytes = std::atol(line.c_str());
    return r;
}

// Hostile model files end the program with one line and status 1, with bounded memory: a 1 MB
// config.json of nested brackets (a crash), dimensions far beyond Whisper's (gigabytes were
// allocated before the weights were checked), a weights file missing what the config asks for.
TEST(CommandLine, HostileModelFilesFailInOneLineWithBoundedMemory) {
    const std::string golden = goldenDir() + "/tiny-random";
    const std::string clip = fixtureDir() + "/audio/picovoice_test_de.wav";
    const auto config =
        nlohmann::json::parse(engine::readTextFile(golden + "/config.json", "config"));
    struct Case {
        const char* what;
        std::string configText;
        std::string weights;  // empty: the golden model's
        std::string needle;
    };
    std::vector<Case> cases;
    auto edited = [&](const char* key, int value) -> std::string {
        auto c = config;
        c[key] = value;
        return c.dump();
    };
    cases.push_back({"nested brackets",
                     "{\"d_model\": " + std::string(500000, '[') + std::string(500000, ']') + "}",
                     "", "deeper than 32 levels"});
    cases.push_back({"a million source positions", edited("max_source_positions", 1000000), "",
                     "\"max_source_positions\" is 1000000, expected 1500"});
    // A model 4096 wide whose file holds its first convolution only: refused before the second
    // convolution's 200 MB are set aside.
    auto wide = config;
    wide["d_model"] = 4096;
    const int mels = config["num_mel_bins"];
    cases.push_back(
        {"a wide config over a nearly empty file", std::string(wide.dump()),
         safetensorsBytes({{"model.encoder.conv1.weight",
                            {{4096, mels, 3}, std::vector<float>(size_t(4096) * mels * 3)}},
                           {"model.encoder.conv1.bias", {{4096}, std::vector<float>(4096)}}}),
         "\"model.encoder.conv2.weight\" is missing"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir model;
        writeFile(model.file("config.json"), c.configText);
        std::filesystem::copy_file(golden + "/tokenizer.json", model.file("tokenizer.json"));
        if (c.weights.empty())
            std::filesystem::copy_file(golden + "/model.safetensors",
                                       model.file("model.safetensors"));
        else
            writeFile(model.file("model.safetensors"), c.weights);
        const MeasuredRun r =
            runMeasured({"--backend", "fast", "--model", model.path.string(), clip});
        EXPECT_EQ(r.status, 1) << r.out.substr(0, 300);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out.substr(0, 300);
        EXPECT_NE(r.out.find(c.needle), std::string::npos) << r.out.substr(0, 300);
        // About 25 MB at most; the wide case took 225 MB when weights were checked as they loaded.
        EXPECT_GT(r.peakKilobytes, 0);
        EXPECT_LT(r.peakKilobytes, 100 * 1024) << r.out.substr(0, 300);
    }
}

// LUMVO_CPU_ISA: a name that is no level, or a level above the processor's, is one line and
// status 2 before any work; a lower level is reported by --verbose and transcribes.
TEST(CommandLine, CpuLevelVariable) {
    const std::string clip = fixtureDir() + "/audio/picovoice_test_de.wav";
    std::vector<std::pair<std::string, std::string>> refused = {{"bogus", "names no CPU level"}};
    if (engine::processorCpuLevel() < engine::CpuLevel::Amx)
        refused.push_back(
            {engine::cpuLevelName(engine::CpuLevel(int(engine::processorCpuLevel()) + 1)),
             "is above this processor's level"});
    for (const auto& [value, needle] : refused) {
        const ProgramRun r = run(kModel + " " + clip, value);
        EXPECT_EQ(r.status, 2) << value << "\n" << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_NE(r.out.find("LUMVO_CPU_ISA=\"" + value + "\" " + needle), std::string::npos)
            << r.out;
    }
    const ProgramRun lowered = run(kModel + " --verbose --language de " + clip, "x86-64");
    EXPECT_EQ(lowered.status, 0) << lowered.out;
    const std::string level = engine::processorCpuLevel() == engine::CpuLevel::X86_64
                                  ? "CPU level x86-64,"
                                  : "CPU level x86-64 (LUMVO_CPU_ISA; the processor has ";
    EXPECT_NE(lowered.out.find(level), std::string::npos) << lowered.out;
}

}  // namespace
