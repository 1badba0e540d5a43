"""``python -m tickmint ARGUMENTS...``: the tickmint command (see tickmint._command)."""

from ._command import main

main()
