"""Writes a Hugging Face Whisper directory (config.json, tokenizer.json, model.safetensors) as a
CTranslate2 model directory, so that the CTranslate2-based peer runs on the same weights (the
inverse of convert_ct2_whisper.py; used for the random-weight large-v3 of the benchmarks).

usage: ct2_write.py HF_MODEL_DIR OUT_DIR
Weights are stored as F16 (CTranslate2 quantises them at load for int8); model.bin is binary
format version 6, WhisperSpec revision 3.
"""

import json
import os
import shutil
import struct
import sys

import numpy as np
from safetensors.numpy import load_file

_CODES = {np.dtype(np.float32): 0, np.dtype(np.int8): 1, np.dtype(np.int16): 2,
          np.dtype(np.int32): 3, np.dtype(np.float16): 4}


def _string(s: str) -> bytes:
    raw = s.encode("utf-8") + b"\0"
    return struct.pack("<H", len(raw)) + raw


def write_model_bin(path: str, variables: dict, aliases: dict):
    with open(path, "wb") as f:
        f.write(struct.pack("<I", 6) + _string("WhisperSpec") + struct.pack("<I", 3))
        f.write(struct.pack("<I", len(variables)))
        for name in sorted(variables):
            a = np.asarray(variables[name])
            a = a if a.flags.c_contiguous else a.copy()  # keeps rank 0 (ascontiguousarray does not)
            f.write(_string(name) + struct.pack("<B", a.ndim))
            f.write(b"".join(struct.pack("<I", d) for d in a.shape))
            f.write(struct.pack("<BI", _CODES[a.dtype], a.nbytes))
            f.write(a.tobytes())
        f.write(struct.pack("<I", len(aliases)))
        for alias, target in aliases.items():
            f.write(_string(alias) + _string(target))


def convert(t: dict, config: dict) -> dict:
    d = config["d_model"]
    f16 = lambda a: a.astype(np.float16)  # noqa: E731
    v = {}

    def ln(src, dst):
        v[dst + "/gamma"], v[dst + "/beta"] = f16(t[src + ".weight"]), f16(t[src + ".bias"])

    def linear(src, dst):
        v[dst + "/weight"], v[dst + "/bias"] = f16(t[src + ".weight"]), f16(t[src + ".bias"])

    def qkv(src, dst):
        v[dst + "/weight"] = f16(np.concatenate([t[src + ".q_proj.weight"], t[src + ".k_proj.weight"],
                                                 t[src + ".v_proj.weight"]]))
        v[dst + "/bias"] = f16(np.concatenate([t[src + ".q_proj.bias"], np.zeros(d, np.float32),
                                               t[src + ".v_proj.bias"]]))

    def ffn(src, dst):
        ln(src + ".final_layer_norm", dst + "/layer_norm")
        linear(src + ".fc1", dst + "/linear_0")
        linear(src + ".fc2", dst + "/linear_1")

    e = "model.encoder"
    for name in ("conv1", "conv2"):
        linear(f"{e}.{name}", f"encoder/{name}")
    v["encoder/position_encodings/encodings"] = f16(t[f"{e}.embed_positions.weight"])
    for i in range(config["encoder_layers"]):
        src, dst = f"{e}.layers.{i}", f"encoder/layer_{i}"
        ln(src + ".self_attn_layer_norm", dst + "/self_attention/layer_norm")
        qkv(src + ".self_attn", dst + "/self_attention/linear_0")
        linear(src + ".self_attn.out_proj", dst + "/self_attention/linear_1")
        ffn(src, dst + "/ffn")
    ln(f"{e}.layer_norm", "encoder/layer_norm")

    m = "model.decoder"
    v["decoder/embeddings/weight"] = f16(t[f"{m}.embed_tokens.weight"])
    v["decoder/position_encodings/encodings"] = f16(t[f"{m}.embed_positions.weight"])
    for i in range(config["decoder_layers"]):
        src, dst = f"{m}.layers.{i}", f"decoder/layer_{i}"
        ln(src + ".self_attn_layer_norm", dst + "/self_attention/layer_norm")
        qkv(src + ".self_attn", dst + "/self_attention/linear_0")
        linear(src + ".self_attn.out_proj", dst + "/self_attention/linear_1")
        ln(src + ".encoder_attn_layer_norm", dst + "/attention/layer_norm")
        linear(src + ".encoder_attn.q_proj", dst + "/attention/linear_0")
        v[dst + "/attention/linear_1/weight"] = f16(np.concatenate(
            [t[src + ".encoder_attn.k_proj.weight"], t[src + ".encoder_attn.v_proj.weight"]]))
        v[dst + "/attention/linear_1/bias"] = f16(np.concatenate(
            [np.zeros(d, np.float32), t[src + ".encoder_attn.v_proj.bias"]]))
        linear(src + ".encoder_attn.out_proj", dst + "/attention/linear_2")
        ffn(src, dst + "/ffn")
    ln(f"{m}.layer_norm", "decoder/layer_norm")

    scalars = {"decoder/activation": np.int8(3), "decoder/alibi": np.int8(0),
               "decoder/alignment_heads": np.int16(1), "decoder/alignment_layer": np.int16(-1),
               "decoder/pre_norm": np.int8(1), "decoder/scale_embeddings": np.int8(0),
               "decoder/start_from_zero_embedding": np.int8(0),
               "decoder/num_heads": np.int16(config["decoder_attention_heads"]),
               "encoder/num_heads": np.int16(config["encoder_attention_heads"])}
    v.update({k: np.array(x) for k, x in scalars.items()})
    return v


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    src, out = sys.argv[1:]
    with open(os.path.join(src, "config.json")) as f:
        config = json.load(f)
    tensors = {k: a.astype(np.float32) if a.dtype != np.float32 else a
               for k, a in load_file(os.path.join(src, "model.safetensors")).items()}
    os.makedirs(out, exist_ok=True)
    write_model_bin(os.path.join(out, "model.bin"), convert(tensors, config),
                    {"decoder/projection/weight": "decoder/embeddings/weight"})
    with open(os.path.join(src, "tokenizer.json")) as f:
        added = {t["content"]: t["id"] for t in json.load(f)["added_tokens"]}
    lang_ids = sorted(i for c, i in added.items()
                      if c.startswith("<|") and c.endswith("|>") and 2 <= len(c) - 4 <= 3 and c[2:-2].isalpha()
                      and c[2:-2].islower())
    ct2_config = {"alignment_heads": [], "lang_ids": lang_ids,
                  "suppress_ids": config.get("suppress_tokens", []),
                  "suppress_ids_begin": config.get("begin_suppress_tokens", [])}
    with open(os.path.join(out, "config.json"), "w") as f:
        json.dump(ct2_config, f)
    shutil.copyfile(os.path.join(src, "tokenizer.json"), os.path.join(out, "tokenizer.json"))
    # vocabulary.txt: one token per id (byte-level pieces hold no newline); ids the tokenizer
    # does not list are timestamps after <|notimestamps|>.
    with open(os.path.join(src, "tokenizer.json"), encoding="utf-8") as f:
        tok = json.load(f)
    by_id = {i: t for t, i in tok["model"]["vocab"].items()}
    by_id.update({i: t for t, i in added.items()})
    first_time = added["<|notimestamps|>"] + 1
    names = [by_id.get(i, f"<|{(i - first_time) * 0.02:.2f}|>") for i in range(config["vocab_size"])]
    with open(os.path.join(out, "vocabulary.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(names) + "\n")
    print(f"wrote {out}: {len(lang_ids)} languages", file=sys.stderr)


if __name__ == "__main__":
    main()
