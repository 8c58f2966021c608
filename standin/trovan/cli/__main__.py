import sys

from trovan.cli import main

sys.exit(main())
