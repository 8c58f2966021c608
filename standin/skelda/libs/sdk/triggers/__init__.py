"""EXAMPLE content library, triggers (none: the package only has to exist)."""
