from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE content library, device libraries chosen per device by the abstraction lookup."""
