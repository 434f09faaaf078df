import sys

from orvenna_demo.cli import main

sys.exit(main())
