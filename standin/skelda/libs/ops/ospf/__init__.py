from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
"""EXAMPLE ops feature 'ospf'."""
