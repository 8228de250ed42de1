"""Converts a CTranslate2 Whisper model.bin into model.safetensors with Hugging Face names.

usage: convert_ct2_whisper.py CT2_MODEL_BIN CONFIG_JSON OUT_SAFETENSORS
Weights are written as F32 (CTranslate2's F16 values widen exactly). The key biases of the
fused projections are dropped: they must be zero (and cannot change attention anyway).
"""

import json
import sys

import numpy as np
from st_write import save as save_file

from ct2_model import read_model_bin


def fail(msg):
    raise SystemExit(f"convert_ct2_whisper: {msg}")


def convert(variables: dict, config: dict) -> dict:
    d = config["d_model"]

    def get(name, shape=None):
        if name not in variables:
            fail(f"model.bin has no variable {name}")
        a = variables[name].astype(np.float32)
        if shape is not None and a.shape != tuple(shape):
            fail(f"{name} has shape {a.shape}, expected {tuple(shape)} from config.json")
        return a

    def zero_bias(name, values):
        if np.abs(values).max() != 0:
            fail(f"{name}: key bias is not zero (max {np.abs(values).max()})")

    out = {}
    ffn_e, ffn_d = config["encoder_ffn_dim"], config["decoder_ffn_dim"]
    n_mels = config["num_mel_bins"]
    out["model.encoder.conv1.weight"] = get("encoder/conv1/weight", (d, n_mels, 3))
    out["model.encoder.conv1.bias"] = get("encoder/conv1/bias", (d,))
    out["model.encoder.conv2.weight"] = get("encoder/conv2/weight", (d, d, 3))
    out["model.encoder.conv2.bias"] = get("encoder/conv2/bias", (d,))
    out["model.encoder.embed_positions.weight"] = get(
        "encoder/position_encodings/encodings", (config["max_source_positions"], d))

    def ln(src, dst):
        out[dst + ".weight"] = get(src + "/gamma", (d,))
        out[dst + ".bias"] = get(src + "/beta", (d,))

    def linear(src, dst, rows, cols):
        out[dst + ".weight"] = get(src + "/weight", (rows, cols))
        out[dst + ".bias"] = get(src + "/bias", (rows,))

    def fused_qkv(src, dst):
        w, b = get(src + "/weight", (3 * d, d)), get(src + "/bias", (3 * d,))
        zero_bias(src + "/bias", b[d:2 * d])
        out[dst + ".q_proj.weight"], out[dst + ".q_proj.bias"] = w[:d], b[:d]
        out[dst + ".k_proj.weight"] = w[d:2 * d]
        out[dst + ".v_proj.weight"], out[dst + ".v_proj.bias"] = w[2 * d:], b[2 * d:]

    def ffn(src, dst, ffn_dim):
        ln(src + "/layer_norm", dst + ".final_layer_norm")
        linear(src + "/linear_0", dst + ".fc1", ffn_dim, d)
        linear(src + "/linear_1", dst + ".fc2", d, ffn_dim)

    for i in range(config["encoder_layers"]):
        src, dst = f"encoder/layer_{i}", f"model.encoder.layers.{i}"
        ln(src + "/self_attention/layer_norm", dst + ".self_attn_layer_norm")
        fused_qkv(src + "/self_attention/linear_0", dst + ".self_attn")
        linear(src + "/self_attention/linear_1", dst + ".self_attn.out_proj", d, d)
        ffn(src + "/ffn", dst, ffn_e)
    ln("encoder/layer_norm", "model.encoder.layer_norm")

    out["model.decoder.embed_tokens.weight"] = get(
        "decoder/embeddings/weight", (config["vocab_size"], d))
    out["model.decoder.embed_positions.weight"] = get(
        "decoder/position_encodings/encodings", (config["max_target_positions"], d))
    for i in range(config["decoder_layers"]):
        src, dst = f"decoder/layer_{i}", f"model.decoder.layers.{i}"
        ln(src + "/self_attention/layer_norm", dst + ".self_attn_layer_norm")
        fused_qkv(src + "/self_attention/linear_0", dst + ".self_attn")
        linear(src + "/self_attention/linear_1", dst + ".self_attn.out_proj", d, d)
        ln(src + "/attention/layer_norm", dst + ".encoder_attn_layer_norm")
        linear(src + "/attention/linear_0", dst + ".encoder_attn.q_proj", d, d)
        w, b = get(src + "/attention/linear_1/weight", (2 * d, d)), get(
            src + "/attention/linear_1/bias", (2 * d,))
        zero_bias(src + "/attention/linear_1/bias", b[:d])
        out[dst + ".encoder_attn.k_proj.weight"] = w[:d]
        out[dst + ".encoder_attn.v_proj.weight"] = w[d:]
        out[dst + ".encoder_attn.v_proj.bias"] = b[d:]
        linear(src + "/attention/linear_2", dst + ".encoder_attn.out_proj", d, d)
        ffn(src + "/ffn", dst, ffn_d)
    ln("decoder/layer_norm", "model.decoder.layer_norm")

    for name, heads in (("encoder/num_heads", "encoder_attention_heads"),
                        ("decoder/num_heads", "decoder_attention_heads")):
        if name in variables and int(variables[name]) != config[heads]:
            fail(f"{name} is {int(variables[name])}, config.json says {config[heads]}")
    return {k: np.ascontiguousarray(v) for k, v in out.items()}


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    model_bin, config_path, out_path = sys.argv[1:]
    spec, variables, _ = read_model_bin(model_bin)
    if spec != "WhisperSpec":
        fail(f"{model_bin} holds a {spec}, expected WhisperSpec")
    with open(config_path) as f:
        config = json.load(f)
    tensors = convert(variables, config)
    save_file(tensors, out_path, metadata={
        "format": "pt",
        "source": "CTranslate2 model.bin of a package-registry package",
        "generator": "scripts/oracle/convert_ct2_whisper.py",
    })
    print(f"wrote {len(tensors)} tensors to {out_path}", file=sys.stderr)


if __name__ == "__main__":
    main()
