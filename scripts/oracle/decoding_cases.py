"""Reference decoding of one window on the committed random-weight multilingual models.

usage: decoding_cases.py GOLDEN_DIR FIXTURES_DIR OUT_JSON

For each small model and clip of random_models.py: the language-token probabilities after the
start token (openai-whisper's detect_language on the first window as long-form transcription
builds it), and for each task the prompt openai-whisper builds with the detected language
(start, language, task) and its greedy window: DecodingTask at temperature 0 with Whisper's
timestamp rules only (no suppressed tokens, no blank suppression, no maximum initial
timestamp), at most 224 tokens. Greedy decisions before the first near-tie are marked stable.
"""

import json
import os
import sys

import torch
import whisper
from whisper.decoding import DecodingOptions, decode, detect_language
from whisper.tokenizer import get_tokenizer

from random_models import SMALL_MODELS, STABLE_MARGIN, reference_outputs
from whisper_ref import load_model_dir, log_mel_window, read_wav_16k

GENERATOR = "scripts/oracle/decoding_cases.py"


@torch.no_grad()
def window_case(model, tok, audio, n_vocab):
    mel = log_mel_window(audio, model.dims.n_mels)
    enc = model.encoder(mel[None])
    _, probs = detect_language(model, enc)
    probs = probs[0]
    detected = max(probs, key=probs.get)
    case = dict(detected_language=detected,
                language_probs={code: float(f"{p:.6g}") for code, p in probs.items()},
                tasks={})
    for task in ("transcribe", "translate"):
        task_tok = get_tokenizer(multilingual=True, num_languages=n_vocab - 51766, language=detected, task=task)
        options = DecodingOptions(task=task, language=None, temperature=0.0, sample_len=224,
                                  without_timestamps=False, suppress_tokens="", suppress_blank=False,
                                  max_initial_timestamp=None, fp16=False)
        result = decode(model, mel, options)
        # The same greedy loop with its logit margins, to know which decisions are near-ties.
        tensors, info = reference_outputs(model, tok, audio, detected, task)
        tokens = tensors["tokens"].tolist()
        if result.tokens != tokens or result.language != detected:
            raise SystemExit(f"decode() and the plain greedy loop disagree ({task})")
        case["tasks"][task] = dict(
            prompt=list(task_tok.sot_sequence), tokens=tokens, stable_steps=int(info["stable_steps"]),
            ended_with_eot=info["ended_with_eot"], avg_logprob=float(f"{result.avg_logprob:.6g}"),
            no_speech_prob=float(f"{result.no_speech_prob:.6g}"),
            compression_ratio=float(f"{result.compression_ratio:.6g}"))
        print(f"  {task}: prompt {case['tasks'][task]['prompt']}, {len(tokens)} tokens, stable "
              f"{info['stable_steps']}, avg {result.avg_logprob:.3f}, cr {result.compression_ratio:.3f}",
              file=sys.stderr)
    return case


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    golden, fixtures, out_json = sys.argv[1:]
    torch.set_num_threads(2)
    out = {"generator": GENERATOR, "stable_margin": STABLE_MARGIN, "models": {}}
    for name, recipe in SMALL_MODELS.items():
        model = load_model_dir(os.path.join(golden, name))
        n_vocab = model.dims.n_vocab
        tok = get_tokenizer(multilingual=True, num_languages=n_vocab - 51766)
        out["models"][name] = {}
        for clip, *_ in recipe["clips"]:
            print(f"{name} {clip}", file=sys.stderr)
            audio = read_wav_16k(os.path.join(fixtures, "audio", clip))
            out["models"][name][clip] = window_case(model, tok, audio, n_vocab)
    with open(out_json, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
