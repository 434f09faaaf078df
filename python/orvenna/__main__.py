import sys

from orvenna.cli import main

sys.exit(main())
