from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE libraries shared by every os (no token folder: the default implementation)."""
