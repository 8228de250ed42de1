"""Deterministic safetensors writer: sorted tensor names and metadata keys, so that a rerun
gives the same bytes (the safetensors package orders metadata differently per process)."""

import json

import numpy as np
import torch

_DTYPES = {
    torch.float32: "F32", torch.float16: "F16", torch.bfloat16: "BF16", torch.int64: "I64",
    torch.int32: "I32",
}


def _raw(t: torch.Tensor) -> bytes:
    t = t.detach().contiguous().cpu()
    if t.dtype == torch.bfloat16:
        return t.view(torch.int16).numpy().tobytes()  # numpy has no bf16; the bits are the same
    return t.numpy().astype(t.numpy().dtype.newbyteorder("<"), copy=False).tobytes()


def save(tensors: dict, path: str, metadata: dict):
    """tensors: name -> torch.Tensor or numpy array; metadata: str -> str. Streams the data."""
    header = {"__metadata__": {k: str(metadata[k]) for k in sorted(metadata)}}
    order, offset = [], 0
    for name in sorted(tensors):
        t = tensors[name]
        if isinstance(t, np.ndarray):
            t = torch.from_numpy(np.ascontiguousarray(t))
        if t.dtype not in _DTYPES:
            raise ValueError(f"{path}: tensor {name} has unsupported type {t.dtype}")
        size = t.numel() * t.element_size()
        header[name] = {"dtype": _DTYPES[t.dtype], "shape": list(t.shape),
                        "data_offsets": [offset, offset + size]}
        order.append((t, size))
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little"))
        f.write(text)
        for t, size in order:
            raw = _raw(t)
            assert len(raw) == size
            f.write(raw)
