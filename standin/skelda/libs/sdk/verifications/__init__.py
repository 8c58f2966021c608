"""EXAMPLE content library, verifications (none: the package only has to exist)."""
