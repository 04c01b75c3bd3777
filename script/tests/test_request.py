"""What a session accepts before it connects: names typed into a shell (on a hop, after a
privilege-switch command) stay plain names, so that no login value runs a command of its own or
reads as an option of the command it is typed into."""
import unittest

from zyscript import request
from zyscript.status import SessionError, Status


def login(**values):
    return {"host": b"10.0.0.2", "port": 23, "username": b"u", "password": b"p", "loginorder": 1, **values}


TELNET_HOP = [b"10.0.0.1", b"hopuser", b"pw", b"pw", b"telnet", 23]


class CreateTest(unittest.TestCase):
    def test_names_typed_into_a_shell_must_be_plain(self):
        cases = [
            ("a target typed on a telnet hop", "telnet", login(host=b"10.0.0.2; reboot"), [TELNET_HOP], False),
            ("a user typed on a telnet hop", "ssh", login(username=b"u $(id)"), [TELNET_HOP], False),
            ("a user to switch to", "ssh", login(suusername=b"root\nreboot", supassword=b"x"), [], False),
            ("a target typed on a telnet hop that reads as an option", "telnet", login(host=b"-n"), [TELNET_HOP], False),
            ("a hop typed on a hop that reads as an option", "telnet", login(),
             [TELNET_HOP, [b"-n", b"u", b"p", b"p", b"telnet", 23]], False),
            ("a user typed on a telnet hop that reads as an option", "ssh", login(username=b"-v"),
             [TELNET_HOP], False),
            ("a user to switch to that reads as an option", "telnet", login(suusername=b"-c", supassword=b"x"), [],
             False),
            ("a list of users to switch to, one an option", "ssh",
             login(sulist=[[b"admin", b"x"], [b"--login", b"y"]]), [], False),
            ("names with a dash inside", "telnet", login(host=b"core-1.example", username=b"ops-team"), [TELNET_HOP],
             True),
            ("plain names", "telnet", login(), [TELNET_HOP], True),
            ("anything through an ssh jump host: nothing is typed", "ssh",
             login(username=b"name with spaces"), [[b"10.0.0.1", b"j", b"", b"", b"ssh", 22]], True),
        ]
        for what, protocol, values, route, accepted in cases:
            with self.subTest(what):
                if accepted:
                    self.assertEqual(request.create(protocol, values, route).protocol, protocol)
                else:
                    with self.assertRaises(SessionError) as caught:
                        request.create(protocol, values, route)
                    self.assertEqual(caught.exception.status, Status.BAD_ARGUMENT)

    def test_unsupported_protocols_and_routes(self):
        cases = [
            ("wmi", login(), []),
            ("mml", login(), [TELNET_HOP]),
            ("sftp", login(), [TELNET_HOP]),
        ]
        for protocol, values, route in cases:
            with self.subTest(protocol), self.assertRaises(SessionError) as caught:
                request.create(protocol, values, route)
            self.assertEqual(caught.exception.status, Status.UNSUPPORTED)
