"""What sessions and downloads share: a handle of the library owned by a Python object, given back
by close() or at the end of a `with` block, and refused once given back."""
from __future__ import annotations

from types import TracebackType
from typing import Any

from .errors import ClosedError, ZYProtocolError


class OwnedHandle:
    """`_destroy(handle)` gives the handle back; `_what` names the object in messages."""

    _what = 'object'

    def __init__(self, handle: Any) -> None:
        self._handle: Any = handle

    def __enter__(self) -> Any:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        if error is None:
            self.close()
            return
        # The error of the block matters more than one of the teardown; the latter goes with it.
        try:
            self.close()
        except ZYProtocolError as teardown:
            error.add_note(f'and destroying the {self._what}: {teardown}')

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Destroys the object. Closing again does nothing."""
        handle, self._handle = self._handle, None
        if handle is not None:
            self._destroy(handle)

    def _destroy(self, handle: Any) -> None:
        raise NotImplementedError

    def _live(self) -> Any:
        handle = self._handle
        if handle is None:
            raise ClosedError(f'the {self._what} is closed')
        return handle
