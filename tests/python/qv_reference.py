"""Independent numpy references of the per-column quantization and of the preprocessed weight
layout, written from their closed forms (not from the library's steps)."""
import numpy as np


def quantize(weight, bits):
    """Symmetric per-column quantization of [..., K, N]: (signed integers, scales).

    All arithmetic in fp32: scale = max|w| / 2^(bits-1) per column, x = roundf(w / scale)
    (halves away from zero), clamped to the signed range; NaN goes to 127 (8-bit) or -8
    (4-bit). Scales are returned in the weight's dtype (fp16 by round-to-nearest-even).
    """
    w = np.asarray(weight)
    w32 = w.astype(np.float32)
    magnitude = np.abs(w32)
    magnitude = np.where(np.isnan(magnitude), np.float32(0), magnitude)
    scale32 = (magnitude.max(axis=-2) * np.float32(1.0 / 2 ** (bits - 1))).astype(np.float32)
    with np.errstate(all="ignore"):
        x = (w32 / scale32[..., None, :]).astype(np.float32)
        rounded = np.sign(x) * np.floor(np.abs(x).astype(np.float64) + 0.5)
        if bits == 8:
            q = np.where(np.isnan(rounded) | (rounded >= 127), 127, np.maximum(rounded, -128))
        else:
            # float to int32 of NaN or an out-of-range value gives INT_MIN, clamped to -8.
            bad = np.isnan(rounded) | (np.abs(rounded) >= 2.0 ** 31)
            q = np.where(bad, -8, np.clip(rounded, -8, 7))
    return q.astype(np.int64), scale32.astype(w.dtype)


def pack(q, bits):
    """Row-major bytes of signed integers [..., K, N]: one per byte, or two per byte with the
    even column in the low nibble."""
    q = np.asarray(q, dtype=np.int64)
    if bits == 8:
        return q.astype(np.int8)
    nibbles = (q & 0xF).astype(np.uint8)
    return (nibbles[..., 0::2] | (nibbles[..., 1::2] << 4)).view(np.int8)


def unpack_int4(packed):
    """Inverse of pack(q, 4)."""
    b = np.asarray(packed).view(np.uint8).astype(np.int64)
    lo, hi = b & 0xF, b >> 4
    q = np.stack([lo, hi], axis=-1).reshape(*b.shape[:-1], b.shape[-1] * 2)
    return np.where(q >= 8, q - 16, q)


def layout_positions(K, N, bits, sm):
    """Position of element (r, c) in the preprocessed buffer: bytes (8-bit) or nibbles (4-bit)."""
    r, c = np.meshgrid(np.arange(K), np.arange(N), indexing="ij")
    if 70 <= sm <= 74:
        p = r * N + c
        if bits == 8:
            return 4 * (p // 4) + np.array([0, 2, 1, 3])[p % 4]
        q = p % 8
        return 8 * (p // 8) + q // 2 + 4 * (q % 2)
    if 75 <= sm <= 89:
        if bits == 8:
            return (2 * K * (c // 2) + 128 * (r // 64) + 64 * (c % 2) + 16 * ((r % 64) // 16)
                    + 2 * (r % 8) + (r % 16) // 8)
        return (4 * K * (c // 4) + 256 * (r // 64) + 64 * (c % 4) + 32 * ((r % 64) // 32)
                + 4 * (r % 8) + (r % 32) // 8)
    raise ValueError(f"no layout for SM {sm}")


def preprocess(q, bits, sm):
    """The preprocessed buffer (int8, K*N*bits/8 bytes) of signed integers q [K, N]."""
    q = np.asarray(q, dtype=np.int64)
    K, N = q.shape
    pos = layout_positions(K, N, bits, sm).ravel()
    assert np.array_equal(np.sort(pos), np.arange(K * N)), "layout is not a permutation"
    if bits == 8:
        out = np.zeros(K * N, dtype=np.uint8)
        out[pos] = (q + 128).astype(np.uint8).ravel()
        return out.view(np.int8)
    nibbles = np.zeros(K * N, dtype=np.uint8)
    nibbles[pos] = ((q + 8) & 0xF).astype(np.uint8).ravel()
    return (nibbles[0::2] | (nibbles[1::2] << 4)).view(np.int8)
