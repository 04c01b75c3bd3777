"""ssh sessions against the test servers: commands, raw text, refused logins, switches and routes."""
from __future__ import annotations

import unittest

import zyprotocol
from zyprotocol import RouteHop

from .support import WAIT, LibraryCase, peer


class Ssh(LibraryCase):
    def test_a_key_login_runs_commands_and_streams_raw_text(self) -> None:
        session = self.ssh_target()
        session.login()  # logged in already: nothing to do
        self.assertEqual(session.send_cmd('echo hello'), 'hello\r\n')
        self.assertEqual(session.send_cmd("printf 'caf\\303\\251 no line end'"), 'caf\u00e9 no line end')
        # Bytes that are not UTF-8 come back as surrogate escapes, and as the same bytes again.
        latin = session.send_cmd("printf '\\351t\\351'")
        self.assertEqual(latin.encode('utf-8', 'surrogateescape'), b'\xe9t\xe9')
        session.send_raw('echo streamed')
        self.assertEqual(session.receive_until(b'zy$ ', WAIT), b'echo streamed\r\nstreamed\r\nzy$ ')
        self.assertEqual(session.receive(), b'', 'everything was taken')
        self.assertEqual(session.send_cmd('echo after'), 'after\r\n')

    def test_a_device_refuses_a_wrong_password_answers_questions_and_switches_and_a_route_reaches_the_target(self) -> None:
        port = peer('scripted_port')
        with self.lib.session('ssh', '127.0.0.1', port, 'operator', 'wrong') as refused:
            with self.assertRaises(zyprotocol.ZYProtocolError) as caught:
                refused.login()
        self.assertEqual((caught.exception.status, caught.exception.code), (3, 0), 'authentication failed')
        # Questions answered, and an end pattern kept in the answer: the text lists and flags.
        with self.lib.session('ssh', '127.0.0.1', port, 'operator', 'op-secret') as device:
            device.login()
            question = r'Continue\? \[y/n\] $'
            self.assertIn('yes given', device.send_cmd('ask', patterns=[question], answers=['y']))
            self.assertEqual(device.send_cmd('ask', patterns=[question], keep_end=True), 'Continue? [y/n] ')
            self.assertEqual(device.send_cmd('n'), 'no given\r\n')
        # A switch list (GetProtocolObjectEx and its parameter block) and a switch pair.
        for options in ({'su_list': [('', 'root-secret')]}, {'su_user': '', 'su_password': 'root-secret'}):
            with self.subTest(options), self.lib.session('ssh', '127.0.0.1', port, 'operator', 'op-secret',
                                                         **options) as switched:
                switched.login()
                self.assertEqual(switched.send_cmd('whoami'), 'root\r\n')
        # Through the jump host to the target.
        jump = RouteHop('127.0.0.1', peer('user'), port=int(peer('jump_port')))
        routed = self.ssh_target(route=[jump], route_id=1)
        self.assertEqual(routed.send_cmd('echo through the jump host'), 'through the jump host\r\n')


if __name__ == '__main__':
    unittest.main()
