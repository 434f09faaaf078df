"""What the tests of every layer share: the pure-Python references, the differential
runner, array forms and checks. pytest puts tests/ on the import path (pyproject.toml)."""
