"""Checks a converted tiny.en model directory against CTranslate2 on the original model.bin.

usage: check_conversion.py CT2_MODEL_DIR CONVERTED_DIR WAV_16K
The converted weights, loaded into openai-whisper, must give the encoder output that
CTranslate2 computes (to float32 rounding) and the same greedy transcript as faster-whisper.
Exits non-zero on a mismatch.
"""

import os
import sys

import ctranslate2
import numpy as np
import torch
import whisper

from tiny_en_transcripts import transcribe
from faster_whisper import WhisperModel
from whisper_ref import load_model_dir, log_mel_window, read_wav_16k


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    ct2_dir, converted_dir, wav = sys.argv[1:]
    torch.set_num_threads(2)
    audio = read_wav_16k(wav)
    model = load_model_dir(converted_dir)
    mel = log_mel_window(audio, model.dims.n_mels)

    with torch.no_grad():
        ours = model.encoder(mel[None]).numpy()[0]
    ct2 = ctranslate2.models.Whisper(ct2_dir, device="cpu", compute_type="float32", intra_threads=2)
    theirs = np.array(ct2.encode(ctranslate2.StorageView.from_array(np.ascontiguousarray(mel[None].numpy())), to_cpu=True))[0]
    err = np.abs(ours - theirs).max()
    scale = np.abs(theirs).max()
    print(f"encoder output: max |diff| {err:.3g} (max |value| {scale:.3g})")
    if not err <= 1e-3 * scale:
        raise SystemExit("encoder outputs differ: the conversion is wrong")

    options = dict(language="en", task="transcribe", temperature=0.0, condition_on_previous_text=False,
                   suppress_tokens=[], suppress_blank=False, max_initial_timestamp=None, fp16=False,
                   compression_ratio_threshold=2.4, logprob_threshold=-1.0, no_speech_threshold=0.6)
    result = whisper.transcribe(model, audio, **options)
    ours_text = result["text"].strip(" \t")
    fw = WhisperModel(ct2_dir, device="cpu", compute_type="float32", cpu_threads=2, local_files_only=True)
    theirs_text, _ = transcribe(fw, wav)
    print(f"openai-whisper on converted weights: {ours_text}")
    print(f"faster-whisper on model.bin:         {theirs_text}")
    if ours_text != theirs_text:
        raise SystemExit("transcripts differ: the conversion is wrong")
    print("conversion check passed")


if __name__ == "__main__":
    main()
