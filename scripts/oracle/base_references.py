"""Reference transcripts, detected languages and translations of the real multilingual base
weights, from faster-whisper on the CTranslate2 model the test model is converted from.

usage: base_references.py CT2_MODEL_DIR AUDIO_DIR OUT_JSON CLIP...
Per clip: the detected language and its probability, the five likeliest languages, for each
task (transcribe, translate) the text and every segment's token ids, and the peer's own int8
translation at the AVX2 and AVX512 levels ("translate_int8"): where int8 moves a translation by
more than two words, the translation is a close call. Settings are those of
tiny_en_transcripts.py (float32, greedy at temperature 0, no fallback, timestamps decoded,
nothing suppressed) with the language left to detection, as a dictation runs.
"""

import json
import os
import subprocess
import sys

os.environ.setdefault("HF_HUB_OFFLINE", "1")

from faster_whisper import WhisperModel  # noqa: E402
from faster_whisper.audio import decode_audio  # noqa: E402

from tiny_en_transcripts import SETTINGS  # noqa: E402


def run(model, audio, task):
    segments, info = model.transcribe(audio, language=None, task=task, **SETTINGS)
    segments = list(segments)
    eot = model.hf_tokenizer.token_to_id("<|endoftext|>")
    tokens = [t for s in segments for t in s.tokens]
    text = model.hf_tokenizer.decode([t for t in tokens if t < eot]).strip(" \t")
    return text, [list(s.tokens) for s in segments], info


def int8_translations(model_dir, audio_dir, clips):
    """Run in a child per level: CTranslate2 reads CT2_FORCE_CPU_ISA when it loads."""
    model = WhisperModel(model_dir, device="cpu", compute_type="int8", cpu_threads=2,
                         local_files_only=True)
    out = {}
    for clip in clips:
        audio = decode_audio(os.path.join(audio_dir, clip), sampling_rate=16000)
        out[clip] = run(model, audio, "translate")[0]
    print(json.dumps(out, ensure_ascii=False))


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--int8-translations":
        int8_translations(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    model_dir, audio_dir, out_json = sys.argv[1:4]
    int8 = {}
    for isa in ("AVX2", "AVX512"):
        child = subprocess.run([sys.executable, __file__, "--int8-translations", model_dir, audio_dir] + sys.argv[4:],
                               env=dict(os.environ, CT2_FORCE_CPU_ISA=isa), check=True, capture_output=True,
                               text=True)
        int8[isa] = json.loads(child.stdout)
    model = WhisperModel(model_dir, device="cpu", compute_type="float32", cpu_threads=2,
                         local_files_only=True)
    out = {}
    for clip in sys.argv[4:]:
        audio = decode_audio(os.path.join(audio_dir, clip), sampling_rate=16000)
        entry = {}
        for task in ("transcribe", "translate"):
            text, tokens, info = run(model, audio, task)
            if task == "transcribe":
                entry["language"] = info.language
                entry["language_probability"] = round(float(info.language_probability), 4)
                entry["top_languages"] = [[code, round(float(p), 4)] for code, p in info.all_language_probs[:5]]
            entry[task] = {"text": text, "segment_tokens": tokens}
            print(f"  {clip} {info.language} {info.language_probability:.4f} {task}: {text}", file=sys.stderr)
        entry["translate_int8"] = {isa: int8[isa][clip] for isa in int8}
        out[clip] = entry
    with open(out_json, "w", encoding="utf-8") as f:
        f.write("{\n" + ",\n".join(f" {json.dumps(clip)}: {json.dumps(e, ensure_ascii=False)}"
                                   for clip, e in out.items()) + "\n}\n")


if __name__ == "__main__":
    main()
