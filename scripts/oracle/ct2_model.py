"""Reader for CTranslate2's model.bin (binary format version 2 to 6): every variable as numpy."""

import struct

import numpy as np

# CTranslate2 DataType enum values -> numpy dtypes (bf16 is kept as raw uint16 bits).
_DTYPES = {0: np.float32, 1: np.int8, 2: np.int16, 3: np.int32, 4: np.float16, 5: "bfloat16"}


class _Stream:
    def __init__(self, data: bytes, path: str):
        self.data, self.pos, self.path = data, 0, path

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise ValueError(f"{self.path}: truncated at byte {self.pos}, wanted {n} more bytes")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return struct.unpack("<H", self.take(2))[0]

    def u32(self) -> int:
        return struct.unpack("<I", self.take(4))[0]

    def string(self) -> str:
        raw = self.take(self.u16())
        return raw.rstrip(b"\0").decode("utf-8")


def read_model_bin(path: str):
    """Returns (spec name, {variable name: numpy array}, {alias: target name})."""
    with open(path, "rb") as f:
        s = _Stream(f.read(), path)
    version = s.u32()
    if not 2 <= version <= 6:
        raise ValueError(f"{path}: binary version {version}, expected 2..6")
    spec = s.string()
    s.u32()  # spec revision
    variables = {}
    for _ in range(s.u32()):
        name = s.string()
        rank = s.u8()
        shape = tuple(s.u32() for _ in range(rank))
        code = s.u8() if version >= 4 else 0
        nbytes = s.u32()
        if code not in _DTYPES:
            raise ValueError(f"{path}: variable {name} has data type {code}, expected 0..5")
        raw = s.take(nbytes)
        dtype = _DTYPES[code]
        if dtype == "bfloat16":
            bits = np.frombuffer(raw, dtype=np.uint16).astype(np.uint32) << 16
            array = bits.view(np.float32)
        else:
            array = np.frombuffer(raw, dtype=dtype)
        if array.size != int(np.prod(shape)):
            raise ValueError(f"{path}: variable {name}: {array.size} values for shape {shape}")
        variables[name] = array.reshape(shape)
    aliases = {}
    if version >= 3:
        for _ in range(s.u32()):
            alias = s.string()
            aliases[alias] = s.string()
    return spec, variables, aliases
