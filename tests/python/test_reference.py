"""The references themselves, against hand-worked values (no module needed)."""
import numpy as np
import pytest

import qv_reference as ref


def element_at(K, N, bits, sm):
    """(r, c) of the element stored at each position."""
    pos = ref.layout_positions(K, N, bits, sm)
    where = np.empty((K * N, 2), dtype=np.int64)
    r, c = np.meshgrid(np.arange(K), np.arange(N), indexing="ij")
    where[pos.ravel()] = np.stack([r.ravel(), c.ravel()], axis=1)
    return [tuple(x) for x in where]


def test_layout_worked_examples():
    e = element_at(128, 64, 8, 80)
    assert e[:16] == [(0, 0), (8, 0), (1, 0), (9, 0), (2, 0), (10, 0), (3, 0), (11, 0),
                      (4, 0), (12, 0), (5, 0), (13, 0), (6, 0), (14, 0), (7, 0), (15, 0)]
    assert e[16:18] == [(16, 0), (24, 0)] and e[31] == (31, 0)
    assert e[64:66] == [(0, 1), (8, 1)]
    assert e[128:130] == [(64, 0), (72, 0)]
    assert e[256] == (0, 2)
    # 4-bit, in nibbles: byte 0 holds rows 0 and 8, byte 1 rows 16 and 24, byte 2 rows 1 and 9.
    e = element_at(64, 64, 4, 80)
    assert e[:6] == [(0, 0), (8, 0), (16, 0), (24, 0), (1, 0), (9, 0)]
    assert e[30:34] == [(23, 0), (31, 0), (32, 0), (40, 0)]
    assert e[64] == (0, 1) and e[256] == (0, 4)
    e = element_at(32, 8, 8, 70)
    assert e[:8] == [(0, 0), (0, 2), (0, 1), (0, 3), (0, 4), (0, 6), (0, 5), (0, 7)]
    assert e[8] == (1, 0)
    e = element_at(2, 8, 4, 70)
    assert e[:8] == [(0, 0), (0, 2), (0, 4), (0, 6), (0, 1), (0, 3), (0, 5), (0, 7)]


def test_bias_of_stored_values():
    q = np.array([[-128, 127, 0, 1]] * 64).T.reshape(64, 4)
    out = ref.preprocess(np.tile(q, (1, 16))[:, :64], 8, 70).view(np.uint8)
    assert set(np.unique(out)) == {0, 255, 128, 129}


@pytest.mark.parametrize("column, bits, scale, expected", [
    ([2.0, -2.0, 1.0, 0.015625], 8, 0.015625, [127, -128, 64, 1]),
    ([1.0, 0.5, -0.25], 8, 1 / 128, [127, 64, -32]),
    ([4.0, -4.0, 1.0], 4, 0.5, [7, -8, 2]),
    ([0.75, 0.0, -0.75], 4, 0.09375, [7, 0, -8]),
    ([1.0, 2.5 / 128, -2.5 / 128], 8, 1 / 128, [127, 3, -3]),
    ([0.0, 0.0], 8, 0.0, [127, 127]),
    ([0.0, 0.0], 4, 0.0, [-8, -8]),
])
def test_quantize_hand_values(column, bits, scale, expected):
    q, s = ref.quantize(np.array(column, dtype=np.float32)[:, None], bits)
    assert s[0] == np.float32(scale)
    assert q[:, 0].tolist() == expected


def test_pack_int4_low_nibble_first():
    packed = ref.pack(np.array([[1, -1, -8, 7]]), 4).view(np.uint8)
    assert packed.tolist() == [[0xF1, 0x78]]
    assert ref.unpack_int4(packed.view(np.int8)).tolist() == [[1, -1, -8, 7]]
