"""Release-to-text of the CTranslate2-based peer, timed as lumvo-bench times the engine: the
log-mel of a 5 s utterance, the encoder, the prompt (start, English, transcribe, no
timestamps) and 20 greedy tokens (end of text suppressed, so that every run decodes 20).

usage: peer_release.py CT2_MODEL_DIR COMPUTE_TYPE [RUNS]
Prints one JSON line: load_s, first_release_to_text_s (the first after load) and
release_to_text_s (the median of RUNS more, default 3). Two threads, as the engine's bench on
this machine; CT2_FORCE_CPU_ISA in the environment sets the peer's instruction set.
"""

import json
import sys
import time

import ctranslate2
import numpy as np
from faster_whisper.feature_extractor import FeatureExtractor

TOKENS = 20
# This CTranslate2 generates max_length / 2 tokens after a 4-token Whisper prompt here
# (measured: 24 gives 12, 40 gives 20); the count is checked on every run.
MAX_LENGTH = 2 * TOKENS


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    model_dir, compute_type = sys.argv[1:3]
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 3
    t0 = time.perf_counter()
    model = ctranslate2.models.Whisper(model_dir, device="cpu", compute_type=compute_type,
                                       intra_threads=2, inter_threads=1)
    load = time.perf_counter() - t0
    n_mels = model.n_mels
    extractor = FeatureExtractor(feature_size=n_mels)
    # The engine bench's utterance.
    i = np.arange(5 * 16000, dtype=np.float64)
    audio = (0.1 * np.sin(i * 0.05) * np.sin(i * 0.0003)).astype(np.float32)
    tokenizer = json.load(open(f"{model_dir}/tokenizer.json", encoding="utf-8"))
    ids = {t["content"]: t["id"] for t in tokenizer["added_tokens"]}
    eot = ids["<|endoftext|>"]
    prompt = [ids["<|startoftranscript|>"], ids["<|en|>"], ids["<|transcribe|>"], ids["<|notimestamps|>"]]

    def release():
        start = time.perf_counter()
        padded = np.concatenate([audio, np.zeros(30 * 16000, np.float32)])
        features = extractor(padded)[:, :3000]
        result = model.generate(ctranslate2.StorageView.from_array(features[None].astype(np.float32)),
                                [prompt], beam_size=1, max_length=MAX_LENGTH,
                                suppress_tokens=[eot], suppress_blank=False)
        elapsed = time.perf_counter() - start
        generated = len(result[0].sequences_ids[0])
        if generated != TOKENS:
            raise SystemExit(f"peer_release: {generated} tokens generated, expected {TOKENS}")
        return elapsed

    first = release()
    times = sorted(release() for _ in range(runs))
    print(json.dumps({"compute_type": compute_type, "load_s": round(load, 4),
                      "first_release_to_text_s": round(first, 4),
                      "release_to_text_s": round(times[len(times) // 2], 4)}))


if __name__ == "__main__":
    main()
