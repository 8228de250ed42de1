// Release-to-text latency of a whole dictation: build/lumvo under the headless desktop, the
// model from a loopback hub, a spoken sentence into the virtual microphone. For each
// dictation: key release -> recording stopped -> transcribed -> text in the focused field.
// Usage (inside scripts/desktop-session): dictation-latency-bench MODEL_DIR [ROUNDS]
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "DesktopTestSupport.h"
#include "LumvoProcess.h"

namespace {

// Returns the middle value for an odd count, the mean of the two middle values for an even count,
// and 0 when empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    // Needs at least the model directory and a display for the key presses and the focused field.
    // Exit code 2 marks a usage error.
    if (args.isEmpty() || qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "usage: scripts/desktop-session -- %s MODEL_DIR [ROUNDS]\n", argv[0]);
        return 2;
    }
    const QString modelDir = QDir(args[0]).absolutePath();
    const int rounds = args.size() > 1 ? args[1].toInt() : 5;
    const QString here = QCoreApplication::applicationDirPath();
    qputenv("LUMVO_BUILD_DIR", here.toUtf8());
    qputenv("LUMVO_TEST_PROGRAMS_DIR", (here + "/tests").toUtf8());
    if (qEnvironmentVariableIsEmpty("LUMVO_SOURCE_DIR"))
        qputenv("LUMVO_SOURCE_DIR", QDir(here + "/..").absolutePath().toUtf8());

    QTemporaryDir tmp;
    // Each file of the model directory is linked into the temporary hub tree under this repository
    // path, which HubServer then serves to the program through HF_ENDPOINT.
    const QString repo = tmp.filePath("hub/openai/whisper-large-v3");
    QDir().mkpath(repo);
    for (const QString& f : QDir(modelDir).entryList(QDir::Files))
        QFile::link(modelDir + "/" + f, repo + "/" + f);
    const QString sentence = "Please send the report to the team before Friday.";
    runTool("espeak-ng", {"-w", tmp.filePath("sentence.wav"), sentence});

    HubServer hub(tmp.filePath("hub"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HF_ENDPOINT", hub.endpoint());
    // Data and config go to fresh temporary directories, so the program starts with nothing left
    // over from an earlier run.
    env.insert("XDG_DATA_HOME", tmp.filePath("data"));
    env.insert("XDG_CONFIG_HOME", tmp.filePath("config"));
    LumvoProcess lumvo(env);
    // Waits up to 600 s for the ready line; without it there is nothing to time.
    if (lumvo.waitForLine("[Lumvo] Ready! Hold Alt+Space to dictate.", 600000) < 0) {
        std::fprintf(stderr, "the program did not become ready\n");
        return 1;
    }
    Peer field({"field"});
    if (startFocusedField(field).isEmpty()) return 1;

    std::vector<double> stop, transcription, paste, total;
    std::printf("%-4s %10s %15s %10s %10s  (ms)\n", "run", "stop", "transcription", "paste", "total");
    for (int i = 0; i < rounds; ++i) {
        const QString before = field.fieldText();
        // The line count is taken before the key press, so the searches below only see lines
        // printed during this round.
        int from = static_cast<int>(lumvo.lines.size());
        xdotool({"keydown", "alt+space"});
        lumvo.waitForLine("[Lumvo] Recording started", 5000, from);
        runTool("paplay", {tmp.filePath("sentence.wav")}, 30000);
        spin(300);
        from = static_cast<int>(lumvo.lines.size());
        // The release time on the program's elapsed clock, which every stage below is measured
        // against.
        const qint64 released = lumvo.elapsedMs();
        xdotool({"keyup", "space", "alt"});
        qint64 arrived = -1;
        // The assignment inside the condition records the time of the first poll that sees the
        // field changed. That time is also the condition's value, so it stops the wait only when
        // it is nonzero.
        waitUntil([&] { return field.fieldText() != before && (arrived = lumvo.elapsedMs()); }, 120000);
        int stopped = lumvo.find("[Lumvo] Stopped: ", from);
        int done = lumvo.find("[Lumvo] Transcribed: ", from);
        if (arrived < 0 || stopped < 0 || done < 0) {
            std::fprintf(stderr, "dictation %d did not complete\n", i + 1);
            return 1;
        }
        // Stop runs from release to the Stopped line, transcription from Stopped to Transcribed,
        // paste from Transcribed to the changed field, and total from release to the changed
        // field.
        stop.push_back(lumvo.lines[stopped].ms - released);
        transcription.push_back(lumvo.lines[done].ms - lumvo.lines[stopped].ms);
        paste.push_back(arrived - lumvo.lines[done].ms);
        total.push_back(arrived - released);
        std::printf("%-4d %10.0f %15.0f %10.0f %10.0f\n", i + 1, stop.back(), transcription.back(),
                    paste.back(), total.back());
        spin(600);
        // Types a space after the text. The next round reads its starting text after this, so only
        // the next dictation can change it.
        xdotool({"type", " "});
    }
    std::printf("%-4s %10.0f %15.0f %10.0f %10.0f\n", "med", median(stop), median(transcription),
                median(paste), median(total));
    std::printf("(text: \"%s\")\n", field.fieldText().toUtf8().constData());
    return 0;
}
