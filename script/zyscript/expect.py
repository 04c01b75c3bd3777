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
    prompt: bytes = b""  # the text of that prompt

    def push(self, data: bytes) -> list[bytes]:
        """Adds received text; answers what to send back for the pager prompts it ended with."""
        self.buffer += data
        answers = []
        for pager in self.pagers:
            span = _at_end(pager.pattern, self.buffer)
            if span:
                if pager.cut:
                    del self.buffer[span[0]:]
                answers.append(pager.answer)
                break  # one answer per prompt: a question that also looks like a pager is asked once
        return answers

    def find(self) -> tuple[int, tuple[int, int]] | None:
        """The first prompt the text ends with, and where; the text stays."""
        for index, prompt in enumerate(self.prompts):
            span = _at_end(prompt, self.buffer)
            if span:
                return index, span
        return None

    def cut(self, found: tuple[int, tuple[int, int]], keep_prompt: bool = False) -> bytes:
        """The text before the prompt `find` found (through it with `keep_prompt`); the buffer
        is emptied."""
        index, (start, end) = found
        text = bytes(self.buffer if keep_prompt else self.buffer[:start])
        self.prompt = bytes(self.buffer[start:end])
        self.buffer.clear()
        self.matched = index
        return text

    def answer(self, keep_prompt: bool = False) -> bytes | None:
        """The text before the prompt (through it with `keep_prompt`), once the text ends with
        one; the buffer is emptied."""
        found = self.find()
        return None if found is None else self.cut(found, keep_prompt)

    def take(self) -> bytes:
        """Everything received so far (a command ended by a quiet period)."""
        text = bytes(self.buffer)
        self.buffer.clear()
        return text


# Only the tail can hold a prompt: a long answer is not searched again on every read.
TAIL = 512


def _at_end(pattern: re.Pattern[bytes], text: bytearray) -> tuple[int, int] | None:
    """Where the last match of `pattern` that ends where `text` ends (blanks after it allowed)
    starts and ends. The text is searched in place: no copy of a long answer per read."""
    end = len(text)
    stripped = end
    while stripped > 0 and text[stripped - 1] in (0x20, 0x09):
        stripped -= 1
    for until in (end, stripped) if stripped != end else (end,):
        last = None
        # Searched within the whole text, so that "^" only matches where a line really starts.
        for match in pattern.finditer(text, max(0, until - TAIL), until):
            last = match.span()
        if last is not None and last[1] == until:
            return last
    return None


def without_echo(text: bytes, command: bytes) -> bytes:
    """`text` without the echoed command line at its start, when it is there."""
    line_end = text.find(b"\n")
    if line_end < 0:
        return text if text.rstrip(b"\r") != command else b""
    if text[:line_end].rstrip(b"\r") == command:
        return text[line_end + 1:]
    return text
