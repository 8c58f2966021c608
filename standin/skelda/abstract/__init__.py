"""Stand-in package: joins the native modules built for skelda.abstract."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

# Stand-in for the outside half of `skelda.abstract`: the token chain and token objects, version
# ranges, the default token order and the `Lookup` front end. Small on purpose: only what the
# abstraction package (`skelda.abstract.package`) and the content library rely on.

import contextlib
import functools
import sys

from packaging import version as _version

DEFAULT_ABSTRACT_ORDER = ["os", "platform", "revision"]


# --- tokens ----------------------------------------------------------------------------------------

class LegacyToken:
    """An old-style token: only a value, whose level is worked out at registration."""

    def __init__(self, val):
        self.val = val

    def __repr__(self):
        return "LegacyToken(%r)" % (self.val,)


class Token:
    """The token a package directory declares: token key -> value (`matches`), or a legacy value."""

    def __init__(self, modulename, matches=None, legacy=None):
        self.modulename = modulename
        self.matches = dict(matches or {})
        self.legacy = legacy

    def __getitem__(self, key):
        return self.matches[key]

    def __bool__(self):
        return bool(self.matches) or bool(self.legacy)

    def __repr__(self):
        if self.legacy and not self.matches:
            return "Token(%s, legacy=%r)" % (self.modulename, self.legacy.val)
        return "Token(%s, %r)" % (self.modulename, self.matches)


def declare_token(modulename, **matches):
    """Declares the token of the package `modulename` (call it from that package's __init__).

    With no keyword, a legacy token is declared whose value is the package's own last name part.
    """
    module = sys.modules[modulename]
    legacy = None if matches else LegacyToken(modulename.rsplit(".", 1)[-1])
    token = Token(modulename, matches, legacy)
    setattr(module, "__abstract_token", token)
    return token


class TokenChain:
    """The tokens of the package directories being walked, outermost first."""

    def __init__(self):
        self._tokens = []

    def __iter__(self):
        return iter(list(self._tokens))

    def to_tuple(self):
        return tuple(self._tokens)

    @contextlib.contextmanager
    def track(self, module):
        token = getattr(module, "__abstract_token", None)
        if token:
            self._tokens.append(token)
        try:
            yield self
        finally:
            if token:
                self._tokens.remove(token)


# --- version ranges --------------------------------------------------------------------------------

class VersionRange:
    """Revisions from `min` (inclusive) up to `max` (exclusive); a None bound is open."""

    __hash__ = None

    def __init__(self, min=None, max=None):
        self.min = None if min is None else str(min)
        self.max = None if max is None else str(max)
        self._low = None if self.min is None else _parse(self.min)
        self._high = None if self.max is None else _parse(self.max)

    @classmethod
    def from_dict(cls, mapping):
        return cls(mapping.get("min"), mapping.get("max"))

    def to_dict(self):
        return {"min": self.min, "max": self.max}

    def _key(self):
        low = (0,) if self._low is None else (1, self._low)
        high = (1,) if self._high is None else (0, self._high)
        return low, high

    def __contains__(self, value):
        if value is None:
            return False
        try:
            parsed = _parse(str(value))
        except _version.InvalidVersion:
            return False
        if self._low is not None and parsed < self._low:
            return False
        return self._high is None or parsed < self._high

    def __eq__(self, other):
        if isinstance(other, VersionRange):
            return (self.min, self.max) == (other.min, other.max)
        if other is None or isinstance(other, (str, int, float)):
            return other in self
        return NotImplemented

    def __lt__(self, other):
        if not isinstance(other, VersionRange):
            return NotImplemented
        return self._key() < other._key()

    def __str__(self):
        return "[%s,%s)" % (self.min, self.max)

    def __repr__(self):
        return "VersionRange(%r, %r)" % (self.min, self.max)


@functools.lru_cache(maxsize=1024)
def _parse(text):
    return _version.parse(text)


# --- packages and the lookup front end -------------------------------------------------------------

def declare_package(modulename, order=None, feature=None):
    """Makes the package `modulename` an abstraction package (call it from its __init__).

    Learning waits for the first lookup, as the package is still being imported here.
    """
    from skelda.abstract.package import AbstractPackage

    module = sys.modules[modulename]
    pkg = AbstractPackage(module, order=order, delay=True, feature=feature)
    setattr(module, "__abstract_pkg", pkg)
    return pkg


class _LookupPath:
    """One dotted step below an abstraction package; the last step selects the implementation."""

    def __init__(self, pkg, path, tokens):
        self._pkg = pkg
        self._path = path
        self._tokens = tokens

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        relpath = "%s.%s" % (self._path, name)
        if relpath in self._pkg:
            return _LookupPath(self._pkg, relpath, self._tokens)
        tokens = {k: list(v) if isinstance(v, list) else v for k, v in self._tokens.items()}
        try:
            return self._pkg.lookup(self._path, tokens, name)
        except (KeyError, LookupError) as error:
            raise LookupError("No implementation of %r under %r in abstraction package %r for %r"
                              % (name, self._path, self._pkg.name, self._tokens)) from error


class _PlainPath:
    """One dotted step below a package that declares no abstraction: attributes, else submodules."""

    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            found = getattr(self._module, name)
        except AttributeError:
            import importlib

            found = importlib.import_module("%s.%s" % (self._module.__name__, name))
        return _PlainPath(found) if isinstance(found, type(sys)) else found


class Lookup:
    """Selects implementations of abstraction packages for a set of token values."""

    def __init__(self, *values, packages=None, **tokens):
        self._tokens = dict(zip(DEFAULT_ABSTRACT_ORDER, values))
        self._tokens.update(tokens)
        self._packages = dict(packages or {})

    @classmethod
    def from_device(cls, device, packages=None, **tokens):
        values = {key: getattr(device, key, None) for key in DEFAULT_ABSTRACT_ORDER}
        values = {key: value for key, value in values.items() if value is not None}
        values.update(tokens)
        return cls(packages=packages, **values)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            module = self._packages[name]
        except KeyError:
            raise AttributeError(name) from None
        pkg = getattr(module, "__abstract_pkg", None)
        if not pkg:
            # A package without tokens has one implementation for every device: walked by name.
            return _PlainPath(module)
        pkg.learn()
        return _LookupPath(pkg, pkg.name, self._tokens)
