"""How a child process makes a sub-interpreter, on each Python version the suite runs on."""

import sys

# Sub-interpreters are made in a child process: a failure there must not take the test run with
# it. Python 3.13 names their module _interpreters and its configurations; 3.12 calls it
# _xxsubinterpreters and chooses the kind by a flag, which before 3.12 changes nothing for
# imports: every sub-interpreter is then a legacy one.
if sys.version_info >= (3, 13):
    INTERPRETERS = "import _interpreters"
    NEW_INTERPRETER = {
        "isolated": "_interpreters.create()",
        "legacy": '_interpreters.create("legacy")',
    }
else:
    INTERPRETERS = "import _xxsubinterpreters as _interpreters"
    NEW_INTERPRETER = {
        "isolated": "_interpreters.create(isolated=True)",
        "legacy": "_interpreters.create(isolated=False)",
    }
