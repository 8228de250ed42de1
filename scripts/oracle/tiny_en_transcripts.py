"""Reference transcripts of the real tiny.en weights, from faster-whisper on the CTranslate2 model.

usage: tiny_en_transcripts.py CT2_MODEL_DIR AUDIO_DIR OUT_TSV CLIP...
Writes OUT_TSV (file, text) and beside it OUT_TSV with .tsv replaced by _segments.json
(per clip: the segments' start, end, token ids and text).
Settings follow the engine's decoding table: float32, greedy (beam 1) at temperature 0 with
no fallback, no VAD, no conditioning on earlier text, timestamps decoded, no suppressed
tokens, no blank suppression, no maximum initial timestamp (30 s = the whole window).
"""

import json
import os
import sys

os.environ.setdefault("HF_HUB_OFFLINE", "1")

from faster_whisper import WhisperModel  # noqa: E402
from faster_whisper.audio import decode_audio  # noqa: E402

SETTINGS = dict(
    beam_size=1,
    best_of=1,
    temperature=[0.0],
    vad_filter=False,
    condition_on_previous_text=False,
    without_timestamps=False,
    suppress_tokens=[],
    suppress_blank=False,
    max_initial_timestamp=30.0,
    compression_ratio_threshold=2.4,
    log_prob_threshold=-1.0,
    no_speech_threshold=0.6,
    word_timestamps=False,
)


def transcribe(model, path):
    audio = decode_audio(path, sampling_rate=16000)
    segments, info = model.transcribe(audio, language="en", task="transcribe", **SETTINGS)
    segments = list(segments)
    tokens = [t for s in segments for t in s.tokens]
    eot = model.hf_tokenizer.token_to_id("<|endoftext|>")
    text = model.hf_tokenizer.decode([t for t in tokens if t < eot])
    return text.strip(" \t"), segments


def main():
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    model_dir, audio_dir, out_tsv = sys.argv[1:4]
    model = WhisperModel(model_dir, device="cpu", compute_type="float32", cpu_threads=2,
                         local_files_only=True)
    rows = ["file\ttext"]
    details = {}
    for clip in sys.argv[4:]:
        text, segments = transcribe(model, os.path.join(audio_dir, clip))
        if "\t" in text or "\n" in text:
            raise SystemExit(f"{clip}: transcript holds a tab or newline: {text!r}")
        for s in segments:
            print(f"  {clip} [{s.start:6.2f} -> {s.end:6.2f}] {s.text}", file=sys.stderr)
        rows.append(f"{clip}\t{text}")
        details[clip] = [dict(start=round(s.start, 2), end=round(s.end, 2), tokens=list(s.tokens),
                              text=s.text) for s in segments]
    with open(out_tsv, "w", encoding="utf-8") as f:
        f.write("\n".join(rows) + "\n")
    with open(out_tsv[:-len(".tsv")] + "_segments.json", "w", encoding="utf-8") as f:
        # One segment per line keeps diffs readable.
        f.write("{\n" + ",\n".join(
            f" {json.dumps(clip)}: [\n  " + ",\n  ".join(json.dumps(s, ensure_ascii=False) for s in segs) + "\n ]"
            for clip, segs in details.items()) + "\n}\n")


if __name__ == "__main__":
    main()
