"""Random-weight Whisper models (openai-whisper, seeded) and their reference outputs.

usage: random_models.py GOLDEN_DIR FIXTURES_DIR
       random_models.py --full NAME OUT_DIR FIXTURES_DIR [--reference]
       random_models.py --real-tiny-en MODEL_DIR FIXTURES_DIR
NAME is one of large-v3, large-v3-turbo, tiny-full (full real dimensions, F16, made on demand);
--reference also writes OUT_DIR/reference/<clip stem>.safetensors as for the small models.

Small models keep the real vocabularies and mel counts but use narrow layers so that they can
be committed; each is written as a model directory (config.json, tokenizer.json,
model.safetensors) and outputs/<model>/<clip stem>.safetensors holds the reference log-mel,
encoder output, raw logits at the prompt and first generated positions, and greedy tokens.
The reference computes in F32 from exactly the stored (F16/BF16-rounded) values.
"""

import json
import os
import shutil
import sys

import numpy as np
import torch
from st_write import save as save_file
from whisper.decoding import ApplyTimestampRules
from whisper.model import Whisper
from whisper.tokenizer import get_tokenizer

from hf_names import openai_to_hf
from whisper_ref import (content_frames, dims_from_config, load_model_dir, log_mel_window, metadata,
                         read_wav_16k)

GENERATOR = "scripts/oracle/random_models.py"
SAMPLE_LEN = 224
LOGIT_STEPS = 1  # generated positions with logits stored, after the prompt
STABLE_MARGIN = 0.02  # a greedy step whose best two logits are closer than this may flip

SMALL_MODELS = {
    # name: (base config, tokenizer dir, overrides, storage dtype, seed, clips)
    "tiny-random": dict(
        base="whisper-large-v3", tokenizer="whisper-tiny", dtype=torch.float16, seed=1001,
        overrides=dict(d_model=32, encoder_attention_heads=2, decoder_attention_heads=2,
                       encoder_layers=2, decoder_layers=2, encoder_ffn_dim=128,
                       decoder_ffn_dim=128, num_hidden_layers=2, num_mel_bins=80,
                       vocab_size=51865, torch_dtype="float16"),
        clips=[("1272-141231-0002.wav", "en", "transcribe", True),
               ("picovoice_test_de.wav", "de", "translate", False)]),
    "large-v3-shape-small": dict(
        base="whisper-large-v3", tokenizer="whisper-large-v3", dtype=torch.bfloat16, seed=1002,
        overrides=dict(d_model=32, encoder_attention_heads=1, decoder_attention_heads=1,
                       encoder_layers=2, decoder_layers=2, encoder_ffn_dim=128,
                       decoder_ffn_dim=128, num_hidden_layers=2, torch_dtype="bfloat16"),
        clips=[("1272-141231-0002.wav", "en", "transcribe", True),
               ("picovoice_test_ja.wav", "ja", "translate", False)]),
}


def random_model(config: dict, seed: int) -> Whisper:
    """Seeded random weights; layer norms and the decoder positions get random values too.

    With PyTorch's default init the tied token embedding dominates the decoder's residual
    stream and greedy decoding repeats one token; larger positions (std 2) and cross-attention
    and MLP output projections scaled by 3 let the position and the audio steer the output.
    """
    torch.manual_seed(seed)
    model = Whisper(dims_from_config(config))
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("ln.weight") or name.endswith("ln_post.weight") or "_ln.weight" in name:
                p.copy_(1.0 + 0.1 * torch.randn_like(p))
            elif name.endswith("ln.bias") or name.endswith("ln_post.bias") or "_ln.bias" in name:
                p.copy_(0.1 * torch.randn_like(p))
            elif name == "decoder.positional_embedding":
                p.copy_(2.0 * torch.randn_like(p))
        for block in model.decoder.blocks:
            block.cross_attn.out.weight.mul_(3.0)
            block.mlp[2].weight.mul_(3.0)
    return model


def write_model_dir(model: Whisper, config: dict, tokenizer_json: str, out_dir: str, dtype, source: str):
    os.makedirs(out_dir, exist_ok=True)
    tensors = {}
    for name, t in model.state_dict().items():
        if name == "alignment_heads":
            continue
        tensors[openai_to_hf(name)] = t.detach().to(dtype).contiguous()
    save_file(tensors, os.path.join(out_dir, "model.safetensors"),
              metadata={"format": "pt", **metadata(GENERATOR, source)})
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump(config, f, indent=2, sort_keys=True)
        f.write("\n")
    shutil.copyfile(tokenizer_json, os.path.join(out_dir, "tokenizer.json"))


