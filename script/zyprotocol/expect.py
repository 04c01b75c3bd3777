"""Finding the end of a command's answer in what a session receives, whatever carries it: the
prompt at the very end of the text, pager prompts answered and cut out, the echoed command line
dropped. Byte-exact: nothing else of the output is changed."""
from __future__ import annotations

import re
from dataclasses import dataclass, field


@dataclass
class Pager:
    """A prompt in the middle of an answer and what is sent back to it. A pager's prompt is cut
    out of the answer; an interactive question (`cut` false) stays in it."""

    pattern: re.Pattern[bytes]
    answer: bytes
    cut: bool = True


@dataclass
class Reader:
    """Text received since the last answer was taken."""

    prompts: list[re.Pattern[bytes]]
    pagers: list[Pager] = field(default_factory=list)
    buffer: bytearray = field(default_factory=bytearray)
    matched: int = -1  # the index of the prompt the last answer ended with

    def push(self, data: bytes) -> list[bytes]:
        """Adds received text; answers what to send back for the pager prompts it ended with."""
        self.buffer += data
        answers = []
        for pager in self.pagers:
            match = _at_end(pager.pattern, self.buffer)
            if match:
                if pager.cut:
                    del self.buffer[match.start():]
                answers.append(pager.answer)
                break  # one answer per prompt: a question that also looks like a pager is asked once
        return answers

    def answer(self, keep_prompt: bool = False) -> bytes | None:
        """The text before the prompt (through it with `keep_prompt`), once the text ends with
        one; the buffer is emptied."""
        for index, prompt in enumerate(self.prompts):
            match = _at_end(prompt, self.buffer)
            if match:
                text = bytes(self.buffer if keep_prompt else self.buffer[:match.start()])
                self.buffer.clear()
                self.matched = index
                return text
        return None

    def take(self) -> bytes:
        """Everything received so far (a command ended by a quiet period)."""
        text = bytes(self.buffer)
        self.buffer.clear()
        return text


def _at_end(pattern: re.Pattern[bytes], text: bytearray) -> re.Match[bytes] | None:
    """The last match of `pattern` that ends where `text` ends (trailing blanks allowed)."""
    end = len(text.rstrip(b" \t")) if pattern.pattern[-1:] not in (b" ", b"\t") else len(text)
    last = None
    # Only the tail can hold a prompt: a long answer is not searched again on every read.
    start = max(0, end - 512)
    for match in pattern.finditer(bytes(text[start:end])):
        last = match
    if last is None or start + last.end() != end:
        return None
    return _Shifted(last, start)  # type: ignore[return-value]


class _Shifted:
    """A match of the tail, with its positions in the whole text."""

    def __init__(self, match: re.Match[bytes], offset: int) -> None:
        self._match, self._offset = match, offset

    def start(self) -> int:
        return self._match.start() + self._offset

    def end(self) -> int:
        return self._match.end() + self._offset


def without_echo(text: bytes, command: bytes) -> bytes:
    """`text` without the echoed command line at its start, when it is there."""
    line_end = text.find(b"\n")
    if line_end < 0:
        return text if text.rstrip(b"\r") != command else b""
    if text[:line_end].rstrip(b"\r") == command:
        return text[line_end + 1:]
    return text
