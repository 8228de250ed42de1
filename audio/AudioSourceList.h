// The sound server's inputs (PulseAudio client API, served by PulseAudio and by PipeWire):
// every source that is not the monitor of an output, for the microphone choice in Settings.
#pragma once

#include <string>
#include <vector>

struct AudioSource {
    std::string name;         // the server's source name, what a recording asks for
    std::string description;  // what the user reads ("Blue Yeti Analog Stereo")
};

struct AudioSourceList {
    std::vector<AudioSource> sources;  // in the server's order
    std::string defaultSource;         // the default source's name; empty when none
    std::string error;                 // why the list is empty: no server, no answer
};

// Asks the server once. Blocks for at most about PulseAudioInput::serverTimeoutMs per step
// (connect, server info, source list) when the server hangs; any thread.
AudioSourceList listAudioSources();
