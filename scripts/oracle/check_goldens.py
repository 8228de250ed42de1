"""Recomputes the random-model goldens with a plain numpy forward pass that reads the model
directory by Hugging Face tensor names, as the engine does, and reports the differences.

usage: check_goldens.py GOLDEN_DIR FIXTURES_DIR
Exits non-zero when a difference exceeds the tolerances that README.md suggests for an F32
engine, so the goldens are known to be reproducible by an independent implementation.
"""

import json
import math
import os
import sys
import wave

import numpy as np
from safetensors.numpy import load_file
from safetensors import safe_open

TOL_MEL = 1e-4
TOL_REL = 1e-3
_erf = np.vectorize(math.erf, otypes=[np.float64])


def read_wav(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, w.getnchannels())
    return (data.astype(np.float32).mean(axis=1) / 32768.0).astype(np.float32)


def log_mel(audio, filters):
    x = np.concatenate([audio, np.zeros(480000, np.float32)]).astype(np.float64)
    x = np.pad(x, 200, mode="reflect")
    n_frames = 1 + (len(x) - 400) // 160
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 400)  # periodic Hann
    idx = np.arange(400)[None, :] + 160 * np.arange(n_frames)[:, None]
    spec = np.abs(np.fft.rfft(x[idx] * window, axis=1)) ** 2  # (frames, 201)
    mel = filters.astype(np.float64) @ spec[:-1].T
    logs = np.log10(np.maximum(mel, 1e-10))
    logs = np.maximum(logs, logs.max() - 8.0)
    window = ((logs + 4.0) / 4.0)[:, :3000].astype(np.float32)
    window[:, len(audio) // 160:] = 0.0  # long-form windows end at the audio's own frames
    return window


def gelu(x):
    return (0.5 * x * (1.0 + _erf(x.astype(np.float64) / math.sqrt(2.0)))).astype(np.float32)


def layer_norm(x, w, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * w + b


def softmax(x):
    x = x - x.max(-1, keepdims=True)
    e = np.exp(x)
    return e / e.sum(-1, keepdims=True)


class Model:
    def __init__(self, model_dir):
        with open(os.path.join(model_dir, "config.json")) as f:
            self.cfg = json.load(f)
        with safe_open(os.path.join(model_dir, "model.safetensors"), "pt") as f:
            self.t = {k: f.get_tensor(k).float().numpy() for k in f.keys()}

    def w(self, name):
        return self.t[name]

    def linear(self, x, name, bias=True):
        y = x @ self.w(name + ".weight").T
        return y + self.w(name + ".bias") if bias else y

    def attention(self, x, kv, prefix, heads, causal):
        d = x.shape[-1]
        hd = d // heads
        q = self.linear(x, prefix + ".q_proj") * hd ** -0.5
        k = self.linear(kv, prefix + ".k_proj", bias=False)
        v = self.linear(kv, prefix + ".v_proj")
        out = np.empty_like(q)
        for h in range(heads):
            s = slice(h * hd, (h + 1) * hd)
            scores = q[:, s] @ k[:, s].T
            if causal:
                scores = scores + np.triu(np.full(scores.shape, -np.inf, np.float32), 1)
            out[:, s] = softmax(scores) @ v[:, s]
        return self.linear(out, prefix + ".out_proj")

    def block(self, x, p, heads, enc=None):
        h = layer_norm(x, self.w(p + ".self_attn_layer_norm.weight"), self.w(p + ".self_attn_layer_norm.bias"))
        x = x + self.attention(h, h, p + ".self_attn", heads, causal=enc is not None)
        if enc is not None:
            h = layer_norm(x, self.w(p + ".encoder_attn_layer_norm.weight"),
                           self.w(p + ".encoder_attn_layer_norm.bias"))
            x = x + self.attention(h, enc, p + ".encoder_attn", heads, causal=False)
        h = layer_norm(x, self.w(p + ".final_layer_norm.weight"), self.w(p + ".final_layer_norm.bias"))
        return x + self.linear(gelu(self.linear(h, p + ".fc1")), p + ".fc2")

    def conv(self, x, name, stride):
        w, b = self.w(name + ".weight"), self.w(name + ".bias")  # (out, in, 3)
        xp = np.pad(x, ((0, 0), (1, 1)))
        n_out = (x.shape[1] - 1) // stride + 1
        y = sum(w[:, :, k] @ xp[:, k: k + stride * (n_out - 1) + 1: stride] for k in range(3))
        return y + b[:, None]

    def encode(self, mel):
        x = gelu(self.conv(mel, "model.encoder.conv1", 1))
        x = gelu(self.conv(x, "model.encoder.conv2", 2)).T
        x = x + self.w("model.encoder.embed_positions.weight")[: x.shape[0]]
        for i in range(self.cfg["encoder_layers"]):
            x = self.block(x, f"model.encoder.layers.{i}", self.cfg["encoder_attention_heads"])
        return layer_norm(x, self.w("model.encoder.layer_norm.weight"), self.w("model.encoder.layer_norm.bias"))

    def logits(self, ids, enc):
        emb = self.w("model.decoder.embed_tokens.weight")
        x = emb[ids] + self.w("model.decoder.embed_positions.weight")[: len(ids)]
        for i in range(self.cfg["decoder_layers"]):
            x = self.block(x, f"model.decoder.layers.{i}", self.cfg["decoder_attention_heads"], enc)
        x = layer_norm(x, self.w("model.decoder.layer_norm.weight"), self.w("model.decoder.layer_norm.bias"))
        return x @ emb.T


def rel(a, b):
    return float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-12))


def check_dir(model_dir, outputs_dir, audio_dir, filters):
    model = Model(model_dir)
    ok = True
    for name in sorted(os.listdir(outputs_dir)):
        if not name.endswith(".safetensors"):
            continue
        g = load_file(os.path.join(outputs_dir, name))
        with safe_open(os.path.join(outputs_dir, name), "np") as f:
            clip = f.metadata()["clip"]
        mel = log_mel(read_wav(os.path.join(audio_dir, clip)), filters[model.cfg["num_mel_bins"]])
        msg = []
        if "log_mel" in g:
            d = float(np.abs(mel - g["log_mel"]).max())
            msg.append(f"log_mel {d:.2e}")
            ok &= d <= TOL_MEL
        enc = model.encode(g["log_mel"] if "log_mel" in g else mel)
        r_enc = rel(enc, g["encoder_out"])
        ids = np.concatenate([g["prompt"], g["tokens"]])[: g["logits"].shape[0]]
        r_log = rel(model.logits(ids, g["encoder_out"]), g["logits"])
        msg += [f"encoder_out rel {r_enc:.2e}", f"logits rel {r_log:.2e}"]
        ok &= r_enc <= TOL_REL and r_log <= TOL_REL
        print(f"{os.path.basename(model_dir)}/{name}: " + ", ".join(msg))
    return ok


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    golden, fixtures = sys.argv[1:]
    mf = load_file(os.path.join(golden, "mel_filters.safetensors"))
    filters = {80: mf["mel_80"], 128: mf["mel_128"]}
    ok = True
    for model in ("tiny-random", "large-v3-shape-small"):
        ok &= check_dir(os.path.join(golden, model), os.path.join(golden, "outputs", model),
                        os.path.join(fixtures, "audio"), filters)
    if not ok:
        raise SystemExit("goldens differ from the independent recomputation beyond tolerance")
    print("goldens reproduced within tolerance")


if __name__ == "__main__":
    main()
