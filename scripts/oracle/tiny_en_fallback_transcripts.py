"""Reference transcripts of the real tiny.en weights with temperature fallback on.

usage: tiny_en_fallback_transcripts.py CT2_MODEL_DIR AUDIO_DIR OUT_JSON CLIP...

faster-whisper on the CTranslate2 model with the dictation settings: temperatures 0.0 to 1.0
by 0.2 (best_of 5 when sampling), thresholds compression 2.4, average log-probability -1.0,
no-speech 0.6, no conditioning on earlier text, no VAD, timestamps decoded, nothing
suppressed, no maximum initial timestamp. Per clip: the text and each segment's start, end,
tokens and the temperature of its window. Sampling is random: only windows decoded at
temperature 0 can be compared exactly (the `all_greedy` flag says whether every one was).
"""

import json
import os
import sys

from tiny_en_transcripts import SETTINGS, WhisperModel, transcribe

FALLBACK = dict(SETTINGS, temperature=[0.0, 0.2, 0.4, 0.6, 0.8, 1.0], best_of=5)


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    model_dir, audio_dir, out_json = sys.argv[1:4]
    model = WhisperModel(model_dir, device="cpu", compute_type="float32", cpu_threads=2,
                         local_files_only=True)
    SETTINGS.clear()
    SETTINGS.update(FALLBACK)
    out = {}
    for clip in sys.argv[4:]:
        text, segments = transcribe(model, os.path.join(audio_dir, clip))
        for s in segments:
            print(f"  {clip} [{s.start:6.2f} -> {s.end:6.2f}] t={s.temperature} {s.text}", file=sys.stderr)
        out[clip] = dict(text=text, all_greedy=all(s.temperature == 0.0 for s in segments),
                         segments=[dict(start=round(s.start, 2), end=round(s.end, 2), temperature=s.temperature,
                                        tokens=list(s.tokens)) for s in segments])
    with open(out_json, "w", encoding="utf-8") as f:
        f.write("{\n" + ",\n".join(f" {json.dumps(c)}: {json.dumps(v, ensure_ascii=False)}" for c, v in out.items())
                + "\n}\n")


if __name__ == "__main__":
    main()
