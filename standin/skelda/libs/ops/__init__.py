from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE content library, ops package: a few features for two made-up operating systems.

Each feature folder holds one token folder per operating system (`zelk`, `vexa`) with the module
`<feature>.py`. This is a demonstration of the learn command, not product content.
"""
