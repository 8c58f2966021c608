from pkgutil import extend_path; __path__ = extend_path(__path__, __name__)
from skelda.abstract import declare_token

declare_token(__name__, os="vexa")
