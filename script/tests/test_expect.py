import re
import unittest

from zyscript.expect import Pager, Reader, without_echo

PROMPT = re.compile(rb"[\w.-]+[#>$] ?")


class ReaderTest(unittest.TestCase):
    def test_an_answer_ends_with_the_prompt_at_the_very_end(self):
        cases = [
            ([b"line 1\r\nline 2\r\nrouter# "], b"line 1\r\nline 2\r\n"),
            ([b"li", b"ne\r\nrou", b"ter# "], b"line\r\n"),
            ([b"\x00\xff binary\r\nrouter>"], b"\x00\xff binary\r\n"),
            ([b"say router# in the middle\r\nrouter# "], b"say router# in the middle\r\n"),
        ]
        for pieces, answer in cases:
            with self.subTest(pieces=pieces):
                reader = Reader([PROMPT])
                for piece in pieces[:-1]:
                    reader.push(piece)
                    self.assertIsNone(reader.answer())
                reader.push(pieces[-1])
                self.assertEqual(reader.answer(), answer)
                self.assertEqual(reader.buffer, b"")

    def test_a_prompt_like_text_followed_by_more_is_not_the_end(self):
        reader = Reader([PROMPT])
        reader.push(b"router# more output follows")
        self.assertIsNone(reader.answer())

    def test_pager_prompts_are_answered_and_cut_out(self):
        reader = Reader([PROMPT], [Pager(re.compile(rb" --More-- ?"), b" ")])
        self.assertEqual(reader.push(b"page 1\r\n --More-- "), [b" "])
        self.assertEqual(reader.push(b"page 2\r\nrouter# "), [])
        self.assertEqual(reader.answer(), b"page 1\r\npage 2\r\n")

    def test_a_megabyte_answer_is_found_without_searching_it_all_each_time(self):
        reader = Reader([PROMPT])
        chunk = b"x" * 1023 + b"\n"
        for _ in range(1024):
            reader.push(chunk)
        self.assertIsNone(reader.answer())
        reader.push(b"router# ")
        self.assertEqual(reader.answer(), chunk * 1024)


class WithoutEchoTest(unittest.TestCase):
    def test_the_echoed_command_line_only_is_dropped(self):
        cases = [
            (b"show ver\r\nVersion 1\r\n", b"show ver", b"Version 1\r\n"),
            (b"show ver\nVersion 1\n", b"show ver", b"Version 1\n"),
            (b"Version 1\r\n", b"show ver", b"Version 1\r\n"),
            (b"show ver", b"show ver", b""),
            (b"", b"show ver", b""),
        ]
        for text, command, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(without_echo(text, command), expected)


if __name__ == "__main__":
    unittest.main()
