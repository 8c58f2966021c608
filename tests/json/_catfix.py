"""Shared helpers of the catalogue scanner tests: token declarations and makers set up for one tree."""
import pathlib

# A directory package that declares a token, and one that carries the library's abstraction package.
TOKEN = "from skelda.abstract import Token\n__abstract_token = Token(__name__, {%s})\n"
LEGACY = "from skelda.abstract import LegacyToken, Token\n__abstract_token = Token(__name__, legacy=LegacyToken(%r))\n"
PKG = "class _Pkg:\n    order = %r\n__abstract_pkg = _Pkg()\n"
ORDER = ["os", "platform", "revision"]


def token(**pairs):
    return TOKEN % ", ".join("%r: %r" % kv for kv in pairs.items())


def record(name, style="bitbucket", link="L/", branch="main"):
    return {"root": name, "url": {"link": link, "branch": branch, "style": style}}


def scanner(cls, name, directory, style="bitbucket", link="L/", branch="main"):
    """A maker of `cls` built without its constructor, set up as `make` sets it for one root record."""
    maker = cls.__new__(cls)
    maker.output = {"tokens": {}}
    maker.root = record(name, style, link, branch)
    maker.package = name
    maker.module_loc = str(directory)
    maker.package_location = str(directory.parent)
    return maker


def made(cls, name, directory, **kwargs):
    """A scanner of `cls` that has walked the tree."""
    maker = scanner(cls, name, directory, **kwargs)
    maker._recursive_find(pathlib.Path(maker.module_loc), [])
    return maker
