import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
SHARED = Path(os.environ.get("KELVANE_SHARED_DATA", ROOT.parent / "shared" / "data"))
