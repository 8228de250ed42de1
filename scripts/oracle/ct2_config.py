"""Writes the Hugging Face config.json of a CTranslate2 Whisper model.bin from its dimensions.

usage: ct2_config.py CT2_MODEL_BIN FIXTURES_DIR NAME OUT_CONFIG_JSON
Starts from the large-v3 config.json of the fixtures (the fields every Whisper shares) and sets
what the weights fix: d_model, layers, heads, feed-forward widths, mel bins, vocabulary and
positions. A vocabulary of 51 864 is English-only (no language or task tokens).
"""

import json
import os
import re
import sys

from ct2_model import read_model_bin


def dimensions(variables: dict) -> dict:
    def shape(name):
        if name not in variables:
            raise SystemExit(f"ct2_config: model.bin has no variable {name}")
        return variables[name].shape

    def layers(side):
        found = {int(m.group(1)) for k in variables if (m := re.match(side + r"/layer_(\d+)/", k))}
        if found != set(range(len(found))) or not found:
            raise SystemExit(f"ct2_config: {side} layers are not numbered 0..n-1: {sorted(found)}")
        return len(found)

    d_model, n_mels, _ = shape("encoder/conv1/weight")
    vocab, _ = shape("decoder/embeddings/weight")
    return dict(
        d_model=int(d_model),
        num_mel_bins=int(n_mels),
        vocab_size=int(vocab),
        encoder_layers=layers("encoder"),
        decoder_layers=layers("decoder"),
        num_hidden_layers=layers("encoder"),
        encoder_attention_heads=int(variables["encoder/num_heads"]),
        decoder_attention_heads=int(variables["decoder/num_heads"]),
        encoder_ffn_dim=int(shape("encoder/layer_0/ffn/linear_0/weight")[0]),
        decoder_ffn_dim=int(shape("decoder/layer_0/ffn/linear_0/weight")[0]),
        max_source_positions=int(shape("encoder/position_encodings/encodings")[0]),
        max_target_positions=int(shape("decoder/position_encodings/encodings")[0]),
        torch_dtype="float32",
    )


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    model_bin, fixtures, name, out = sys.argv[1:]
    spec, variables, _ = read_model_bin(model_bin)
    if spec != "WhisperSpec":
        raise SystemExit(f"ct2_config: {model_bin} holds a {spec}, expected WhisperSpec")
    with open(os.path.join(fixtures, "models", "whisper-large-v3", "config.json")) as f:
        config = json.load(f)
    dims = dimensions(variables)
    config.update(dims)
    config["_name_or_path"] = f"openai/whisper-{name}"
    if dims["vocab_size"] == 51864:
        raise SystemExit("ct2_config: English-only vocabularies keep their own config.json")
    # Multilingual ids before large-v3's extra language: eot 50257, start 50258, no-timestamps 50363.
    if dims["vocab_size"] == 51865:
        config.update(bos_token_id=50257, eos_token_id=50257, pad_token_id=50257,
                      decoder_start_token_id=50258, begin_suppress_tokens=[220, 50257])
        config.pop("forced_decoder_ids", None)
    with open(out, "w") as f:
        json.dump(config, f, indent=2, sort_keys=True)
        f.write("\n")
    print(f"config.json for {name}: {dims}", file=sys.stderr)


if __name__ == "__main__":
    main()
