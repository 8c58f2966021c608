"""The schema engine against a plain-Python statement of its validation rules, on random schemas and data.

The reference below walks the same rules one step at a time (key priority, literal then pattern
matching, missing keys collected over the whole tree with each dictionary's full path, unknown keys
after missing ones); the native engine must give the same result or the same error, argument for
argument, for every random case.
"""
import random

import pytest

from skelda.parsekern.util import exceptions as exc
from skelda.parsekern.util.shapeguard import Any, ListOf, Optional, Or, Required, Schema, Use

BUILTIN = (list, set, int, float, str, tuple, bool, dict)


class Missing(Exception):
    def __init__(self, pairs):
        super().__init__(pairs)
        self.pairs = pairs


def priority(key):
    return 3 if isinstance(key, Any) else 2 if isinstance(key, Optional) else 1


def reference(schema, data, path, command=""):
    """What validating `data` against the schema value `schema` at `path` gives (top level excluded)."""
    if isinstance(schema, Any):
        return data
    if isinstance(schema, Or):
        texts = []
        for alternative in schema.schemas:
            try:
                return reference(alternative, data, [], command)
            except Exception:
                texts.append("Schema  (%s) %s does not match %s" % (type(alternative).__name__, alternative, data))
        raise exc.SchemaError(" and ".join(texts))
    if isinstance(schema, ListOf):
        if not isinstance(data, list):
            raise exc.SchemaError(schema.path, "list", data)
        out, errors = [], []
        for i, element in enumerate(data):
            try:
                out.append(reference(schema.schema, element, schema.path + [i], ""))
            except Missing as missing:
                errors.append(exc.SchemaMissingKeyError([p for p, _ in missing.pairs], [k for _, k in missing.pairs], ""))
            except exc.SchemaError as error:
                errors.append(error)
        if errors:
            raise exc.SchemaError("Bad elements in list:\n" + "\n".join(str(e) for e in errors))
        return out
    if isinstance(schema, Use):
        try:
            return schema.schema(data)
        except exc.SchemaError:
            raise
        except Exception as error:
            raise exc.SchemaError("%s(%r) raised %r" % (schema.schema.__name__, data, error)) from error
    if isinstance(schema, (Optional, Required)):
        return reference(schema.schema, data, schema.path, command)
    if schema in BUILTIN:
        if isinstance(data, schema):
            return data
        raise exc.SchemaTypeError(path, schema, data, command=command)
    if isinstance(schema, dict):
        return reference_dict(schema, data, path, command)
    if callable(schema):
        return schema(data)
    if schema == data:
        return data
    raise exc.SchemaValueError(path, schema, data, command)


def reference_dict(schema, data, path, command):
    if not isinstance(data, dict):
        raise exc.SchemaTypeError(path, schema, data, command=command)
    valid, coverage, recorded = {}, set(), []
    for key in sorted(data, key=priority):
        value, key_path = data[key], path + [key]
        if key in schema:
            coverage.add(key)
            try:
                valid[key] = reference(schema[key], value, key_path, command)
            except Missing as missing:
                recorded += missing.pairs
            continue
        for schema_key in sorted(schema, key=priority):
            try:
                matched = reference(schema_key, key, path, command)
            except Missing as missing:
                recorded += missing.pairs
                continue
            except exc.SchemaError:
                continue
            coverage.add(schema_key)
            try:
                valid[matched] = reference(schema[schema_key], value, key_path, command)
            except Missing as missing:
                recorded += missing.pairs
                continue
            break
    coverage = {k for k in coverage if not isinstance(k, Optional)}
    required = {k for k in schema if not isinstance(k, Optional)}
    if recorded or coverage != required:
        own = [(path, str(k)) for k in required - coverage] if coverage != required else []
        raise Missing(own + recorded)
    if len(valid) < len(data):
        raise exc.SchemaUnsupportedKeyError(path, set(data) - set(valid), command)
    return valid


def outcome(fn):
    try:
        return "ok", fn()
    except Missing as missing:
        return "missing", [list(p) for p, _ in missing.pairs], [k for _, k in missing.pairs]
    except exc.SchemaMissingKeyError as error:
        return "missing", error.path, error.keys
    except exc.SchemaError as error:
        return type(error).__name__, error.args


# ---------------------------------------------------------------------------------------------
# Random schemas and data


def random_schema(rng, depth):
    if depth == 0 or rng.random() < 0.3:
        return rng.choice([str, int, bool, float, "up", 5, None, Any(), Or(str, int), Or(None, Use(int)),
                           ListOf(int), ListOf({"a": int}), Use(str), Optional(int)])
    schema = {}
    for i in range(rng.randint(1, 4)):
        roll = rng.random()
        key = "k%d" % i if roll < 0.5 else Optional("k%d" % i) if roll < 0.75 else Required("k%d" % i) \
            if roll < 0.8 else Optional(str) if roll < 0.85 else Any()
        schema[key] = random_schema(rng, depth - 1)
    return schema


def random_data(rng, schema):
    """Data that mostly fits the schema, with keys dropped, keys added and leaves of the wrong type."""
    if rng.random() < 0.05:
        return rng.choice([1, "x", None, [1], {"zz": 1}, 2.5])
    if isinstance(schema, dict):
        data = {}
        for key, value in schema.items():
            if isinstance(key, Any) or key is str or (isinstance(key, Optional) and key.schema is str):
                for n in range(rng.randint(0, 2)):
                    data["w%d" % n] = random_data(rng, value)
                continue
            name = key.schema if isinstance(key, (Optional, Required)) else key
            if rng.random() < 0.85:
                data[name] = random_data(rng, value)
        if rng.random() < 0.1:
            data["extra"] = 1
        return data
    if isinstance(schema, ListOf):
        return [random_data(rng, schema.schema) for _ in range(rng.randint(0, 3))]
    if isinstance(schema, Or):
        return rng.choice(["s", 3, None, "7"])
    if isinstance(schema, Optional):
        return random_data(rng, schema.schema)
    if schema is str or isinstance(schema, Use):
        return rng.choice(["s", 3])
    if isinstance(schema, Any):
        return 1
    return {int: 3, bool: True, float: 1.5}.get(schema, schema)


@pytest.mark.parametrize("seed", range(400))
def test_native_validation_matches_the_reference(seed):
    rng = random.Random(seed)
    schema = random_schema(rng, 4)
    data = random_data(rng, schema)
    expected = outcome(lambda: reference(schema, data, [], "cmd"))
    actual = outcome(lambda: Schema(schema).validate(data, False, "cmd"))
    assert actual == expected, (schema, data)
