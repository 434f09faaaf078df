"""Marks checks that belong to the plain build of the module."""
import os

import pytest

# A sanitizer build (its runtime preloaded) installs no stubs and builds no
# wheel, so the packaging checks skip there.
plain_build_only = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                      reason="packaging checks run against the plain build")
