"""Writes a 41 s 16 kHz clip for multi-window decoding: a LibriSpeech clip three times with
0.5 s of digital silence between the copies.

usage: make_long_clip.py SOURCE_WAV OUT_WAV
"""

import sys
import wave

import numpy as np


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    src, out = sys.argv[1:]
    with wave.open(src, "rb") as w:
        if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, 16000):
            raise SystemExit(f"{src}: need 16 kHz mono 16-bit PCM")
        clip = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    gap = np.zeros(8000, dtype="<i2")
    data = np.concatenate([clip, gap, clip, gap, clip])
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(data.tobytes())


if __name__ == "__main__":
    main()
