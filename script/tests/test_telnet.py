import unittest

from zyscript.peers.telnet import DO, DONT, ECHO, IAC, NAWS, SB, SE, SGA, TTYPE, WILL, WONT, TelnetCodec, escape


def seq(*values: int) -> bytes:
    return bytes(values)


class TelnetCodecTest(unittest.TestCase):
    def test_offers_are_accepted_or_refused_once(self):
        cases = [
            (seq(IAC, WILL, ECHO), seq(IAC, DO, ECHO)),
            (seq(IAC, WILL, SGA), seq(IAC, DO, SGA)),
            (seq(IAC, WILL, 39), seq(IAC, DONT, 39)),         # new-environ: refused
            (seq(IAC, DO, TTYPE), seq(IAC, WILL, TTYPE)),
            (seq(IAC, DO, 36), seq(IAC, WONT, 36)),           # environment: refused
            (seq(IAC, DONT, ECHO), seq(IAC, WONT, ECHO)),
            (seq(IAC, WONT, ECHO), seq(IAC, DONT, ECHO)),
        ]
        for incoming, reply in cases:
            with self.subTest(incoming=incoming):
                codec = TelnetCodec()
                self.assertEqual(codec.feed(incoming), (b"", reply))
                # The same request again is not answered: no negotiation loop.
                self.assertEqual(codec.feed(incoming), (b"", b""))

    def test_window_size_follows_its_acceptance(self):
        codec = TelnetCodec(width=80, height=255)
        text, reply = codec.feed(seq(IAC, DO, NAWS))
        self.assertEqual(reply, seq(IAC, WILL, NAWS, IAC, SB, NAWS, 0, 80, 0, 255, 255, IAC, SE))

    def test_terminal_type_is_sent_when_asked(self):
        codec = TelnetCodec(terminal_type=b"XTERM")
        self.assertEqual(codec.feed(seq(IAC, SB, TTYPE, 1, IAC, SE))[1], seq(IAC, SB, TTYPE, 0) + b"XTERM" + seq(IAC, SE))

    def test_text_passes_byte_exact_and_sequences_may_be_cut_anywhere(self):
        stream = b"login: " + seq(IAC, WILL, ECHO) + b"a" + seq(IAC, IAC) + b"b" + seq(IAC, SB, TTYPE, 1, IAC, SE) + b"end"
        for cut in range(len(stream) + 1):
            with self.subTest(cut=cut):
                codec = TelnetCodec()
                first = codec.feed(stream[:cut])
                second = codec.feed(stream[cut:])
                self.assertEqual(first[0] + second[0], b"login: a\xffbend")
                self.assertEqual(first[1] + second[1], seq(IAC, DO, ECHO, IAC, SB, TTYPE, 0) + b"VT100" + seq(IAC, SE))

    def test_a_255_byte_is_doubled_when_sent(self):
        self.assertEqual(escape(b"a\xffb"), b"a\xff\xffb")


if __name__ == "__main__":
    unittest.main()
