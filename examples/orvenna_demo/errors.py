class DemoError(Exception):
    """A problem with the user's file or options, reported as one line."""
