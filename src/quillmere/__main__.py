"""``python -m quillmere``: the quillmere command line."""

from .cli import main

raise SystemExit(main())
