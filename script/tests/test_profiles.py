import json
import os
import tempfile
import unittest
from unittest import mock

from zyscript import profiles
from zyscript.status import SessionError, Status


class ProfilesTest(unittest.TestCase):
    def test_the_default_profile_is_shipped(self):
        profile = profiles.load("")
        self.assertEqual(profile.name, "default")
        self.assertEqual(profile.line_end, b"\r\n")
        self.assertTrue(any(p.search(b"router# ") for p in profile.prompts))

    def test_a_profile_of_the_users_folder_wins_and_keeps_the_defaults_it_does_not_set(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "default.json"), "w") as f:
                json.dump({"line_end": "\n", "prompts": ["MY> $"]}, f)
            with mock.patch.dict(os.environ, {"ZYPROTOCOL_PROFILES": folder}):
                profile = profiles.load("default")
        self.assertEqual(profile.line_end, b"\n")
        self.assertEqual([p.pattern for p in profile.prompts], [b"MY> $"])
        self.assertEqual(profile.command_timeout, 30.0)

    def test_names_are_file_names_never_paths_and_unknown_ones_are_refused(self):
        for name in ("../etc/passwd", "a/b", "/abs", "x" * 65, "missing"):
            with self.subTest(name=name), self.assertRaises(SessionError) as caught:
                profiles.load(name)
            self.assertEqual(caught.exception.status, Status.BAD_ARGUMENT)


if __name__ == "__main__":
    unittest.main()
