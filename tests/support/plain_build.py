"""Which build of the module this run tests, and a mark for plain-build checks."""

import pytest


def _sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# The sanitizer run preloads the AddressSanitizer runtime into the interpreter.
IN_SANITIZER_BUILD = _sanitizer_loaded()

# A sanitizer build installs no stubs and builds no wheel, so the packaging
# checks skip there.
plain_build_only = pytest.mark.skipif(
    IN_SANITIZER_BUILD, reason="packaging checks run against the plain build"
)
