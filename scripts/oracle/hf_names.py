"""Tensor name mapping between openai-whisper's state dict and Hugging Face Whisper names."""

import re

_LAYER = [
    (r"attn\.query\.", "self_attn.q_proj."),
    (r"attn\.key\.", "self_attn.k_proj."),
    (r"attn\.value\.", "self_attn.v_proj."),
    (r"attn\.out\.", "self_attn.out_proj."),
    (r"attn_ln\.", "self_attn_layer_norm."),
    (r"cross_attn\.query\.", "encoder_attn.q_proj."),
    (r"cross_attn\.key\.", "encoder_attn.k_proj."),
    (r"cross_attn\.value\.", "encoder_attn.v_proj."),
    (r"cross_attn\.out\.", "encoder_attn.out_proj."),
    (r"cross_attn_ln\.", "encoder_attn_layer_norm."),
    (r"mlp\.0\.", "fc1."),
    (r"mlp\.2\.", "fc2."),
    (r"mlp_ln\.", "final_layer_norm."),
]

_TOP = {
    "encoder.conv1.weight": "model.encoder.conv1.weight",
    "encoder.conv1.bias": "model.encoder.conv1.bias",
    "encoder.conv2.weight": "model.encoder.conv2.weight",
    "encoder.conv2.bias": "model.encoder.conv2.bias",
    "encoder.positional_embedding": "model.encoder.embed_positions.weight",
    "encoder.ln_post.weight": "model.encoder.layer_norm.weight",
    "encoder.ln_post.bias": "model.encoder.layer_norm.bias",
    "decoder.token_embedding.weight": "model.decoder.embed_tokens.weight",
    "decoder.positional_embedding": "model.decoder.embed_positions.weight",
    "decoder.ln.weight": "model.decoder.layer_norm.weight",
    "decoder.ln.bias": "model.decoder.layer_norm.bias",
}


def openai_to_hf(name: str) -> str:
    if name in _TOP:
        return _TOP[name]
    m = re.fullmatch(r"(encoder|decoder)\.blocks\.(\d+)\.(.*)", name)
    if not m:
        raise KeyError(f"no Hugging Face name for openai-whisper tensor {name}")
    part, index, rest = m.groups()
    rest_hf = None
    for pattern, repl in _LAYER:  # anchored at the start: "attn." never matches "cross_attn."
        if re.match(pattern, rest):
            rest_hf = re.sub("^" + pattern, repl, rest)
            break
    if rest_hf is None:
        raise KeyError(f"no Hugging Face name for openai-whisper tensor {name}")
    return f"model.{part}.layers.{index}.{rest_hf}"


def hf_to_openai_state(hf: dict, openai_names) -> dict:
    """Builds an openai-whisper state dict (by its names) from Hugging Face tensors."""
    out = {}
    for name in openai_names:
        hf_name = openai_to_hf(name)
        if hf_name not in hf:
            raise KeyError(f"missing tensor {hf_name} (for {name})")
        out[name] = hf[hf_name]
    return out