def check_tokenizer(tok, tokenizer_json: str):
    """openai-whisper's bundled tokenizer must agree with tokenizer.json on the special ids."""
    with open(tokenizer_json) as f:
        added = {t["content"]: t["id"] for t in json.load(f)["added_tokens"]}
    for text, ours in (("<|endoftext|>", tok.eot), ("<|startoftranscript|>", tok.sot),
                       ("<|transcribe|>", tok.transcribe), ("<|translate|>", tok.translate),
                       ("<|notimestamps|>", tok.no_timestamps), ("<|0.00|>", tok.timestamp_begin)):
        if text in added and added[text] != ours:
            raise SystemExit(f"{tokenizer_json}: {text} is {added[text]}, openai-whisper says {ours}")


@torch.no_grad()
def reference_outputs(model: Whisper, tok, audio: np.ndarray, language: str, task: str):
    mel = log_mel_window(audio, model.dims.n_mels)
    enc = model.encoder(mel[None])
    if language is None:  # English-only model: the start token alone
        prompt = [tok.sot]
    else:
        prompt = [tok.sot, tok.to_language_token(language),
                  tok.transcribe if task == "transcribe" else tok.translate]
    rules = ApplyTimestampRules(tok, sample_begin=len(prompt), max_initial_timestamp_index=None)
    tokens = torch.tensor([prompt])
    generated, margins, ended = [], [], False
    cache, hooks = model.install_kv_cache_hooks()
    try:
        fresh = tokens
        for _ in range(SAMPLE_LEN):
            logits = model.decoder(fresh, enc, kv_cache=cache)[:, -1].float()
            rules.apply(logits, tokens)
            top2 = torch.topk(logits[0], 2).values
            margins.append(float(top2[0] - top2[1]))
            nxt = int(logits[0].argmax())
            if nxt == tok.eot:
                ended = True
                break
            generated.append(nxt)
            tokens = torch.cat([tokens, torch.tensor([[nxt]])], dim=1)
            fresh = tokens[:, -1:]
    finally:
        for h in hooks:
            h.remove()
    rows = min(tokens.shape[1], len(prompt) + LOGIT_STEPS)
    logits_rows = model.decoder(tokens[:, :rows], enc)[0].float()
    stable = next((i for i, m in enumerate(margins) if m < STABLE_MARGIN), len(margins))
    lang_ids = list(tok.all_language_tokens)
    row0 = logits_rows[0]
    detected = tok.all_language_codes[int(torch.argmax(row0[lang_ids]))] if language else "en"
    return dict(
        log_mel=mel.contiguous(),
        encoder_out=enc[0].contiguous(),
        prompt=torch.tensor(prompt, dtype=torch.int64),
        logits=logits_rows.contiguous(),
        tokens=torch.tensor(generated, dtype=torch.int64),
    ), dict(content_frames=min(content_frames(audio), 3000), ended_with_eot=ended, min_top2_margin=f"{min(margins):.4g}", stable_steps=stable,
            timestamp_tokens=sum(t >= tok.timestamp_begin for t in generated), detected_language=detected,
            text=tok.decode([t for t in generated if t < tok.eot]))


def build_config(fixtures: str, recipe: dict, name: str) -> dict:
    with open(os.path.join(fixtures, "models", recipe["base"], "config.json")) as f:
        config = json.load(f)
    config.update(recipe["overrides"])
    config["_name_or_path"] = f"lumvo/{name}"
    return config


def make_small(golden: str, fixtures: str):
    torch.set_num_threads(2)
    for name, recipe in SMALL_MODELS.items():
        config = build_config(fixtures, recipe, name)
        tokenizer_json = os.path.join(fixtures, "models", recipe["tokenizer"], "tokenizer.json")
        model_dir = os.path.join(golden, name)
        source = (f"openai-whisper random init, seed {recipe['seed']}; config from "
                  f"{recipe['base']} with narrow layers; tokenizer.json of {recipe['tokenizer']}")
        write_model_dir(random_model(config, recipe["seed"]), config, tokenizer_json, model_dir,
                        recipe["dtype"], source)
        model = load_model_dir(model_dir)
        n_vocab = config["vocab_size"]
        # multilingual vocabularies: 51 766 text and fixed special tokens plus one per language
        tok = get_tokenizer(multilingual=True, num_languages=n_vocab - 51766)
        check_tokenizer(tok, tokenizer_json)
        out_dir = os.path.join(golden, "outputs", name)
        os.makedirs(out_dir, exist_ok=True)
        for clip, language, task, keep_mel in recipe["clips"]:
            audio = read_wav_16k(os.path.join(fixtures, "audio", clip))
            tensors, info = reference_outputs(model, tok, audio, language, task)
            if not keep_mel:
                del tensors["log_mel"]
            path = os.path.join(out_dir, os.path.splitext(clip)[0] + ".safetensors")
            save_file(tensors, path, metadata=metadata(
                GENERATOR, f"openai-whisper reference forward pass on {name}", clip=clip, model=name,
                task=task, language=language, **info))
            print(f"{name} {clip}: {len(tensors['tokens'])} tokens ({len(set(tensors['tokens'].tolist()))} "
                  f"distinct, {info['timestamp_tokens']} timestamps), eot={info['ended_with_eot']}, "
                  f"margin {info['min_top2_margin']}, stable {info['stable_steps']}, "
                  f"detected {info['detected_language']}",
                  file=sys.stderr)


