"""The toolkit's hash limits (kit/hash_limits.hpp), through the test-only module _hashprobe: hashes as the
interpreter gives them, and the count of distinct keys of one hash by the keys' own equality."""
from decimal import Decimal

import pytest

import _hashprobe as H

MODULUS = 2 ** 61 - 1


@pytest.mark.parametrize("number", [0, 1, -1, -2, 255, -256, MODULUS - 1, MODULUS, -MODULUS, 2 ** 64 + 7,
                                    -(2 ** 200) + 3, 10 ** 4299, -(10 ** 4299)])
def test_int_hash_from_bytes_is_the_interpreters(number):
    raw = number.to_bytes((number.bit_length() + 8) // 8 or 1, "little", signed=True)
    assert H.int_hash(raw) == hash(number)


@pytest.mark.parametrize("value, counted", [
    (2 ** 70, True), (True, True), (1.5, True), (complex(MODULUS, -1), True), (Decimal("1e40"), True),
    (float("nan"), False), (complex(0, float("nan")), False), (Decimal("NaN"), False),
    ("text", False), (b"raw", False), ((1, 2), False), (None, False)])
def test_number_hash_takes_the_numbers_that_collide(value, counted):
    assert H.number_hash(value) == (hash(value) if counted else None)


def one_hash(count, make):
    return [make(k) for k in range(1, count + 1)]


@pytest.mark.parametrize("numbers, expected", [
    (one_hash(100, lambda k: k * MODULUS), 0),
    (one_hash(101, lambda k: k * MODULUS), 101),
    (one_hash(150, lambda k: k * MODULUS) * 3, 150),  # a key given again counts once
    (one_hash(101, lambda k: complex(1000003 * (k + 1), -(k + 1))), 101),  # complex keys hashing to 0
    (one_hash(101, lambda k: Decimal(k * MODULUS)), 101),
    # equal numbers of other kinds are one key: 0, 0.0, 0j, Decimal(0), False
    ([0, 0.0, 0j, Decimal(0), False] * 30, 0),
    (one_hash(60, lambda k: k * MODULUS) + one_hash(60, lambda k: complex(k * MODULUS, 0)), 0),
    # ints and complex numbers of hash 0, none equal to another
    (one_hash(60, lambda k: k * MODULUS) + one_hash(41, lambda k: complex(1000003 * (k + 1), -(k + 1))), 101),
])
def test_keys_of_one_hash_counts_distinct_keys(numbers, expected):
    assert H.keys_of_one_hash(numbers) == expected


def test_expansion_limit_saturates():
    assert H.expansion_limit(5, 100) == 150
    assert H.expansion_limit(2 ** 63, 1) == 2 ** 64 - 1
