"""Which library file to load, and whether this Python may load it."""
from __future__ import annotations

import os
import sys
from pathlib import Path
from types import ModuleType

from .errors import LibraryNotFoundError, PythonVersionError

ENVIRONMENT_VARIABLE = 'ZYPROTOCOL_LIBRARY'
_PACKAGE = Path(__file__).resolve().parent


def _recorded() -> ModuleType | None:
    # Written by the build (and by the installation); a copy of the sources has none.
    try:
        from . import _build
    except ImportError:
        return None
    return _build


def recorded_library() -> Path | None:
    """The library the build or the installation recorded (relative paths from this package)."""
    build = _recorded()
    return _PACKAGE / build.LIBRARY if build is not None else None


def recorded_python_version() -> str | None:
    build = _recorded()
    return build.PYTHON_VERSION if build is not None else None


def find_library(path: str | os.PathLike[str] | None = None) -> Path:
    """`path`, else $ZYPROTOCOL_LIBRARY, else the recorded location; the file must exist."""
    if path is not None:
        candidate, source = Path(path), 'the path given'
    elif os.environ.get(ENVIRONMENT_VARIABLE):
        candidate, source = Path(os.environ[ENVIRONMENT_VARIABLE]), ENVIRONMENT_VARIABLE
    else:
        recorded = recorded_library()
        if recorded is None:
            raise LibraryNotFoundError(
                f'no library recorded for this copy of zyprotocol: pass Library(path=...) or set '
                f'{ENVIRONMENT_VARIABLE}')
        candidate, source = recorded, 'the location recorded at build or install time'
    if not candidate.is_file():
        raise LibraryNotFoundError(f'no library file at {candidate} ({source})')
    return candidate.resolve()


def check_python_version() -> None:
    """Refuses, before anything is loaded, a Python of another version than the library's: the
    library embeds one runtime version and cannot run this one's objects."""
    wanted = recorded_python_version()
    running = '%d.%d' % sys.version_info[:2]
    if wanted is not None and wanted != running:
        raise PythonVersionError(
            f'zyprotocol: the library is built for Python {wanted}, this is Python {running}; '
            f'run the host with Python {wanted} or build the library with this one')
