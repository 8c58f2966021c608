"""Stand-in: loaders of the harness datafiles."""
import yaml


class PtsdatafileLoader(object):
    """Loads a profile datafile: feature name -> {devices, exclude, source}, plus a top-level exclude."""

    def load(self, datafile):
        with open(datafile) as stream:
            content = yaml.safe_load(stream)
        if content is None:
            return {}
        if not isinstance(content, dict):
            raise ValueError("Profile datafile %s does not hold a mapping" % datafile)
        return content
