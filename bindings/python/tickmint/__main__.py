"""``python -m tickmint next|decode``: see tickmint._command."""

import sys

from ._command import main

sys.exit(main())
