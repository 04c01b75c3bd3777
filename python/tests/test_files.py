"""File commands over sftp and ftp against the test servers, checked on what the servers hold."""
from __future__ import annotations

import os
import tempfile
import unittest
from pathlib import Path

import zyprotocol

from .support import LibraryCase, peer


class FileSessions(LibraryCase):
    def sessions(self) -> list[tuple[str, zyprotocol.Session, Path, str]]:
        """(kind, a logged-in session, where the server keeps its files here, the same as the
        session names it)."""
        sftp_root = self.folder / 'sftp'
        sftp_root.mkdir()
        ftp_root = Path(self.enterContext(tempfile.TemporaryDirectory(dir=peer('ftp_root'))))
        ftp = self.enterContext(self.lib.session('ftp', '127.0.0.1', peer('ftp_port'), 'ftpuser', 'ftp-secret',
                                                 observe=False))
        ftp.login()
        return [('sftp', self.ssh_target('sftp', observe=False), sftp_root, str(sftp_root)),
                ('ftp', ftp, ftp_root, '/' + ftp_root.name)]

    def test_put_list_get_and_folder_commands_change_what_the_server_holds(self) -> None:
        content = os.urandom(1 << 20) + b'\0 and the end'
        name = 'a file \u00e9t\u00e9.bin'
        local = self.folder / 'local'
        local.mkdir()
        (local / name).write_bytes(content)
        for kind, session, held, remote in self.sessions():
            with self.subTest(kind):
                self.assertEqual(session.cd(remote), remote)
                self.assertEqual(session.pwd(), remote)
                session.put(local / name, f'{remote}/{name}')
                self.assertEqual((held / name).read_bytes(), content, 'the stored file')
                self.assertEqual(session.mkdir('folder'), 'folder')
                (held / 'folder' / 'small.txt').write_bytes(b'12345')
                listing = session.list(remote)
                self.assertEqual([entry.name for entry in listing], ['a file \u00e9t\u00e9.bin', 'folder'])
                self.assertEqual((listing[0].byte_size, listing[0].mode[0]), (len(content), '-'))
                self.assertTrue(listing[1].is_dir)
                self.assertEqual(session.ls('folder'), 'small.txt')
                self.assertTrue(session.exists('folder/small.txt'))
                self.assertFalse(session.exists('folder/other.txt'))
                session.rename('folder/small.txt', 'folder/other.txt')
                self.assertEqual((held / 'folder' / 'other.txt').read_bytes(), b'12345')
                session.get(f'{remote}/{name}', local / f'back {kind}')
                self.assertEqual((local / f'back {kind}').read_bytes(), content, 'the fetched file')
                with self.assertRaises(zyprotocol.ZYProtocolError) as caught:
                    session.get('missing.bin', local / 'missing.bin')
                self.assertEqual((caught.exception.operation, caught.exception.code), ('Get', 0))
                self.assertFalse((local / 'missing.bin').exists())
                session.delete('folder/other.txt')
                session.rmdir('folder')
                session.delete(name)
                self.assertEqual(session.list(remote), [])
                # A folder that is not there is a failure, never an empty listing.
                with self.assertRaises(zyprotocol.ZYProtocolError) as caught:
                    session.list(f'{remote}/missing')
                self.assertEqual((caught.exception.operation, caught.exception.name), ('List', 'LIBERR_SCRIPT_FAILED'))
                self.assertEqual(sorted(os.listdir(held)), [])
                self.assertEqual(session.binary(), 'binary')
                if kind == 'ftp':
                    self.assertEqual(session.system()[:3], '215')
                    self.assertEqual(session.command('NOOP')[:3], '200')


if __name__ == '__main__':
    unittest.main()
