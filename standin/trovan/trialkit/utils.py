"""Stand-in: trialkit helpers."""
import traceback


def format_filter_exception(exc_type, exc_value, tb):
    """The traceback text of an error, without the frames of the framework itself."""
    frames = [frame for frame in traceback.extract_tb(tb) if "/trovan/" not in frame.filename]
    lines = ["Traceback (most recent call last):\n"] if frames else []
    lines += traceback.format_list(frames)
    lines += traceback.format_exception_only(exc_type, exc_value)
    return "".join(lines)