FULL_MODELS = {
    # name: (config overrides on the real large-v3 config.json, tokenizer dir, seed)
    "large-v3": ({}, "whisper-large-v3", 2001),
    "large-v3-turbo": (dict(decoder_layers=4), "whisper-large-v3", 2002),
    "tiny-full": (dict(d_model=384, encoder_attention_heads=6, decoder_attention_heads=6, encoder_layers=4,
                  decoder_layers=4, encoder_ffn_dim=1536, decoder_ffn_dim=1536, num_hidden_layers=4,
                  num_mel_bins=80, vocab_size=51865, torch_dtype="float32"), "whisper-tiny", 2003),
}
FULL_CLIPS = [("1272-141231-0002.wav", "en", "transcribe", True),
              ("picovoice_test_de.wav", "de", "translate", False)]


def make_full(name: str, out_dir: str, fixtures: str, reference: bool):
    if name not in FULL_MODELS:
        raise SystemExit(f"unknown model {name}; expected one of {', '.join(FULL_MODELS)}")
    overrides, tokenizer_dir, seed = FULL_MODELS[name]
    torch.set_num_threads(os.cpu_count() or 2)
    with open(os.path.join(fixtures, "models", "whisper-large-v3", "config.json")) as f:
        config = json.load(f)
    config.update(overrides)
    if overrides:
        config["_name_or_path"] = f"lumvo/{name}-random"
    tokenizer_json = os.path.join(fixtures, "models", tokenizer_dir, "tokenizer.json")
    model_file = os.path.join(out_dir, "model.safetensors")
    if not os.path.exists(model_file):
        model = random_model(config, seed)
        source = f"openai-whisper random init, seed {seed}; real large-v3 config.json" + (
            f" with {overrides}" if overrides else "")
        write_model_dir(model, config, tokenizer_json, out_dir, torch.float16, source)
        pre = os.path.join(fixtures, "models", "whisper-large-v3", "preprocessor_config.json")
        if config["num_mel_bins"] == 128:
            shutil.copyfile(pre, os.path.join(out_dir, "preprocessor_config.json"))
        del model
    ref_dir = os.path.join(out_dir, "reference")
    wanted = [os.path.join(ref_dir, os.path.splitext(c[0])[0] + ".safetensors") for c in FULL_CLIPS]
    if not reference or all(os.path.exists(p) for p in wanted):
        return
    model = load_model_dir(out_dir)
    tok = get_tokenizer(multilingual=True, num_languages=config["vocab_size"] - 51766)
    check_tokenizer(tok, tokenizer_json)
    os.makedirs(ref_dir, exist_ok=True)
    for clip, language, task, keep_mel in FULL_CLIPS:
        path = os.path.join(ref_dir, os.path.splitext(clip)[0] + ".safetensors")
        if os.path.exists(path):
            continue
        audio = read_wav_16k(os.path.join(fixtures, "audio", clip))
        tensors, info = reference_outputs(model, tok, audio, language, task)
        if not keep_mel:
            del tensors["log_mel"]
        save_file(tensors, path + ".tmp", metadata=metadata(
            GENERATOR, f"openai-whisper reference forward pass on {name} (random)", clip=clip,
            model=name, task=task, language=language, **info))
        os.replace(path + ".tmp", path)
        print(f"{name} {clip}: {len(tensors['tokens'])} tokens, stable {info['stable_steps']}",
              file=sys.stderr)


def make_real_tiny_en(model_dir: str, fixtures: str):
    """Reference outputs of the converted real tiny.en weights, in MODEL_DIR/reference/."""
    torch.set_num_threads(os.cpu_count() or 2)
    model = load_model_dir(model_dir)
    tok = get_tokenizer(multilingual=False)
    check_tokenizer(tok, os.path.join(model_dir, "tokenizer.json"))
    ref_dir = os.path.join(model_dir, "reference")
    os.makedirs(ref_dir, exist_ok=True)
    clip = "1272-141231-0002.wav"
    path = os.path.join(ref_dir, os.path.splitext(clip)[0] + ".safetensors")
    audio = read_wav_16k(os.path.join(fixtures, "audio", clip))
    tensors, info = reference_outputs(model, tok, audio, None, "transcribe")
    save_file(tensors, path + ".tmp", metadata=metadata(
        GENERATOR, "openai-whisper reference forward pass on the real tiny.en weights", clip=clip,
        model="tiny.en", task="transcribe", language="en", **info))
    os.replace(path + ".tmp", path)
    print(f"tiny.en {clip}: {len(tensors['tokens'])} tokens, stable {info['stable_steps']}: {info['text']}",
          file=sys.stderr)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--real-tiny-en":
        make_real_tiny_en(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3:
        make_small(*sys.argv[1:])
    elif len(sys.argv) in (5, 6) and sys.argv[1] == "--full":
        make_full(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:] == ["--reference"])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
