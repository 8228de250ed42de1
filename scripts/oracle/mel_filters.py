"""Mel filter banks (80 and 128 bands, 201 FFT bins) from openai-whisper's bundled assets.

usage: mel_filters.py OUT_SAFETENSORS
"""

import os
import sys

import numpy as np
import whisper
from st_write import save as save_file

from whisper_ref import metadata


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    npz = os.path.join(os.path.dirname(whisper.__file__), "assets", "mel_filters.npz")
    with np.load(npz) as f:
        tensors = {k: np.ascontiguousarray(f[k].astype(np.float32)) for k in ("mel_80", "mel_128")}
    for k, rows in (("mel_80", 80), ("mel_128", 128)):
        if tensors[k].shape != (rows, 201):
            raise SystemExit(f"{npz}: {k} has shape {tensors[k].shape}, expected ({rows}, 201)")
    save_file(tensors, sys.argv[1], metadata=metadata(
        "scripts/oracle/mel_filters.py", "openai-whisper assets/mel_filters.npz (MIT)"))


if __name__ == "__main__":
    main()
