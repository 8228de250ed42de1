"""Shared helpers: openai-whisper models from safetensors model directories, WAV input, goldens."""

import json
import os
import wave

import numpy as np
import torch
from safetensors.torch import load_file

import whisper
from whisper.model import ModelDimensions, Whisper

from hf_names import hf_to_openai_state

FORMAT_VERSION = "1"


def dims_from_config(config: dict) -> ModelDimensions:
    if config["encoder_attention_heads"] != config["decoder_attention_heads"]:
        raise ValueError("openai-whisper needs equal encoder and decoder head counts")
    for key in ("encoder_ffn_dim", "decoder_ffn_dim"):
        if config.get(key, 4 * config["d_model"]) != 4 * config["d_model"]:
            raise ValueError(f"openai-whisper needs {key} = 4 * d_model")
    return ModelDimensions(
        n_mels=config["num_mel_bins"],
        n_audio_ctx=config["max_source_positions"],
        n_audio_state=config["d_model"],
        n_audio_head=config["encoder_attention_heads"],
        n_audio_layer=config["encoder_layers"],
        n_vocab=config["vocab_size"],
        n_text_ctx=config["max_target_positions"],
        n_text_state=config["d_model"],
        n_text_head=config["decoder_attention_heads"],
        n_text_layer=config["decoder_layers"],
    )


def load_model_dir(model_dir: str) -> Whisper:
    """openai-whisper model in F32 holding exactly the values stored in model.safetensors."""
    with open(os.path.join(model_dir, "config.json")) as f:
        config = json.load(f)
    model = Whisper(dims_from_config(config))
    hf = {k: v.float() for k, v in load_file(os.path.join(model_dir, "model.safetensors")).items()}
    state = model.state_dict()
    names = [n for n in state if n != "alignment_heads"]
    loaded = hf_to_openai_state(hf, names)
    for n in names:
        if tuple(loaded[n].shape) != tuple(state[n].shape):
            raise ValueError(f"{n}: shape {tuple(loaded[n].shape)}, expected {tuple(state[n].shape)}")
    # The encoder positions are a buffer in openai-whisper: overwrite it with the stored copy.
    model.load_state_dict({**state, **loaded}, strict=True)
    model.encoder.positional_embedding.copy_(loaded["encoder.positional_embedding"])
    return model.float().eval()


def read_wav_16k(path: str) -> np.ndarray:
    """Mono float32 samples at 16 kHz from a 16-bit PCM WAV file (16 kHz files only)."""
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getframerate() != 16000:
            raise ValueError(f"{path}: need 16-bit PCM at 16 kHz, got {8 * w.getsampwidth()}-bit "
                             f"at {w.getframerate()} Hz")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        data = data.reshape(-1, w.getnchannels()).astype(np.float32).mean(axis=1)
    return (data / 32768.0).astype(np.float32)


def log_mel_window(audio: np.ndarray, n_mels: int) -> torch.Tensor:
    """The first window as long-form transcription feeds it to the encoder: the log-mel of the
    audio padded with 30 s of zeros, cut after the audio's own frames (len // 160), then
    filled up to 3000 frames with zeros (in the log-mel domain, not silence)."""
    mel = whisper.log_mel_spectrogram(torch.from_numpy(audio), n_mels, padding=whisper.audio.N_SAMPLES)
    content = mel.shape[-1] - whisper.audio.N_FRAMES
    window = mel[:, : min(content, whisper.audio.N_FRAMES)]
    return whisper.pad_or_trim(window, whisper.audio.N_FRAMES).float()


def content_frames(audio: np.ndarray) -> int:
    return len(audio) // whisper.audio.HOP_LENGTH


def metadata(generator: str, source: str, **extra) -> dict:
    md = {"format_version": FORMAT_VERSION, "generator": generator, "source": source}
    md.update({k: str(v) for k, v in extra.items()})
    return md
