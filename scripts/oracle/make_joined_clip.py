"""Writes a 16 kHz clip longer than one 30 s window from different recordings, joined with
0.5 s of digital silence between them.

usage: make_joined_clip.py OUT_WAV IN_WAV...   (inputs: 16 kHz mono, 16-bit PCM or 32-bit float;
output 16-bit PCM)
"""

import struct
import sys
import wave

import numpy as np


def read_16k_mono(path: str) -> np.ndarray:
    """int16 samples of a 16 kHz mono WAV holding 16-bit PCM or 32-bit float (format 3)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a RIFF WAVE file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise SystemExit(f"{path}: no fmt or data chunk")
    tag, channels, rate, _, _, bits = fmt
    if channels != 1 or rate != 16000:
        raise SystemExit(f"{path}: need 16 kHz mono, got {channels} channels at {rate} Hz")
    if tag == 1 and bits == 16:
        return np.frombuffer(samples, dtype="<i2")
    if tag == 3 and bits == 32:
        x = np.frombuffer(samples, dtype="<f4")
        return np.clip(np.round(x * 32768.0), -32768, 32767).astype("<i2")
    raise SystemExit(f"{path}: need 16-bit PCM or 32-bit float, got format {tag} with {bits} bits")


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    out, sources = sys.argv[1], sys.argv[2:]
    parts = []
    for src in sources:
        if parts:
            parts.append(np.zeros(8000, dtype="<i2"))
        parts.append(read_16k_mono(src))
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.concatenate(parts).tobytes())


if __name__ == "__main__":
    main()
