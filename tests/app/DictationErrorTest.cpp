// The error kinds: case names, descriptions and the textual form used in reports; log lines.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "DictationError.h"
#include "Log.h"

// Pins down how each DictationError case reports itself: its index from which(), its case name,
// and its description, which what() also returns. The failure reason, recovery suggestion and help
// anchor stay null, and every case hashes into a set. textualForm gives the case name for a thrown
// DictationError but the what() text for any other exception. The log tests capture logLine output
// through setLogObserver and check that control characters inside one message are flattened, so
// each message stays on a single line.
TEST(DictationErrorTest, EveryCaseHasItsNameAndDescription) {
    struct Row {
        DictationError::Case c;
        const char* name;
        const char* description;
    };
    // Rows follow the declaration order of the cases, because the loop checks which() against the
    // row index; a row out of place fails on that check.
    const Row rows[] = {
        {DictationError::modelNotLoaded, "modelNotLoaded", "Whisper model is not loaded"},
        {DictationError::emptyAudio, "emptyAudio", "No audio frames to transcribe"},
        {DictationError::audioFormatError, "audioFormatError", "Failed to create target audio format"},
        {DictationError::audioConverterError, "audioConverterError", "Failed to create audio converter"},
        {DictationError::microphonePermissionDenied, "microphonePermissionDenied",
         "Microphone permission was denied"},
        {DictationError::accessibilityPermissionDenied, "accessibilityPermissionDenied",
         "Accessibility permission was denied"},
        {DictationError::modelDownloadFailed, "modelDownloadFailed",
         "Failed to download the Whisper model"},
        {DictationError::noMicrophone, "noMicrophone", "No microphone was found"},
        {DictationError::soundServerUnreachable, "soundServerUnreachable",
         "The sound server is not reachable"},
        {DictationError::recordingInterrupted, "recordingInterrupted",
         "The microphone or the sound server went away during the recording"},
    };
    // Each insert must succeed, which proves that no two cases compare equal to each other.
    std::unordered_set<DictationError> seen;
    for (int i = 0; i < int(std::size(rows)); ++i) {
        const Row& row = rows[i];
        DictationError e(row.c);
        EXPECT_EQ(static_cast<int>(e.which()), i);
        EXPECT_STREQ(e.caseName(), row.name);
        EXPECT_STREQ(e.errorDescription(), row.description);
        EXPECT_STREQ(e.what(), row.description);
        EXPECT_EQ(e.failureReason(), nullptr);
        EXPECT_EQ(e.recoverySuggestion(), nullptr);
        EXPECT_EQ(e.helpAnchor(), nullptr);
        EXPECT_TRUE(seen.insert(e).second);
        // For a DictationError, textualForm reports the case name, not the description; a plain
        // std::runtime_error reports its what() text instead, as the next test shows.
        EXPECT_EQ(textualForm(std::make_exception_ptr(e)), row.name);
    }
    // A DictationError compares equal to a bare Case value, and the set lookup below accepts a
    // bare Case too.
    EXPECT_EQ(DictationError(DictationError::emptyAudio), DictationError::emptyAudio);
    EXPECT_TRUE(seen.count(DictationError::emptyAudio));
}

TEST(DictationErrorTest, OtherErrorsReportTheirOwnDescription) {
    EXPECT_EQ(textualForm(std::make_exception_ptr(std::runtime_error("Connection refused"))),
              "Connection refused");
}

// Errors can quote hostile files: a log line never spans two lines, whatever it carries.
TEST(LogLineTest, ControlCharactersBecomeSpaces) {
    std::vector<std::string> lines;
    // The observer receives each finished line; it is set back to empty right after logging so
    // that later tests do not write into this vector.
    setLogObserver([&lines](const std::string& line) { lines.push_back(line); });
    logLine("[Lumvo] Setup failed: bad entry \"\n[Lumvo] Ready!\r\x1b[2K\x7f\"");
    setLogObserver({});
    // Each of \n, \r, \x1b and \x7f becomes one space: the \r and \x1b give the two spaces after
    // "Ready!", and \x7f gives the space before the closing quote.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[Lumvo] Setup failed: bad entry \" [Lumvo] Ready!  [2K \""});
}
